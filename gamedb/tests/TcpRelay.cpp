#include "gamedb/tests/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace gamedb::testing
{
namespace
{
std::runtime_error SystemError(const char* what)
{
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A listening socket on 127.0.0.1 at the port given, or one the system picks (0).
int ListenOnLoopback(uint16_t& port)
{
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SystemError("socket");
  // A relay listens again on its own port after a cut.
  const int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw SystemError("listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectTo(const std::string& host, uint16_t port)
{
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return -1;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    freeaddrinfo(found);
    return -1;
  }
  freeaddrinfo(found);
  return fd;
}

void MakeWakePipe(int& readEnd, int& writeEnd)
{
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw SystemError("pipe");
  readEnd = fds[0];
  writeEnd = fds[1];
}

void Wake(int writeEnd, char byte = 1)
{
  while (write(writeEnd, &byte, 1) < 0 && errno == EINTR) {
  }
}

// What comes on the socket from now on is dropped before TCP takes it, so it is never
// acknowledged: the sender's TCP keeps it and tries again, as when a router drops packets. A
// filter only the socket's own process may set: no rights are needed.
bool DropUnacknowledged(int fd)
{
  sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
  const sock_fprog program{1, dropAll};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

void LetThrough(int fd)
{
  const int unused = 0;
  setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
}

uint16_t PeerPort(int fd)
{
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// The bytes that the TCP socket on this machine with local port `local` and remote port
// `remote` has sent (or holds to send) and not had acknowledged, as the system lists its
// sockets; nullopt when it lists none.
std::optional<unsigned long> UnacknowledgedBetween(uint16_t local, uint16_t remote)
{
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state, queues;
    if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues)) continue;
    const auto portOf = [](const std::string& address) {
      const std::size_t colon = address.find(':');
      return colon == std::string::npos ? 0UL : std::stoul(address.substr(colon + 1), nullptr, 16);
    };
    if (portOf(localAddress) != local || portOf(remoteAddress) != remote) continue;
    return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

// Sends everything, or gives up when the peer is gone.
bool SendAll(int fd, const char* data, std::size_t size)
{
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}
}  // namespace

TcpRelay::TcpRelay(const std::string& targetHost, uint16_t firebirdPort) : host(targetHost), targetPort(firebirdPort)
{
  listener = ListenOnLoopback(port);
  MakeWakePipe(wakeRead, wakeWrite);
  thread = std::thread([this] { Loop(); });
}

TcpRelay::~TcpRelay()
{
  Wake(wakeWrite, 'Q');
  if (thread.joinable()) thread.join();
  close(wakeRead);
  close(wakeWrite);
}

std::string TcpRelay::ServerAddress() const { return "127.0.0.1/" + std::to_string(port); }

void TcpRelay::Cut() { Command('C'); }

void TcpRelay::DropSilently() { Command('D'); }

void TcpRelay::DropAnswers() { Command('A'); }

void TcpRelay::Restore() { Command('R'); }

void TcpRelay::RestoreAnswers() { Command('P'); }

void TcpRelay::RestoreLeavingTheServerSide() { Command('K'); }

void TcpRelay::RestoreHoldingInFlight() { Command('H'); }

void TcpRelay::DeliverHeld()
{
  Command('G');
  std::vector<uint16_t> clients;
  {
    std::lock_guard<std::mutex> lock(commandMutex);
    clients = delivered;
  }
  // The clients' TCP sends again what it held at its next try, which nothing here can hasten:
  // its state is waited for.
  constexpr std::chrono::milliseconds LookPause{20};
  const auto until = std::chrono::steady_clock::now() + HELD_DELIVERY_DEADLINE;
  for (const uint16_t client : clients) {
    for (;;) {
      const std::optional<unsigned long> held = UnacknowledgedBetween(client, port);
      if (!held || *held == 0 || std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(LookPause);
    }
  }
}

void TcpRelay::ForgetServerSide() { Command('F'); }

void TcpRelay::Freeze() { Command('Z'); }

void TcpRelay::EndFrozen() { Command('E'); }

void TcpRelay::Command(char command)
{
  std::unique_lock<std::mutex> lock(commandMutex);
  const unsigned long target = commandsDone + 1;
  Wake(wakeWrite, command);
  commandDone.wait(lock, [&] { return commandsDone >= target; });
  if (filterRefused.load()) throw std::runtime_error("the system refused the relay's socket filter");
}

void TcpRelay::Loop()
{
  EMode mode = EMode::Relaying;
  // Each relayed socket with its partner.
  std::map<int, int> partners;
  // Sockets an outage keeps open without a word: frozen relayed ones and silently taken ones.
  std::vector<int> held;
  // Relayed connections a silent drop froze, each socket with its partner, kept after a
  // restore that holds them in flight until they are delivered.
  std::map<int, int> frozen;
  // Relayed connections a freeze silenced for good, each socket with its partner: never
  // delivered.
  std::map<int, int> silenced;
  // The relayed sockets that lead to the server.
  std::set<int> upstreams;
  // The server's ends of frozen connections left open by RestoreLeavingTheServerSide.
  std::vector<int> stale;
  // The clients' ends of relayed connections whose client ended them, the server's end still
  // open.
  std::set<int> clientEnded;
  // The clients' ends of connections delivered late: the server hears their end only once it
  // answered what they sent, so that what it was sent is carried out before it hears the end
  // (the server may otherwise take the end first and drop what came before it).
  std::set<int> deliveredLate;
  // The server's ends of delivered-late connections whose client ended them: ended toward the
  // server once the server answers.
  std::set<int> endOnAnswer;
  const auto closeSocket = [&](int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    upstreams.erase(fd);
    clientEnded.erase(fd);
    deliveredLate.erase(fd);
    endOnAnswer.erase(fd);
  };
  // From now on what the clients send on the relayed connections is dropped unacknowledged;
  // what the relay had taken before passes on to the server (the network had carried it). The
  // connections go into `into`.
  const auto silence = [&](std::map<int, int>& into) {
    for (const auto& [fd, partner] : partners) {
      if (upstreams.count(fd) != 0 || clientEnded.count(fd) != 0) continue;
      if (!DropUnacknowledged(fd)) filterRefused = true;
      char buffer[65536];
      for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
          shutdown(partner, SHUT_WR);
          clientEnded.insert(fd);
          break;
        }
        if (!SendAll(partner, buffer, static_cast<std::size_t>(got))) break;
      }
    }
    into.insert(partners.begin(), partners.end());
    partners.clear();
  };
  const auto closeAll = [&](bool leaveServerSide) {
    for (const auto& [fd, partner] : partners) closeSocket(fd);
    partners.clear();
    for (const auto& [fd, partner] : frozen) held.push_back(fd);
    frozen.clear();
    for (const auto& [fd, partner] : silenced) held.push_back(fd);
    silenced.clear();
    for (const int fd : held) {
      if (leaveServerSide && upstreams.count(fd) != 0)
        stale.push_back(fd);
      else
        closeSocket(fd);
    }
    held.clear();
  };
  for (;;) {
    std::vector<pollfd> watched{{wakeRead, POLLIN, 0}};
    if (listener >= 0) watched.push_back({listener, POLLIN, 0});
    const std::size_t firstRelayed = watched.size();
    if (mode == EMode::Relaying || mode == EMode::AnswersDropped) {
      for (const auto& [fd, partner] : partners)
        if (clientEnded.count(fd) == 0) watched.push_back({fd, POLLIN, 0});
    }
    if (poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) {
      char command = 0;
      if (read(wakeRead, &command, 1) != 1 || command == 'Q') break;
      if (command == 'C') {
        closeAll(/*leaveServerSide=*/false);
        close(listener);
        listener = -1;
        mode = EMode::Cut;
      } else if (command == 'A') {
        mode = EMode::AnswersDropped;
      } else if (command == 'D') {
        silence(frozen);
        mode = EMode::Silent;
      } else if (command == 'H') {
        for (const int fd : held) closeSocket(fd);
        held.clear();
        if (listener < 0) listener = ListenOnLoopback(port);
        mode = EMode::Relaying;
      } else if (command == 'G') {
        std::vector<uint16_t> clients;
        for (const auto& [fd, partner] : frozen) {
          if (upstreams.count(fd) != 0) continue;
          deliveredLate.insert(fd);
          LetThrough(fd);
          clients.push_back(PeerPort(fd));
        }
        {
          std::lock_guard<std::mutex> lock(commandMutex);
          delivered = clients;
        }
        partners.insert(frozen.begin(), frozen.end());
        frozen.clear();
      } else if (command == 'Z') {
        silence(silenced);
        mode = EMode::Relaying;
      } else if (command == 'E') {
        for (const auto& [fd, partner] : silenced) closeSocket(fd);
        silenced.clear();
      } else if (command == 'F') {
        for (const auto& [fd, partner] : partners) {
          if (upstreams.count(fd) != 0)
            closeSocket(fd);
          else
            held.push_back(fd);
        }
        partners.clear();
      } else if (command == 'P') {
        for (const int fd : held) closeSocket(fd);
        held.clear();
        mode = EMode::Relaying;
      } else if (command == 'R' || command == 'K') {
        closeAll(/*leaveServerSide=*/command == 'K');
        if (listener < 0) listener = ListenOnLoopback(port);
        mode = EMode::Relaying;
      }
      {
        std::lock_guard<std::mutex> lock(commandMutex);
        ++commandsDone;
      }
      commandDone.notify_all();
      continue;
    }
    if (listener >= 0 && (watched[1].revents & POLLIN)) {
      const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0 && (mode == EMode::Silent || mode == EMode::AnswersDropped)) {
        held.push_back(client);
      } else if (client >= 0) {
        const int upstream = ConnectTo(host, targetPort);
        if (upstream < 0) {
          close(client);
        } else {
          partners[client] = upstream;
          partners[upstream] = client;
          upstreams.insert(upstream);
          ++accepted;
        }
      }
    }
    for (std::size_t i = firstRelayed; i < watched.size(); ++i) {
      if (watched[i].revents == 0 || partners.count(watched[i].fd) == 0) continue;
      const int from = watched[i].fd;
      const int to = partners[from];
      char buffer[65536];
      const ssize_t got = recv(from, buffer, sizeof buffer, 0);
      if (got < 0 && errno == EINTR) continue;
      // A client that ended: the server hears the end after all it sent (as TCP delivers a
      // close behind the data), and may still answer it, until it closes too.
      if (got == 0 && upstreams.count(from) == 0) {
        if (deliveredLate.count(from) != 0)
          endOnAnswer.insert(to);
        else
          shutdown(to, SHUT_WR);
        clientEnded.insert(from);
        continue;
      }
      if (got > 0 && endOnAnswer.erase(from) != 0) shutdown(from, SHUT_WR);
      // The server's answers go nowhere while they are dropped.
      const bool dropped = mode == EMode::AnswersDropped && upstreams.count(from) != 0;
      if (got <= 0 || (!dropped && !SendAll(to, buffer, static_cast<std::size_t>(got)))) {
        close(from);
        close(to);
        upstreams.erase(from);
        upstreams.erase(to);
        clientEnded.erase(from);
        clientEnded.erase(to);
        deliveredLate.erase(from);
        deliveredLate.erase(to);
        endOnAnswer.erase(from);
        endOnAnswer.erase(to);
        partners.erase(from);
        partners.erase(to);
      }
    }
  }
  closeAll(/*leaveServerSide=*/false);
  for (const int fd : stale) closeSocket(fd);
  if (listener >= 0) close(listener);
  listener = -1;
  // Nobody waits on a command that can no longer be carried out.
  {
    std::lock_guard<std::mutex> lock(commandMutex);
    commandsDone = ~0UL;
  }
  commandDone.notify_all();
}

SilentListener::SilentListener()
{
  listener = ListenOnLoopback(port);
  MakeWakePipe(wakeRead, wakeWrite);
  thread = std::thread([this] { Loop(); });
}

SilentListener::~SilentListener()
{
  Close();
  if (thread.joinable()) thread.join();
  close(wakeRead);
  close(wakeWrite);
}

std::string SilentListener::ServerAddress() const { return "127.0.0.1/" + std::to_string(port); }

void SilentListener::Close() { Wake(wakeWrite); }

void SilentListener::Loop()
{
  std::vector<int> clients;
  for (;;) {
    pollfd watched[2] = {{wakeRead, POLLIN, 0}, {listener, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[0].revents != 0) break;
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) clients.push_back(client);
  }
  for (const int client : clients) {
    shutdown(client, SHUT_RDWR);
    close(client);
  }
  close(listener);
  listener = -1;
}

uint16_t UnusedPort()
{
  uint16_t port = 0;
  close(ListenOnLoopback(port));
  return port;
}
}  // namespace gamedb::testing
