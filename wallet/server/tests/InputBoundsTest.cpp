// The ekvarnano program against clients that send too much: WebSocket messages too large or
// nested too deep, HTTP bodies too large or too deep, too many connections from one address or
// in all, and a stream that never reads what it is sent. Each is refused or bounded, the
// program's memory, threads and descriptors come back near where they were, and an honest
// client on an address of its own (127.0.0.2) is served throughout.
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/TcpRelay.h"
#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/records/tests/JsonText.h"
#include "wallet/server/tests/HonestClient.h"
#include "wallet/server/tests/ProgramRun.h"
#include "wallet/server/tests/RawClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
const std::string& HonestSource = HonestClient::Source;
const std::string AttackSource = "127.0.0.3";
// Where the attacks on the streams come from: the loopback address itself.
const std::string LocalAttacker = "127.0.0.1";

// The defaults the program runs with.
constexpr std::size_t StreamMessageBytesMax = 64 * 1024;
constexpr std::size_t HttpBodyBytesMax = 1024 * 1024;
constexpr std::size_t JsonDepthMax = 64;
constexpr std::size_t ConnectionsPerAddressMax = 256;
// The program's request workers.
constexpr std::size_t RequestWorkers = 64;
constexpr uint16_t FirebirdPort = 3050;

// A client that does not read keeps its receive window this small.
constexpr int SmallWindowBytes = 4096;

// What the program may keep of what an attack made it do: its allocator keeps some freed pages,
// and under the sanitizers freed memory waits in quarantine for a while (10 to 35 MB were
// seen). Far below what the unbounded input cost (a 30 MB frame parsed took well over a
// gigabyte).
constexpr long RssSlackKb = 96 * 1024;
// A database connection or a log file may be opened meanwhile; a refused connection's
// descriptor is closed at once.
constexpr long DescriptorSlack = 8;
// The refusals of one source logged in full (limits.refusals-logged-per-address), the rest
// counted.
constexpr std::size_t RefusalsLoggedInFull = 5;

// The close codes of the streams' refusals.
constexpr uint16_t CloseTooBig = 1009;
constexpr uint16_t CloseInvalidPayload = 1007;
constexpr uint16_t ClosePolicy = 1008;
constexpr uint16_t CloseGoingAway = 1001;

// Lines of the text in the log.
// JSON nested `depth` levels deep (the outermost value is level 1): arrays around a 0.
std::string Nested(std::size_t depth) { return std::string(depth - 1, '[') + "0" + std::string(depth - 1, ']'); }

// "[0,0,...,0]" of about that many bytes: over a gigabyte of values once parsed.
std::string ZerosArray(std::size_t bytes)
{
  std::string text = "[0";
  text.reserve(bytes + 2);
  while (text.size() + 2 < bytes) text += ",0";
  return text + "]";
}

// A "List" message of the general stream whose "body" brings it to `depth` levels and, with
// trailing blanks, to `bytes` bytes (0: no padding).
std::string ListMessage(std::size_t depth = 2, std::size_t bytes = 0)
{
  std::string text = R"({"type": "List", "time": )" + std::to_string(ytime::GetSystemTimeMsec()) + R"(, "body": )" +
                     Nested(depth - 1) + "}";
  if (text.size() < bytes) text.append(bytes - text.size(), ' ');
  return text;
}

// A signed request as a client writes it, with a body when given (a read ignores it).
std::string SignedRequest(const std::string& salt, const std::string& target, const std::string& body = std::string())
{
  const std::string expires = ExpiresIn(10 * 60 * 1000);
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: " + expires +
         "\r\nAuthorization: " + nano_http::Signature(salt, expires, body) +
         (body.empty() ? std::string() : "\r\nContent-Length: " + std::to_string(body.size())) + "\r\n\r\n" + body;
}

// The body of an HTTP answer in these bytes once all of it (as its Content-Length says) has come.
std::optional<std::string> WholeBody(const std::string& received)
{
  const std::size_t headEnd = received.find("\r\n\r\n");
  const std::size_t length = received.find("\r\nContent-Length: ");
  if (headEnd == std::string::npos || length == std::string::npos || length > headEnd) return std::nullopt;
  const std::size_t bodyBytes = std::stoul(received.substr(length + 18));
  if (received.size() < headEnd + 4 + bodyBytes) return std::nullopt;
  return received.substr(headEnd + 4, bodyBytes);
}

// How the answers to clients that do not read began, by their status lines: made, or not made
// for the unsent bound of all connections; any other status is a failure.
struct FAnswerStarts
{
  int made = 0;
  int refused = 0;
  void Count(const std::string& status, std::size_t client)
  {
    if (status.rfind("HTTP/1.1 200 ", 0) == 0)
      ++made;
    else if (status.rfind("HTTP/1.1 503 Too much data waiting to be sent\r\n", 0) == 0)
      ++refused;
    else
      ADD_FAILURE() << client << ": " << status;
  }
};

// A program on defaults (or the extra settings), with a registered player that the honest
// client pays in to, and the program's use of the machine once it served.
class InputBounds : public ProgramWithHonestClient
{
 protected:
  void Start(const Json::Value& extra = {}, ProgramOptions options = {})
  {
    ASSERT_NO_FATAL_FAILURE(StartProgram(extra, std::move(options)));
    baseline = UseOf(run->program->Pid());
  }
  // The program goes before the relay between it and Firebird.
  void TearDown() override { run.reset(); }

  // Memory, threads and descriptors come back near the baseline (connections end in their own
  // time once the client has seen them end).
  void ExpectUseBackNearBaseline(const std::string& after)
  {
    ProcessUse now;
    const bool near = Eventually([&] {
      now = UseOf(run->program->Pid());
      return now.rssKb <= baseline.rssKb + RssSlackKb && now.threads <= baseline.threads &&
             now.descriptors <= baseline.descriptors + DescriptorSlack;
    });
    EXPECT_TRUE(near) << after << ": RSS " << now.rssKb << " kB (" << baseline.rssKb << " before), threads "
                      << now.threads << " (" << baseline.threads << "), descriptors " << now.descriptors << " ("
                      << baseline.descriptors << ")";
  }

  // Between the program and Firebird when a test makes the database stop answering.
  std::unique_ptr<gamedb::testing::TcpRelay> relay;
  ProcessUse baseline;
};

// The server closes a stream with a code once it refuses what the stream sent.
struct StreamCase
{
  const char* name;
  // "all", or "player" for the player's own stream.
  const char* stream;
  // Made when it is sent: a "List" message carries the time it was sent.
  std::function<std::string()> message;
  // 0: the message is served and the stream stays open.
  uint16_t closeCode;
};

TEST_F(InputBounds, StreamMessagesTooLargeOrTooDeepCloseTheirStream)
{
  Start();
  const std::vector<StreamCase> cases = {
    {"a 30 MB array of zeros", "all", [] { return ZerosArray(30'000'000); }, CloseTooBig},
    {"one byte over the size", "all", [] { return ListMessage(2, StreamMessageBytesMax + 1); }, CloseTooBig},
    {"exactly the size", "all", [] { return ListMessage(2, StreamMessageBytesMax); }, 0},
    {"one level too deep", "all", [] { return ListMessage(JsonDepthMax + 1); }, CloseInvalidPayload},
    {"deeper than the parser's own limit", "all", [] { return ListMessage(1001); }, CloseInvalidPayload},
    {"exactly the depth", "all", [] { return ListMessage(JsonDepthMax); }, 0},
    {"too deep on a player stream", "player", [] { return ListMessage(JsonDepthMax + 1); }, CloseInvalidPayload},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    RawStream stream(AttackSource, uint16_t(run->port),
                     std::string("/") + c.stream + (std::string(c.stream) == "player" ? "/" + honest.player : ""));
    ASSERT_TRUE(stream.Open()) << stream.connection.Received();
    // The server may stop reading before the end of a message it refuses.
    stream.connection.Write(WsFrame(WsText, c.message()));
    if (c.closeCode == 0) {
      // The "List" answer: a JSON array of the players.
      ASSERT_TRUE(stream.connection.ReadUntil(honest.player)) << stream.connection.Received();
    } else {
      ASSERT_TRUE(stream.connection.WaitEnded());
      EXPECT_EQ(WsCloseCode(WsServerFrames(stream.connection.Received())), c.closeCode);
    }
    honest.ExpectServed(c.name);
  }
  ExpectUseBackNearBaseline("after the messages");
}

