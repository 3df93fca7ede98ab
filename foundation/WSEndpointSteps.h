#pragma once

// The start and stop steps that our websocketpp servers share, whatever the transport
// configuration of their endpoint (plain TCP or TLS).

#include "foundation/WSServerBase.h"

#include <boost/asio/post.hpp>
#include <websocketpp/error.hpp>
#include <websocketpp/http/constants.hpp>
#include <websocketpp/processors/processor.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace wsendpoint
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

// The only WebSocket version taken: RFC 6455's.
constexpr int WebSocketVersion = 13;

// What a request read by a server that takes RFC 6455 handshakes only is.
enum class EHandshake
{
  // No WebSocket handshake: plain HTTP.
  None,
  Rfc6455,
  // A handshake of any other version (or none readable): answered 426 with
  // "Sec-WebSocket-Version: 13" set here.
  Refused,
};

// The library chooses a connection's protocol processor by the request's version as soon as
// the request's head is read, and answers on its own what it has no processor for: each
// server's configuration has its own choice instead (the specialisation of
// websocketpp::connection<Config>::initialize_processor that its header declares), made by
// this. The library's processors of the older drafts (draft 76 without a version, 7 and 8)
// would serve their handshakes, and the draft-76 one reads a message of any length and answers
// no ping; before any of them it answered a draft-76 head whose eight key bytes had not come
// yet 500, and a version it has no processor for 400 with the versions it has. Every handshake
// of another version is refused alike, before the server's own check, and before anything of
// it is made.
template <typename Request, typename Response>
EHandshake SortHandshake(Request& request, Response& response)
{
  if (!websocketpp::processor::is_websocket_handshake(request)) return EHandshake::None;
  if (websocketpp::processor::get_websocket_version(request) == WebSocketVersion) return EHandshake::Rfc6455;
  response.set_status(websocketpp::http::status_code::upgrade_required);
  response.replace_header("Sec-WebSocket-Version", std::to_string(WebSocketVersion));
  return EHandshake::Refused;
}

// The body of each configuration's initialize_processor: `useRfc6455` gives the connection
// the RFC 6455 processor; a refused handshake is the library's unsupported version, which
// answers the 426 that SortHandshake set.
template <typename Request, typename Response, typename UseRfc6455>
websocketpp::lib::error_code ChooseProcessor(Request& request, Response& response, UseRfc6455 useRfc6455)
{
  switch (SortHandshake(request, response)) {
    case EHandshake::None: return websocketpp::lib::error_code();
    case EHandshake::Rfc6455: useRfc6455(); return websocketpp::lib::error_code();
    case EHandshake::Refused: break;
  }
  return websocketpp::error::make_error_code(websocketpp::error::unsupported_version);
}

// Throws websocketpp::exception when the endpoint is not listening.
template <typename Endpoint>
void StartAccepting(Endpoint& endpoint)
{
  websocketpp::lib::error_code ec;
  endpoint.start_accept(ec);
  if (ec) throw websocketpp::exception(ec);
}

template <typename Endpoint>
void StopListening(WSServerBase& server, Endpoint& endpoint)
{
  websocketpp::lib::error_code ec;
  endpoint.stop_listening(ec);
  if (ec) server.Log(logs::EVerbosity::Warning, "Error stopping listening: %s", ec.message().c_str());
}

// Stops listening with every worker parked, then lets the event loop end once the open
// connections have closed.
template <typename Endpoint>
void StopAccepting(WSServerBase& server, Endpoint& endpoint)
{
  if (endpoint.is_listening()) {
    const unsigned running = server.RunningWorkers();
    if (running == 0) {
      StopListening(server, endpoint);
    } else {
      auto gate = std::make_shared<WorkerGate>();
      for (unsigned i = 0; i < running; ++i) boost::asio::post(endpoint.get_io_service(), [gate] { gate->Park(); });
      if (gate->WaitParked(running, server.StopGrace())) {
        StopListening(server, endpoint);
        gate->Release();
      } else {
        // A worker is stuck in a handler: end the loop instead; the acceptor is closed once
        // every worker has been joined (CloseAcceptor).
        gate->Release();
        server.Log(logs::EVerbosity::Warning, "Server threads busy at stop; ending the event loop");
        endpoint.stop();
      }
    }
  }
  endpoint.stop_perpetual();
}

// After every worker has been joined: closes the acceptor if StopAccepting could not.
template <typename Endpoint>
void CloseAcceptor(WSServerBase& server, Endpoint& endpoint)
{
  if (endpoint.is_listening()) StopListening(server, endpoint);
}
}  // namespace wsendpoint
