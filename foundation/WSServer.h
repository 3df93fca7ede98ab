#pragma once

#include "foundation/WSServerBase.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

// The plain-TCP WebSocket server (websocketpp over Boost.Asio, no TLS). Derived servers
// install their message, HTTP and handshake handlers on `endpoint` and make it listen on
// Port() between InitServer and Start; HTTP and WebSocket share that port.
class WSServer : public WSServerBase
{
public:
  using Endpoint = websocketpp::server<websocketpp::config::asio>;

  WSServer() = default;
  // Stops a server still running (see WSServerBase on why the derived server stops first).
  ~WSServer() override;

  void RunServer() override;
  // Starts accepting; throws websocketpp::exception when the endpoint is not listening.
  void PreRun() override;
  // Stops listening, then lets the event loop end once the open connections have closed.
  void PreStop() override;
  // Closes the acceptor if PreStop could not do it safely.
  void PostStop() override;
  // Installs pre_tcp_bind, turns on address reuse and initialises the endpoint's I/O service.
  int Initialize() override;

protected:
  void AbortServer() override;

  Endpoint endpoint;

private:
};
