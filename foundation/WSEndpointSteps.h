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

// The endpoint's validate handler: an RFC 6455 handshake goes to the server's own check; any
// other is answered 426 with "Sec-WebSocket-Version: 13" before a stream is opened. The
// library's processors of the older drafts (draft 76 without a version, 7 and 8) would serve
// them, and the draft-76 one reads a message of any length and answers no ping. (A version the
// library has no processor for never gets here: the library answers 400 itself.)
template <typename Endpoint>
bool ValidateVersionThen(WSServerBase& server, Endpoint& endpoint, websocketpp::connection_hdl hdl)
{
  websocketpp::lib::error_code ec;
  const auto con = endpoint.get_con_from_hdl(hdl, ec);
  if (ec || !con) return false;
  if (websocketpp::processor::get_websocket_version(con->get_request()) == WebSocketVersion)
    return server.ValidateHandshake(hdl);
  con->set_status(websocketpp::http::status_code::upgrade_required);
  con->replace_header("Sec-WebSocket-Version", std::to_string(WebSocketVersion));
  return false;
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
