#pragma once

// Test support: the one signed client of the wallet's port. The HTTP interface's tests, the
// program tests, the crash test and the load drivers all sign their requests through it.

#include "wallet/http/tests/HttpFixture.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace wallet_testing
{
// A client of the wallet's port on 127.0.0.1, as a terminal or a load driver's client is one:
// each request signed with the salt over its body, with an "Expires" a minute ahead. Each
// request goes on a connection of its own, because the wallet's server closes every HTTP
// connection after its answer; the connections are counted for the load drivers' figures. A
// source address (any 127.x.y.z) makes the connections come from there; empty leaves the
// choice to the system.
class SignedClient
{
 public:
  SignedClient(uint16_t port, std::string salt, std::string source = std::string());

  // The answer as the server sent it; it keeps the salt for Signed(). With a time-out (0:
  // none) the client gives up like a real one: an answer not complete by then comes back with
  // status 0 and whatever had arrived, as does a connection closed without an answer. Throws
  // (a std::runtime_error) when the port cannot be reached.
  HttpAnswer Send(const std::string& target, const std::string& body = std::string(),
                  const std::string& method = "POST",
                  std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());
  unsigned long Connects() const { return connects; }

 private:
  const uint16_t port;
  const std::string salt;
  const std::string source;
  unsigned long connects = 0;
};
}  // namespace wallet_testing
