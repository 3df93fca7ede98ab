#include "foundation/Ping.h"

#include "NetNamespace.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace
{
unsigned short Checksum(const unsigned char* bytes, size_t length)
{
  // in_cksum reads words as they lie in memory; give it a word-aligned copy.
  std::array<unsigned short, 64> words{};
  std::memcpy(words.data(), bytes, length);
  return MyUtils::in_cksum(words.data(), static_cast<int>(length));
}

TEST(InCksum, KnownIPv4Header)
{
  // A captured IPv4 header whose checksum field (bytes 10-11) holds 0xb861.
  std::array<unsigned char, 20> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  const unsigned short sum = Checksum(header.data(), header.size());
  std::memcpy(&header[10], &sum, sizeof(sum));
  EXPECT_EQ(header[10], 0xb8);
  EXPECT_EQ(header[11], 0x61);
  // A message that carries its correct checksum sums to 0.
  EXPECT_EQ(Checksum(header.data(), header.size()), 0);
}

TEST(InCksum, KnownEchoRequest)
{
  // ICMP echo request, identifier 0x1234, sequence 1, data "abcd".
  std::array<unsigned char, 12> echo = {0x08, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x01, 'a', 'b', 'c', 'd'};
  // 0x0800 + 0x1234 + 0x0001 + 0x6162 + 0x6364 = 0xdefb; one's complement 0x2104.
  const unsigned short sum = Checksum(echo.data(), echo.size());
  std::memcpy(&echo[2], &sum, sizeof(sum));
  EXPECT_EQ(echo[2], 0x21);
  EXPECT_EQ(echo[3], 0x04);
  EXPECT_EQ(Checksum(echo.data(), echo.size()), 0);
}

TEST(InCksum, OddLastByteCountsAsItsValue)
{
  // The odd byte is added as 0..255, never sign-extended: {0xff} sums to 0x00ff.
  const unsigned char single[] = {0xff};
  EXPECT_EQ(Checksum(single, 1), static_cast<unsigned short>(~0x00ffu));
  // Equal to padding with a zero byte in memory.
  const unsigned char odd[] = {0x12, 0x34, 0xab};
  const unsigned char padded[] = {0x12, 0x34, 0xab, 0x00};
  EXPECT_EQ(Checksum(odd, 3), Checksum(padded, 4));
  EXPECT_EQ(Checksum(odd, 0), 0xffff);
}

// In a namespace of its own, loopback answers; 192.0.2.0/24 is routed into a veth pair whose
// far end holds no such address, so nothing answers there; 198.51.100.0/24 has no route.
std::string WithPingNetwork(const std::function<void()>& check)
{
  std::string setupFailure;
  std::string why = nettest::RunInFreshNetns([&] {
    setupFailure = nettest::AddVethPair("ekvping0", "02:ec:00:00:01:01", "ekvping1", "02:ec:00:00:01:02");
    if (setupFailure.empty() && nettest::Ip({"addr", "add", "192.0.2.1/24", "dev", "ekvping0"}) != 0)
      setupFailure = "cannot assign the test address";
    if (setupFailure.empty()) check();
  });
  return why.empty() ? setupFailure : why;
}

TEST(Ping, Results)
{
  const std::string skipped = WithPingNetwork([] {
    int rtt = -1;
    EXPECT_EQ(MyUtils::Ping("127.0.0.1", rtt), 0);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 1000);
    rtt = -7;
    EXPECT_EQ(MyUtils::Ping("localhost", rtt), 0);  // a name, from the hosts file
    EXPECT_GE(rtt, 0);

    rtt = -7;
    EXPECT_EQ(MyUtils::Ping("no-such-host.invalid", rtt), 2);
    EXPECT_EQ(MyUtils::Ping("198.51.100.1", rtt), 4);  // no route: the request does not go out
    EXPECT_EQ(rtt, -7);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST(Ping, SilenceEndsAfterOneSecondDespiteForeignTraffic)
{
  const std::string skipped = WithPingNetwork([] {
    // Echo requests to loopback arrive on every raw ICMP socket, Ping's included. They must
    // not extend its one-second wait.
    std::atomic<bool> done{false};
    std::thread noise([&done] {
      int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
      if (fd < 0) return;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      unsigned char msg[8] = {8, 0, 0, 0, 0x55, 0x55, 0, 0};
      std::array<unsigned short, 4> words{};
      std::memcpy(words.data(), msg, sizeof(msg));
      const unsigned short sum = MyUtils::in_cksum(words.data(), sizeof(msg));
      std::memcpy(&msg[2], &sum, sizeof(sum));
      while (!done) {
        ::sendto(fd, msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        std::this_thread::yield();
      }
      ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    int rtt = -7;
    const int result = MyUtils::Ping("192.0.2.77", rtt);
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    noise.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(rtt, -7);
    EXPECT_GE(waited, std::chrono::milliseconds(1000));
    // The noise never restarts the one-second wait; the bound leaves a busy machine room.
    EXPECT_LT(waited, std::chrono::seconds(10));
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}
}  // namespace