// A draft-76 handshake to "/all" (no version; Key1, Key2 and eight bytes after the head).
const std::string Draft76Handshake =
  "GET /all HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
  "Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\nSec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n"
  "Origin: http://example.com\r\n\r\n^n:ds[4U";

// A handshake of an older WebSocket draft than RFC 6455 would be served by the library's
// processor of that draft, which bounds no message and answers no ping: draft 76 (no version,
// Key1, Key2 and eight bytes after the head) then took one message of any size into memory.
// Every version but 13 is refused alike before a stream opens (the library itself answered a
// draft-76 head without its key bytes 500, and a version it knows no processor for 400 with
// the versions it has), and what such a client sends after its handshake is not kept.
TEST_F(InputBounds, HandshakesOfOtherWebSocketVersionsAreRefused)
{
  constexpr std::size_t FloodBytes = 100'000'000;
  constexpr long RssGrowthMaxKb = 16 * 1024;
  Start();
  const std::string& draft76 = Draft76Handshake;
  const auto versioned = [](const std::string& version) {
    return "GET /all HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
           version + "\r\n\r\n";
  };
  struct Case
  {
    const char* name;
    std::string handshake;
  };
  // Draft 76's head alone: its eight key bytes would come in a later segment.
  const std::string draft76Head = draft76.substr(0, draft76.find("\r\n\r\n") + 4);
  const std::vector<Case> cases = {
    {"draft 76", draft76},
    {"draft 76 before its key bytes", draft76Head},
    {"draft 76 headers on a POST with a body",
     "POST /all HTTP/1.1\r\nContent-Length: 5\r\n" + draft76Head.substr(draft76Head.find("\r\n") + 2) + "hello"},
    {"version 7", versioned("7")},
    {"version 8", versioned("8")},
    {"version 12", versioned("12")},
    {"version 14", versioned("14")},
    {"no version number", versioned("thirteen")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection connection(LocalAttacker, uint16_t(run->port));
    ASSERT_TRUE(connection.Write(c.handshake));
    ASSERT_TRUE(connection.ReadUntil("\r\n\r\n")) << connection.Received();
    EXPECT_EQ(connection.Received().rfind("HTTP/1.1 426 ", 0), 0u) << connection.Received();
    EXPECT_NE(connection.Received().find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos)
      << connection.Received();
  }
  EXPECT_TRUE(RawStream(LocalAttacker, uint16_t(run->port), "/all").Open());

  // A draft-76 message begins with a zero byte and ends with 0xFF: one that never ends.
  const long before = UseOf(run->program->Pid()).rssKb;
  long largest = before;
  std::size_t sent = 0;
  {
    RawConnection connection(LocalAttacker, uint16_t(run->port));
    const std::string chunk(1 << 20, 'a');
    bool open = connection.Write(draft76 + std::string(1, '\0'));
    while (open && sent < FloodBytes && connection.Writable(std::chrono::seconds(5))) {
      open = connection.Write(chunk);
      if (open) sent += chunk.size();
      largest = std::max(largest, UseOf(run->program->Pid()).rssKb);
    }
    largest = std::max(largest, UseOf(run->program->Pid()).rssKb);
  }
  EXPECT_LE(largest - before, RssGrowthMaxKb) << sent << " bytes sent";
  honest.ExpectServed("the old drafts");
}

// A client that connects, is refused and connects again in a loop would keep the server's
// threads answering it (thousands of refused handshakes a second took both of them): once a
// source has had its bound of requests refused as they arrived within a second, its new
// connections are held unread until that second ends and answered then, which slows its loop
// down to the bound, while other sources are answered as before.
TEST_F(InputBounds, ASourceWhoseRequestsKeepBeingRefusedIsHeldUntilItsSecondEnds)
{
  // limits.refused-requests-per-second
  constexpr std::size_t RefusedRequestsPerSecondMax = 32;
  Start();
  struct Case
  {
    const char* name;
    std::string source;
    std::string request;
    const char* refusal;
  };
  const Case cases[] = {
    {"a draft-76 handshake", LocalAttacker, Draft76Handshake, "HTTP/1.1 426 "},
    {"a body over its bound", "127.0.0.4",
     "POST /list HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(2 * HttpBodyBytesMax) + "\r\n\r\n",
     "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answerTo = [&](const std::string& source) {
      RawConnection connection(source, uint16_t(run->port));
      connection.Write(c.request);
      connection.WaitEnded();
      return connection.Received();
    };
    const std::string heldLine = "Held the connections of " + c.source +
                                 " unread until its second ends: " + std::to_string(RefusedRequestsPerSecondMax) +
                                 " of its requests were refused within a second, the most one address may have";
    // Refusals are counted in windows of a second: on a slow machine a window may end before
    // the bound is reached, and the count starts again. Every request is answered, the held
    // ones once their second has ended.
    std::size_t answered = 0;
    const bool held = Eventually([&] {
      const std::string received = answerTo(c.source);
      EXPECT_EQ(received.rfind(c.refusal, 0), 0u) << received;
      ++answered;
      return CountOf(run->Log(), heldLine) >= 1u;
    });
    ASSERT_TRUE(held) << answered << " requests answered";
    EXPECT_GE(answered, RefusedRequestsPerSecondMax);
    EXPECT_EQ(answerTo(AttackSource).rfind(c.refusal, 0), 0u);
    honest.ExpectServed(c.name);
  }
}

// One address may stand for many clients: those behind a NAT, those a node relays, a proxy's.
// One of them that loops on refused requests (a handshake to a stream that does not exist, 40 a
// second for 3 s, past the 32 a second one source may have refused) costs the others no more
// than a wait: the source's new connections are held unread until its second ends, not closed,
// and its refusals are answered too. A signed request from the same address every 200 ms is
// answered 200 within 3 s each.
TEST_F(InputBounds, ASourceThatLoopsOnRefusalsHasItsOtherRequestsAnswered)
{
  constexpr auto FloodTime = std::chrono::seconds(3);
  constexpr auto HandshakeEvery = std::chrono::milliseconds(25);
  constexpr auto RequestEvery = std::chrono::milliseconds(200);
  constexpr auto AnsweredWithin = std::chrono::seconds(3);
  const std::string source = "127.0.0.5";
  Start();
  std::vector<std::unique_ptr<RawConnection>> looping;
  std::thread flood([&] {
    const auto start = Clock::now();
    for (auto next = start; next < start + FloodTime; next += HandshakeEvery) {
      std::this_thread::sleep_until(next);
      looping.push_back(std::make_unique<RawConnection>(source, uint16_t(run->port)));
      looping.back()->Write(WsHandshake("/nope"));
    }
  });
  struct FAsked
  {
    HttpAnswer answer;
    Clock::duration took;
  };
  std::vector<FAsked> asked;
  const auto start = Clock::now();
  for (auto next = start; next < start + FloodTime; next += RequestEvery) {
    std::this_thread::sleep_until(next);
    const auto sent = Clock::now();
    HttpAnswer config = run->SendFrom(source, "/config");
    asked.push_back({std::move(config), Clock::now() - sent});
  }
  flood.join();
  for (std::size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].answer.status, 200) << i << ": " << asked[i].answer.reason;
    EXPECT_TRUE(asked[i].answer.Signed()) << i;
    EXPECT_LE(asked[i].took, AnsweredWithin) << i;
  }
  for (std::size_t i = 0; i < looping.size(); ++i) {
    ASSERT_TRUE(looping[i]->WaitEnded()) << i;
    EXPECT_EQ(looping[i]->Received().rfind("HTTP/1.1 4", 0), 0u) << i << ": " << looping[i]->Received();
  }
  EXPECT_TRUE(Eventually([&] { return CountOf(run->Log(), "Held the connections of " + source) >= 1u; })) << run->Log();
  honest.ExpectServed("the loop");
}

