/*
 * Speaks HTTP and WebSocket over a plain TCP socket and reads a process's resource use from /proc.
 * Incoming bytes pass through ReadSome, which appends them to one growing buffer and marks the end
 * of the connection; the waiting methods loop over it until RawDeadline. Nothing is removed from
 * that buffer, so the frame parser starts from the handshake answer on each call. Outgoing frames
 * are a head followed by a payload masked with the same fixed key.
 */
#include "wallet/server/tests/RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace wallet_testing
{
namespace
{
using Clock = std::chrono::steady_clock;

// Takes a numeric IPv4 address only: inet_pton resolves no names, so "localhost" throws. The port
// is given in host byte order.
sockaddr_in Address(const std::string& text, uint16_t port)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
    throw std::invalid_argument("not an address: " + text);
  return address;
}

// Any fixed key does: the server only hashes it into its answer.
const char* const HandshakeKey = "dGhlIHNhbXBsZSBub25jZQ==";
// WebSocket clients must mask their frames. Head sends this key and WsFrame applies it, so both
// have to use the same bytes.
const unsigned char MaskKey[4] = {0x12, 0x34, 0x56, 0x78};

// The length takes one of three forms: 5 gives the byte 0x85, 300 gives 0xFE 0x01 0x2C, and 70000
// gives 0xFF followed by eight bytes, highest first. The length is not checked against any
// payload, so a head can announce more than is ever sent.
std::string Head(uint8_t opcode, uint64_t length)
{
  std::string head;
  head += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    head += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    head += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xFF);
  } else {
    head += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((length >> shift) & 0xFF);
  }
  head.append(reinterpret_cast<const char*>(MaskKey), sizeof MaskKey);
  return head;
}

// The error_code overloads keep a folder that is missing or vanishes during the count from
// throwing; the entries counted so far are returned, 0 if it could not be opened.
long CountEntries(const std::filesystem::path& folder)
{
  long count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}
}  // namespace

