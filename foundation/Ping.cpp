/*
 * Sends one ICMP echo request over a raw socket and measures how long the matching reply takes.
 * Ping resolves the target, builds a checksummed 64-byte message, sends it and then polls until a
 * datagram passes the address, identifier and sequence checks or the deadline is reached. A raw
 * ICMP socket also delivers datagrams meant for other programs, so the receiving half is a filter
 * loop. The output is written only on success.
 */
#include "foundation/Ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace MyUtils
{
// Adds the bytes as 16-bit words into a 32-bit sum, then folds the carries back into the low half
// and inverts the result. Each word is copied with memcpy, so the loop itself needs no alignment.
unsigned short in_cksum(const unsigned short* words, int length)
{
  const auto* bytes = reinterpret_cast<const unsigned char*>(words);
  uint32_t sum = 0;
  int left = length;
  for (; left > 1; left -= 2, bytes += 2) {
    uint16_t word;
    std::memcpy(&word, bytes, sizeof(word));
    sum += word;
  }
  if (left == 1) sum += *bytes;
  sum = (sum >> 16) + (sum & 0xffff);
  // The first fold can itself carry, hence the second: 0x1ffff becomes 0x1 + 0xffff = 0x10000,
  // then 0x10001, whose low 16 bits 0x0001 invert to 0xfffe.
  sum += (sum >> 16);
  return static_cast<unsigned short>(~sum);
}

namespace
{
constexpr size_t kEchoRequestBytes = 64;
constexpr size_t kEchoHeaderBytes = 8;
constexpr size_t kReceiveBufferBytes = 192;
constexpr size_t kIPv4HeaderMinBytes = 20;
constexpr uint16_t kEchoSequence = 12345;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr std::chrono::milliseconds kReplyWait{1000};

// Sole owner of the descriptor: a copy would close the same number twice, so copying is deleted.
// Each return path of Ping closes it through the destructor.
class RawSocket
{
 public:
  RawSocket() : fd(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)) {}
  ~RawSocket()
  {
    if (fd >= 0) ::close(fd);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int Fd() const { return fd; }

 private:
  int fd;
};

// Tries the dotted form first, which needs no name lookup; otherwise the first IPv4 result of
// getaddrinfo is taken.
bool Resolve(const std::string& host, sockaddr_in& target)
{
  target = sockaddr_in{};
  target.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &target.sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  bool ok = found->ai_family == AF_INET && found->ai_addrlen >= sizeof(sockaddr_in);
  if (ok) std::memcpy(&target, found->ai_addr, sizeof(sockaddr_in));
  ::freeaddrinfo(found);
  return ok;
}

// Identifier and sequence stay in host byte order on the wire; the reply is compared in the
// same representation, so only this process's own echo matches.
std::array<unsigned char, kEchoRequestBytes> BuildEchoRequest(uint16_t identifier)
{
  std::array<unsigned char, kEchoRequestBytes> msg{};
  msg[0] = kIcmpEchoRequest;
  msg[1] = 0;
  std::memcpy(&msg[4], &identifier, sizeof(identifier));
  std::memcpy(&msg[6], &kEchoSequence, sizeof(kEchoSequence));
  for (size_t i = kEchoHeaderBytes; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
  // The checksum is computed while bytes 2 and 3 are still zero and stored only afterwards;
  // filling them earlier would change the sum. The copy into words also gives in_cksum properly
  // aligned input.
  std::array<unsigned short, kEchoRequestBytes / 2> words{};
  std::memcpy(words.data(), msg.data(), msg.size());
  const unsigned short sum = in_cksum(words.data(), static_cast<int>(msg.size()));
  std::memcpy(&msg[2], &sum, sizeof(sum));
  return msg;
}

// The datagram starts with the IPv4 header; its length field is honoured so options do not
// shift the ICMP fields.
bool IsOurReply(const unsigned char* data, size_t length, uint16_t identifier)
{
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, and 0x46 gives
  // 24, which moves the ICMP part by one option word.
  size_t header = static_cast<size_t>(data[0] & 0x0f) * 4;
  if (header < kIPv4HeaderMinBytes) header = kIPv4HeaderMinBytes;
  if (length < header + kEchoHeaderBytes) return false;
  const unsigned char* icmp = data + header;
  uint16_t id, seq;
  std::memcpy(&id, icmp + 4, sizeof(id));
  std::memcpy(&seq, icmp + 6, sizeof(seq));
  // The type check also rejects our own request, which a raw socket sees when the target is this
  // machine: it has the same identifier and sequence but type 8.
  return icmp[0] == kIcmpEchoReply && id == identifier && seq == kEchoSequence;
}
}  // namespace

int Ping(const std::string& host, int& rttMs)
{
  using Clock = std::chrono::steady_clock;
  sockaddr_in target{};
  if (!Resolve(host, target)) return 2;
  RawSocket sock;
  if (sock.Fd() < 0) return 3;
  // Only the low 16 bits fit the ICMP field, so process 70000 uses 4464.
  const uint16_t identifier = static_cast<uint16_t>(::getpid() & 0xffff);
  const auto request = BuildEchoRequest(identifier);
  const auto sentAt = Clock::now();
  const ssize_t sent =
    ::sendto(sock.Fd(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target), sizeof(target));
  // The signed comparison covers both a short send and the -1 of a failed one.
  if (sent < static_cast<ssize_t>(request.size())) return 4;

  // One deadline for the whole wait: foreign ICMP traffic does not extend it.
  const auto deadline = sentAt + kReplyWait;
  std::array<unsigned char, kReceiveBufferBytes> buffer{};
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) return 1;
    // The cast drops fractions, so 0.4 ms left would become a poll of 0 and the loop would spin;
    // the added 1 makes it sleep until the deadline has passed.
    const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd pfd{sock.Fd(), POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(leftMs));
    if (ready < 0) {
      // A signal only interrupts the wait; the next round recomputes the time left.
      if (errno == EINTR) continue;
      return 3;
    }
    if (ready == 0) continue;  // the deadline check above decides
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t got =
      ::recvfrom(sock.Fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) return 2;
    // At least 28 bytes are required before IsOurReply reads the header length from the first one.
    // A shorter datagram ends the wait instead of being skipped.
    if (static_cast<size_t>(got) < kIPv4HeaderMinBytes + kEchoHeaderBytes) return 3;
    // Replies of other hosts to a ping of the same identifier (a second Ping in this process)
    // are not ours.
    if (from.sin_addr.s_addr != target.sin_addr.s_addr ||
        !IsOurReply(buffer.data(), static_cast<size_t>(got), identifier))
      continue;
    const auto elapsedUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sentAt).count();
    // Rounded to nearest: 1499 µs gives 1, 1500 µs gives 2, and a reply within 400 µs gives 0.
    rttMs = static_cast<int>(std::lround(static_cast<double>(std::max<long long>(elapsedUs, 1)) / 1000.0));
    return 0;
  }
}
}  // namespace MyUtils
