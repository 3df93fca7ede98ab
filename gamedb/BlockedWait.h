#pragma once

#include <sys/types.h>

#include <optional>

namespace gamedb
{
// The stream socket the thread `thread` (of this process) is blocked in poll() on, held by a
// descriptor of its own while it is looked at or shut down: the library closes its number as
// soon as its call returns, and another socket (a client's connection accepted meanwhile) may
// take that number at once, which must never be the one ended or read. Empty when the thread
// is not so blocked.
class FSocketWaitedOn
{
 public:
  explicit FSocketWaitedOn(pid_t thread);
  ~FSocketWaitedOn();
  FSocketWaitedOn(const FSocketWaitedOn&) = delete;
  FSocketWaitedOn& operator=(const FSocketWaitedOn&) = delete;

  explicit operator bool() const { return held >= 0; }
  // Ends the thread's wait with an error; the library still closes its own descriptor.
  bool ShutDown() const;
  // Whether some of what was sent on it is not acknowledged by the other end's TCP; nullopt for
  // a socket of another kind, or none.
  std::optional<bool> SentUnacknowledged() const;

 private:
  int held = -1;
};

// The Firebird client library waits without any time limit for some answers of the server
// (an attachment's later handshake, once the connection was taken), and it gives no handle
// to break such a wait off until the call returns. When the thread `thread` (a thread ID of
// this process) is blocked in poll() on a stream socket, that socket is shut down, so the
// wait ends with an error; the descriptor stays open and the library closes it. False when
// the thread was not found waiting so (nothing was done).
bool BreakOffSocketWait(pid_t thread);

// Whether the thread `thread` (of this process) is blocked in poll() on a stream socket, as
// the client library waits for the server's answer. Changes nothing.
bool WaitsOnSocket(pid_t thread);

// When the thread `thread` is blocked in poll() on a TCP socket: whether some of what was sent on
// it is not acknowledged by the other end's TCP (the system's TCP_INFO), which a live link does
// within a round trip, and a link that drops what comes on it (a firewall that lost the
// connection's state) never does. nullopt when the thread is not waiting so (or on a socket of
// another kind). Changes nothing.
std::optional<bool> WaitsWithSentUnacknowledged(pid_t thread);
}  // namespace gamedb