TEST_F(InputBounds, HttpBodiesTooLargeOrTooDeepAreRefused)
{
  Start();
  // Twenty clients at once, each announcing and sending a 30 MB body. The server answers 413
  // and closes before it has read the body: a client still sending may see its connection
  // reset before it reads the answer (no answer, status 0).
  const std::string huge(30'000'000, ' ');
  std::vector<std::thread> clients;
  std::vector<int> statuses(20);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    clients.emplace_back([&, i] { statuses[i] = run->SendFrom(AttackSource, "/info", huge).status; });
  for (std::thread& client : clients) client.join();
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_TRUE(statuses[i] == 413 || statuses[i] == 0) << "client " << i << ": " << statuses[i];
  honest.ExpectServed("30 MB bodies");

  EXPECT_EQ(run->SendFrom(AttackSource, "/info", std::string(HttpBodyBytesMax + 1, ' ')).status, 413);
  // At the bound the body is read and parsed: blanks are no JSON value.
  const HttpAnswer atBound = run->SendFrom(AttackSource, "/info", std::string(HttpBodyBytesMax, ' '));
  EXPECT_EQ(atBound.status, 400);
  EXPECT_EQ(atBound.reason.rfind("Error parsing context: ", 0), 0u) << atBound.reason;

  const HttpAnswer login =
    run->SendFrom(HonestSource, "/session", R"({"username": ")" + honest.player + R"(", "pass": ""})");
  ASSERT_EQ(login.status, 200) << login.reason;
  const std::string tooDeep = "Context is invalid: nested deeper than " + std::to_string(JsonDepthMax) + " levels";
  for (const std::size_t depth : {JsonDepthMax + 1, std::size_t(1001)}) {
    const std::string body = R"({"username": ")" + honest.player + R"(", "extra": )" + Nested(depth - 1) + "}";
    const HttpAnswer deep = run->SendFrom(AttackSource, "/info", body);
    EXPECT_EQ(deep.status, 400) << depth;
    EXPECT_EQ(deep.reason, tooDeep) << depth;
    const HttpAnswer action = run->SendFrom(AttackSource, "/action/" + login.body + "/Balance", Nested(depth));
    EXPECT_EQ(action.reason, tooDeep) << depth;
  }
  // At the depth the body reaches its resource, which reads what it knows.
  const HttpAnswer atDepth = run->SendFrom(
    AttackSource, "/info", R"({"username": ")" + honest.player + R"(", "extra": )" + Nested(JsonDepthMax - 1) + "}");
  EXPECT_NE(atDepth.reason, tooDeep);
  honest.ExpectServed("deep bodies");
  ExpectUseBackNearBaseline("after the bodies");
}

TEST_F(InputBounds, ConnectionsFromOneAddressAreCapped)
{
  Start();
  std::vector<std::unique_ptr<RawStream>> held;
  for (std::size_t i = 0; i < ConnectionsPerAddressMax; ++i) {
    held.push_back(std::make_unique<RawStream>(AttackSource, uint16_t(run->port), "/all"));
    ASSERT_TRUE(held.back()->Open()) << i;
  }
  for (int i = 0; i < 3; ++i) {
    RawStream refused(AttackSource, uint16_t(run->port), "/all");
    EXPECT_FALSE(refused.Open()) << refused.connection.Received();
    EXPECT_TRUE(refused.connection.Ended());
  }
  honest.ExpectServed("the address's connections at their bound");
  RawStream honestStream(HonestSource, uint16_t(run->port), "/all");
  EXPECT_TRUE(honestStream.Open());
  // One line for the three refusals.
  const std::string refusedLine = "Refused a connection from " + AttackSource;
  ASSERT_TRUE(Eventually([&] { return run->Log().find(refusedLine) != std::string::npos; })) << run->Log();
  EXPECT_EQ(run->Log().find(refusedLine), run->Log().rfind(refusedLine)) << run->Log();

  held.clear();
  EXPECT_TRUE(Eventually([&] { return RawStream(AttackSource, uint16_t(run->port), "/all").Open(); }));
  ExpectUseBackNearBaseline("after the connections");
}

TEST_F(InputBounds, ConnectionsInAllAreCapped)
{
  Json::Value limits;
  limits["limits"]["connections"] = 24;
  limits["limits"]["connections-per-address"] = 16;
  Start(limits);
  std::vector<std::unique_ptr<RawStream>> held;
  for (const std::string source : {"127.0.0.3", "127.0.0.4"})
    for (int i = 0; i < 12; ++i) {
      held.push_back(std::make_unique<RawStream>(source, uint16_t(run->port), "/all"));
      ASSERT_TRUE(held.back()->Open()) << source << " " << i;
    }
  // Full: a new connection is refused whoever makes it.
  for (const std::string& source : {std::string("127.0.0.5"), HonestSource}) {
    RawStream refused(source, uint16_t(run->port), "/all");
    EXPECT_FALSE(refused.Open()) << source;
  }
  held.resize(12);
  EXPECT_TRUE(Eventually([&] { return RawStream(HonestSource, uint16_t(run->port), "/all").Open(); }));
  honest.ExpectServed("connections below their bound");
  held.clear();
  ExpectUseBackNearBaseline("after the connections");
}

// A stream that asks for the player list again and again and never reads an answer. The
// bound is set low here: each request carries its time and is refused a second later, so the
// program must answer them faster than the stream's data reaches the bound.
TEST_F(InputBounds, AStreamThatDoesNotReadIsClosedAtItsUnsentBound)
{
  constexpr std::size_t UnsentBytesMax = 64 * 1024;
  Json::Value limits;
  limits["limits"]["stream-unsent-bytes"] = Json::UInt64(UnsentBytesMax);
  // The requests come faster than a client may send them in earnest.
  limits["limits"]["stream-messages-per-second"] = 1000000;
  limits["limits"]["stream-pings-per-address-per-second"] = 1000000;
  Start(limits);
  // Forty players make each answer about 9 kB.
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(run
                ->SendFrom(HonestSource, "/register",
                           R"({"type": "Persistent", "pass": "", "nickname": "N)" + std::to_string(i) + R"("})")
                .status,
              200);
  const int smallWindowBytes = 4096;
  RawStream reader(AttackSource, uint16_t(run->port), "/all", smallWindowBytes);
  ASSERT_TRUE(reader.Open());
  const std::string closedLine = "with 1008";
  // Requests a few at a time, fresh each time, until the program has closed the stream.
  constexpr int Burst = 20;
  const bool closed = Eventually([&] {
    for (int i = 0; i < Burst; ++i)
      if (!reader.connection.Write(WsFrame(WsText, ListMessage()))) break;
    return run->Log().find(closedLine) != std::string::npos;
  });
  ASSERT_TRUE(closed) << run->Log();
  honest.ExpectServed("a stream over its unsent bound");
  ASSERT_TRUE(reader.connection.WaitEnded());
  // The close frame comes behind what was queued: a stream that reads before the close's
  // time-out cuts the connection sees it.
  const std::optional<uint16_t> code = WsCloseCode(WsServerFrames(reader.connection.Received()));
  if (code) {
    EXPECT_EQ(*code, ClosePolicy);
  }
  ExpectUseBackNearBaseline("after the stream");
}

