#pragma once

#include "foundation/ConnectionAdmission.h"
#include "foundation/WSServerBase.h"

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

// The endpoint configuration of WSServer: websocketpp's plain server over Boost.Asio, whose
// connections each carry their place among the admitted ones (ConnectionAdmission) for their
// whole life, so a connection's count is given back whichever way it ends.
struct WSServerConfig : public websocketpp::config::asio
{
  // websocketpp derives every connection from this.
  struct connection_base
  {
    std::shared_ptr<void> admissionPlace;
  };
};

// The plain-TCP WebSocket server (websocketpp over Boost.Asio, no TLS). Derived servers
// install their message, HTTP and handshake handlers on `endpoint` and make it listen on
// Port() between InitServer and Start; HTTP and WebSocket share that port.
//
// What a client may make it hold is bounded by its input limits (SetInputLimits): the size of
// a message and of an HTTP body, the connections from one source address and in all, and the
// data waiting to be sent to one connection through the bounded sends below. Until they are
// set, websocketpp's own sizes hold and connections and unsent data are not bounded.
class WSServer : public WSServerBase
{
 public:
  using Endpoint = websocketpp::server<WSServerConfig>;

  struct FInputLimits
  {
    // Bytes of one WebSocket message; a larger one closes its connection with 1009.
    std::size_t messageBytesMax = WSServerConfig::max_message_size;
    // Bytes of an HTTP request body; a larger one is answered 413 before it is read.
    std::size_t httpBodyBytesMax = WSServerConfig::max_http_body_size;
    // A connection over either bound is closed as soon as it is accepted.
    ConnectionAdmission::FLimits connections;
    // Bytes waiting to be sent to one connection past which a bounded send closes it with
    // 1008 instead; 0 is no bound.
    std::size_t unsentBytesMax = 0;
    // Bytes the system may hold unsent for one connection (TCP_NOTSENT_LOWAT) before the
    // server's own queue above takes the rest: a client that does not read fills it, and
    // until it is full every frame costs a write. 0 leaves the system's, which is the whole
    // send buffer (up to megabytes, grown by the system).
    std::size_t socketUnsentBytes = 0;
  };

  // The close of a connection whose unsent data passed its bound.
  static constexpr uint16_t CloseUnsentOverBound = 1008;
  static const char* const ReasonUnsentOverBound;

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
  // Installs pre_tcp_bind and the admission of new connections, turns on address reuse and
  // initialises the endpoint's I/O service.
  int Initialize() override;

  // Set before the server accepts connections.
  void SetInputLimits(const FInputLimits& limits);
  const FInputLimits& InputLimits() const { return inputLimits; }
  // Connections accepted and not yet gone.
  std::size_t OpenConnections() const { return admission.Open(); }

  // A text frame made once, to be sent to any number of connections without a copy each.
  // Null, with the error, for text that is not UTF-8 (a text frame must be).
  Endpoint::message_ptr PrepareTextFrame(const std::string& text, std::error_code& error) const;
  // Send to one connection unless the data already waiting for it has passed the bound: then
  // the connection is closed with 1008 and the result is std::errc::no_buffer_space. A
  // connection that is not open gives websocketpp's error. Callable from any thread.
  std::error_code SendBounded(websocketpp::connection_hdl hdl, const std::string& text);
  std::error_code SendBounded(websocketpp::connection_hdl hdl, const Endpoint::message_ptr& frame);

 protected:
  void AbortServer() override;

  Endpoint endpoint;

 private:
  // Called for each accepted connection before it reads anything: holds its place and bounds
  // what the system holds unsent for it or, over a bound, closes it.
  void AdmitConnection(websocketpp::connection_hdl hdl);
  // The connection if it is open and its unsent data within the bound; else null with the
  // error (the connection closed with 1008 when it was over the bound).
  Endpoint::connection_ptr BoundedConnection(websocketpp::connection_hdl hdl, std::error_code& error);

  FInputLimits inputLimits;
  ConnectionAdmission admission;
};
