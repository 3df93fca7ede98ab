// The ekvarnano program against a client on the terminals' network that has no salt: it
// cannot make a signed body act twice by appending to it (SHA-256's length extension), nor
// fill the log with requests it knows will be refused. The attacking connections come from
// 127.0.0.1; an honest signed client on 127.0.0.2 is served throughout.
#include "ground/Timing.h"
#include "wallet/http/HttpSignature.h"
#include "wallet/server/tests/HonestClient.h"
#include "wallet/server/tests/ProgramRun.h"
#include "wallet/server/tests/RawClient.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace wallet_testing
{
namespace
{
const std::string& HonestSource = HonestClient::Source;
const std::string AttackSource = "127.0.0.1";
constexpr uint16_t CloseInvalidPayload = 1007;
const std::string ExtraBytesRefusal = "Context is invalid: bytes after the JSON value";

// SHA-256 pads what it hashes with 0x80, zeros and the length in bits (64 bits, big-endian)
// to a whole number of 64-byte blocks.
std::string Sha256Padding(std::size_t hashedBytes)
{
  std::string padding(1, '\x80');
  while ((hashedBytes + padding.size()) % SHA256_CBLOCK != SHA256_CBLOCK - 8) padding += '\0';
  const uint64_t bits = uint64_t(hashedBytes) * 8;
  for (int shift = 56; shift >= 0; shift -= 8) padding += char((bits >> shift) & 0xFF);
  return padding;
}

// What anyone who saw a signed request can sign without the salt: the signature of the
// hashed text, its padding and the suffix, from the signature of the hashed text alone (the
// hash's state after it) and its length.
std::string ExtendedSignature(const std::string& signature, std::size_t hashedBytes, const std::string& suffix)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  SHA256_CTX context;
  SHA256_Init(&context);
  for (int word = 0; word < 8; ++word)
    context.h[word] = static_cast<SHA_LONG>(std::stoul(signature.substr(std::size_t(word) * 8, 8), nullptr, 16));
  const uint64_t bits = uint64_t(hashedBytes + Sha256Padding(hashedBytes).size()) * 8;
  context.Nl = static_cast<SHA_LONG>(bits & 0xFFFFFFFFu);
  context.Nh = static_cast<SHA_LONG>(bits >> 32);
  SHA256_Update(&context, suffix.data(), suffix.size());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &context);
#pragma GCC diagnostic pop
  const bool upper = signature.find_first_of("ABCDEF") != std::string::npos;
  std::string hex;
  for (const unsigned char byte : digest) {
    char pair[3];
    std::snprintf(pair, sizeof(pair), upper ? "%02X" : "%02x", byte);
    hex += pair;
  }
  return hex;
}

// A "List" message of the general stream, fresh, with the text after it.
std::string ListMessage(const std::string& after)
{
  return R"({"type": "List", "time": )" + std::to_string(ytime::GetSystemTimeMsec()) + R"(, "body": null})" + after;
}

// A program on its default limits, with the honest client's player.
class InputRefusals : public ProgramWithHonestClient
{
 protected:
  void SetUp() override { Start(); }
};

