#pragma once

// The HTTP server of the node's utility interface, where local applications ask the node for
// its ID and its subnodes. What a client may make it hold is bounded: a request's header
// block (the WebSocket library's fixed 16,000 bytes; larger is answered 431 or 400 and the
// connection closed), its body (a larger one is answered 413 before it is read) and the
// connections open from one source address and in all (one more is closed as soon as it is
// accepted, and logged at most once a minute per address). Each connection carries one
// request; the answer closes it. The WebSocket library stays in UtilityHttp.cpp.
//
// Threads: Start, Stop and the destructor on one controlling thread; the answers are made on
// the server's one thread ("node-util"), which Stop joins.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class TUtilityHttp
{
 public:
  struct FAnswer
  {
    int status = 200;
    std::string body;
    std::string contentType;
  };
  // The answer to a request: its method and its target's path (up to the first "?", as sent).
  using Responder = std::function<FAnswer(const std::string& method, const std::string& path)>;

  struct FLimits
  {
    std::size_t bodyBytesMax = 0;
    std::size_t connectionsMax = 0;
    std::size_t connectionsPerAddressMax = 0;
  };

  explicit TUtilityHttp(Responder responder);
  // Stops first.
  ~TUtilityHttp();
  TUtilityHttp(const TUtilityHttp&) = delete;
  TUtilityHttp& operator=(const TUtilityHttp&) = delete;

  // Before Start. The host is an address or a name of this machine to listen on.
  void Configure(const std::string& host, int port, const FLimits& limits);
  // Listens and starts the server's thread; a failure is logged as an Error on the node's
  // category, and nothing runs.
  void Start();
  // Stops listening, lets open connections end (a short grace) and joins the thread. Later
  // calls do nothing.
  void Stop();
  bool Running() const;

 private:
  struct FImpl;
  std::unique_ptr<FImpl> impl;
};
