#pragma once

// One HTTP exchange of the wallet server as its handlers see it: the request (target,
// headers, body) and the response being built (status, reason phrase, headers, body). The
// server's transport supplies it (WsHttpConnection.h for the WebSocket endpoint); keeping the
// handlers behind this interface keeps the transport's heavy headers out of their units.
//
// An exchange is used by one thread at a time: the server thread that received its request,
// or the request worker it was handed to, which may answer it after the server thread has
// gone on to other connections.

#include <memory>
#include <string>

class HttpConnection
{
 public:
  virtual ~HttpConnection() = default;

  // The request target: path and query.
  virtual std::string Target() const = 0;
  // A request header, matched without regard to case; missing reads as empty.
  virtual std::string Header(const std::string& name) const = 0;
  virtual const std::string& Body() const = 0;
  // The source the request came from as the server's per-address bounds count it: its
  // address (an IPv4 client of a dual-stack listener in its IPv4 form), or its IPv6 network
  // when the server counts networks; empty when it is not known.
  virtual std::string SourceAddress() const = 0;

  // Replaces any header of that name.
  virtual void ReplaceHeader(const std::string& name, const std::string& value) = 0;
  virtual void AppendHeader(const std::string& name, const std::string& value) = 0;
  virtual void SetBody(const std::string& body) = 0;
  // Without a reason phrase the transport's standard one for the code is sent.
  virtual void SetStatus(int code) = 0;
  virtual void SetStatus(int code, const std::string& reason) = 0;
  // Counts the request as refused (a bad signature) against its source, as the transport
  // counts its own refusals: a source refused too often in a second is held.
  virtual void CountRefusal() = 0;
  // Keeps the response back until Send; false when the transport refuses.
  virtual bool Defer() = 0;
  // Sends a deferred response; a failure (the peer gone) is ignored. Once sent, the response
  // stays as it was sent: a second send, and any change to its status, headers or body, does
  // nothing. May be called from any thread.
  virtual void Send() = 0;
};

using HttpConnectionPtr = std::shared_ptr<HttpConnection>;
