/*
 * Sends requests to the wallet's HTTP front over a running server and checks status, reason
 * phrase, headers and body of the answers. Raw() takes the headers as the test gives them, so a
 * test can leave out or spoil the signature, while Send() gets through to the dispatch behind the
 * signature check. The tests follow a request inwards: path and signature, then resource names,
 * then the JSON context and the player it names. Where one request breaks several rules, the
 * reason that comes back shows which check runs first.
 */
#include "wallet/http/tests/HttpFixture.h"

#include "wallet/http/HttpSignature.h"

#include <gtest/gtest.h>

using wallet_testing::ExpiresIn;
using wallet_testing::HttpAnswer;

namespace
{
class NanoHttpFrontTest : public wallet_testing::HttpTest
{
};

// The path is judged before the headers: "/" without any headers gets 400, not 401. The expire
// time is judged before the signature is compared: "letters after the number" carries a signature
// that does not match its Expires, yet the reason names the expire time. As an unsigned 64-bit
// value, -18446744073705951616 would wrap to 3600000, so the minus itself must be refused, with
// "-1" as the accepted exception. 18446744073709551616 is 2^64 and counts as too far ahead, not as
// malformed.
TEST_F(NanoHttpFrontTest, RefusalsOfTheFrontInTheirOrder)
{
  const std::string body = "{}";
  const std::string soon = ExpiresIn(60000);
  const std::string good = http->Sign(soon, body);
  const std::string past = ExpiresIn(-1000);
  // The bound (300 years by default), a minute inside it and a day past it.
  const long long aheadMaxMs = static_cast<long long>(input_limits::ExpiresAheadSecondsDefault) * 1000;
  const std::string atBound = ExpiresIn(aheadMaxMs - 60000);
  // The clock moves on before the request is judged, which brings this time nearer; a day
  // (86400000 ms) of slack keeps it past the bound.
  const std::string farAhead = ExpiresIn(aheadMaxMs + 86400000);
  struct Case
  {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string reason;
  } cases[] = {
    {"no path", "/", {}, 400, "No resource path given!"},
    {"only slashes", "///?x=1", {{"Authorization", good}, {"Expires", soon}}, 400, "No resource path given!"},
    {"no signature", "/list", {{"Expires", soon}}, 401, "No signature!"},
    {"no expire time", "/list", {{"Authorization", good}}, 401, "No expire time!"},
    {"letters after the number",
     "/list",
     {{"Authorization", good}, {"Expires", soon + "abc"}},
     401,
     "Expire time must be an unsigned integer!"},
    {"a minus before a number but 1",
     "/list",
     {{"Authorization", http->Sign("-18446744073705951616", body)}, {"Expires", "-18446744073705951616"}},
     401,
     "Expire time must be an unsigned integer!"},
    {"too far ahead",
     "/list",
     {{"Authorization", http->Sign(farAhead, body)}, {"Expires", farAhead}},
     401,
     "Expire time is too far ahead!"},
    {"past 64 bits",
     "/list",
     {{"Authorization", http->Sign("18446744073709551616", body)}, {"Expires", "18446744073709551616"}},
     401,
     "Expire time is too far ahead!"},
    {"expired", "/list", {{"Authorization", http->Sign(past, body)}, {"Expires", past}}, 401, "Request expired!"},
    {"never", "/list", {{"Authorization", http->Sign("-1", body)}, {"Expires", "-1"}}, 200, "OK"},
    {"at the bound", "/list", {{"Authorization", http->Sign(atBound, body)}, {"Expires", atBound}}, 200, "OK"},
    {"bad signature",
     "/list",
     {{"Authorization", http->Sign(soon, body + "\n")}, {"Expires", soon}},
     401,
     "Bad signature!"},
    {"header names in any case", "/list", {{"authorization", good}, {"EXPIRES", soon}}, 200, "OK"},
  };
  for (const Case& c : cases) {
    // The same body goes out in every case, so a signature made over body + "\n" fails on that one
    // extra byte.
    const HttpAnswer answer = http->Raw("GET", c.target, c.headers, body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.reason, c.reason) << c.name;
    EXPECT_EQ(answer.Header("Server"), "ekvarnano 1.24.0") << c.name;
    EXPECT_EQ(answer.HeaderCount("Server"), 1u) << c.name;
    // A refusal carries the Server header once but has no body and is not signed; a client cannot
    // verify it.
    if (c.status != 200) {
      EXPECT_EQ(answer.Header("Authorization"), "") << c.name;
      EXPECT_EQ(answer.Header("Expires"), "") << c.name;
      EXPECT_EQ(answer.body, "") << c.name;
    }
  }
}

TEST_F(NanoHttpFrontTest, LeadingBlankInExpiresAndUpperCaseSignature)
{
  // HTTP drops the blanks before a header value, so the signature covers the digits alone.
  const std::string expires = ExpiresIn(60000);
  const std::string signature = http->Sign(expires, "");
  EXPECT_EQ(http->Raw("GET", "/list", {{"Authorization", signature}, {"Expires", "  " + expires}}, "").status, 200);
  std::string upper = signature;
  // toupper is undefined for negative char values, hence the cast to unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The signature is compared with regard to case, unlike the header names.
  EXPECT_EQ(http->Raw("GET", "/list", {{"Authorization", upper}, {"Expires", expires}}, "").reason, "Bad signature!");
}

TEST_F(NanoHttpFrontTest, SignedJsonReplyEndsWithLineFeed)
{
  // Repeated and trailing slashes are dropped, so the path is the one fragment "list".
  const HttpAnswer answer = http->Send("//list//?extended=1", "", "GET");
  ASSERT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "[]\n");
  EXPECT_EQ(answer.Header("Content-Type"), "application/json");
  EXPECT_TRUE(answer.Signed());
  // The reply's Expires is a time already reached, not one in the future; ExpiresIn(0) is taken
  // after the answer has arrived.
  EXPECT_LE(std::stoull(answer.Header("Expires")), std::stoull(ExpiresIn(0)));
}

