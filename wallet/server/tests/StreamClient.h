#pragma once

// Test support: one real WebSocket client connection to a wallet stream, on a thread of its
// own, recording what the server does with it (frames, its close code and reason, or the
// HTTP status of a refused handshake).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wallet_testing
{
class StreamClient
{
 public:
  // Connects to ws://127.0.0.1:<port><target> (target: path and query, e.g. "/session/x?game=3").
  StreamClient(uint16_t port, const std::string& target);
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Each waits under the client's deadline; false when it ran out.
  // True once open; false when the handshake failed or the deadline passed.
  bool WaitOpen();
  // Closed by either side, or the handshake failed.
  bool WaitEnded();
  bool WaitFrames(std::size_t count);

  void Send(const std::string& text);
  // Closes from the client side with 1000.
  void Close();

  std::vector<std::string> Frames() const;
  bool Failed() const;
  // The HTTP status of the handshake reply (400 for a refused one).
  int HandshakeStatus() const;
  // What the server sent in its close frame (0 and empty when it did not close).
  uint16_t CloseCode() const;
  std::string CloseReason() const;

 private:
  struct State;
  std::unique_ptr<State> state;
};
}  // namespace wallet_testing
