// The unsent bound of all the connections of a WebSocket server, over real sockets: what the
// streams that do not read hold, the HTTP answers being written, and which of them give way.
#include "foundation/WSServer.h"

#include "FreePort.h"
#include "HttpProbe.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own allocator's count (their allocator_interface.h, not installed here).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Generous: CI machines are busy.
constexpr auto Deadline = std::chrono::seconds(60);
// A client that does not read keeps its receive window this small, and the server lets the
// system hold this little unsent for it: the rest waits in the server's own queue.
constexpr int SmallWindowBytes = 4096;
constexpr std::size_t SocketUnsentBytes = 4096;
// What is written to each stream first: it is taken out of the stream's queue to be written and
// stays there, unwritten, since the client does not read (and counted, about this much with the
// message's own cost); what comes after it waits in the queue.
constexpr std::size_t PlugBytes = 64 * 1024;
constexpr std::size_t PlugHeldBytes = PlugBytes + 10 + WSServer::QueuedFrameBytes;

bool Eventually(const std::function<bool()>& condition)
{
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A client socket to 127.0.0.1:port with a small receive window; what it writes, and what it
// reads when asked.
class RawClient
{
 public:
  // From the loopback address given (any 127.x.y.z is a source of its own).
  explicit RawClient(uint16_t port, const char* source = "127.0.0.1")
  {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SmallWindowBytes, sizeof SmallWindowBytes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      throw std::runtime_error("bind");
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd);
      throw std::runtime_error("connect");
    }
  }
  ~RawClient() { ::close(fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Write(const std::string& bytes)
  {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads until the text has come; false at the end of the connection or the deadline.
  bool ReadUntil(const std::string& text)
  {
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (received.find(text) == std::string::npos) {
      if (!ReadSome(until)) return false;
    }
    return true;
  }
  // Reads until the server ends the connection; false at the deadline.
  bool ReadToEnd()
  {
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (!ended)
      if (!ReadSome(until) && !ended) return false;
    return true;
  }
  const std::string& Received() const { return received; }
  bool Ended() const { return ended; }
  // Takes at most this many bytes of what has arrived, without waiting: a client that reads a
  // little at a time.
  void Trickle(std::size_t bytesMax) { ReadSome(std::chrono::steady_clock::now(), bytesMax); }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point until, std::size_t bytesMax = 65536)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, int(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, bytesMax), 0);
    if (got <= 0) {
      ended = true;
      return false;
    }
    received.append(buffer, std::size_t(got));
    return true;
  }

  int fd = -1;
  bool ended = false;
  std::string received;
};

// Runs what it is given on threads of its own, as a server's request workers do: an answer that
// waits for room waits there, never on a server thread.
class FAnswerers
{
 public:
  explicit FAnswerers(int count)
  {
    for (int i = 0; i < count; ++i) threads.emplace_back([this] { Serve(); });
  }
  ~FAnswerers()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    for (std::thread& thread : threads) thread.join();
  }
  void Post(std::function<void()> work)
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(work));
    }
    changed.notify_one();
  }

 private:
  void Serve()
  {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        work = std::move(queue.front());
        queue.pop_front();
      }
      work();
    }
  }

  std::mutex mutex;  // guards queue, stopping
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;  // last
};

// Keeps every stream open; answers "/answer/<bytes>" with that many bytes when the bound makes
// room for them, 503 when not, on workers of its own.
class BoundedServer : public WSServer
{
 public:
  explicit BoundedServer(std::size_t unsentBytesTotalMax, std::size_t unsentBytesMax = 0,
                         std::chrono::milliseconds answerWriteMax = {}, std::size_t answerBytesPerSecondMin = 0) :
      BoundedServer(Limits(unsentBytesTotalMax, unsentBytesMax, answerWriteMax, answerBytesPerSecondMin))
  {
  }
  static FInputLimits Limits(std::size_t unsentBytesTotalMax, std::size_t unsentBytesMax = 0,
                             std::chrono::milliseconds answerWriteMax = {}, std::size_t answerBytesPerSecondMin = 0)
  {
    FInputLimits limits;
    limits.unsentBytesTotalMax = unsentBytesTotalMax;
    limits.unsentBytesMax = unsentBytesMax;
    limits.answerWriteMax = answerWriteMax;
    limits.answerBytesPerSecondMin = answerBytesPerSecondMin;
    limits.socketUnsentBytes = SocketUnsentBytes;
    return limits;
  }
  explicit BoundedServer(const FInputLimits& limits)
  {
    endpoint.clear_access_channels(websocketpp::log::alevel::all);
    endpoint.clear_error_channels(websocketpp::log::elevel::all);
    SetInputLimits(limits);
    endpoint.set_open_handler([this](websocketpp::connection_hdl hdl) {
      std::lock_guard<std::mutex> lock(mutex);
      streams.push_back(hdl);
      changed.notify_all();
    });
    endpoint.set_http_handler([this](websocketpp::connection_hdl hdl) {
      const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(hdl);
      // Deferred, as the wallet's answers are: the library's own timer of the request then ends,
      // and an answer is bounded by the server's deadlines alone.
      con->defer_http_response();
      answerers.Post([this, con] { Answer(con); });
    });
    Json::Value config;
    config["port-wss"] = nettest::FreeLoopbackPort();
    config["threads"] = 2;
    LoadSubconfiguration(config, "bounds.conf");
    if (InitServer() != 0) throw std::runtime_error("server does not initialise");
    endpoint.listen(tcp::endpoint(boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(Port())));
    Start("ws-bounds");
  }
  ~BoundedServer() override { Stop(); }