TEST_F(InputRefusals, ASignedBodyExtendedWithoutTheSaltIsRefused)
{
  // The honest client's deposit as the attacker sees it on the network.
  const std::string body = honest.Deposit();
  const std::string expires = ExpiresIn(60000);
  const std::string signature = nano_http::Signature(run->salt, expires, body);
  const HttpAnswer paid =
    SendHttp(uint16_t(run->port), "POST", "/deposit", {{"Expires", expires}, {"Authorization", signature}}, body,
             std::chrono::milliseconds::zero(), HonestSource);
  ASSERT_EQ(paid.status, 200) << paid.reason;
  ++honest.paidIn;

  // Each suffix makes another request, signed right, whose body begins with the deposit.
  const std::size_t hashed = run->salt.size() + expires.size() + body.size();
  for (const std::string suffix : {"", " ", "\n", "{}", "// again"}) {
    SCOPED_TRACE("suffix '" + suffix + "'");
    const std::string extended = body + Sha256Padding(hashed) + suffix;
    const std::string forged = ExtendedSignature(signature, hashed, suffix);
    // The forgery is a valid signature: only the body's reading can refuse it.
    ASSERT_EQ(forged, nano_http::Signature(run->salt, expires, extended));
    const HttpAnswer replayed =
      SendHttp(uint16_t(run->port), "POST", "/deposit", {{"Expires", expires}, {"Authorization", forged}}, extended,
               std::chrono::milliseconds::zero(), AttackSource);
    EXPECT_EQ(replayed.status, 400);
    EXPECT_EQ(replayed.reason, ExtraBytesRefusal);
  }
  // A resource that reads no body ignores it: its request extended is the same read again.
  const std::string listSignature = nano_http::Signature(run->salt, expires, "");
  const std::string listBody = Sha256Padding(run->salt.size() + expires.size()) + " ";
  const HttpAnswer listed = SendHttp(
    uint16_t(run->port), "GET", "/list",
    {{"Expires", expires}, {"Authorization", ExtendedSignature(listSignature, run->salt.size() + expires.size(), " ")}},
    listBody, std::chrono::milliseconds::zero(), AttackSource);
  EXPECT_EQ(listed.status, 200) << listed.reason;
  EXPECT_EQ(listed.Json(), run->SendFrom(AttackSource, "/list").Json());
  EXPECT_EQ(honest.Balance(), honest.paidIn);
  honest.ExpectServed("the extended requests");
}

// A signed reply carries a valid signature over its own Expires and body, and GameStart's body
// is the bare round number: its Expires followed by those digits, with its Authorization and
// what is left of the body, is a request signed right whose Expires lies centuries ahead. It
// must not be served; the far dates a client may mean (-1, ten years ahead) stay served.
TEST_F(InputRefusals, ASignedReplyCannotBeReCutIntoARequest)
{
  const std::string tooFar = "Expire time is too far ahead!";
  const std::string notANumber = "Expire time must be an unsigned integer!";
  const HttpAnswer login =
    run->SendFrom(HonestSource, "/session", R"({"username": ")" + honest.player + R"(", "pass": ""})");
  ASSERT_EQ(login.status, 200) << login.reason;
  const std::string session = login.body;
  const HttpAnswer started = run->SendFrom(HonestSource, "/action/" + session + "/GameStart");
  ASSERT_EQ(started.status, 200) << started.reason;
  ASSERT_TRUE(started.Signed());
  const std::string gid = started.body;
  ASSERT_FALSE(gid.empty());
  // As the attacker saw it on the network: the reply's headers and body.
  const std::string expires = started.Header("Expires");
  const std::string signature = started.Header("Authorization");
  // All the digits moved into Expires (an empty body), or only the first (the rest a body of
  // digits, one JSON value).
  const std::vector<std::size_t> cuts = {gid.size(), 1};
  for (const std::string& target : {std::string("/list"), "/action/" + session + "/Balance"})
    for (const std::size_t moved : cuts) {
      SCOPED_TRACE(target + ", " + std::to_string(moved) + " digits moved into Expires");
      const HttpAnswer recut = SendHttp(uint16_t(run->port), "GET", target,
                                        {{"Expires", expires + gid.substr(0, moved)}, {"Authorization", signature}},
                                        gid.substr(moved), std::chrono::milliseconds::zero(), AttackSource);
      EXPECT_EQ(recut.status, 401);
      EXPECT_EQ(recut.reason, tooFar);
      EXPECT_EQ(recut.body, "");
    }

  // A year of 365.25 days.
  constexpr long long YearMs = 36525LL * 864000;
  struct Case
  {
    const char* name;
    std::string expires;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
    {"never expiring", "-1", 200, "OK"},
    {"ten years ahead", ExpiresIn(10 * YearMs), 200, "OK"},
    {"the year 2286", "9999999999999", 200, "OK"},
    {"the largest 64-bit number", "18446744073709551615", 401, tooFar},
    {"more than 64 bits", "99999999999999999999", 401, tooFar},
    {"another negative number", "-2", 401, notANumber},
    {"a negative number that wraps to an hour after the epoch", "-18446744073705951616", 401, notANumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer answer =
      SendHttp(uint16_t(run->port), "GET", "/list",
               {{"Expires", c.expires}, {"Authorization", nano_http::Signature(run->salt, c.expires, "")}}, "",
               std::chrono::milliseconds::zero(), HonestSource);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.reason, c.reason);
  }
  honest.ExpectServed("the re-cut replies");
}

