#include "gamedb/BlockedWait.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace gamedb
{
namespace
{
// The system call the thread is blocked in and its arguments, as the kernel shows them.
bool BlockedCall(pid_t thread, long& number, std::vector<unsigned long>& arguments)
{
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string line;
  if (!file || !std::getline(file, line)) return false;
  std::istringstream words(line);
  if (!(words >> number)) return false;  // "running" or an unreadable state
  arguments.clear();
  std::string word;
  while (words >> word) {
    char* end = nullptr;
    arguments.push_back(std::strtoul(word.c_str(), &end, 16));
    if (end == word.c_str() || *end != '\0') return false;  // not the kernel's format: nothing is taken from it
  }
  return true;
}

bool IsPollCall(long number)
{
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// The descriptor of the first pollfd at `address` in this process's memory, copied by the
// kernel rather than read in place: the pollfd lies on another thread's stack, with nothing
// ordering this read after that thread's writes, and its frame may be gone by now. A copy
// through the kernel is no concurrent access of the program's own, and fails cleanly for
// memory no longer there. Whether the value is still the one waited on is for the caller to
// make sure of.
bool CopyWatchedDescriptor(unsigned long address, int& fd)
{
  pollfd watched{};
  iovec local{&watched, sizeof watched};
  iovec remote{reinterpret_cast<void*>(static_cast<uintptr_t>(address)), sizeof watched};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof watched)) return false;
  fd = watched.fd;
  return true;
}

bool IsStreamSocket(int fd)
{
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}
}  // namespace

FSocketWaitedOn::FSocketWaitedOn(pid_t thread)
{
  long number = -1;
  std::vector<unsigned long> arguments;
  if (!BlockedCall(thread, number, arguments) || !IsPollCall(number) || arguments.size() < 2 || arguments[1] < 1)
    return;
  // The descriptors it waits on are in this process's memory, on the blocked thread's stack.
  int fd = -1;
  if (!CopyWatchedDescriptor(arguments[0], fd) || fd < 0) return;
  // Held before it is looked at: once the wait returns, the library closes the number, and the
  // next socket opened (a client's connection the server accepts) may take it, which a shutdown
  // by number would then end instead.
  const int taken = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (taken < 0) return;
  // Still the same wait on the same number after it was taken: a thread blocked in poll()
  // keeps its socket, and the library closes the number only once the call returned, so the
  // number named the socket waited on when it was taken.
  long again = -1;
  std::vector<unsigned long> argumentsAgain;
  int fdAgain = -1;
  if (!BlockedCall(thread, again, argumentsAgain) || again != number || argumentsAgain != arguments ||
      !CopyWatchedDescriptor(arguments[0], fdAgain) || fdAgain != fd || !IsStreamSocket(taken)) {
    close(taken);
    return;
  }
  held = taken;
}

FSocketWaitedOn::~FSocketWaitedOn()
{
  if (held >= 0) close(held);
}

bool FSocketWaitedOn::ShutDown() const { return held >= 0 && shutdown(held, SHUT_RDWR) == 0; }

std::optional<bool> FSocketWaitedOn::SentUnacknowledged() const
{
  if (held < 0) return std::nullopt;
  tcp_info info{};
  socklen_t length = sizeof info;
  // Fails on a socket that is not TCP; an older system may fill less of the structure.
  if (getsockopt(held, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked)
    return std::nullopt;
  return info.tcpi_unacked > 0;
}

bool BreakOffSocketWait(pid_t thread) { return FSocketWaitedOn(thread).ShutDown(); }

bool WaitsOnSocket(pid_t thread) { return bool(FSocketWaitedOn(thread)); }

std::optional<bool> WaitsWithSentUnacknowledged(pid_t thread) { return FSocketWaitedOn(thread).SentUnacknowledged(); }
}  // namespace gamedb