// Many streams that never read while the honest client's money actions broadcast their events
// to every one: each is closed with 1008 once its unsent data passes the bound (set low here;
// the system's own share of each is bounded too), and every deposit is answered meanwhile.
TEST_F(InputBounds, BroadcastsToStreamsThatDoNotReadCloseThemAndMoneyGoesOn)
{
  constexpr int Streams = 200;
  Json::Value limits;
  limits["limits"]["stream-unsent-bytes"] = 16 * 1024;
  limits["limits"]["socket-unsent-bytes"] = 4 * 1024;
  // The deposits go on until the program has let every stream go, which takes longer on a
  // busy machine: what they free must not stay in the sanitizer's quarantine.
  Start(limits, SmallQuarantine());
  const int smallWindowBytes = 4096;
  std::vector<std::unique_ptr<RawStream>> silent;
  for (int i = 0; i < Streams; ++i) {
    silent.push_back(std::make_unique<RawStream>(AttackSource, uint16_t(run->port), "/all", smallWindowBytes));
    ASSERT_TRUE(silent.back()->Open()) << i;
  }
  // A stream that reads: it stays open and gets the events.
  RawStream reading(HonestSource, uint16_t(run->port), "/all");
  ASSERT_TRUE(reading.Open());
  // Closed and gone in the program, though the clients read nothing (their streams' lines are
  // logged in full only for the first few).
  const long descriptorsOpen = UseOf(run->program->Pid()).descriptors;
  const auto closedCount = [&] { return int(descriptorsOpen - UseOf(run->program->Pid()).descriptors); };
  int deposits = 0;
  const bool allClosed = Eventually([&] {
    honest.ExpectServed("deposit " + std::to_string(++deposits));
    // Read as a client that keeps up does.
    reading.connection.ReadSome(std::chrono::milliseconds(1));
    return closedCount() >= Streams - int(DescriptorSlack);
  });
  ASSERT_TRUE(allClosed) << closedCount() << " streams closed after " << deposits << " deposits";
  EXPECT_LE(CountOf(run->Log(), "with 1008"), RefusalsLoggedInFull);
  for (const auto& stream : silent) EXPECT_TRUE(stream->connection.WaitEnded());
  honest.ExpectServed("the streams closed");
  EXPECT_TRUE(reading.connection.ReadUntil("\"balance-update\"")) << reading.connection.Received();
  EXPECT_FALSE(reading.connection.Ended());
  silent.clear();
  ExpectUseBackNearBaseline("after the streams");
}

// While the database does not answer, every deposit holds a request worker or waits for one;
// past the workers and the waiting bound (set to 1 here) a request is answered 503 at once.
// The deposits refused change nothing: the balance counts only those that were taken.
TEST_F(InputBounds, RequestsOverTheWaitingBoundAreAnswered503)
{
  relay = std::make_unique<gamedb::testing::TcpRelay>(database.Server().host, FirebirdPort);
  Json::Value limits;
  limits["limits"]["requests-waiting"] = 1;
  limits["db"]["address"] = relay->ServerAddress();
  Start(limits);
  const HttpAnswer created =
    run->SendFrom(AttackSource, "/register", R"({"type": "Persistent", "pass": "", "nickname": "Flood"})");
  ASSERT_EQ(created.status, 200) << created.reason;
  const std::string flooded = created.Json()["username"].asString();
  const std::string deposit =
    R"({"username": ")" + flooded + R"(", "source": "CASHIER", "time": 1, "credits": [1, 0, 0, 0, 0, 0]})";

  // More than the workers and the waiting place at once.
  constexpr std::size_t Flood = RequestWorkers + 1 + 16;
  std::size_t refused = 0, taken = 0, booked = 0;
  // The database module finds a silent link within seconds and fails what waits; a busy
  // machine may not have all the requests in by then, so the outage is tried again.
  const bool refusedSeen = Eventually([&] {
    relay->DropSilently();
    std::mutex answersMutex;  // guards statuses, answered; taken alone
    std::condition_variable answersChanged;
    std::vector<int> statuses;
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < Flood; ++i)
      clients.emplace_back([&] {
        const HttpAnswer answer = run->SendFrom(AttackSource, "/deposit", deposit);
        if (answer.status == 503) {
          EXPECT_EQ(answer.reason, "Too many requests waiting!");
        }
        std::lock_guard<std::mutex> lock(answersMutex);
        statuses.push_back(answer.status);
        answersChanged.notify_all();
      });
    {
      // The database comes back once a request was refused (or all were answered).
      std::unique_lock<std::mutex> lock(answersMutex);
      answersChanged.wait_for(lock, ProgramDeadline, [&] {
        return statuses.size() == Flood || std::count(statuses.begin(), statuses.end(), 503) > 0;
      });
    }
    relay->Restore();
    for (std::thread& client : clients) client.join();
    const std::size_t refusedNow = std::count(statuses.begin(), statuses.end(), 503);
    refused += refusedNow;
    taken += Flood - refusedNow;
    booked += std::count(statuses.begin(), statuses.end(), 200);
    return refusedNow > 0;
  });
  ASSERT_TRUE(refusedSeen);
  // The database answers again: the program serves once its module has reconnected.
  ASSERT_TRUE(Eventually([&] {
    const HttpAnswer answer = run->SendFrom(HonestSource, "/deposit", deposit);
    if (answer.status != 200) return false;
    ++booked;
    ++taken;
    return true;
  }));
  honest.ExpectServed("requests refused 503");
  // A deposit answered 500 in the outage may still have been committed (and is then booked),
  // one refused 503 never is.
  const long long balance = honest.Balance(flooded);
  EXPECT_GE(balance, static_cast<long long>(booked));
  EXPECT_LE(balance, static_cast<long long>(taken)) << refused << " deposits refused";
  ExpectUseBackNearBaseline("after the requests");
}
// A client that pings and never reads: each ping is answered, and the answers wait in the
// program. They count against the stream's unsent bound (set low here; the messages a stream
// may send in a second are set high enough for the flood): past it the stream is closed with
// 1008, on the general stream as on an idle player's stream, where nothing else is ever sent.
// Unbounded, the answers grew the program by about 30 times what the client sent.
TEST_F(InputBounds, PingsOfAStreamThatDoesNotReadCountAgainstItsUnsentBound)
{
  constexpr std::size_t UnsentBytesMax = 64 * 1024;
  // Far past what the answers of the bound take (the system's buffers between the two hold
  // megabytes of pings more).
  constexpr std::size_t FloodBytesMax = 16 * 1024 * 1024;
  constexpr int PingsPerWrite = 1000;
  Json::Value limits;
  limits["limits"]["stream-unsent-bytes"] = Json::UInt64(UnsentBytesMax);
  limits["limits"]["stream-messages-per-second"] = 1000000;
  limits["limits"]["stream-pings-per-address-per-second"] = 1000000;
  Start(limits);
  std::string pings;
  for (int i = 0; i < PingsPerWrite; ++i) pings += WsFrame(WsPing, "");
  const std::string closedLine = "bytes waiting to be sent (at most " + std::to_string(UnsentBytesMax) + ")";
  for (const std::string& target : {std::string("/all"), "/player/" + honest.player}) {
    SCOPED_TRACE(target);
    const std::size_t closedBefore = CountOf(run->Log(), closedLine);
    const auto closed = [&] { return CountOf(run->Log(), closedLine) > closedBefore; };
    std::size_t sent = 0;
    {
      RawStream stream(LocalAttacker, uint16_t(run->port), target, SmallWindowBytes);
      ASSERT_TRUE(stream.Open()) << stream.connection.Received();
      // Once the program has closed the stream it stops reading it: the client, still
      // sending, would wait for it.
      while (sent < FloodBytesMax && !closed())
        if (stream.connection.Writable(std::chrono::milliseconds(100))) {
          if (!stream.connection.Write(pings)) break;
          sent += pings.size();
        }
      // Gone with what it has not read: the program drops the pings still on their way.
    }
    EXPECT_TRUE(Eventually(closed)) << sent << " bytes of pings sent";
    EXPECT_LT(sent, FloodBytesMax);
    honest.ExpectServed(target);
  }
  // A client that reads gets its answer.
  RawStream reading(HonestSource, uint16_t(run->port), "/all");
  ASSERT_TRUE(reading.Open());
  ASSERT_TRUE(reading.connection.Write(WsFrame(WsPing, "are you there")));
  ASSERT_TRUE(reading.connection.ReadUntil("are you there"));
  EXPECT_EQ(WsServerFrames(reading.connection.Received()).back().opcode, WsPong);
  // The program's memory is not compared with its baseline here: it reads the pings still on
  // their way when it closes the stream (megabytes, in the two systems' buffers), and under
  // the sanitizers every frame read leaves its allocation in quarantine. The load driver
  // measures it on a release build.
}

