#pragma once

// Test support: a client that speaks to the wallet's port byte by byte, from a loopback source
// address of its choice (127.0.0.2 for the honest client, others for the attacking ones), so a
// test can do what a well-behaved library never does: announce a huge WebSocket frame, nest a
// message too deep, hold connections open without a request, or never read what it is sent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wallet_testing
{
// Generous: CI machines are busy, and the program runs under the sanitizers.
constexpr auto RawDeadline = std::chrono::seconds(60);

class RawConnection
{
 public:
  // Connects from the source address to 127.0.0.1:port. A receive buffer size (bytes, 0: the
  // system's) set before the connection keeps the client's window small, as a client that
  // does not read would have it. Throws when the connection cannot be made.
  RawConnection(const std::string& source, uint16_t port, int receiveBufferBytes = 0);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False once the server has closed or reset the connection.
  bool Write(const std::string& bytes);
  // True once the system takes more to send, within the deadline: a client that floods the
  // server checks it so that it never waits in Write on a server that stopped reading.
  bool Writable(std::chrono::milliseconds deadline);
  // Reads what has arrived, at most bytesMax bytes, waiting up to the deadline for the first
  // byte; empty at the end of the connection (then Ended()) or when nothing came.
  std::string ReadSome(std::chrono::milliseconds deadline = std::chrono::milliseconds(RawDeadline),
                       std::size_t bytesMax = ReadBytesMax);
  static constexpr std::size_t ReadBytesMax = 65536;
  // Bytes that have arrived and wait to be read, left where they are: a client that does not
  // read sees what the server began to write to it.
  std::size_t Arrived() const;
  // Reads until the text has arrived; false at the end of the connection or the deadline.
  bool ReadUntil(const std::string& text);
  // Reads until the server ends the connection; false when it did not within the deadline.
  bool WaitEnded();
  bool Ended() const { return ended; }
  // Everything read so far.
  const std::string& Received() const { return received; }

 private:
  int socket = -1;
  bool ended = false;
  std::string received;
};

// ---- WebSocket by hand --------------------------------------------------------------------

// The handshake request for the target (path and query), with the extra header lines (each
// ending in CRLF).
std::string WsHandshake(const std::string& target, const std::string& extraHeaders = std::string());
// A client frame (masked, final) with the payload.
std::string WsFrame(uint8_t opcode, const std::string& payload);
// The head alone of a masked, final text frame that announces this many payload bytes.
std::string WsFrameHead(uint64_t payloadBytes);
constexpr uint8_t WsText = 0x1;
constexpr uint8_t WsClose = 0x8;
constexpr uint8_t WsPing = 0x9;
constexpr uint8_t WsPong = 0xA;

struct WsServerFrame
{
  uint8_t opcode = 0;
  std::string payload;
};
// The frames the server sent after its handshake answer in these bytes (a frame cut short at
// the end is left out).
std::vector<WsServerFrame> WsServerFrames(const std::string& received);
// The code of the server's close frame among the frames, if it sent one.
std::optional<uint16_t> WsCloseCode(const std::vector<WsServerFrame>& frames);

// A WebSocket stream opened by hand from the source address; Open() is true once the server
// accepted the handshake. It answers nothing by itself (no pong to a ping).
class RawStream
{
 public:
  RawStream(const std::string& source, uint16_t port, const std::string& target, int receiveBufferBytes = 0,
            const std::string& extraHeaders = std::string());
  bool Open() const { return open; }
  RawConnection connection;

 private:
  bool open = false;
};

// ---- The program's use of the machine ------------------------------------------------------

struct ProcessUse
{
  long rssKb = 0;
  long threads = 0;
  long descriptors = 0;
};
ProcessUse UseOf(int pid);
}  // namespace wallet_testing
