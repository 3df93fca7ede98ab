// Breaking off a thread's endless wait on a socket, as the link watch does to a stuck attach.
#include "gamedb/BlockedWait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
constexpr auto Deadline = std::chrono::seconds(20);

// A loopback connection whose far end never writes: a wait on it lasts until it is broken.
struct SilentConnection
{
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  int server = -1;
  SilentConnection()
  {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = accept(listener, nullptr, nullptr);
  }
  ~SilentConnection()
  {
    close(server);
    close(client);
    close(listener);
  }
};

// A thread that waits on `fd` with poll() and no time limit, until something ends the wait.
struct Waiter
{
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::atomic<short> events{0};
  std::thread thread;
  explicit Waiter(int fd)
  {
    thread = std::thread([this, fd] {
      tid = gettid();
      pollfd watched{fd, POLLIN, 0};
      poll(&watched, 1, -1);
      events = watched.revents;
      returned = true;
    });
    while (tid.load() == 0) std::this_thread::yield();
  }
  ~Waiter() { thread.join(); }
};

// Tries until the wait is broken off (the thread may not be in poll() yet) or the deadline.
bool BreakWithin(pid_t tid, std::chrono::seconds deadline)
{
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    if (gamedb::BreakOffSocketWait(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

TEST(BlockedWait, AThreadWaitingOnASilentSocketIsReleasedWithAnError)
{
  SilentConnection connection;
  Waiter waiter(connection.client);
  ASSERT_TRUE(BreakWithin(waiter.tid, Deadline));
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (!waiter.returned && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(waiter.returned);
  // The wait ends as on a connection that went away; the descriptor is still the caller's.
  EXPECT_NE(waiter.events.load() & (POLLHUP | POLLIN), 0);
  char byte = 0;
  EXPECT_EQ(recv(connection.client, &byte, 1, 0), 0);
}

TEST(BlockedWait, OtherWaitsAreLeftAlone)
{
  // A pipe is no socket: not broken off (the thread is released by the test itself).
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  {
    Waiter onPipe(ends[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(gamedb::BreakOffSocketWait(onPipe.tid));
    EXPECT_FALSE(onPipe.returned);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
  }
  close(ends[0]);
  close(ends[1]);

  // A thread waiting on a lock, and one that is gone.
  std::mutex mutex;
  std::condition_variable signal;
  bool released = false;
  std::atomic<pid_t> tid{0};
  std::thread locked([&] {
    tid = gettid();
    std::unique_lock<std::mutex> lock(mutex);
    signal.wait(lock, [&] { return released; });
  });
  while (tid.load() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(gamedb::BreakOffSocketWait(tid));
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  signal.notify_all();
  locked.join();
  EXPECT_FALSE(gamedb::BreakOffSocketWait(tid));
}

// What a thread waiting on a TCP socket sent is seen acknowledged by the other end, or not when
// the other end drops what comes (a filter on its socket: the packets never reach its TCP, as
// behind a firewall that drops them); a wait on a socket of another kind tells nothing.
TEST(BlockedWait, WhatAWaitingThreadSentIsSeenAcknowledgedOrNot)
{
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "dropped" : "acknowledged");
    SilentConnection connection;
    if (dropped) {
      sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
      const sock_fprog program{1, dropAll};
      ASSERT_EQ(setsockopt(connection.server, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);
    }
    ASSERT_EQ(send(connection.client, "request", 7, 0), 7);
    Waiter waiter(connection.client);
    // The thread may not be in poll() yet, and the acknowledgement may be on its way.
    const auto until = std::chrono::steady_clock::now() + Deadline;
    std::optional<bool> seen;
    do {
      seen = gamedb::WaitsWithSentUnacknowledged(waiter.tid);
      if (seen == std::optional<bool>(dropped)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(seen, std::optional<bool>(dropped));
    ASSERT_TRUE(BreakWithin(waiter.tid, Deadline));
  }

  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  {
    Waiter onLocalSocket(ends[0]);
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (!gamedb::WaitsOnSocket(onLocalSocket.tid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gamedb::WaitsOnSocket(onLocalSocket.tid));
    EXPECT_EQ(gamedb::WaitsWithSentUnacknowledged(onLocalSocket.tid), std::nullopt);
    ASSERT_EQ(write(ends[1], "x", 1), 1);
  }
  close(ends[0]);
  close(ends[1]);
}

// The wait's socket is held from the moment it is found: when the waiting call returns and its
// number is closed and taken by another connection (as a server accepts its clients) before the
// shutdown, the shutdown ends the socket that was waited on, never the one that took its number.
TEST(BlockedWait, ANumberTakenByAnotherSocketMeanwhileIsLeftAlone)
{
  SilentConnection waited;
  SilentConnection other;
  std::optional<gamedb::FSocketWaitedOn> found;
  {
    Waiter waiter(waited.client);
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (!(found.emplace(waiter.tid)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(*found);
    // The wait ends of itself.
    ASSERT_EQ(send(waited.server, "x", 1, 0), 1);
  }
  ASSERT_EQ(dup2(other.client, waited.client), waited.client);

  EXPECT_TRUE(found->SentUnacknowledged().has_value());
  EXPECT_TRUE(found->ShutDown());
  // The connection that took the number still carries data both ways.
  ASSERT_EQ(send(waited.client, "y", 1, MSG_NOSIGNAL), 1);
  char byte = 0;
  ASSERT_EQ(recv(other.server, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'y');
  ASSERT_EQ(send(other.server, "z", 1, MSG_NOSIGNAL), 1);
  ASSERT_EQ(recv(waited.client, &byte, 1, 0), 1);
  EXPECT_EQ(byte, 'z');
}