// A stream may send only so many messages in a second (20 by default, pings and pongs
// included): one that sends more is closed with 1008.
TEST_F(InputBounds, AStreamThatSendsTooManyMessagesIsClosed)
{
  Start();
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += WsFrame(WsText, ListMessage());
  for (const std::string& target : {std::string("/all"), "/player/" + honest.player}) {
    SCOPED_TRACE(target);
    RawStream flood(LocalAttacker, uint16_t(run->port), target);
    ASSERT_TRUE(flood.Open());
    flood.connection.Write(burst);
    ASSERT_TRUE(flood.connection.WaitEnded());
    EXPECT_EQ(WsCloseCode(WsServerFrames(flood.connection.Received())), ClosePolicy);
    honest.ExpectServed(target);
  }
  EXPECT_TRUE(Eventually([&] { return CountOf(run->Log(), "with 1008: more than 20 messages in a second") == 2; }))
    << run->Log();
  ExpectUseBackNearBaseline("after the messages");
}

// The program on two server threads, and a request that holds a player while the database
// does not answer (its deposit's commit is held at the server): meanwhile the general stream's
// "List" is answered, and streams of that player and of its session are taken, opened and
// closed, over and over, and the honest client is served all along. None of it waits for the
// player. The hold lasts until the rounds are done: the test ends it.
TEST_F(InputBounds, StreamsNeverWaitForAPlayerThatARequestHolds)
{
  constexpr std::size_t RoundsWhileHeld = 5;
  gamedb::testing::CommitGate gate{database};
  Json::Value limits;
  limits["threads"] = 2;
  Start(limits);
  const HttpAnswer created =
    run->SendFrom(AttackSource, "/register", R"({"type": "Persistent", "pass": "", "nickname": "Held"})");
  ASSERT_EQ(created.status, 200) << created.reason;
  const std::string held = created.Json()["username"].asString();
  const HttpAnswer login = run->SendFrom(AttackSource, "/session", R"({"username": ")" + held + R"(", "pass": ""})");
  ASSERT_EQ(login.status, 200) << login.reason;
  const std::string deposit =
    R"({"username": ")" + held + R"(", "source": "CASHIER", "time": 1, "credits": [1, 0, 0, 0, 0, 0]})";

  gate.Arm("Deposit");
  std::atomic<bool> answered{false};
  HttpAnswer deposited;
  std::thread holder([&] {
    deposited = run->SendFrom(AttackSource, "/deposit", deposit);
    answered = true;
  });
  ASSERT_TRUE(gate.WaitUntilHeld(std::chrono::seconds(60)));
  std::string failed;
  for (std::size_t round = 0; round < RoundsWhileHeld && failed.empty(); ++round) {
    RawStream general(LocalAttacker, uint16_t(run->port), "/all");
    const bool listed =
      general.Open() && general.connection.Write(WsFrame(WsText, ListMessage())) && general.connection.ReadUntil(held);
    const RawStream own(LocalAttacker, uint16_t(run->port), "/player/" + held);
    const RawStream session(LocalAttacker, uint16_t(run->port), "/session/" + login.body);
    const HttpAnswer info = run->SendFrom(HonestSource, "/info", R"({"username": ")" + honest.player + "\"}");
    if (!listed || !own.Open() || !session.Open() || info.status != 200)
      failed = "round " + std::to_string(round) + ": listed " + std::to_string(listed) + ", info " +
               std::to_string(info.status);
  }
  EXPECT_FALSE(answered) << "the deposit was answered while its commit was held";
  gate.Open();
  holder.join();
  EXPECT_TRUE(failed.empty()) << failed;
  EXPECT_EQ(deposited.status, 200) << deposited.reason;
  honest.ExpectServed("the player released");
  ExpectUseBackNearBaseline("after the streams");
}

// A stream silent for a while (1 s here) is pinged; one that does not answer within the pong
// time (1 s here) is closed with 1001 and its place is given back, while one that answers
// stays. A terminal that lost power sends nothing, not even its connection's end.
TEST_F(InputBounds, SilentStreamsArePingedAndClosedWhenNoPongComes)
{
  constexpr int PlacesPerAddress = 2;
  Json::Value limits;
  limits["limits"]["stream-idle-seconds"] = 1;
  limits["limits"]["stream-pong-seconds"] = 1;
  limits["limits"]["connections-per-address"] = PlacesPerAddress;
  Start(limits);
  std::vector<std::unique_ptr<RawStream>> dead;
  for (int i = 0; i < PlacesPerAddress; ++i) {
    dead.push_back(std::make_unique<RawStream>(LocalAttacker, uint16_t(run->port), "/all"));
    ASSERT_TRUE(dead.back()->Open()) << i;
  }
  EXPECT_FALSE(RawStream(LocalAttacker, uint16_t(run->port), "/all").Open());
  // A terminal that answers, on an address of its own (the honest client's requests need two
  // places: one going as the next comes).
  RawStream alive(AttackSource, uint16_t(run->port), "/all");
  ASSERT_TRUE(alive.Open());
  std::size_t answered = 0;
  const bool deadClosed = Eventually([&] {
    alive.connection.ReadSome(std::chrono::milliseconds(10));
    const std::vector<WsServerFrame> frames = WsServerFrames(alive.connection.Received());
    const auto pings = static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const WsServerFrame& frame) { return frame.opcode == WsPing; }));
    for (; answered < pings; ++answered) alive.connection.Write(WsFrame(WsPong, ""));
    bool allEnded = true;
    for (const auto& stream : dead) {
      stream->connection.ReadSome(std::chrono::milliseconds(1));
      allEnded = allEnded && stream->connection.Ended();
    }
    return allEnded;
  });
  ASSERT_TRUE(deadClosed);
  for (const auto& stream : dead) {
    const std::vector<WsServerFrame> frames = WsServerFrames(stream->connection.Received());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().opcode, WsPing);
    EXPECT_EQ(WsCloseCode(frames), CloseGoingAway);
  }
  EXPECT_GE(answered, 1u);
  EXPECT_FALSE(alive.connection.Ended());
  EXPECT_TRUE(Eventually([&] { return CountOf(run->Log(), "no answer to a ping") == std::size_t(PlacesPerAddress); }))
    << run->Log();
  // The places are free again.
  EXPECT_TRUE(RawStream(LocalAttacker, uint16_t(run->port), "/all").Open());
  honest.ExpectServed("the silent streams closed");
}

