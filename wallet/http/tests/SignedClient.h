#pragma once

// Test support: a signed client of the wallet server's port that keeps its connection.

#include "wallet/http/tests/HttpFixture.h"

#include <cstdint>
#include <string>

namespace wallet_testing
{
// One client connection to the wallet's port, as a load driver's client is one: each request
// signed over its body with a fresh "Expires". It asks for keep-alive and keeps the
// connection when the server does; the wallet's server closes every HTTP connection after its
// answer, so each request then opens a new one (counted). A source address (any 127.x.y.z)
// makes its connections come from there; empty leaves the choice to the system.
class SignedClient
{
 public:
  SignedClient(uint16_t port, std::string salt, std::string source = std::string());
  ~SignedClient();
  SignedClient(const SignedClient&) = delete;
  SignedClient& operator=(const SignedClient&) = delete;

  // The answer's status, reason, headers and body; throws std::runtime_error when the server
  // cannot be reached or the answer is broken.
  HttpAnswer Send(const std::string& target, const std::string& body);
  unsigned long Connects() const { return connects; }

 private:
  void Connect();
  void Close();

  const uint16_t port;
  const std::string salt;
  const std::string source;
  int socket = -1;
  unsigned long connects = 0;
  std::string pending;  // bytes read beyond the last answer
};
}  // namespace wallet_testing