TEST_F(InputRefusals, ABodyOrAStreamMessageIsOneJsonValue)
{
  struct Case
  {
    const char* name;
    std::string after;  // what follows the value
    bool accepted;
  };
  const std::vector<Case> cases = {
    {"nothing", "", true},
    {"whitespace", " \r\n\t ", true},
    {"a letter", " x", false},
    {"a second value", R"({"username": "x"})", false},
    {"a line comment", " // more", false},
    {"a block comment", "/* more */", false},
    {"a NUL", std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed with the salt: a signature never makes the extra bytes acceptable.
    const HttpAnswer info = run->SendFrom(AttackSource, "/info", R"({"username": ")" + honest.player + "\"}" + c.after);
    EXPECT_EQ(info.status, c.accepted ? 200 : 400);
    if (!c.accepted) {
      EXPECT_EQ(info.reason, ExtraBytesRefusal);
    }

    RawStream stream(AttackSource, uint16_t(run->port), "/all");
    ASSERT_TRUE(stream.Open()) << stream.connection.Received();
    stream.connection.Write(WsFrame(WsText, ListMessage(c.after)));
    if (c.accepted) {
      // The "List" answer: a JSON array of the players.
      EXPECT_TRUE(stream.connection.ReadUntil(honest.player)) << stream.connection.Received();
    } else {
      ASSERT_TRUE(stream.connection.WaitEnded());
      EXPECT_EQ(WsCloseCode(WsServerFrames(stream.connection.Received())), CloseInvalidPayload);
    }
    honest.ExpectServed(c.name);
  }
  // A message that is no JSON at all is still answered with nothing, its stream left open.
  RawStream stream(AttackSource, uint16_t(run->port), "/all");
  ASSERT_TRUE(stream.Open());
  stream.connection.Write(WsFrame(WsText, "no json"));
  stream.connection.Write(WsFrame(WsText, ListMessage("")));
  EXPECT_TRUE(stream.connection.ReadUntil(honest.player)) << stream.connection.Received();
}

// The resources that read no body ignore what they are sent, as the interface says: their
// answer is the one an empty body gets. (With Expires bounded, a read's body extended without
// the salt gives only the same read.)
TEST_F(InputRefusals, ResourcesThatReadNoBodyIgnoreIt)
{
  const HttpAnswer held = run->SendFrom(HonestSource, "/transactions");
  ASSERT_EQ(held.status, 200) << held.reason;
  ASSERT_FALSE(held.Json().getMemberNames().empty());
  const std::string trid = held.Json().getMemberNames().front();
  const std::vector<std::string> bodies = {"x{", "[] x", "{} // more", std::string(1, '\0'), "\x80\xff"};
  const std::vector<std::string> targets = {"/list", "/transactions", "/gamerounds", "/config", "/transaction/" + trid};
  for (const std::string& body : bodies)
    for (const std::string& target : targets) {
      SCOPED_TRACE(target + " with '" + body + "'");
      const HttpAnswer answer = run->SendFrom(AttackSource, target, body);
      EXPECT_EQ(answer.status, 200) << answer.reason;
      EXPECT_TRUE(answer.Signed());
    }
  const HttpAnswer counted = run->SendFrom(AttackSource, "/transaction/" + trid, "[] x");
  EXPECT_EQ(counted.Json()["trid"].asString(), trid) << counted.body;
  honest.ExpectServed("the ignored bodies");
}

