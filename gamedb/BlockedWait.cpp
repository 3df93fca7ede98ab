#include "gamedb/BlockedWait.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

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
  if (!file || !std::getline(file, line))
    return false;
  std::istringstream words(line);
  if (!(words >> number))
    return false;  // "running" or an unreadable state
  arguments.clear();
  std::string word;
  while (words >> word) {
    char* end = nullptr;
    arguments.push_back(std::strtoul(word.c_str(), &end, 16));
    if (end == word.c_str() || *end != '\0')
      return false;  // not the kernel's format: nothing is taken from it
  }
  return true;
}

bool IsPollCall(long number)
{
#ifdef SYS_poll
  if (number == SYS_poll)
    return true;
#endif
  return number == SYS_ppoll;
}

bool IsStreamSocket(int fd)
{
  int type = 0;
  socklen_t length = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}
}  // namespace

bool BreakOffSocketWait(pid_t thread)
{
  long number = -1;
  std::vector<unsigned long> arguments;
  if (!BlockedCall(thread, number, arguments) || !IsPollCall(number) || arguments.size() < 2 || arguments[1] < 1)
    return false;
  // The descriptors it waits on are in this process's memory, on the blocked thread's stack.
  const auto* watched = reinterpret_cast<const pollfd*>(static_cast<uintptr_t>(arguments[0]));
  const int fd = watched->fd;
  // Still the same wait (not returned and waiting on something else meanwhile).
  long again = -1;
  std::vector<unsigned long> argumentsAgain;
  if (!BlockedCall(thread, again, argumentsAgain) || again != number || argumentsAgain != arguments)
    return false;
  if (fd < 0 || !IsStreamSocket(fd))
    return false;
  return shutdown(fd, SHUT_RDWR) == 0;
}
}  // namespace gamedb