  // Whether a refusal of the source is logged in full (every one unless set).
  std::function<bool(const std::string& source)> loggedInFull;

  // Called on the worker before each answer's room is decided, and after it, before it is
  // handed over.
  std::function<void()> beforeRoom;
  std::function<void()> afterRoom;

  // Opens a stream that never reads and plugs it (unless told not to); its handle.
  websocketpp::connection_hdl OpenStream(std::vector<std::unique_ptr<RawClient>>& clients, bool plugged = true,
                                         const char* source = "127.0.0.1")
  {
    clients.push_back(std::make_unique<RawClient>(uint16_t(Port()), source));
    const std::size_t before = StreamCount();
    clients.back()->Write(
      "GET /stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    if (!clients.back()->ReadUntil("\r\n\r\n")) throw std::runtime_error("no handshake answer");
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, Deadline, [&] { return streams.size() > before; }))
      throw std::runtime_error("stream not open");
    const websocketpp::connection_hdl stream = streams.back();
    lock.unlock();
    if (plugged && (SendBounded(stream, std::string(PlugBytes, 'p')) || !BeingWritten(stream)))
      throw std::runtime_error("stream not plugged");
    return stream;
  }
  // Opens streams that never read and sends each the same frame of that size, which the library
  // takes into each one's write and holds there; the streams.
  std::vector<websocketpp::connection_hdl> StreamsWritingOneFrame(std::vector<std::unique_ptr<RawClient>>& clients,
                                                                  int count, std::size_t frameBytes)
  {
    std::vector<websocketpp::connection_hdl> opened;
    for (int i = 0; i < count; ++i) opened.push_back(OpenStream(clients, /*plugged=*/false));
    std::error_code invalid;
    const std::optional<FTextFrame> frame = PrepareTextFrame(std::string(frameBytes, 'f'), invalid);
    if (!frame) throw std::runtime_error("no frame");
    for (const websocketpp::connection_hdl& stream : opened)
      if (SendBounded(stream, *frame) || !BeingWritten(stream)) throw std::runtime_error("frame not being written");
    return opened;
  }
  // Waits until the library has taken all that was queued on the stream into its write.
  bool BeingWritten(websocketpp::connection_hdl stream)
  {
    return Eventually([&] { return endpoint.get_con_from_hdl(stream)->get_buffered_amount() == 0; });
  }
  // Answers on a worker, as the wallet's exchange does: the answer is sent on its connection's
  // strand.
  void Answer(const Endpoint::connection_ptr& con)
  {
    const std::size_t bytes = std::stoul(con->get_resource().substr(std::string("/answer/").size()));
    if (beforeRoom) beforeRoom();
    if (TakeRoomForHttpAnswer(*con, bytes)) {
      con->set_status(websocketpp::http::status_code::ok);
      con->set_body(std::string(bytes, 'a'));
    } else {
      con->set_status(websocketpp::http::status_code::service_unavailable);
    }
    if (afterRoom) afterRoom();
    NoteHttpAnswer(*con);
    boost::asio::post(*con->get_strand(), [con] {
      websocketpp::lib::error_code ignored;
      con->send_http_response(ignored);
    });
  }
  bool RefusalLoggedInFull(const std::string& source) override { return loggedInFull ? loggedInFull(source) : true; }
  // A stream closed to make room is ended at once, and may be gone already.
  bool IsOpen(websocketpp::connection_hdl stream)
  {
    websocketpp::lib::error_code gone;
    const Endpoint::connection_ptr con = endpoint.get_con_from_hdl(stream, gone);
    return !gone && con->get_state() == websocketpp::session::state::open;
  }

 private:
  std::size_t StreamCount()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return streams.size();
  }

  std::mutex mutex;  // guards streams
  std::condition_variable changed;
  std::vector<websocketpp::connection_hdl> streams;
  // Joined before the server's endpoint goes (a derived server's members go first).
  FAnswerers answerers{2};
};