// Streams of one player that never read, while the honest client's deposits to that player
// raise its events: only so many streams per player are taken (4 here; one more is answered
// 503), and once all streams together hold more unsent data than their bound (16 KiB here,
// while each alone may hold 4 MiB) those holding most are closed with 1008 (by the sweep, or to
// make room for a deposit's answer). Every deposit is answered meanwhile.
TEST_F(InputBounds, PlayerStreamsAreBoundedPerPlayerAndTogether)
{
  constexpr int StreamsPerPlayer = 4;
  Json::Value limits;
  limits["limits"]["streams-per-player"] = StreamsPerPlayer;
  limits["limits"]["all-streams-unsent-bytes"] = 16 * 1024;
  limits["limits"]["socket-unsent-bytes"] = 4 * 1024;
  Start(limits);
  std::vector<std::unique_ptr<RawStream>> silent;
  for (int i = 0; i < StreamsPerPlayer; ++i) {
    silent.push_back(
      std::make_unique<RawStream>(LocalAttacker, uint16_t(run->port), "/player/" + honest.player, SmallWindowBytes));
    ASSERT_TRUE(silent.back()->Open()) << i;
  }
  {
    RawStream refused(LocalAttacker, uint16_t(run->port), "/player/" + honest.player);
    EXPECT_FALSE(refused.Open());
    EXPECT_EQ(refused.connection.Received().rfind("HTTP/1.1 503 Too many streams for this player", 0), 0u)
      << refused.connection.Received();
  }
  const std::string closedLine = "the most of any stream";
  int deposits = 0;
  const bool allClosed = Eventually([&] {
    honest.ExpectServed("deposit " + std::to_string(++deposits));
    return CountOf(run->Log(), closedLine) >= std::size_t(StreamsPerPlayer);
  });
  ASSERT_TRUE(allClosed) << CountOf(run->Log(), closedLine) << " streams closed after " << deposits << " deposits";
  for (const auto& stream : silent) EXPECT_TRUE(stream->connection.WaitEnded());
  // The player's places are free again.
  EXPECT_TRUE(
    Eventually([&] { return RawStream(LocalAttacker, uint16_t(run->port), "/player/" + honest.player).Open(); }));
  silent.clear();
  honest.ExpectServed("the streams closed");
  ExpectUseBackNearBaseline("after the streams");
}

// "player" streams need no signature, and a player has only so many places (16 by default):
// from one address all of them could be taken, and the terminal's own stream refused. One
// source takes at most its share of a player's places (4 by default); one more from it is
// answered 503, and the places left stay for other addresses.
TEST_F(InputBounds, OneAddressCannotTakeEveryStreamPlaceOfAPlayer)
{
  constexpr std::size_t StreamsPerPlayer = 16;
  constexpr std::size_t StreamsPerPlayerFromOneSource = 4;
  Start();
  const std::string target = "/player/" + honest.player;
  std::vector<std::unique_ptr<RawStream>> taken;
  for (std::size_t i = 0; i < StreamsPerPlayer; ++i) {
    auto stream = std::make_unique<RawStream>(LocalAttacker, uint16_t(run->port), target);
    if (stream->Open()) {
      taken.push_back(std::move(stream));
      continue;
    }
    EXPECT_EQ(stream->connection.Received().rfind("HTTP/1.1 503 Too many streams for this player from one address", 0),
              0u)
      << stream->connection.Received();
  }
  EXPECT_EQ(taken.size(), StreamsPerPlayerFromOneSource);
  // The terminal's stream, and another address's share.
  const RawStream terminal(HonestSource, uint16_t(run->port), target);
  EXPECT_TRUE(terminal.Open()) << terminal.connection.Received();
  std::vector<std::unique_ptr<RawStream>> others;
  for (std::size_t i = 0; i < StreamsPerPlayerFromOneSource; ++i) {
    others.push_back(std::make_unique<RawStream>(AttackSource, uint16_t(run->port), target));
    EXPECT_TRUE(others.back()->Open()) << i;
  }
  // A place given back is free for its address again.
  taken.pop_back();
  EXPECT_TRUE(Eventually([&] { return RawStream(LocalAttacker, uint16_t(run->port), target).Open(); }));
  honest.ExpectServed("the player's streams");
}

// Clients that ask for a large answer and never read it. A deferred answer had no timer (the
// library's only one ends with the deferral) and was counted against no bound: each held
// about twice its answer (the response and the bytes being written) for as long as its
// client's system acknowledged. An answer of which its client takes nothing for its time (30 s
// by default) now ends its connection, and meanwhile the answers count against the unsent bound of all
// connections (128 MiB): a large one that would pass it is not made (503). The program's
// descriptors and memory come back while the clients still hold their ends.
TEST_F(InputBounds, AnswersThatAreNotReadAreClosedWithinTheirDeadline)
{
  constexpr int Clients = 200;
  constexpr int Deposits = 50;
  // About 1 MB of answer: each deposit's transaction carries its description.
  constexpr std::size_t DescriptionBytes = 20 * 1024;
  constexpr auto AnswerDeadline = std::chrono::seconds(30);
  constexpr long AnswersRssSlackKb = 64 * 1024;
  Start({}, SmallQuarantine());
  ASSERT_NO_FATAL_FAILURE(honest.PayInDescribed(Deposits, DescriptionBytes));
  const HttpAnswer all = run->SendFrom(HonestSource, "/transactions");
  ASSERT_EQ(all.status, 200) << all.reason;
  ASSERT_GT(all.body.size(), Deposits * DescriptionBytes);
  // What the attack makes the program hold is measured from here.
  baseline = UseOf(run->program->Pid());

  const std::string request = SignedRequest(run->salt, "/transactions");
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < Clients; ++i) {
    silent.push_back(std::make_unique<RawConnection>(AttackSource, uint16_t(run->port), SmallWindowBytes));
    ASSERT_TRUE(silent.back()->Write(request)) << i;
  }
  // The status lines, and nothing more: the answers are made for all the clients at once, and
  // their demand is three times the bound.
  FAnswerStarts starts;
  for (std::size_t i = 0; i < silent.size(); ++i) {
    ASSERT_TRUE(silent[i]->ReadUntil("\r\n")) << i << ": " << silent[i]->Received();
    starts.Count(silent[i]->Received(), i);
  }
  EXPECT_GE(starts.made, 1);
  EXPECT_GE(starts.refused, 1);
  honest.ExpectServed("the answers waiting");
  // The answers made are shared by the requests that waited for them, so memory may be back
  // well before the deadline: the connections' end at the deadline is waited for first (a byte
  // sent to one the program ended is refused). Their lines may all be counted by then: the
  // refusals of the address were logged first.
  const std::string deadlineLine = "its client took nothing of its answer for 30 s";
  EXPECT_TRUE(Eventually(
    [&] {
      for (const auto& client : silent)
        if (client->Received().rfind("HTTP/1.1 200 ", 0) == 0 && client->Write("\r\n")) return false;
      return true;
    },
    AnswerDeadline + ProgramDeadline));
  ProcessUse now;
  const bool back = Eventually(
    [&] {
      now = UseOf(run->program->Pid());
      return now.rssKb <= baseline.rssKb + AnswersRssSlackKb &&
             now.descriptors <= baseline.descriptors + DescriptorSlack;
    },
    AnswerDeadline + ProgramDeadline);
  EXPECT_TRUE(back) << "RSS " << now.rssKb << " kB (" << baseline.rssKb << " before), descriptors " << now.descriptors
                    << " (" << baseline.descriptors << ")";
  // Logged within the bound of the source's refusals.
  const std::string log = run->Log();
  EXPECT_LE(CountOf(log, deadlineLine), RefusalsLoggedInFull) << log;
  honest.ExpectServed("the answers closed");
}

