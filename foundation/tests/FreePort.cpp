#include "FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>

namespace nettest
{
namespace
{
// Ports from here up to the kernel's range for the local ends of outgoing connections.
constexpr int FirstPickedPort = 20000;
constexpr int PickAttempts = 200;

// The first port of that range (net.ipv4.ip_local_port_range); the kernel's default when it
// cannot be read.
int FirstEphemeralPort()
{
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  return range >> first && first > 0 ? first : 32768;
}

// Binds 127.0.0.1:port (0: any) and releases it; the port bound, or 0 when the bind failed.
uint16_t BindAndRelease(uint16_t port)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t length = sizeof(addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  return ok ? ntohs(addr.sin_port) : 0;
}
}  // namespace

uint16_t FreeLoopbackPort()
{
  // Below the kernel's range: a port from inside it can become the local end of some other
  // process's outgoing connection (parallel tests open thousands) before the server binds
  // it, and the server then cannot listen. Random, so parallel tests seldom try the same.
  const int firstEphemeral = FirstEphemeralPort();
  if (firstEphemeral - 1 > FirstPickedPort) {
    thread_local std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(FirstPickedPort, firstEphemeral - 1);
    for (int attempt = 0; attempt < PickAttempts; ++attempt) {
      const uint16_t port = BindAndRelease(static_cast<uint16_t>(pick(random)));
      if (port != 0) return port;
    }
  }
  const uint16_t port = BindAndRelease(0);
  if (port == 0) throw std::runtime_error("cannot find a free port");
  return port;
}
}  // namespace nettest
