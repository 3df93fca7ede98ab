/*
 * Runs a test body on a short-lived thread in its own network namespace and sets up interfaces
 * there by spawning the `ip` tool. A child process inherits the namespace of the thread that
 * spawns it, so Ip and AddVethPair act on the fresh namespace only when the body calls them on
 * that same thread. Setup failures travel back as text or as a nonzero status.
 */
#include "NetNamespace.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace nettest
{
namespace
{
const char* FindIp()
{
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return nullptr;
}
}  // namespace

std::string RunInFreshNetns(const std::function<void()>& body)
{
  if (!FindIp()) return "iproute2's ip is not installed";
  std::string whyNot;
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      whyNot = std::string("cannot create a network namespace (needs root): ") + std::strerror(errno);
      return;
    }
    if (Ip({"link", "set", "lo", "up"}) != 0) {
      whyNot = "cannot bring up lo in the new namespace";
      return;
    }
    body();
  });
  // The thread writes whyNot by reference, so it may be read only after the join.
  inside.join();
  return whyNot;
}

int Ip(std::initializer_list<std::string> args)
{
  const char* ip = FindIp();
  if (!ip) return -1;
  std::vector<std::string> owned{"ip"};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of owned, which must not grow or change from here until the
  // spawn.
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, ip, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait with EINTR; repeating it keeps the child's status from being
  // lost.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AddVethPair(const std::string& name, const std::string& mac, const std::string& peer,
                        const std::string& peerMac)
{
  if (Ip({"link", "add", name, "address", mac, "type", "veth", "peer", "name", peer, "address", peerMac}) != 0)
    return "cannot create a veth pair (no veth support in this kernel?)";
  if (Ip({"link", "set", name, "up"}) != 0 || Ip({"link", "set", peer, "up"}) != 0)
    return "cannot bring the veth pair up";
  return std::string();
}
}  // namespace nettest
