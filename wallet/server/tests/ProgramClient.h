#pragma once

// Test support: clients of the wallet server's port, as a terminal or a load driver is one.

#include <string>

namespace wallet_testing
{
// The response head of a WebSocket handshake for the path, sent by a plain TCP client.
std::string HandshakeResponse(int port, const std::string& path);
}  // namespace wallet_testing