// Resource names depend on case ("LIST" is unknown), action names do not: "balance" gets as far as
// the session lookup. The action name is checked before the session, so "Nonsense" is reported
// although "abc" is no session either. A transaction ID may have a plus but no minus, and one
// beyond 64 bits is simply not found.
TEST_F(NanoHttpFrontTest, DispatchErrors)
{
  struct Case
  {
    std::string target;
    int status;
    std::string reason;
  } cases[] = {
    {"/Action/abc/Balance", 400, "Unknown resource fragment 'Action'"},
    {"/LIST", 400, "Unknown resource fragment 'LIST'"},
    {"/list/extra", 400, "Junk resource path"},
    {"/gamerounds/5", 400, "Junk resource path"},
    {"/session/x", 400, "Junk resource path"},
    {"/transaction", 400, "Missing TRID"},
    {"/transaction/12abc", 400, "Bad transaction ID"},
    {"/transaction/-5", 400, "Bad transaction ID"},
    {"/transaction/5/x", 400, "Junk resource path"},
    {"/transaction/+5", 404, "Transaction with given ID not found"},
    {"/transaction/99999999999999999999", 404, "Transaction with given ID not found"},
    {"/action/abc", 400, "Player actions need 3 resource fragments"},
    {"/action/abc/Balance/x", 400, "Player actions need 3 resource fragments"},
    {"/action/abc/Nonsense", 400, "Bad action 'Nonsense'"},
    {"/action/abc/balance", 404, "Invalid session"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = http->Send(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.reason, c.reason) << c.target;
  }
}

TEST_F(NanoHttpFrontTest, ReasonPhrasesCarryNoControlBytesAndStayShort)
{
  // A raw path fragment with a tab, and one of several kilobytes, echoed into the reason.
  const HttpAnswer tab = http->Send("/bad\tname");
  EXPECT_EQ(tab.status, 400);
  // The tab is removed, not replaced by a blank.
  EXPECT_EQ(tab.reason, "Unknown resource fragment 'badname'");
  const HttpAnswer longPath = http->Send("/" + std::string(8000, 'x'));
  EXPECT_EQ(longPath.status, 400);
  // Uncut, the reason would take 27 + 8000 + 1 = 8028 bytes; it is cut to exactly the limit.
  EXPECT_EQ(longPath.reason.size(), nano_http::ReasonPhraseLengthMax);
  EXPECT_EQ(longPath.reason.rfind("Unknown resource fragment 'xxx", 0), 0u);
  // The length of 9 is needed because the NUL would otherwise end the string after "b". CR, LF,
  // NUL and DEL (0x7f) go, while bytes from 0x80 up stay, so UTF-8 text survives.
  const std::string withNul("a\r\nb\0c\x7f\xc3\xa9", 9);
  EXPECT_EQ(nano_http::ReasonPhrase(withNul), "abc\xc3\xa9");
}

// The context is checked before the player is looked up: the same unknown name gives 404 on
// "/info" but 400 on "/deposit", which needs more members. An empty body counts as JSON null and
// so fails the schema, not the parser. "/config" reads no context, so even a broken one passes.
TEST_F(NanoHttpFrontTest, TemplatesRefuseBodiesAndPlayers)
{
  // With a player in the wallet, the 404 cases are misses by name and not the result of an empty
  // wallet.
  wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  struct Case
  {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string reasonStart;
  } cases[] = {
    {"not JSON", "/info", "abc", 400, "Error parsing context: "},
    {"lone brace", "/info", "{", 400, "Error parsing context: "},
    {"empty body for a schema", "/info", "", 400,
     "Context is invalid: Root value is null, but the schema demands 'object'"},
    {"no username", "/info", "{}", 400, "Context is invalid: "},
    {"unknown player", "/info", R"({"username": "PLAYER_9"})", 404, "No such player"},
    {"case-sensitive name", "/info", R"({"username": "player_1"})", 404, "No such player"},
    {"bad member before unknown player", "/deposit", R"({"username": "PLAYER_9"})", 400, "Context is invalid: "},
    {"all players refused", "/info", R"({"username": ""})", 405,
     "This endpoint does not support a query for ALL players"},
    {"no body needed", "/config", "", 200, "OK"},
    {"a body that is read by no one", "/config", "abc {", 200, "OK"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = http->Send(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    // rfind with position 0 tests for a prefix; the rest of the text comes from the parser or the
    // schema check.
    EXPECT_EQ(answer.reason.rfind(c.reasonStart, 0), 0u) << c.name << ": " << answer.reason;
    // Parser messages can span lines, and a line feed would break the status line.
    EXPECT_EQ(answer.reason.find('\n'), std::string::npos) << c.name;
  }
}

TEST_F(NanoHttpFrontTest, ConfigReportsTheMoneySettings)
{
  // Set before the request, so that the answer must show the host's current setting.
  http->host.payoutEnabled = false;
  const HttpAnswer answer = http->Send("/config");
  ASSERT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.Signed());
  const Json::Value config = answer.Json();
  EXPECT_EQ(config["domain"], "MACHINE_1");
  EXPECT_EQ(config["currency"], "RON");
  EXPECT_EQ(config["locale"], "en_us");
  EXPECT_EQ(config["jurisdiction"], "RO");
  EXPECT_DOUBLE_EQ(config["denomination"].asDouble(), 0.01);
  EXPECT_EQ(config["player-initiated-payout"], false);
}
}  // namespace
