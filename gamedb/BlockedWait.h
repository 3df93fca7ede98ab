#pragma once

#include <sys/types.h>

#include <optional>

namespace gamedb
{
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