// A frame made once and sent to many streams is stored once: the unsent data of all
// connections counts it once, however many queues hold it, and not at all once they have
// gone.
TEST(WSServerBounds, AFrameSharedByManyStreamsCountsOnce)
{
  constexpr int Streams = 10;
  constexpr std::size_t FrameBytes = 200'000;
  BoundedServer server(/*unsentBytesTotalMax=*/0);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<websocketpp::connection_hdl> streams;
  for (int i = 0; i < Streams; ++i) streams.push_back(server.OpenStream(clients));
  // The plugs, each the stream's own.
  EXPECT_EQ(server.NotedUnsentTotal(), Streams * PlugHeldBytes);
  const std::size_t plugs = server.NotedUnsentTotal();
  std::error_code invalid;
  const std::optional<WSServer::FTextFrame> frame = server.PrepareTextFrame(std::string(FrameBytes, 'f'), invalid);
  ASSERT_TRUE(frame);
  for (const websocketpp::connection_hdl& stream : streams) ASSERT_FALSE(server.SendBounded(stream, *frame));
  EXPECT_GE(server.NotedUnsentTotal(), plugs + FrameBytes);
  EXPECT_LT(server.NotedUnsentTotal(), plugs + 2 * FrameBytes);
  // Each stream's own text counts for each.
  for (const websocketpp::connection_hdl& stream : streams)
    ASSERT_FALSE(server.SendBounded(stream, std::string(1000, 't')));
  for (const websocketpp::connection_hdl& stream : streams)
    ASSERT_FALSE(server.SendBounded(stream, std::string(1, 'n')));
  EXPECT_GE(server.NotedUnsentTotal(), plugs + FrameBytes + Streams * 1000);
  EXPECT_LT(server.NotedUnsentTotal(), plugs + 2 * FrameBytes);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server.NotedUnsentTotal() == 0; })) << server.NotedUnsentTotal();
}

// A message the library has taken from a stream's queue into its write counts against the
// stream's bound and in the total until that write has completed, which for a client that does
// not read is never: the library keeps it whole meanwhile. A message shared by many counts once
// in the total while any of them writes it.
TEST(WSServerBounds, AMessageBeingWrittenCountsUntilItIsWritten)
{
  constexpr std::size_t StreamBytesMax = 100'000;
  constexpr std::size_t FrameBytes = 200'000;
  BoundedServer server(/*unsentBytesTotalMax=*/0, StreamBytesMax);
  std::vector<std::unique_ptr<RawClient>> clients;
  const std::vector<websocketpp::connection_hdl> streams = server.StreamsWritingOneFrame(clients, 3, FrameBytes);
  EXPECT_GE(server.NotedUnsentTotal(), FrameBytes);
  EXPECT_LT(server.NotedUnsentTotal(), 2 * FrameBytes);
  // Each stream holds the whole frame, past its bound: the next send closes it.
  for (const websocketpp::connection_hdl& stream : streams)
    EXPECT_EQ(server.SendBounded(stream, std::string(10, 'n')), std::errc::no_buffer_space);
  // A message of its own likewise.
  const websocketpp::connection_hdl own = server.OpenStream(clients, /*plugged=*/false);
  ASSERT_FALSE(server.SendBounded(own, std::string(FrameBytes, 'o')));
  ASSERT_TRUE(server.BeingWritten(own));
  EXPECT_EQ(server.SendBounded(own, std::string(10, 'n')), std::errc::no_buffer_space);
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server.NotedUnsentTotal() == 0; })) << server.NotedUnsentTotal();
}

// The payloads of the unmasked text frames in the bytes, in order, from `at` on; stops at the
// first byte that does not begin one (or at a frame cut short).
std::vector<std::string> TextFrames(const std::string& bytes, std::size_t at)
{
  std::vector<std::string> payloads;
  while (at + 2 <= bytes.size() && static_cast<unsigned char>(bytes[at]) == 0x81) {
    std::size_t length = static_cast<unsigned char>(bytes[at + 1]);
    std::size_t headerBytes = 2;
    const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extended != 0) {
      if (at + 2 + extended > bytes.size()) break;
      length = 0;
      for (std::size_t i = 0; i < extended; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + 2 + i]);
      headerBytes += extended;
    }
    if (at + headerBytes + length > bytes.size()) break;
    payloads.push_back(bytes.substr(at + headerBytes, length));
    at += headerBytes + length;
  }
  return payloads;
}

