#pragma once

// What the system tells of a TCP connection's progress: kept in a unit of its own, since the
// kernel's header that has it cannot stand beside the C library's netinet/tcp.h.

#include <cstdint>
#include <optional>

namespace tcp_progress
{
// Bytes of the data sent on the connection that its peer has acknowledged so far (TCP_INFO): a
// client that reads takes more, one that does not read stops once its window is full. Nothing
// when the system does not tell (not a TCP socket, a descriptor closed, an old kernel).
std::optional<uint64_t> BytesAcked(int descriptor);
}  // namespace tcp_progress
