#include "foundation/WSServer.h"

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace
{
// Holds every worker inside a handler of ours. Closing the acceptor while another worker runs
// the accept handler is a race inside websocketpp and asio (the handler re-arms async_accept
// on a descriptor being torn down), so the acceptor is closed only while all workers wait here.
class WorkerGate
{
public:
  void Park()
  {
    std::unique_lock<std::mutex> lock(mutex);
    ++parked;
    changed.notify_all();
    changed.wait(lock, [this] { return released; });
  }
  bool WaitParked(unsigned count, std::chrono::milliseconds deadline)
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return parked >= count; });
  }
  void Release()
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }

private:
  std::mutex mutex;  // guards parked, released
  std::condition_variable changed;
  unsigned parked = 0;
  bool released = false;
};
}  // namespace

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
  websocketpp::lib::error_code ec;
  endpoint.start_accept(ec);
  if (ec)
    throw websocketpp::exception(ec);
}

void WSServer::PreStop()
{
  if (endpoint.is_listening()) {
    const unsigned running = RunningWorkers();
    if (running == 0) {
      StopListening();
    } else {
      auto gate = std::make_shared<WorkerGate>();
      for (unsigned i = 0; i < running; ++i)
        boost::asio::post(endpoint.get_io_service(), [gate] { gate->Park(); });
      if (gate->WaitParked(running, StopGrace())) {
        StopListening();
        gate->Release();
      } else {
        // A worker is stuck in a handler: end the loop instead; PostStop closes the acceptor
        // once every worker has been joined.
        gate->Release();
        Log(logs::EVerbosity::Warning, "Server threads busy at stop; ending the event loop");
        endpoint.stop();
      }
    }
  }
  endpoint.stop_perpetual();
}

void WSServer::PostStop()
{
  if (endpoint.is_listening())
    StopListening();
}

void WSServer::StopListening()
{
  websocketpp::lib::error_code ec;
  endpoint.stop_listening(ec);
  if (ec)
    Log(logs::EVerbosity::Warning, "Error stopping listening: %s", ec.message().c_str());
}

void WSServer::AbortServer()
{
  endpoint.stop();
}
