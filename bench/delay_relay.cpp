// A TCP relay that puts a server some milliseconds away, for the load drivers: what a program
// costs per round trip to its database only shows once a round trip costs what it does across
// a network, not the few microseconds of the loopback. Each chunk read from either end is
// written to the other end a fixed delay after it was read, in order; chunks read meanwhile
// follow on their own time, so the delay adds to every round trip without capping throughput.
// (Where the kernel has netem, `tc qdisc add dev lo root netem delay 2ms` does the same for
// every loopback packet; this needs no privilege and delays only the relayed port.)
//
//   delay_relay [--listen-port 0] [--target-host 127.0.0.1] [--target-port 3050] [--delay-ms 2]
//
// Prints "listening on <port>" once it takes connections, then runs until killed. Point the
// drivers at it with EKVAR_FB_HOST=127.0.0.1/<port> (Firebird's host/port form).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// The most a read takes in one go; a chunk larger than the socket's buffer only comes in parts.
constexpr size_t ChunkBytesMax = 64 * 1024;

struct FOptions
{
  uint16_t listenPort = 0;
  std::string targetHost = "127.0.0.1";
  uint16_t targetPort = 3050;
  std::chrono::microseconds delay = std::chrono::milliseconds(2);
};

void SetNoDelay(int fd)
{
  // Chunks are sent as they come due: Nagle's wait would add to the delay.
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ConnectTo(const std::string& host, uint16_t port)
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* at = found; at != nullptr && fd < 0; at = at->ai_next) {
    fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) SetNoDelay(fd);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size)
{
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One direction of a relayed connection: a reader that stamps each chunk with when it is due,
// and a writer that sends it then. The end of the input (or a failed write) ends the direction
// and shuts the output down, so the other side sees the end after the data before it.
class FDirection
{
 public:
  FDirection(int fromFd, int toFd, std::chrono::microseconds lag) : from(fromFd), to(toFd), delay(lag) {}
  ~FDirection()
  {
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
  }
  FDirection(const FDirection&) = delete;
  FDirection& operator=(const FDirection&) = delete;

  void Start()
  {
    reader = std::thread([this] { Read(); });
    writer = std::thread([this] { Write(); });
  }

 private:
  struct FChunk
  {
    Clock::time_point due;
    std::string bytes;  // empty: the input ended
  };

  void Read()
  {
    std::vector<char> buffer(ChunkBytesMax);
    for (;;) {
      const ssize_t n = recv(from, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      const Clock::time_point due = Clock::now() + delay;
      {
        std::lock_guard<std::mutex> lock(mutex);
        chunks.push_back(FChunk{due, n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string()});
      }
      queued.notify_one();
      if (n <= 0) return;
    }
  }

  void Write()
  {
    for (;;) {
      FChunk chunk;
      {
        std::unique_lock<std::mutex> lock(mutex);
        queued.wait(lock, [this] { return !chunks.empty(); });
        chunk = std::move(chunks.front());
        chunks.pop_front();
      }
      std::this_thread::sleep_until(chunk.due);
      if (chunk.bytes.empty() || !WriteAll(to, chunk.bytes.data(), chunk.bytes.size())) {
        // The reader of this direction ends on its own (the peer closes, or the other
        // direction's shutdown below ends it).
        shutdown(to, SHUT_WR);
        shutdown(from, SHUT_RD);
        return;
      }
    }
  }

  const int from;
  const int to;
  const std::chrono::microseconds delay;
  std::mutex mutex;  // guards chunks; taken alone
  std::condition_variable queued;
  std::deque<FChunk> chunks;
  std::thread reader;  // last two: joined before the fields above go
  std::thread writer;
};

// Relays one connection until both directions have ended, then closes its sockets.
void Relay(int client, int server, std::chrono::microseconds delay)
{
  {
    FDirection toServer(client, server, delay);
    FDirection toClient(server, client, delay);
    toServer.Start();
    toClient.Start();
  }  // both directions joined
  close(client);
  close(server);
}

uint16_t ParsePort(const char* text)
{
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535)
    throw std::invalid_argument(std::string("bad port: ") + text);
  return static_cast<uint16_t>(value);
}

FOptions ParseOptions(int argc, char** argv)
{
  FOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + name);
    const char* value = argv[++i];
    if (name == "--listen-port")
      options.listenPort = ParsePort(value);
    else if (name == "--target-host")
      options.targetHost = value;
    else if (name == "--target-port")
      options.targetPort = ParsePort(value);
    else if (name == "--delay-ms")
      options.delay = std::chrono::microseconds(static_cast<long long>(std::strtod(value, nullptr) * 1000));
    else
      throw std::invalid_argument("unknown option " + name);
  }
  return options;
}
}  // namespace

int main(int argc, char** argv)
{
  FOptions options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what()
              << "\nusage: delay_relay [--listen-port 0] [--target-host 127.0.0.1] "
                 "[--target-port 3050] [--delay-ms 2]\n";
    return 2;
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(options.listenPort);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 128) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "cannot listen: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::cout << "listening on " << ntohs(address.sin_port) << std::endl;

  // Each connection's relay, with whether it has ended: ended ones are joined at the next accept.
  struct FRelayed
  {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::list<FRelayed> relayed;
  for (;;) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::cerr << "accept: " << std::strerror(errno) << "\n";
      return 1;
    }
    for (auto at = relayed.begin(); at != relayed.end();) {
      if (at->ended->load()) {
        at->thread.join();
        at = relayed.erase(at);
      } else {
        ++at;
      }
    }
    SetNoDelay(client);
    const int server = ConnectTo(options.targetHost, options.targetPort);
    if (server < 0) {
      std::cerr << "cannot reach " << options.targetHost << ":" << options.targetPort << "\n";
      close(client);
      continue;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    relayed.push_back(FRelayed{std::thread([client, server, delay = options.delay, ended] {
                                 Relay(client, server, delay);
                                 ended->store(true);
                               }),
                               ended});
  }
}
