#include "foundation/TcpProgress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace tcp_progress
{
std::optional<uint64_t> BytesAcked(int descriptor)
{
  tcp_info info{};
  socklen_t length = sizeof info;
  if (descriptor < 0 || ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // A kernel older than the field gives a shorter structure.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return std::nullopt;
  return static_cast<uint64_t>(info.tcpi_bytes_acked);
}
}  // namespace tcp_progress