// A client that sends requests with a wrong signature in a loop, each with a long path: the
// first few are logged in full, the rest counted once a minute, and another address's
// refusal is still logged in full.
TEST_F(InputRefusals, RefusedRequestsAreLoggedWithinABoundPerAddress)
{
  // The default of "limits.refusals-logged-per-address".
  constexpr std::size_t InFull = 5;
  constexpr std::size_t Flood = 300;
  const std::string floodPath = "/flood-" + std::string(400, 'p');
  const auto start = Clock::now();
  SignedClient attacker(uint16_t(run->port), "not the salt", AttackSource);
  for (std::size_t i = 0; i < Flood; ++i) ASSERT_EQ(attacker.Send(floodPath).status, 401) << i;
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(SignedClient(uint16_t(run->port), "not the salt", HonestSource).Send("/honest-typo").status, 401);
  honest.ExpectServed("the flood");

  // The count comes a minute after the first refusal (more than one, if the flood outlasted a
  // minute on a slow machine).
  const std::regex countLine("Refused ([0-9]+) more requests from 127\\.0\\.0\\.1 \\(not logged one by one\\)");
  std::size_t counted = 0;
  const bool allCounted = Eventually(
    [&] {
      counted = 0;
      const std::string log = run->Log();
      for (std::sregex_iterator it(log.begin(), log.end(), countLine), end; it != end; ++it)
        counted += std::stoul((*it)[1].str());
      return counted >= Flood - InFull;
    },
    std::chrono::minutes(3));
  EXPECT_TRUE(allCounted) << counted << " counted; the flood took " << floodSeconds << " s";
  EXPECT_EQ(counted, Flood - InFull);
  EXPECT_EQ(run->Log().find("127.0.0.2 (not logged"), std::string::npos) << run->Log();

  ASSERT_EQ(run->Stop(SIGTERM), SIGTERM);
  // The refusals' own lines are Debug lines, which the console shows.
  const std::string console = run->program->Output();
  EXPECT_EQ(CountOf(console, "Request to " + floodPath + " took "), InFull);
  EXPECT_EQ(CountOf(console, "Request to /honest-typo took "), 1u);
  EXPECT_EQ(CountOf(console, "Signature mismatch: "), InFull + 1);
}

// Streams closed for what they sent and sessions taken over need no salt, and each wrote a
// Warning: a client looping on "/all" with "1 1" (two values: closed with 1007) wrote about
// half of what it sent to the log. Their lines go through the same bound per source as the
// refused requests: the first few in full, the rest counted; another source's still in full.
TEST_F(InputRefusals, StreamRefusalsAreLoggedWithinABoundPerSource)
{
  constexpr std::size_t InFull = 5;
  // Enough for lines one by one to pass the log's bound several times over: what a loop of
  // any length then writes is the same few lines and its count.
  constexpr int Streams = 600;
  constexpr int Threads = 8;
  constexpr int TakeOvers = 60;
  // Below the lines the refusals would have written (150 bytes each: 99 KB).
  constexpr std::size_t LogGrowthMax = 64 * 1024;
  const std::size_t logBefore = run->Log().size();
  std::atomic<int> closedInvalid{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < Threads; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < Streams / Threads; ++i) {
        RawStream stream(AttackSource, uint16_t(run->port), "/all");
        if (!stream.Open() || !stream.connection.Write(WsFrame(WsText, "1 1")) || !stream.connection.WaitEnded())
          continue;
        if (WsCloseCode(WsServerFrames(stream.connection.Received())) == CloseInvalidPayload) ++closedInvalid;
      }
    });
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(closedInvalid.load(), Streams);

  const HttpAnswer login =
    run->SendFrom(HonestSource, "/session", R"({"username": ")" + honest.player + R"(", "pass": ""})");
  ASSERT_EQ(login.status, 200) << login.reason;
  std::unique_ptr<RawStream> holder;
  for (int i = 0; i < TakeOvers; ++i) {
    holder = std::make_unique<RawStream>(AttackSource, uint16_t(run->port), "/session/" + login.body);
    ASSERT_TRUE(holder->Open()) << i;
  }
  // The terminal takes its session back: its own source's line is written.
  const RawStream terminal(HonestSource, uint16_t(run->port), "/session/" + login.body);
  ASSERT_TRUE(terminal.Open());
  honest.ExpectServed("the stream refusals");

  const std::string takenOver = "because someone else requested this session!";
  ASSERT_TRUE(Eventually([&] { return CountOf(run->Log(), takenOver) >= 1u; })) << run->Log();
  const std::string log = run->Log();
  EXPECT_LE(CountOf(log, "with 1007") + CountOf(log, takenOver), InFull + 1) << log;
  EXPECT_LT(log.size() - logBefore, LogGrowthMax);
}
}  // namespace
}  // namespace wallet_testing