// A cashier tool at another site reads slowly (a VPN, below 1 Mbit/s): a "transactions" answer
// of over 1.5 MB read at 40 KB/s, bytes moving every 200 ms, takes longer than the answer's
// deadline (30 s) and arrives whole, since the deadline runs from the client's last progress;
// an answer that is not read at all still ends its connection at the deadline.
TEST_F(InputBounds, AnAnswerReadSlowlyArrivesWholeWhileOneNotReadEndsAtItsDeadline)
{
  constexpr int Deposits = 80;
  constexpr std::size_t DescriptionBytes = 20 * 1024;
  constexpr std::size_t AnswerBytesMin = 1'500'000;
  // 40 KB a second.
  constexpr std::size_t ReadBytes = 8 * 1024;
  constexpr auto ReadEvery = std::chrono::milliseconds(200);
  Start();
  ASSERT_NO_FATAL_FAILURE(honest.PayInDescribed(Deposits, DescriptionBytes));
  const HttpAnswer all = run->SendFrom(HonestSource, "/transactions");
  ASSERT_EQ(all.status, 200) << all.reason;
  ASSERT_GT(all.body.size(), AnswerBytesMin);

  RawConnection slow("127.0.0.6", uint16_t(run->port), SmallWindowBytes);
  RawConnection silent("127.0.0.7", uint16_t(run->port), SmallWindowBytes);
  ASSERT_TRUE(slow.Write(SignedRequest(run->salt, "/transactions")));
  ASSERT_TRUE(silent.Write(SignedRequest(run->salt, "/transactions")));
  std::optional<std::string> body;
  const auto started = Clock::now();
  for (auto next = started; !body && !slow.Ended(); next += ReadEvery) {
    std::this_thread::sleep_until(next);
    slow.ReadSome(RawDeadline, ReadBytes);
    body = WholeBody(slow.Received());
  }
  ASSERT_TRUE(body) << slow.Received().size() << " bytes came in "
                    << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() << " s";
  EXPECT_EQ(slow.Received().rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(*body == all.body) << body->size() << " bytes";

  ASSERT_TRUE(silent.WaitEnded());
  EXPECT_FALSE(WholeBody(silent.Received()));
  EXPECT_TRUE(Eventually([&] { return CountOf(run->Log(), "of its answer for 30 s") == 1u; })) << run->Log();
  honest.ExpectServed("the slow answers");
}

// "/all" streams need no signature, and a stream that asks for the player list and never reads
// holds every answer. Forty such streams from one address held the unsent bound of all
// connections (set lower here, to 32 MiB: each List was counted once per stream, though an
// answer made in a second is one frame shared by all the streams that asked in it), and every
// signed answer over 64 KiB was then refused 503. What they hold never decides whether a signed
// answer is made: a "transactions" answer of about 200 KB asked from another address meanwhile
// is answered 200, whole, each time.
TEST_F(InputBounds, StreamsThatDoNotReadNeverCrowdOutASignedAnswer)
{
  constexpr int Streams = 40;
  // Lists of about 9 kB each.
  constexpr int Players = 40;
  constexpr int Deposits = 10;
  constexpr std::size_t DescriptionBytes = 20 * 1024;
  constexpr std::size_t SmallAnswerBytesMax = 64 * 1024;
  // What each stream is made to hold: below the bound of one stream (4 MiB), and together far
  // past the bound of all (set to 32 MiB here) when each List is counted in full.
  constexpr std::size_t HeldPerStreamBytes = 3'500'000;
  // Asked while the program answers the Lists and after.
  constexpr int Asks = 12;
  constexpr auto AskEvery = std::chrono::milliseconds(250);
  Json::Value limits;
  // The Lists come faster than a client may send them in earnest.
  limits["limits"]["stream-messages-per-second"] = 1000000;
  limits["limits"]["stream-pings-per-address-per-second"] = 1000000;
  limits["limits"]["all-streams-unsent-bytes"] = 32 * 1024 * 1024;
  Start(limits, SmallQuarantine());
  for (int i = 0; i < Players; ++i)
    ASSERT_EQ(run
                ->SendFrom(HonestSource, "/register",
                           R"({"type": "Persistent", "pass": "", "nickname": "N)" + std::to_string(i) + R"("})")
                .status,
              200);
  ASSERT_NO_FATAL_FAILURE(honest.PayInDescribed(Deposits, DescriptionBytes));
  const HttpAnswer expected = run->SendFrom(HonestSource, "/transactions");
  ASSERT_EQ(expected.status, 200) << expected.reason;
  ASSERT_GT(expected.body.size(), SmallAnswerBytesMax);

  std::size_t listBytes = 0;
  {
    RawStream reading(LocalAttacker, uint16_t(run->port), "/all");
    ASSERT_TRUE(reading.Open());
    ASSERT_TRUE(reading.connection.Write(WsFrame(WsText, ListMessage())));
    ASSERT_TRUE(reading.connection.ReadUntil("N" + std::to_string(Players - 1)));
    ASSERT_TRUE(Eventually([&] {
      reading.connection.ReadSome(std::chrono::milliseconds(10));
      const std::vector<WsServerFrame> frames = WsServerFrames(reading.connection.Received());
      listBytes = frames.empty() ? 0 : frames.back().payload.size();
      return listBytes != 0;
    }));
  }
  std::vector<std::unique_ptr<RawStream>> holding;
  for (int i = 0; i < Streams; ++i) {
    holding.push_back(std::make_unique<RawStream>(LocalAttacker, uint16_t(run->port), "/all", SmallWindowBytes));
    ASSERT_TRUE(holding.back()->Open()) << i;
    std::string lists;
    for (std::size_t held = 0; held < HeldPerStreamBytes; held += listBytes) lists += WsFrame(WsText, ListMessage());
    ASSERT_TRUE(holding.back()->connection.Write(lists)) << i;
  }
  honest.ExpectReadsWhole("/transactions", expected.body, Asks, AskEvery);
  honest.ExpectServed("the streams holding Lists");
}

// "/all" streams need no signature, and the library takes all that is queued on a stream into
// the write it starts, where it stays until written: a stream that asks for the player list and
// never reads keeps that List there for as long as it is open. Counted only while queued, such
// Lists were counted nowhere, in no bound (each stream pinned one; its pings kept it heard). A
// List being written counts against the stream's bound (set below the List's size here): the
// next message sent to the stream, the answer to its ping, finds it past the bound, and the
// stream is closed with 1008.
TEST_F(InputBounds, AListBeingWrittenCountsAgainstItsStreamsBound)
{
  // Lists of about 28 kB, of which the systems between the two hold a third at most.
  constexpr int Players = 130;
  constexpr std::size_t StreamUnsentBytesMax = 16 * 1024;
  constexpr std::size_t SocketUnsentBytes = 4096;
  Json::Value limits;
  limits["limits"]["stream-unsent-bytes"] = Json::UInt64(StreamUnsentBytesMax);
  limits["limits"]["socket-unsent-bytes"] = Json::UInt64(SocketUnsentBytes);
  Start(limits);
  for (int i = 0; i < Players; ++i)
    ASSERT_EQ(run
                ->SendFrom(HonestSource, "/register",
                           R"({"type": "Persistent", "pass": "", "nickname": "N)" + std::to_string(i) + R"("})")
                .status,
              200);
  RawStream stream(LocalAttacker, uint16_t(run->port), "/all", SmallWindowBytes);
  ASSERT_TRUE(stream.Open());
  ASSERT_TRUE(stream.connection.Write(WsFrame(WsText, ListMessage())));
  // The List is being written once its first bytes have come.
  ASSERT_TRUE(Eventually([&] { return stream.connection.Arrived() != 0; }));
  ASSERT_TRUE(stream.connection.Write(WsFrame(WsPing, "")));
  ASSERT_TRUE(stream.connection.WaitEnded());
  const std::vector<WsServerFrame> frames = WsServerFrames(stream.connection.Received());
  ASSERT_FALSE(frames.empty());
  EXPECT_GT(frames.front().payload.size(), StreamUnsentBytesMax) << "the List";
  EXPECT_EQ(WsCloseCode(frames), std::optional<uint16_t>(ClosePolicy));
  const std::string closedLine = "bytes waiting to be sent (at most " + std::to_string(StreamUnsentBytesMax) + ")";
  EXPECT_TRUE(Eventually([&] { return CountOf(run->Log(), closedLine) == 1u; })) << run->Log();
  honest.ExpectServed("the List held");
}

// A read that needs no body ignores one sent with it, but the body stays with its connection
// until the answer has been written (up to the answer's deadline): up to 1 MiB a request, in
// no bound. It counts with its answer against the unsent bound of all connections (set to
// 8 MiB here): clients that ask for the transactions (about 100 KB) with 1 MB of body each and
// never read hold the bound with their bodies, and the answers past it are not made (503).
TEST_F(InputBounds, ABodyThatAReadIgnoresCountsWithItsAnswer)
{
  constexpr int Clients = 16;
  constexpr int Deposits = 5;
  constexpr std::size_t DescriptionBytes = 20 * 1024;
  constexpr std::size_t IgnoredBodyBytes = 1'000'000;
  Json::Value limits;
  limits["limits"]["all-streams-unsent-bytes"] = 8 * 1024 * 1024;
  Start(limits, SmallQuarantine());
  ASSERT_NO_FATAL_FAILURE(honest.PayInDescribed(Deposits, DescriptionBytes));
  // An array of blanks is one JSON value, as a body must be.
  const std::string request =
    SignedRequest(run->salt, "/transactions", "[" + std::string(IgnoredBodyBytes - 2, ' ') + "]");
  std::vector<std::unique_ptr<RawConnection>> silent;
  FAnswerStarts starts;
  for (int i = 0; i < Clients; ++i) {
    silent.push_back(std::make_unique<RawConnection>(AttackSource, uint16_t(run->port), SmallWindowBytes));
    ASSERT_TRUE(silent.back()->Write(request)) << i;
    ASSERT_TRUE(silent.back()->ReadUntil("\r\n")) << i << ": " << silent.back()->Received();
    starts.Count(silent.back()->Received(), i);
  }
  EXPECT_GE(starts.made, 1);
  EXPECT_GE(starts.refused, 1) << starts.made << " answers made";
  honest.ExpectServed("the bodies held");
}

// Each login makes a session, and one made with "timeout": false never ends by itself. A player
// has at most so many (3 here): a login past them ends the session idle longest among those
// without a stream or a round in progress; with none such, the login is answered 503.
TEST_F(InputBounds, SessionsOfAPlayerAreBounded)
{
  Json::Value limits;
  limits["limits"]["sessions-per-player"] = 3;
  Start(limits);
  const auto login = [&](const std::string& source) {
    return run->SendFrom(source, "/session",
                         R"({"username": ")" + honest.player + R"(", "pass": "", "timeout": false})");
  };
  const auto served = [&](const std::string& session) {
    return run->SendFrom(HonestSource, "/action/" + session + "/Balance").status == 200;
  };
  const HttpAnswer streamed = login(HonestSource);
  ASSERT_EQ(streamed.status, 200) << streamed.reason;
  const RawStream stream(HonestSource, uint16_t(run->port), "/session/" + streamed.body);
  ASSERT_TRUE(stream.Open());
  const HttpAnswer playing = login(HonestSource);
  ASSERT_EQ(playing.status, 200) << playing.reason;
  ASSERT_EQ(run->SendFrom(HonestSource, "/action/" + playing.body + "/GameStart").status, 200);

  constexpr int Logins = 20;
  std::vector<std::string> flood;
  for (int i = 0; i < Logins; ++i) {
    const HttpAnswer answer = login(LocalAttacker);
    ASSERT_EQ(answer.status, 200) << i << ": " << answer.reason;
    flood.push_back(answer.body);
  }
  // The sessions in use stay, and of the flood only the newest.
  EXPECT_TRUE(served(streamed.body));
  EXPECT_TRUE(served(playing.body));
  EXPECT_TRUE(served(flood.back()));
  for (int i = 0; i + 1 < Logins; ++i) EXPECT_FALSE(served(flood[std::size_t(i)])) << i;
  EXPECT_TRUE(Eventually([&] {
    return CountOf(run->Log(), "Ended the session idle longest of " + honest.player) == std::size_t(Logins - 1);
  }))
    << CountOf(run->Log(), "Ended the session idle longest of " + honest.player);

  // All three in use: the next login is refused.
  const RawStream newest(HonestSource, uint16_t(run->port), "/session/" + flood.back());
  ASSERT_TRUE(newest.Open());
  const HttpAnswer refused = login(LocalAttacker);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.reason, "Too many sessions in use for this player!");
  honest.ExpectServed("the sessions bounded");
}

