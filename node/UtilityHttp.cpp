// The utility interface's HTTP server over the foundation's WebSocket server, whose endpoint
// bounds what a client may make it hold (UtilityHttp.h).

#include "node/UtilityHttp.h"

#include "foundation/WSServer.h"
#include "node/NodeLog.h"

#include <chrono>
#include <exception>

namespace
{
// How long open connections may finish at a stop: local applications' requests are answered
// at once, and the node's whole stop must stay short (TNode::Shutdown).
constexpr std::chrono::milliseconds UtilityStopGrace{500};
}  // namespace

struct TUtilityHttp::FImpl : public WSServer
{
  explicit FImpl(Responder responder_) : responder(std::move(responder_)) {}
  // The handlers use the responder: no server thread may run one once it goes.
  ~FImpl() override { StopServing(); }

  const logs::LogCategory& GetLogCategory() const override { return LogNode; }

  int Initialize() override
  {
    const int result = WSServer::Initialize();
    if (result != 0) return result;
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    endpoint.set_http_handler([this](websocketpp::connection_hdl hdl) { Answer(std::move(hdl)); });
    return 0;
  }

  // HTTP only: a WebSocket handshake is refused.
  bool ValidateHandshake(std::weak_ptr<void>) override { return false; }

  void Answer(websocketpp::connection_hdl hdl)
  {
    websocketpp::lib::error_code ec;
    const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl, ec);
    if (ec || !con) return;
    const std::string target = con->get_resource();
    const FAnswer answer = responder(con->get_request().get_method(), target.substr(0, target.find('?')));
    con->set_status(static_cast<websocketpp::http::status_code::value>(answer.status));
    if (!answer.contentType.empty()) con->replace_header("Content-Type", answer.contentType);
    con->set_body(answer.body);
  }

  void StartServing(const std::string& name)
  {
    if (InitServer() != 0 && !Initialized()) throw std::runtime_error("the server could not be initialised");
    websocketpp::lib::error_code ec;
    endpoint.listen(host, std::to_string(port), ec);
    if (ec) throw websocketpp::exception(ec);
    Start(name);
    running = true;
  }

  void StopServing()
  {
    if (!running) return;
    Stop();
    running = false;
  }

  const Responder responder;
  std::string host;
  // Written by Start and Stop, on the controlling thread.
  bool running = false;
};

TUtilityHttp::TUtilityHttp(Responder responder) : impl(std::make_unique<FImpl>(std::move(responder)))
{
  impl->SetThreads(1);
  impl->SetStopGrace(UtilityStopGrace);
}

TUtilityHttp::~TUtilityHttp() { Stop(); }

void TUtilityHttp::Configure(const std::string& host, int port, const FLimits& limits)
{
  impl->host = host;
  impl->SetPort(port);
  WSServer::FInputLimits bounds;
  bounds.httpBodyBytesMax = limits.bodyBytesMax;
  bounds.connections.totalMax = limits.connectionsMax;
  bounds.connections.perAddressMax = limits.connectionsPerAddressMax;
  impl->SetInputLimits(bounds);
}

void TUtilityHttp::Start()
{
  if (impl->running) return;
  const std::string address = "http://" + impl->host + ":" + std::to_string(impl->Port());
  try {
    impl->StartServing("node-util");
  } catch (const std::exception& e) {
    logs::Logger::Log(LogNode, logs::EVerbosity::Error, "Failed to open listener at %s: %s", address.c_str(), e.what());
    return;
  }
  logs::Logger::Log(LogNode, logs::EVerbosity::Info, "Listening for requests on %s", address.c_str());
}

void TUtilityHttp::Stop() { impl->StopServing(); }

bool TUtilityHttp::Running() const { return impl->running; }
