#pragma once

// A subnode of the tests' own on 127.0.0.1: a WebSocket server (plain or TLS) that echoes
// and obeys a few commands, and an HTTP server on the same port that records what it got.
//
// WebSocket commands (text frames): "close:<code>:<reason>" closes with that code,
// "binary:<payload>" answers with a binary frame, "burst:<n>" answers with n numbered text
// frames and then closes with 1000 "done", "flood:<n>" answers with text frames of n bytes,
// one after the other as fast as the node takes them, until the connection closes; "quiet:..."
// is only recorded; anything else is echoed in a text frame.
// HTTP: "/missing" answers 404 with the body "missing"; anything else answers 200 with the header "X-Sub" and the body
// "got <method> <body>".

#include "TestCert.h"
#include "TestDeadline.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nodetest
{
struct SubnodeHttpRequest
{
  std::string method;
  std::string resource;
  // Names as the server read them; a header sent twice appears joined with ", ".
  std::map<std::string, std::string> headers;
  std::string body;
};

class SubnodeServer
{
 public:
  // A TLS server when a certificate is given.
  explicit SubnodeServer(std::optional<TestCert> cert = std::nullopt, TlsOffer offer = TlsOffer::Modern);
  ~SubnodeServer();
  SubnodeServer(const SubnodeServer&) = delete;
  SubnodeServer& operator=(const SubnodeServer&) = delete;

  uint16_t Port() const;
  // The subnode hangs: its event loop stops until Thaw, so it reads and answers nothing. The
  // destructor thaws it.
  void Freeze();
  void Thaw();
  // The most of what the node sends on one connection to the subnode that can still leave it once
  // the subnode has hung (PeerBuffers.h); known once a connection has opened.
  std::size_t BytesLeavingWhileNotReadingMax() const;
  int OpenConnections() const;
  bool WaitForConnections(int count, std::chrono::milliseconds deadline = WaitDeadline) const;
  std::vector<std::string> Resources() const;
  std::vector<std::string> ReceivedMessages() const;
  bool WaitForMessages(std::size_t count, std::chrono::milliseconds deadline = WaitDeadline) const;
  // The close code and reason the node sent on the last connection that closed.
  std::pair<int, std::string> LastCloseFromNode() const;
  bool WaitForCloses(int count, std::chrono::milliseconds deadline = WaitDeadline) const;

  std::vector<SubnodeHttpRequest> HttpRequests() const;
  bool WaitForHttpRequests(std::size_t count, std::chrono::milliseconds deadline = WaitDeadline) const;

  struct FImpl;

 private:
  std::unique_ptr<FImpl> impl;
};
}  // namespace nodetest