// With "stream-origins" set, a browser's handshake from a page of another origin is answered
// 403; one without an Origin (no browser) or from a listed origin is taken.
TEST_F(InputBounds, StreamsFromOtherOriginsAreRefused)
{
  Json::Value extra;
  extra["stream-origins"].append("http://terminals.example:8080");
  Start(extra);
  struct Case
  {
    const char* name;
    std::string headers;
    bool taken;
  };
  const std::vector<Case> cases = {
    {"no Origin", "", true},
    {"the listed origin", "Origin: http://terminals.example:8080\r\n", true},
    {"another origin", "Origin: http://elsewhere.example\r\n", false},
    {"the listed host on another port", "Origin: http://terminals.example:8081\r\n", false},
  };
  for (const Case& c : cases)
    for (const std::string& target : {std::string("/all"), "/player/" + honest.player}) {
      RawStream stream(LocalAttacker, uint16_t(run->port), target, 0, c.headers);
      EXPECT_EQ(stream.Open(), c.taken) << c.name << " " << target;
      if (!c.taken) {
        EXPECT_EQ(stream.connection.Received().rfind("HTTP/1.1 403 Origin not allowed", 0), 0u)
          << c.name << ": " << stream.connection.Received();
      }
    }
  honest.ExpectServed("the origins");
}
}  // namespace
}  // namespace wallet_testing
