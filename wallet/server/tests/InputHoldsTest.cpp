// The ekvarnano program against clients that make it hold what they send and what it answers:
// request bodies sent slowly or not at all, answers of reads that ignore a large body, answers
// nobody takes asked again as soon as they are cut, streams that keep their pings unanswered,
// and requests with a bad signature in a loop. What each holds is counted against its source
// and in all, the source that passes its bounds is cut and held, and an honest client on an
// address of its own (127.0.0.2) is served throughout.
#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/server/tests/HonestClient.h"
#include "wallet/server/tests/ProgramRun.h"
#include "wallet/server/tests/RawClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
const std::string& HonestSource = HonestClient::Source;
const std::string AttackSource = "127.0.0.3";

// A client that does not read keeps its receive window this small.
constexpr int SmallWindowBytes = 4096;
// The largest body the program takes (limits.http-body-bytes, its default).
constexpr std::size_t HttpBodyBytesMax = 1024 * 1024;
// The chunks an attacker writes its bodies in, looking each time whether the program still
// reads the connection.
constexpr std::size_t WriteChunkBytes = 64 * 1024;

// What a source that passed its bound of refused requests in a second is told in the log.
std::string HeldLine(const std::string& source) { return "Held the connections of " + source + " unread"; }

// A request signed with the salt (a read that needs no body ignores the one it carries), or with
// a signature that is not the salt's.
std::string Request(const std::string& target, const std::string& body, const std::string& signature,
                    const std::string& expires)
{
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: " + expires + "\r\nAuthorization: " + signature +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string SignedRequest(const std::string& salt, const std::string& target, const std::string& body = std::string())
{
  const std::string expires = ExpiresIn(10 * 60 * 1000);
  return Request(target, body, nano_http::Signature(salt, expires, body), expires);
}

// Writes the bytes while the program takes them; false once it stopped reading the connection
// (it refused or cut it, or holds it unread) or the connection is gone.
bool WriteWhileTaken(RawConnection& connection, const std::string& bytes)
{
  for (std::size_t at = 0; at < bytes.size(); at += WriteChunkBytes)
    if (!connection.Writable(std::chrono::seconds(2)) || !connection.Write(bytes.substr(at, WriteChunkBytes)))
      return false;
  return true;
}

class InputHolds : public ProgramWithHonestClient
{
 protected:
  // The program with the bound of what all connections hold at this, and the transactions of
  // that many deposits, with descriptions of 20 KiB: their answer.
  HttpAnswer StartWithTransactions(std::size_t unsentTotalBytes, int deposits)
  {
    Json::Value limits;
    limits["all-streams-unsent-bytes"] = Json::UInt64(unsentTotalBytes);
    Start(limits);
    if (::testing::Test::HasFatalFailure()) return {};
    honest.PayInDescribed(deposits, DescriptionBytes);
    if (::testing::Test::HasFatalFailure()) return {};
    HttpAnswer all = run->SendFrom(HonestSource, "/transactions");
    EXPECT_EQ(all.status, 200) << all.reason;
    return all;
  }
  static constexpr std::size_t DescriptionBytes = 20 * 1024;
};

// Connections from one address that each announce a body of the largest size, send all of it
// but its last byte, and wait: the 30 s of the library's timer held each body in no bound (256
// of them held 260-315 MB). What one address holds of requests being read counts against its
// bound: the requests past it are refused, the address is held as a looping one is, and a body
// of which nothing comes is cut at its own deadline from the end of its head (10 s), logged
// within the address's volume of refusals.
TEST_F(InputHolds, BodiesHeldUnfinishedCountAgainstTheirSource)
{
  // Far past what one address may hold of requests (8 MiB by default).
  constexpr int Connections = 200;
  constexpr long RssGrowthMaxKb = 64 * 1024;
  Start();
  const long before = UseOf(run->program->Pid()).rssKb;
  long largest = before;
  const std::string body(HttpBodyBytesMax - 1, ' ');
  const std::string head =
    "POST /info HTTP/1.1\r\nHost: 127.0.0.1\r\nExpires: 1\r\nAuthorization: 0\r\nContent-Length: " +
    std::to_string(HttpBodyBytesMax) + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> waiting;
  std::size_t refused = 0;
  // The connections come one after the other; the refusals may spread over windows of a second
  // on a slow machine, so the attack goes on until the address is held.
  const bool held = Eventually([&] {
    for (int i = 0; i < Connections; ++i) {
      auto connection = std::make_unique<RawConnection>(AttackSource, uint16_t(run->port));
      if (!WriteWhileTaken(*connection, head + body)) {
        ++refused;
        continue;
      }
      waiting.push_back(std::move(connection));
      largest = std::max(largest, UseOf(run->program->Pid()).rssKb);
    }
    largest = std::max(largest, UseOf(run->program->Pid()).rssKb);
    return CountOf(run->Log(), HeldLine(AttackSource)) >= 1u;
  });
  ASSERT_TRUE(held) << waiting.size() << " bodies taken, " << refused << " refused";
  EXPECT_LE(largest - before, RssGrowthMaxKb) << waiting.size() << " bodies taken";
  EXPECT_GE(CountOf(run->Log(), "Refused a request of " + AttackSource), 1u) << run->Log();
  honest.ExpectServed("the bodies held");
  // Nothing more of the bodies taken comes: each is cut at its deadline (the address's lines
  // are counted by now, not logged one by one). Another address's is logged.
  RawConnection stalled("127.0.0.4", uint16_t(run->port));
  ASSERT_TRUE(stalled.Write(head + body.substr(0, HttpBodyBytesMax / 2)));
  for (const auto& connection : waiting) EXPECT_TRUE(connection->WaitEnded());
  EXPECT_TRUE(stalled.WaitEnded());
  EXPECT_TRUE(Eventually([&] {
    return CountOf(run->Log(), "Closed the connection of 127.0.0.4: nothing of its request's body came for 10 s") == 1u;
  }))
    << run->Log();
  honest.ExpectServed("the bodies cut");
}

// A read that needs no body ignores one sent with it; its answer (a "transactions" of under
// 64 KiB, taken whole by no client here) holds twice its body and the request's 1 MB. Such
// answers passed the bound of what all connections hold (16 MiB here) unchecked, the streams
// that were reading were then closed to make room, and a large signed read was refused 503.
// Every answer is checked on all it holds, and the answers of the address that holds the most
// give way to another's: a large read from the honest client is answered 200 each time, and
// the streams that read stay open.
TEST_F(InputHolds, SmallAnswersHoldingLargeBodiesPassTheRoomCheck)
{
  constexpr int Clients = 20;
  constexpr int ReadingStreams = 20;
  constexpr std::size_t SmallAnswerBytesMax = 64 * 1024;
  constexpr int Asks = 4;
  const HttpAnswer small = StartWithTransactions(16 * 1024 * 1024, 2);
  ASSERT_LT(small.body.size(), SmallAnswerBytesMax);

  std::vector<std::unique_ptr<RawStream>> reading;
  for (int i = 0; i < ReadingStreams; ++i) {
    reading.push_back(std::make_unique<RawStream>(HonestSource, uint16_t(run->port), "/all"));
    ASSERT_TRUE(reading.back()->Open()) << i;
  }
  const std::string request =
    SignedRequest(run->salt, "/transactions", "[" + std::string(HttpBodyBytesMax - 2, ' ') + "]");
  std::vector<std::unique_ptr<RawConnection>> silent;
  for (int i = 0; i < Clients; ++i) {
    silent.push_back(std::make_unique<RawConnection>(AttackSource, uint16_t(run->port), SmallWindowBytes));
    ASSERT_TRUE(WriteWhileTaken(*silent.back(), request)) << i;
    ASSERT_TRUE(silent.back()->ReadUntil("\r\n")) << i;
  }
  // The honest client's deposits make the transactions a large answer and send their events to
  // the streams, which read them.
  ASSERT_NO_FATAL_FAILURE(honest.PayInDescribed(8, DescriptionBytes));
  for (int ask = 0; ask < Asks; ++ask) {
    const HttpAnswer all = run->SendFrom(HonestSource, "/transactions");
    EXPECT_EQ(all.status, 200) << ask << ": " << all.reason;
    EXPECT_GT(all.body.size(), SmallAnswerBytesMax) << ask;
    EXPECT_TRUE(all.Signed()) << ask;
    for (const auto& stream : reading) stream->connection.ReadSome(std::chrono::milliseconds(1));
  }
  for (std::size_t i = 0; i < reading.size(); ++i) {
    reading[i]->connection.ReadSome(std::chrono::milliseconds(1));
    EXPECT_FALSE(reading[i]->connection.Ended()) << i;
  }
  honest.ExpectServed("the small answers held");
}

// Answers nobody takes were spared the floor rate for their first 30 s: connections of one
// address that ask for the transactions (about 200 KB), never read, and ask again as soon as an
// answer of theirs is cut or refused held the bound of what all connections hold (8 MiB here),
// and every large read of another client was refused 503. An answer that has taken nothing
// for a few seconds gives way before one that is being taken, one address's answers hold at
// most their share of the bound while another's finds no room, and the refusals and cuts count
// as the address's refusals, which holds it.
TEST_F(InputHolds, AnswersThatTakeNothingGiveWayAndTheirAddressIsHeld)
{
  constexpr int Attackers = 24;
  constexpr std::size_t AnswerBytesMin = 150'000;
  constexpr int Asks = 12;
  constexpr auto AskEvery = std::chrono::milliseconds(500);
  // How often an attacker looks whether the program ended its connection.
  constexpr auto ProbeEvery = std::chrono::milliseconds(20);
  const HttpAnswer expected = StartWithTransactions(8 * 1024 * 1024, 10);
  ASSERT_GT(expected.body.size(), AnswerBytesMin);

  std::atomic<bool> stopping{false};
  std::atomic<unsigned> asked{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < Attackers; ++i)
    attackers.emplace_back([&] {
      while (!stopping) {
        RawConnection connection(AttackSource, uint16_t(run->port), SmallWindowBytes);
        if (!connection.Write(SignedRequest(run->salt, "/transactions"))) continue;
        ++asked;
        // Asked again at once when refused; else nothing read but the status line, and a byte
        // now and then shows whether the connection ended.
        if (!connection.ReadUntil("\r\n") || connection.Received().rfind("HTTP/1.1 200 ", 0) != 0) continue;
        while (!stopping && connection.Write("\r\n")) std::this_thread::sleep_for(ProbeEvery);
      }
    });
  honest.ExpectReadsWhole("/transactions", expected.body, Asks, AskEvery);
  const bool held = Eventually([&] { return CountOf(run->Log(), HeldLine(AttackSource)) >= 1u; });
  stopping = true;
  for (std::thread& attacker : attackers) attacker.join();
  EXPECT_TRUE(held) << asked << " answers asked for";
  honest.ExpectServed("the answers nobody takes");
}

// Streams that never read, pinged by the program once silent (1 s here) and never answering,
// then flooding pings of their own: the answers pass the bound of what all connections hold
// (1 MiB here) and the streams holding most are closed to make room. The library's timer of the
// program's ping (an hour here) kept each such connection, its place among the address's
// connections (16 here) and what it held, long after it was counted as gone: new connections
// of the address were refused. A connection closed goes at once.
TEST_F(InputHolds, AStreamClosedToMakeRoomLetsGoOfItsPlaceAtOnce)
{
  constexpr int Streams = 16;
  constexpr int PingsPerWrite = 1000;
  Json::Value limits;
  limits["connections-per-address"] = Streams;
  limits["stream-idle-seconds"] = 1;
  limits["stream-pong-seconds"] = 3600;
  limits["stream-messages-per-second"] = 1000000;
  limits["stream-pings-per-address-per-second"] = 1000000;
  limits["all-streams-unsent-bytes"] = 1024 * 1024;
  Start(limits);
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < Streams; ++i) {
    streams.push_back(std::make_unique<RawStream>(AttackSource, uint16_t(run->port), "/all", SmallWindowBytes));
    ASSERT_TRUE(streams.back()->Open()) << i;
  }
  // The program's ping has come to each: a frame after the handshake's answer.
  for (int i = 0; i < Streams; ++i)
    ASSERT_TRUE(Eventually([&] { return streams[std::size_t(i)]->connection.Arrived() > 0; })) << i;
  std::string pings;
  for (int p = 0; p < PingsPerWrite; ++p) pings += WsFrame(WsPing, std::string(125, 'p'));
  const std::string closedLine = "the most of any stream";
  const bool closed = Eventually([&] {
    for (const auto& stream : streams)
      if (stream->connection.Writable(std::chrono::milliseconds(10))) stream->connection.Write(pings);
    return CountOf(run->Log(), closedLine) >= 1u;
  });
  ASSERT_TRUE(closed) << run->Log();
  streams.clear();
  // Every place of the address is free again: as many new streams are taken.
  std::vector<std::unique_ptr<RawStream>> again;
  const bool taken = Eventually([&] {
    again.clear();
    for (int i = 0; i < Streams; ++i) {
      again.push_back(std::make_unique<RawStream>(AttackSource, uint16_t(run->port), "/all"));
      if (!again.back()->Open()) return false;
    }
    return true;
  });
  EXPECT_TRUE(taken) << again.size() << " streams taken";
  honest.ExpectServed("the streams closed");
}

// Requests whose signature is not the salt's, in a loop from one address: each cost a SHA-256 of
// its body and was answered 401, and the address was never held. A bad signature counts as a
// refusal of its address: past the bound of refusals in a second the address is held, and a
// signed request of it is answered once its second ends.
TEST_F(InputHolds, BadSignaturesCountAsRefusalsOfTheirAddress)
{
  Start();
  const std::string body(64 * 1024, ' ');
  std::size_t answered = 0;
  const bool held = Eventually([&] {
    RawConnection connection(AttackSource, uint16_t(run->port));
    connection.Write(Request("/info", body, std::string(64, '0'), ExpiresIn(60000)));
    connection.WaitEnded();
    EXPECT_EQ(connection.Received().rfind("HTTP/1.1 401 Bad signature!", 0), 0u) << connection.Received();
    ++answered;
    return CountOf(run->Log(), HeldLine(AttackSource)) >= 1u;
  });
  EXPECT_TRUE(held) << answered << " requests answered";
  const HttpAnswer config = run->SendFrom(AttackSource, "/config");
  EXPECT_EQ(config.status, 200) << config.reason;
  honest.ExpectServed("the bad signatures");
}
}  // namespace
}  // namespace wallet_testing