// Frames joined into one message reach each stream as the frames they were, in order, whatever
// their length's form; the message counts once, however many streams hold it.
TEST(WSServerBounds, JoinedFramesArriveAsTheFramesTheyWere)
{
  const std::vector<std::string> texts = {"{\"event\":\"first\"}", std::string(300, 'm'), std::string(70'000, 'l'),
                                          "\xc3\xa9t\xc3\xa9"};
  BoundedServer server(/*unsentBytesTotalMax=*/0);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<websocketpp::connection_hdl> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(server.OpenStream(clients));
  std::vector<WSServer::FTextFrame> frames;
  for (const std::string& text : texts) {
    std::error_code invalid;
    const std::optional<WSServer::FTextFrame> frame = server.PrepareTextFrame(text, invalid);
    ASSERT_TRUE(frame);
    frames.push_back(*frame);
  }
  const WSServer::FTextFrame joined = server.JoinFrames(frames);
  const std::size_t plugs = server.NotedUnsentTotal();
  for (const websocketpp::connection_hdl& stream : streams) ASSERT_FALSE(server.SendBounded(stream, joined));
  std::size_t textBytes = 0;
  for (const std::string& text : texts) textBytes += text.size();
  EXPECT_GE(server.NotedUnsentTotal(), plugs + textBytes);
  EXPECT_LT(server.NotedUnsentTotal(), plugs + 2 * textBytes);
  for (const std::unique_ptr<RawClient>& client : clients) {
    // After the plug each stream was sent first.
    ASSERT_TRUE(client->ReadUntil(texts.back()));
    const std::size_t handshakeEnd = client->Received().find("\r\n\r\n") + 4;
    const std::vector<std::string> payloads = TextFrames(client->Received(), handshakeEnd);
    ASSERT_EQ(payloads.size(), texts.size() + 1);
    EXPECT_EQ(payloads.front(), std::string(PlugBytes, 'p'));
    EXPECT_EQ(std::vector<std::string>(payloads.begin() + 1, payloads.end()), texts);
  }
  EXPECT_TRUE(Eventually([&] { return server.NotedUnsentTotal() == 0; })) << server.NotedUnsentTotal();
}

// Streams that do not read hold most of the bound (1.3 MB here): an HTTP answer that would pass
// it makes the stream holding most give way (closed with 1008), as few as make room, and is
// made. Only when every stream gone would leave no room is an answer not made.
TEST(WSServerBounds, StreamsGiveWayToAnHttpAnswer)
{
  constexpr std::size_t TotalMax = 1'300'000;
  BoundedServer server(TotalMax);
  std::vector<std::unique_ptr<RawClient>> clients;
  const websocketpp::connection_hdl most = server.OpenStream(clients);
  std::vector<websocketpp::connection_hdl> others;
  for (int i = 0; i < 3; ++i) others.push_back(server.OpenStream(clients));
  ASSERT_FALSE(server.SendBounded(most, std::string(300'000, 'm')));
  for (const websocketpp::connection_hdl& stream : others)
    ASSERT_FALSE(server.SendBounded(stream, std::string(150'000, 'o')));

  // 750 kB held, and the plugs; an answer of 200 kB holds 401 kB until written.
  const nettest::HttpReply answer = nettest::HttpRequest(uint16_t(server.Port()), "GET", "/answer/200000");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), 200'000u);
  EXPECT_FALSE(server.IsOpen(most));
  for (const websocketpp::connection_hdl& stream : others) EXPECT_TRUE(server.IsOpen(stream));

  // Past what the streams and the bound together hold: refused, and no stream closed for it.
  const nettest::HttpReply tooLarge = nettest::HttpRequest(uint16_t(server.Port()), "GET", "/answer/700000");
  EXPECT_EQ(tooLarge.status, 503);
  for (const websocketpp::connection_hdl& stream : others) EXPECT_TRUE(server.IsOpen(stream));
}

// An HTTP answer being written to a client that does not read yet, and streams that do not read
// and pass the bound (900 kB here) afterwards: the sweep closes the streams holding most until
// the rest are within it, and the answer, the largest holder, is kept and arrives whole.
TEST(WSServerBounds, TheSweepClosesStreamsBeforeAnswers)
{
  constexpr std::size_t TotalMax = 900'000;
  constexpr std::size_t AnswerBytes = 300'000;
  BoundedServer server(TotalMax);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<websocketpp::connection_hdl> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(server.OpenStream(clients));
  RawClient reader(uint16_t(server.Port()));
  ASSERT_TRUE(reader.Write("GET /answer/" + std::to_string(AnswerBytes) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(reader.ReadUntil("\r\n"));
  ASSERT_EQ(reader.Received().rfind("HTTP/1.1 200 ", 0), 0u) << reader.Received();
  // 601 kB held by the answer, 200 kB by the plugs; 150 kB more for each stream.
  for (const websocketpp::connection_hdl& stream : streams)
    ASSERT_FALSE(server.SendBounded(stream, std::string(150'000, 's')));
  const auto closed = [&] {
    std::size_t count = 0;
    for (const websocketpp::connection_hdl& stream : streams) count += server.IsOpen(stream) ? 0 : 1;
    return count;
  };
  ASSERT_TRUE(Eventually([&] { return closed() >= 2; }));
  EXPECT_EQ(closed(), 2u);
  ASSERT_TRUE(reader.ReadToEnd());
  const std::size_t bodyAt = reader.Received().find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(reader.Received().size() - bodyAt - 4, AnswerBytes);
}

// A client that takes its answer slowly: with a small receive window, it reads what has come at
// each of its looks, until the server ends the connection or the stop. The system's window then
// opens by a few kilobytes a look (about 4 kB a second at a look every 2 s).
class FSlowReader
{
 public:
  FSlowReader(uint16_t port, std::size_t answerBytes, std::chrono::milliseconds readEvery) : client(port)
  {
    if (!client.Write("GET /answer/" + std::to_string(answerBytes) + " HTTP/1.1\r\nHost: x\r\n\r\n") ||
        !client.ReadUntil("\r\n") || client.Received().rfind("HTTP/1.1 200 ", 0) != 0)
      throw std::runtime_error("no answer: " + client.Received());
    thread = std::thread([this, readEvery] {
      while (!stopping && !client.Ended()) {
        client.Trickle(SIZE_MAX);
        std::this_thread::sleep_for(readEvery);
      }
      ended = client.Ended();
    });
  }
  ~FSlowReader()
  {
    stopping = true;
    if (thread.joinable()) thread.join();
  }
  bool Ended() const { return ended; }
  std::size_t Received() { return Text().size(); }
  // What came, once it stopped reading.
  const std::string& Text()
  {
    stopping = true;
    if (thread.joinable()) thread.join();
    return client.Received();
  }

 private:
  RawClient client;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};
  std::thread thread;  // last
};

// An answer that its client takes slower than the floor rate (64 KiB a second here; the client
// takes about 20 kB a second) ends its connection once it was not taken whole within the stall
// deadline (5 s here) plus its size at that rate, though its client takes some of it at each
// look: a client that read slowly held its answer for as long as it liked.
TEST(WSServerBounds, AnAnswerTakenSlowerThanTheFloorIsCut)
{
  constexpr std::size_t AnswerBytes = 600'000;
  BoundedServer server(/*unsentBytesTotalMax=*/0, /*unsentBytesMax=*/0, /*answerWriteMax=*/5s,
                       /*answerBytesPerSecondMin=*/64 * 1024);
  FSlowReader reader(uint16_t(server.Port()), AnswerBytes, 250ms);
  EXPECT_TRUE(Eventually([&] { return reader.Ended(); }));
  EXPECT_LT(reader.Received(), AnswerBytes);
}

// Clients that take their answers slowly (about 4 kB a second) hold the unsent bound of all
// connections (2 MB here) with them (800 kB each while written), until the floor's deadline
// (about 54 s here): once they are behind the floor rate (8 KiB a second for the time past the
// stall deadline of 5 s), another answer that would not fit makes the slowest of them give way,
// and is made.
TEST(WSServerBounds, AnswersTakenSlowerThanTheFloorGiveWayToAnother)
{
  BoundedServer server(/*unsentBytesTotalMax=*/2'000'000, /*unsentBytesMax=*/0, /*answerWriteMax=*/5s,
                       /*answerBytesPerSecondMin=*/8 * 1024);
  FSlowReader first(uint16_t(server.Port()), 400'000, 2s);
  FSlowReader second(uint16_t(server.Port()), 400'000, 2s);
  // Asked again four times a second, as a client does that was refused.
  nettest::HttpReply another;
  const auto until = std::chrono::steady_clock::now() + Deadline;
  do {
    another = nettest::HttpRequest(uint16_t(server.Port()), "GET", "/answer/200000");
    if (another.status == 200) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(another.status, 200);
  EXPECT_EQ(another.body.size(), 200'000u);
  EXPECT_TRUE(Eventually([&] { return first.Ended() || second.Ended(); }));
  EXPECT_FALSE(first.Ended() && second.Ended());
}

// Streams that share a frame (every general stream is sent the same broadcasts) free it only
// when the last of them goes: closing one of them frees its slot, not the frame. An answer that
// all of them gone would not make room for is not made (503), and nothing gives way for it:
// credited with the frame at each close, a few of them were closed, the answer was made past the
// bound, and the sweep then cut the answer being written to another client (which takes it, so
// it never gives way).
TEST(WSServerBounds, ClosingAStreamIsCreditedWithWhatItAloneHeld)
{
  constexpr std::size_t TotalMax = 1'500'000;
  constexpr std::size_t FrameBytes = 150'000;
  constexpr std::size_t FirstAnswerBytes = 600'000;
  BoundedServer server(TotalMax, /*unsentBytesMax=*/0, /*answerWriteMax=*/60s);
  std::vector<std::unique_ptr<RawClient>> clients;
  const std::vector<websocketpp::connection_hdl> streams = server.StreamsWritingOneFrame(clients, 5, FrameBytes);
  // 1.2 MB held by the answer to a client that takes it slowly, 150 kB by the frame.
  FSlowReader reader(uint16_t(server.Port()), FirstAnswerBytes, 250ms);

  // 320 kB more would pass the bound by more than the frame.
  const nettest::HttpReply refused = nettest::HttpRequest(uint16_t(server.Port()), "GET", "/answer/160000");
  EXPECT_EQ(refused.status, 503);
  for (const websocketpp::connection_hdl& stream : streams) EXPECT_TRUE(server.IsOpen(stream));
  EXPECT_LE(server.NotedUnsentTotal(), TotalMax);

  ASSERT_TRUE(Eventually([&] { return reader.Ended(); }));
  const std::string received = reader.Text();
  const std::size_t bodyAt = received.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(received.size() - bodyAt - 4, FirstAnswerBytes);
}

// A request waiting for its answer while another answer that does not fit looks for who may
// give way: taken for a connection on its way out (an HTTP connection never opens), it was marked
// closing, and the answer it was handed then had no deadline. Its client, which takes nothing,
// held the connection and the answer's memory for as long as it liked.
TEST(WSServerBounds, AnAnswerMadeWhileOthersGaveWayStillHasItsDeadline)
{
  constexpr std::size_t TotalMax = 1'000'000;
  BoundedServer server(TotalMax, /*unsentBytesMax=*/0, /*answerWriteMax=*/2s);
  std::mutex mutex;  // guards asked, released
  std::condition_variable changed;
  int asked = 0;
  bool released = false;
  // The first answer waits before its room is decided until it is released; the others go on.
  server.beforeRoom = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (++asked != 1) return;
    changed.notify_all();
    changed.wait_for(lock, Deadline, [&] { return released; });
  };
  RawClient waiting(uint16_t(server.Port()));
  ASSERT_TRUE(waiting.Write("GET /answer/300000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, Deadline, [&] { return asked == 1; }));
  }
  // Past the bound whatever gives way: every connection is looked at, and the answer refused.
  const nettest::HttpReply tooLarge = nettest::HttpRequest(uint16_t(server.Port()), "GET", "/answer/2000000");
  EXPECT_EQ(tooLarge.status, 503);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(waiting.ReadUntil("\r\n"));
  ASSERT_EQ(waiting.Received().rfind("HTTP/1.1 200 ", 0), 0u) << waiting.Received().substr(0, 40);
  // Ended at its deadline: a byte written to it then is refused.
  EXPECT_TRUE(Eventually([&] {
    std::this_thread::sleep_for(10ms);
    return !waiting.Write("\r\n");
  }));
  EXPECT_TRUE(Eventually([&] { return server.NotedUnsentTotal() == 0; })) << server.NotedUnsentTotal();
}

// Two answers made at once, where one fits: the room of each is decided and counted in one
// step, so the second sees the first and is refused. Decided first and counted when handed over,
// both fitted and both were made, the total past its bound by one answer. The answers' workers
// wait for each other between the room's decision and the hand-over.
TEST(WSServerBounds, TwoAnswersMadeAtOnceNeverBothTakeTheRoomOfOne)
{
  constexpr std::size_t TotalMax = 1'000'000;
  constexpr std::size_t AnswerBytes = 300'000;
  BoundedServer server(TotalMax);
  std::mutex mutex;  // guards decided
  std::condition_variable changed;
  int decided = 0;
  server.afterRoom = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    ++decided;
    changed.notify_all();
    changed.wait_for(lock, Deadline, [&] { return decided >= 2; });
  };
  RawClient first(uint16_t(server.Port()));
  RawClient second(uint16_t(server.Port()));
  const std::string request = "GET /answer/" + std::to_string(AnswerBytes) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(first.Write(request));
  ASSERT_TRUE(second.Write(request));
  ASSERT_TRUE(first.ReadUntil("\r\n"));
  ASSERT_TRUE(second.ReadUntil("\r\n"));
  const int made = (first.Received().rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0) +
                   (second.Received().rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0);
  const int refused = (first.Received().rfind("HTTP/1.1 503 ", 0) == 0 ? 1 : 0) +
                      (second.Received().rfind("HTTP/1.1 503 ", 0) == 0 ? 1 : 0);
  EXPECT_EQ(made, 1) << first.Received().substr(0, 40) << " / " << second.Received().substr(0, 40);
  EXPECT_EQ(refused, 1);
  EXPECT_LE(server.NotedUnsentTotal(), TotalMax);
}

// The status of the answer the client received ("HTTP/1.1 200 ..."), 0 for none.
int StatusOf(const RawClient& client)
{
  const std::string& received = client.Received();
  return received.rfind("HTTP/1.1 ", 0) == 0 && received.size() >= 12 ? std::stoi(received.substr(9, 3)) : 0;
}

// A body sent steadily at about 16 kB a second (a chunk every 200 ms), under a stall deadline of
// 2 s: its progress is what was read. Read from the capacity of the string it grows into, which
// doubles, the body showed none for 3 s between two doublings and was cut, though every chunk
// came on time.
TEST(WSServerBounds, ABodySentSteadilyIsNotCutBetweenTheDoublingsOfItsString)
{
  constexpr std::size_t ChunkBytes = 3'200;
  constexpr int Chunks = 40;
  WSServer::FInputLimits limits = BoundedServer::Limits(/*unsentBytesTotalMax=*/0);
  limits.requestBodyStallMax = 2s;
  limits.requestBodyBytesPerSecondMin = 1'000;
  BoundedServer server(limits);
  RawClient client(uint16_t(server.Port()));
  ASSERT_TRUE(client.Write(
    "POST /answer/10 HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(ChunkBytes * Chunks) + "\r\n\r\n"));
  for (int i = 0; i < Chunks; ++i) {
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(client.Write(std::string(ChunkBytes, 'b'))) << "cut after " << i << " chunks";
  }
  ASSERT_TRUE(client.ReadUntil("\r\n")) << client.Received();
  EXPECT_EQ(StatusOf(client), 200) << client.Received().substr(0, 40);
}

// Streams from many addresses that do not read, each holding less than 64 KiB, fill the bound of
// all (8 MB here): an answer that does not fit still finds room, the streams of the address
// holding most giving way first. Passed over as too small to be worth closing, none gave way
// and every answer was refused 503.
TEST(WSServerBounds, SmallStreamsGiveWayToAnAnswer)
{
  constexpr std::size_t TotalMax = 8'000'000;
  constexpr std::size_t StreamBytes = 56'000;
  constexpr int Streams = 142;
  BoundedServer server(TotalMax);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::string> sources;
  for (int i = 0; i < 11; ++i) sources.push_back("127.0.0." + std::to_string(10 + i));
  std::vector<websocketpp::connection_hdl> streams;
  for (int i = 0; i < Streams; ++i) {
    // The first address holds the most.
    const std::string& source = sources[i < 22 ? 0 : 1 + std::size_t(i) % (sources.size() - 1)];
    streams.push_back(server.OpenStream(clients, /*plugged=*/false, source.c_str()));
    ASSERT_FALSE(server.SendBounded(streams.back(), std::string(StreamBytes, 's')));
  }
  ASSERT_GT(server.NotedUnsentTotal() + 100'000, TotalMax);
  const nettest::HttpReply answer = nettest::HttpRequest(uint16_t(server.Port()), "GET", "/answer/50000");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body.size(), 50'000u);
  // Few gave way, all of the address holding most.
  int closed = 0;
  for (int i = 0; i < Streams; ++i) {
    if (server.IsOpen(streams[std::size_t(i)])) continue;
    ++closed;
    EXPECT_LT(i, 22) << "stream " << i;
  }
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 4);
}

// A masked client frame of the opcode with an empty payload.
std::string EmptyClientFrame(unsigned char opcode) { return std::string{char(0x80 | opcode), char(0x80), 1, 2, 3, 4}; }

// Many streams of one address that each ping within their own rate: the pings and pongs of an
// address have a budget of their own (50 a second here), past which the stream that sends one is
// closed with 1008 and the address's refusals counted; another address's stream that pings as
// often stays open. Each stream counted alone, an address's streams together cost the server as
// much work as they liked.
TEST(WSServerBounds, PingsAndPongsOfAnAddressHaveABudget)
{
  WSServer::FInputLimits limits = BoundedServer::Limits(/*unsentBytesTotalMax=*/0);
  limits.messagesPerSecondMax = 1'000;
  limits.controlFramesPerSourcePerSecondMax = 50;
  BoundedServer server(limits);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<websocketpp::connection_hdl> flooding;
  for (int i = 0; i < 10; ++i) flooding.push_back(server.OpenStream(clients, /*plugged=*/false, "127.0.0.30"));
  std::vector<std::unique_ptr<RawClient>> honestClients;
  const websocketpp::connection_hdl honest = server.OpenStream(honestClients, /*plugged=*/false, "127.0.0.31");
  std::string pings;
  for (int i = 0; i < 20; ++i) pings += EmptyClientFrame(0x9);
  for (const std::unique_ptr<RawClient>& client : clients) client->Write(pings);
  honestClients.front()->Write(pings);
  EXPECT_TRUE(Eventually([&] {
    return std::count_if(flooding.begin(), flooding.end(),
                         [&](const websocketpp::connection_hdl& stream) { return !server.IsOpen(stream); }) >= 5;
  }));
  // Its pongs came, and it is open.
  ASSERT_TRUE(honestClients.front()->ReadUntil(std::string("\x8a\x00", 2)));
  EXPECT_TRUE(server.IsOpen(honest));
}

// Connections of many addresses each holding a head of about 15.9 kB that still comes (its last
// byte within the last few seconds, as a head trickled a byte at a time always has), fill the
// bound of all requests (1 MB here): the address holding most gives way to another address's
// request, whatever its progress. Spared while they had sent a byte within 3 s, such heads held
// the bound, and every honest request was refused 503 ("none without progress was left to
// cut").
TEST(WSServerBounds, TrickledHeadsGiveWayToAnotherAddresssRequest)
{
  constexpr std::size_t TotalMax = 1'000'000;
  constexpr std::size_t HeadBytes = 15'900;
  WSServer::FInputLimits limits = BoundedServer::Limits(/*unsentBytesTotalMax=*/0);
  limits.requestBytesTotalMax = TotalMax;
  BoundedServer server(limits);
  std::vector<std::unique_ptr<RawClient>> heads;
  const std::string head = "POST /answer/10 HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(HeadBytes - 40, 'a');
  for (int i = 0; i < 72; ++i) {
    heads.push_back(
      std::make_unique<RawClient>(uint16_t(server.Port()), ("127.0.0." + std::to_string(50 + i % 6)).c_str()));
    heads.back()->Write(head);
  }
  ASSERT_TRUE(Eventually([&] { return server.NotedRequestTotal() + HeadBytes > TotalMax; }))
    << server.NotedRequestTotal();
  // Larger than any head: it does not fit whatever room the heads left.
  const nettest::HttpReply answer =
    nettest::HttpRequest(uint16_t(server.Port()), "POST", "/answer/10", std::string(2 * HeadBytes, 'b'));
  EXPECT_EQ(answer.status, 200);
  EXPECT_LE(server.NotedRequestTotal(), TotalMax);
}

// What the server's allocator holds in all.
std::size_t AllocatedBytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Heads of many short header names (64 connections): what they hold is counted at its parsed
// cost, and the number of header lines is bounded. Counted as the bytes sent, 2,600 names of
// 4 bytes held about 100 bytes each, 19-25 times what was counted.
TEST(WSServerBounds, AHeadIsCountedAtWhatItsParsedHeadersHold)
{
  constexpr int Connections = 64;
  // What a connection's buffers hold beside its head varies by a few kilobytes from one
  // connection to the next.
  constexpr int64_t ConnectionNoiseBytes = 8 * 1024;
  struct Case
  {
    const char* name;
    int headerLines;
  };
  const Case cases[] = {{"a few header lines", 8}, {"many header lines", 90}, {"thousands of header lines", 2'600}};
  for (const Case& c : cases) {
    WSServer::FInputLimits limits = BoundedServer::Limits(/*unsentBytesTotalMax=*/0);
    limits.requestBytesTotalMax = 1'000'000'000;
    BoundedServer server(limits);
    // Heads that have not ended, of the request line and Host alone, and then with the header
    // lines: what the second adds, against what is counted for it.
    // One connection after the other, each waited for until its head was read and counted, or
    // refused and gone.
    std::size_t open = 0;
    const auto hold = [&](std::vector<std::unique_ptr<RawClient>>& clients, int lines) {
      for (int i = 0; i < Connections; ++i) {
        clients.push_back(std::make_unique<RawClient>(uint16_t(server.Port())));
        RawClient& client = *clients.back();
        std::string head = "GET /answer/10 HTTP/1.1\r\nHost: x\r\n";
        // Distinct names of two characters (names differ in more than their letters' case).
        const std::string token = "abcdefghijklmnopqrstuvwxyz0123456789!#$%&'*+-.^_`|~";
        for (int line = 0; line < lines; ++line)
          head +=
            std::string{token[std::size_t(line) / token.size()], token[std::size_t(line) % token.size()]} + ":\r\n";
        const std::size_t countedBefore = server.NotedRequestTotal();
        client.Write(head);
        if (!Eventually([&] {
              client.Trickle(SIZE_MAX);
              return client.Ended() || server.NotedRequestTotal() > countedBefore;
            }))
          return false;
        open += client.Ended() ? 0 : 1;
      }
      return Eventually([&] { return server.OpenConnections() == open; });
    };
    // What as many connections with plain heads hold is taken off.
    const int64_t before = int64_t(AllocatedBytes());
    std::vector<std::unique_ptr<RawClient>> plain;
    ASSERT_TRUE(hold(plain, 0));
    const int64_t plainCounted = int64_t(server.NotedRequestTotal());
    const int64_t plainAllocated = int64_t(AllocatedBytes());
    std::vector<std::unique_ptr<RawClient>> many;
    ASSERT_TRUE(hold(many, c.headerLines)) << c.name;

    const int64_t counted = int64_t(server.NotedRequestTotal()) - 2 * plainCounted;
    const int64_t allocated = int64_t(AllocatedBytes()) - plainAllocated - (plainAllocated - before);
    EXPECT_LE(allocated, 2 * std::max<int64_t>(counted, 0) + Connections * ConnectionNoiseBytes)
      << c.name << ": " << counted << " counted";
  }
}

// A stream message being read counts against its stream, its address and in all while it is
// read: a frame of 65,535 bytes announced, all of it sent but its last byte. Counted nowhere,
// 76 kB held each stream for as long as its pings were answered.
TEST(WSServerBounds, AStreamMessageBeingReadCounts)
{
  constexpr std::size_t FrameBytes = 65'535;
  constexpr int Streams = 4;
  BoundedServer server(/*unsentBytesTotalMax=*/0);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < Streams; ++i) server.OpenStream(clients, /*plugged=*/false);
  // Not final, masked with a zero key: the payload as it is.
  const std::string header{char(0x01), char(0x80 | 126), char(0xff), char(0xff), 0, 0, 0, 0};
  for (const std::unique_ptr<RawClient>& client : clients)
    ASSERT_TRUE(client->Write(header + std::string(FrameBytes - 1, 'm')));
  EXPECT_TRUE(Eventually([&] { return server.NotedUnsentTotal() >= Streams * FrameBytes; }))
    << server.NotedUnsentTotal();
  clients.clear();
  EXPECT_TRUE(Eventually([&] { return server.NotedUnsentTotal() == 0; })) << server.NotedUnsentTotal();
}

// Streams silent and not answering their pings are closed, each closing's line within the
// volume of lines its address may have: one line a stream was written whatever their number.
TEST(WSServerBounds, SilentStreamsAreLoggedWithinTheirAddresssVolume)
{
  WSServer::FInputLimits limits = BoundedServer::Limits(/*unsentBytesTotalMax=*/0);
  limits.idleBeforePing = 1s;
  limits.pongWait = 1s;
  BoundedServer server(limits);
  std::mutex mutex;  // guards asked
  int asked = 0;
  server.loggedInFull = [&](const std::string& source) {
    std::lock_guard<std::mutex> lock(mutex);
    return source == "127.0.0.40" && ++asked <= 2;
  };
  nettest::LogCapture log(LogComponent);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<websocketpp::connection_hdl> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(server.OpenStream(clients, /*plugged=*/false, "127.0.0.40"));
  EXPECT_TRUE(Eventually([&] {
    return std::none_of(streams.begin(), streams.end(),
                        [&](const websocketpp::connection_hdl& stream) { return server.IsOpen(stream); });
  }));
  std::size_t lines = 0;
  for (const std::string& line : log.MessagesStartingWith("Closed the connection of 127.0.0.40"))
    lines += line.find("no answer to a ping") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 2u);
}
}  // namespace