RawConnection::RawConnection(const std::string& source, uint16_t port, int receiveBufferBytes)
{
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // TCP settles window scaling while connecting, so the size has to be set before connect.
  if (receiveBufferBytes > 0)
    ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  // Port 0 lets the system pick a free source port; only the source address is fixed.
  const sockaddr_in local = Address(source, 0);
  const sockaddr_in remote = Address("127.0.0.1", port);
  if (::bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(socket, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // close may overwrite errno, so it is kept first. The destructor does not run when a
    // constructor throws, hence the close here.
    const int error = errno;
    ::close(socket);
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
}

RawConnection::~RawConnection() { ::close(socket); }

bool RawConnection::Write(const std::string& bytes)
{
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the bytes, so the loop goes on from where it stopped.
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    const ssize_t wrote = ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool RawConnection::Writable(std::chrono::milliseconds deadline)
{
  pollfd watched{socket, POLLOUT, 0};
  // poll also returns above zero for an error or hang-up alone, so the POLLOUT bit is checked as
  // well.
  return ::poll(&watched, 1, static_cast<int>(deadline.count())) > 0 && (watched.revents & POLLOUT) != 0;
}

std::size_t RawConnection::Arrived() const
{
  int bytes = 0;
  return ::ioctl(socket, FIONREAD, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
}

std::string RawConnection::ReadSome(std::chrono::milliseconds deadline, std::size_t bytesMax)
{
  if (ended) return {};
  pollfd watched{socket, POLLIN, 0};
  // Silence leaves ended false, which is how callers tell it from the end of the connection.
  if (::poll(&watched, 1, static_cast<int>(deadline.count())) <= 0) return {};
  char buffer[ReadBytesMax];
  // bytesMax must be above zero: a recv of zero bytes returns 0, which is taken as the end below.
  // Values above the buffer's size are capped to it.
  const ssize_t got = ::recv(socket, buffer, std::min(sizeof buffer, bytesMax), 0);
  if (got <= 0) {
    // The end, or a reset (a refused connection may be reset rather than closed).
    ended = true;
    return {};
  }
  received.append(buffer, static_cast<std::size_t>(got));
  return std::string(buffer, static_cast<std::size_t>(got));
}

// Searches everything received since connecting, so a text split over two reads is found, and one
// that came earlier matches at once without a read.
bool RawConnection::ReadUntil(const std::string& text)
{
  const auto until = Clock::now() + RawDeadline;
  while (received.find(text) == std::string::npos) {
    if (ended || Clock::now() > until) return false;
    ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  }
  return true;
}

bool RawConnection::WaitEnded()
{
  const auto until = Clock::now() + RawDeadline;
  while (!ended) {
    if (Clock::now() > until) return false;
    ReadSome(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  }
  return true;
}

std::string WsHandshake(const std::string& target, const std::string& extraHeaders)
{
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
         HandshakeKey + "\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
}

std::string WsFrameHead(uint64_t payloadBytes) { return Head(WsText, payloadBytes); }

// The key repeats every four bytes: a first byte 'A' (0x41) is sent as 0x41 ^ 0x12 = 0x53, and the
// fifth byte uses 0x12 again.
std::string WsFrame(uint8_t opcode, const std::string& payload)
{
  std::string frame = Head(opcode, payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ MaskKey[i % 4]);
  return frame;
}

// Server frames are unmasked, so the payload follows the length directly. The bytes 0x88 0x02 0x03
// 0xE8 give opcode 8 with a payload of two bytes. The final bit is ignored: fragments of one
// message come out as separate frames.
std::vector<WsServerFrame> WsServerFrames(const std::string& received)
{
  std::vector<WsServerFrame> frames;
  const std::size_t headEnd = received.find("\r\n\r\n");
  if (headEnd == std::string::npos) return frames;
  const auto byte = [&](std::size_t at) { return static_cast<uint8_t>(received[at]); };
  for (std::size_t at = headEnd + 4; at + 2 <= received.size();) {
    const uint8_t opcode = byte(at) & 0x0F;
    uint64_t length = byte(at + 1) & 0x7F;
    std::size_t payloadAt = at + 2;
    const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (payloadAt + extra > received.size()) break;
    if (extra != 0) {
      length = 0;
      for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(payloadAt + i);
      payloadAt += extra;
    }
    if (payloadAt + length > received.size()) break;
    frames.push_back({opcode, received.substr(payloadAt, static_cast<std::size_t>(length))});
    at = payloadAt + static_cast<std::size_t>(length);
  }
  return frames;
}

// A close frame may carry no code and is then passed over. The payload 0x03 0xE8 gives 1000; the
// casts to uint8_t keep a char such as 0xE8 from being sign-extended into the high byte.
std::optional<uint16_t> WsCloseCode(const std::vector<WsServerFrame>& frames)
{
  for (const WsServerFrame& frame : frames)
    if (frame.opcode == WsClose && frame.payload.size() >= 2)
      return static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) |
                                   static_cast<uint8_t>(frame.payload[1]));
  return std::nullopt;
}

RawStream::RawStream(const std::string& source, uint16_t port, const std::string& target, int receiveBufferBytes,
                     const std::string& extraHeaders) :
    connection(source, port, receiveBufferBytes)
{
  // The steps run in order and the first failure leaves open false; only a failed connection
  // throws. Frames that arrive together with the handshake answer stay in Received() for
  // WsServerFrames.
  open = connection.Write(WsHandshake(target, extraHeaders)) && connection.ReadUntil("\r\n\r\n") &&
         connection.Received().rfind("HTTP/1.1 101 ", 0) == 0;
}

// stol skips the blanks before the number and stops at the unit after it. The task folder has an
// entry per thread and fd one per open descriptor. For a process that no longer exists all values
// stay 0.
ProcessUse UseOf(int pid)
{
  ProcessUse use;
  const std::filesystem::path process = "/proc/" + std::to_string(pid);
  std::ifstream status(process / "status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) use.rssKb = std::stol(line.substr(6));
  use.threads = CountEntries(process / "task");
  use.descriptors = CountEntries(process / "fd");
  return use;
}
}  // namespace wallet_testing
