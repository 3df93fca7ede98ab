#include "foundation/WSServer.h"

#include "foundation/WSEndpointSteps.h"

WSServer::~WSServer()
{
  if (WorkerCount() != 0) {
    Log(logs::EVerbosity::Warning, "Server destroyed without Stop; stopping it");
    Stop();
  }
}

int WSServer::Initialize()
{
  // Dispatched virtually: a derived server's own pre_tcp_bind is honoured.
  endpoint.set_tcp_pre_bind_handler(
    [this](std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor) {
      return pre_tcp_bind(std::move(acceptor));
    });
  endpoint.set_reuse_addr(true);
  endpoint.init_asio();
  return 0;
}

void WSServer::RunServer()
{
  endpoint.run();
}

void WSServer::PreRun()
{
  wsendpoint::StartAccepting(endpoint);
}

void WSServer::PreStop()
{
  wsendpoint::StopAccepting(*this, endpoint);
}

void WSServer::PostStop()
{
  wsendpoint::CloseAcceptor(*this, endpoint);
}

void WSServer::AbortServer()
{
  endpoint.stop();
}
