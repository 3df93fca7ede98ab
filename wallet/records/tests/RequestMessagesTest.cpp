/*
 * Loads wallet request messages from JSON and checks defaults, limits and refusals. Loading can
 * fail at two levels: the schema throws SchemaError for a wrong shape, and further rules throw
 * errors whose exact text is compared. Load does the loading, Refusal returns the error text, and
 * RefusedBySchema tells whether the schema was the one to refuse. The time check of nano_message
 * depends on the system clock, so its tests build their stamps from the current time.
 */
#include "wallet/records/RequestMessages.h"

#include "config/ValueLimits.h"
#include "ground/Timing.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>

using wallet_testing::ParseJson;

namespace
{
// Requests are created empty and then filled by LoadSubconfiguration, unlike the action records,
// which parse in their constructor. Exceptions pass through to the caller.
template <typename T>
T Load(const std::string& text)
{
  T request;
  request.LoadSubconfiguration(ParseJson(text), {});
  return request;
}

// The text of what loading throws; "" when it loads.
template <typename T>
std::string Refusal(const std::string& text)
{
  try {
    Load<T>(text);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// A load that succeeds and one that fails for another reason both give false, so a true result
// pins the refusal to the schema.
template <typename T>
bool RefusedBySchema(const std::string& text)
{
  try {
    Load<T>(text);
  } catch (const SchemaError&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// The type and body are pasted in without escaping. The body has to be JSON text itself, and the
// default is JSON null, not a string.
std::string Message(const std::string& type, uint64_t time, const std::string& body = "null")
{
  return "{\"type\":\"" + type + "\",\"time\":" + std::to_string(time) + ",\"body\":" + body + "}";
}

// The refusal of a message stamped `offsetMs` from the clock. The parser reads the clock
// itself, so a run counts only when the clock moved less than a tenth of a second around it
// (a loaded machine can hold a thread up for longer between two readings); such a run is
// waited for.
std::string RefusalAtOffset(const std::string& type, long long offsetMs)
{
  constexpr uint64_t MarginMs = 100;
  // Gives up after a minute, so a machine that is too busy fails the test instead of hanging it.
  const uint64_t giveUp = ytime::GetSystemTimeMsec() + 60000;
  for (;;) {
    const uint64_t before = ytime::GetSystemTimeMsec();
    // The sum is made in signed arithmetic because the offset may be negative.
    const std::string refusal =
      Refusal<nano_message>(Message(type, static_cast<uint64_t>(static_cast<long long>(before) + offsetMs)));
    const uint64_t after = ytime::GetSystemTimeMsec();
    // The difference is unsigned. If the clock is set back in between, it wraps to a huge number
    // and the run is repeated.
    if (after - before < MarginMs) return refusal;
    // This text matches no expected refusal, so the comparison in the test fails and shows the
    // reason.
    if (after > giveUp) return "the clock never stood still for " + std::to_string(MarginMs) + " ms";
  }
}
}  // namespace

TEST(NanoMessage, ClockWindowIsInclusive)
{
  // Stamps stay a tenth of a second clear of the window's edges.
  EXPECT_EQ(RefusalAtOffset("Ping", -900), "");
  EXPECT_EQ(RefusalAtOffset("List", 900), "");
  EXPECT_EQ(RefusalAtOffset("Ping", -1500), "message is too old!");
  EXPECT_EQ(RefusalAtOffset("Ping", 5000), "message is from the future, please use the server from 2064 instead!");
  const uint64_t now = ytime::GetSystemTimeMsec();
  // 2^64-1 has to count as the far future. Read as a signed number it would be -1 and be refused
  // as too old.
  EXPECT_EQ(Refusal<nano_message>(Message("Ping", 18446744073709551615ul)),
            "message is from the future, please use the server from 2064 instead!");

  const auto list = Load<nano_message>(Message("List", now, "{\"x\":1}"));
  EXPECT_EQ(list.type, +ENanoMessageType::List);
  EXPECT_EQ(list.time, now);
  EXPECT_EQ(list.body["x"].asInt(), 1);
}

TEST(NanoMessage, SchemaCases)
{
  const uint64_t now = ytime::GetSystemTimeMsec();
  // The body member has to be present, but it may be null, as the next check shows.
  EXPECT_TRUE(RefusedBySchema<nano_message>("{\"type\":\"Ping\",\"time\":" + std::to_string(now) + "}"));
  EXPECT_EQ(Refusal<nano_message>(Message("Ping", now, "null")), "");
  // Type names are case-sensitive here, unlike the transaction type in an action body.
  EXPECT_TRUE(RefusedBySchema<nano_message>(Message("ping", now)));
  EXPECT_TRUE(RefusedBySchema<nano_message>(Message("Jackpot", now)));
  EXPECT_TRUE(RefusedBySchema<nano_message>("{\"type\":\"Ping\",\"time\":-5,\"body\":null}"));
}

TEST(RequestSession, Defaults)
{
  // Username and pass are required and the rest is optional. Note the opposite defaults: timeout
  // is on unless switched off, and allowUnfinished is off unless switched on.
  const auto request = Load<nano_request_session>(R"({"username":"PLAYER_1","pass":"x"})");
  EXPECT_EQ(request.username, "PLAYER_1");
  EXPECT_EQ(request.pass, "x");
  EXPECT_EQ(request.agent, "");
  EXPECT_EQ(request.ip, "");
  EXPECT_FALSE(request.allowUnfinished);
  EXPECT_TRUE(request.timeout);
  EXPECT_TRUE(RefusedBySchema<nano_request_session>(R"({"pass":"x"})"));
  EXPECT_TRUE(RefusedBySchema<nano_request_session>(R"({"username":"P"})"));
  const auto full = Load<nano_request_session>(
    R"({"username":"P","pass":"x","agent":"a","ip":"1.2.3.4","allow-unfinished":true,"timeout":false})");
  EXPECT_TRUE(full.allowUnfinished);
  EXPECT_FALSE(full.timeout);
  EXPECT_EQ(full.ip, "1.2.3.4");
}

TEST(RequestNewPlayer, Cases)
{
  struct Case
  {
    const char* body;
    const char* refusal;
  };
  // A username is accepted for kiosk players, with 15 characters as the longest: the second row
  // has 15 and the third 16. A null username counts as not given.
  const Case cases[] = {
    {R"({"type":"Persistent","pass":"","username":"bob"})", "only kiosk players are allowed to have usernames"},
    {R"({"type":"Kiosk","pass":"","username":"abcdefghijklmno"})", ""},
    {R"({"type":"Kiosk","pass":"","username":"abcdefghijklmnop"})", "username max length is 15"},
    {R"({"type":"Kiosk","pass":"","username":null})", ""},
    {R"({"type":"Temp","pass":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Refusal<nano_request_new_player>(c.body), c.refusal);
  }
  // The type has to match in case, and pass has to be present even if it is empty, as in the rows
  // above.
  EXPECT_TRUE(RefusedBySchema<nano_request_new_player>(R"({"type":"temp","pass":""})"));
  EXPECT_TRUE(RefusedBySchema<nano_request_new_player>(R"({"type":"Temp"})"));

  const auto temp = Load<nano_request_new_player>(
    R"({"type":"Temp","pass":"pw","nickname":"nick","info1":"a","info2":"b","jurisdiction":"RO"})");
  EXPECT_EQ(temp.type, +ENanoPlayerType::Temp);
  // A nickname sent for a Temp player is dropped without an error, while the kiosk player below
  // keeps it. The other members are kept for both.
  EXPECT_EQ(temp.nickname, "");
  EXPECT_EQ(temp.pass, "pw");
  EXPECT_EQ(temp.info1, "a");
  EXPECT_EQ(temp.info2, "b");
  EXPECT_EQ(temp.jurisdiction, "RO");
  EXPECT_EQ(temp.username, "");
  const auto kiosk = Load<nano_request_new_player>(R"({"type":"Kiosk","pass":"","nickname":"k","username":"kio"})");
  EXPECT_EQ(kiosk.type, +ENanoPlayerType::Kiosk);
  EXPECT_EQ(kiosk.nickname, "k");
  EXPECT_EQ(kiosk.username, "kio");
  // Without loading anything the type is already Kiosk, so code that skips the load gets a kiosk
  // player.
  const nano_request_new_player fresh;
  EXPECT_EQ(fresh.type, +ENanoPlayerType::Kiosk);
}

TEST(RequestCreditTransfer, Cases)
{
  struct Case
  {
    const char* body;
    const char* refusal;  // "schema" for a schema refusal
  };
  // Exactly one of credits and money-cents has to be given. Presence decides, not the value: six
  // zeroes count as given. Game 999 is accepted and 1000 refused; 4294967297 is 2^32+1 and would
  // turn into game 1 if it were cut to 32 bits before the check. Wrong lengths, negative or
  // fractional amounts and a misspelt handpay-behavior already fail in the schema.
  const Case cases[] = {
    {R"({"username":"P","source":"s","time":1})", "payin credits/money missing!"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,0,0,0,0],"money-cents":[0,0,0,0,0,0]})",
     "cannot payin both money and credit values, choose only one!"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,0,0,0,0],"game":999})", ""},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,0,0,0,0],"game":1000})",
     "credit transfer has a bad game ID!"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,0,0,0,0],"game":4294967297})",
     "credit transfer has a bad game ID!"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,0,0,0]})", "schema"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,0,0,0,0,0]})", "schema"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,-1,0,0,0]})", "schema"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,1.5,0,0,0]})", "schema"},
    {R"({"username":"P","source":"s","time":1,"credits":[0,0,0,0,0,0],"handpay-behavior":"handpaymustmatch"})",
     "schema"},
    {R"({"source":"s","time":1,"credits":[0,0,0,0,0,0]})", "schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The refusal is wrapped in std::string so that the text is compared and not the pointers.
    if (std::string(c.refusal) == "schema")
      EXPECT_TRUE(RefusedBySchema<nano_request_credit_transfer>(c.body));
    else
      EXPECT_EQ(Refusal<nano_request_credit_transfer>(c.body), c.refusal);
  }

  // With the optional members left out, the handpay must match, the game is 0 and the owner is
  // empty.
  const auto credits =
    Load<nano_request_credit_transfer>(R"({"username":"P","source":"cashier","time":17,"credits":[1,2,3,4,5,6]})");
  EXPECT_EQ(credits.handpayBehavior, +EHandpayBehavior::HandpayMustMatch);
  EXPECT_FALSE(credits.isMoney);
  EXPECT_EQ(credits.amounts, credit::CreditArray({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(credits.game, 0u);
  EXPECT_EQ(credits.source, "cashier");
  EXPECT_EQ(credits.time, 17u);
  EXPECT_EQ(credits.owner, "");

  // Money goes into the same amounts field as credits, so a reader has to check isMoney before
  // using the numbers.
  const auto money = Load<nano_request_credit_transfer>(
    R"({"username":"P","source":"s","time":1,"money-cents":[0,0,2147483647,0,0,0],)"
    R"("handpay-behavior":"AdjustHandpayAndDoTransfer","game":7,"owner":"o","description":"d"})");
  EXPECT_TRUE(money.isMoney);
  EXPECT_EQ(money.amounts[2], 2147483647l);  // the most one slot of a request may name
  EXPECT_EQ(money.handpayBehavior, +EHandpayBehavior::AdjustHandpayAndDoTransfer);
  EXPECT_EQ(money.game, 7u);
  EXPECT_EQ(money.owner, "o");
  EXPECT_EQ(money.description, "d");
}

TEST(RequestCounters, Cases)
{
  struct Case
  {
    const char* counterID;
    std::set<int32_t> ids;
    bool isList;
    const char* refusal;
  };
  // isList records the form of the request, not the number of IDs. Unusable entries are dropped
  // and duplicates merged, so [5,"x",5,7] gives 5 and 7. An empty list is refused here, although
  // nano_action_counters accepts one. 4294967296 is 2^32 and would become 0 if it were cut to 32
  // bits.
  const Case cases[] = {
    {"5", {5}, false, ""},
    {"[5,\"x\",5,7]", {5, 7}, true, ""},
    {"[\"x\"]", {}, true, "no given counterID was valid!"},
    {"[]", {}, true, "no given counterID was valid!"},
    {"\"5\"", {}, false, "counterID needs to be an integer or an array of integers!"},
    {"4294967296", {}, false, "counterID needs to be an integer or an array of integers!"},
    {"null", {}, false, "counterID needs to be an integer or an array of integers!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counterID);
    // The table holds raw JSON text for the ID, so "\"5\"" is the string and "5" the number.
    const std::string body = std::string(R"({"username":"P","counterID":)") + c.counterID + "}";
    EXPECT_EQ(Refusal<nano_request_counters>(body), c.refusal);
    // Rows with a refusal have no request to look at, and loading them again would throw out of
    // the test.
    if (*c.refusal) continue;
    const auto request = Load<nano_request_counters>(body);
    EXPECT_EQ(request.counterIDs, c.ids);
    EXPECT_EQ(request.isList, c.isList);
  }
  // A missing counterID stops at the schema, while a null one gets past it and is refused by the
  // later check.
  EXPECT_TRUE(RefusedBySchema<nano_request_counters>(R"({"username":"P"})"));
}

TEST(RequestOthers, VoidDeleteResetJackpotRamClear)
{
  // Round 0 is refused and 1 accepted, and at the upper end the full unsigned 64-bit range is
  // allowed.
  EXPECT_TRUE(RefusedBySchema<nano_request_void_gameround>(R"({"username":"P","gameroundID":0})"));
  EXPECT_EQ(Load<nano_request_void_gameround>(R"({"username":"P","gameroundID":1})").gameroundID, 1u);
  EXPECT_EQ(Load<nano_request_void_gameround>(R"({"username":"P","gameroundID":18446744073709551615})").gameroundID,
            18446744073709551615ul);

  const auto deletion = Load<nano_request_delete_player>(R"({"username":"P","source":"op"})");
  EXPECT_EQ(deletion.username, "P");
  EXPECT_EQ(deletion.source, "op");
  EXPECT_TRUE(RefusedBySchema<nano_request_delete_player>(R"({"username":"P"})"));
  EXPECT_EQ(Load<nano_request_counter_reset>(R"({"username":"P","source":"att"})").source, "att");
  EXPECT_TRUE(RefusedBySchema<nano_request_counter_reset>(R"({"username":"P"})"));

  const auto level = Load<nano_request_configure_jackpot_level>(
    R"({"level":2,"pot-increment":1.5,"backpot-increment":0.25,"min-pot":100,"max-pot":9007199254740993,"min-bet":5})");
  EXPECT_EQ(level.level, 2u);
  EXPECT_DOUBLE_EQ(level.potIncrement, 1.5);
  EXPECT_DOUBLE_EQ(level.backPotIncrement, 0.25);
  // 2^53+1 has to arrive unchanged, although the increments beside it are doubles.
  EXPECT_EQ(level.maxPot, 9007199254740993ul);
  EXPECT_EQ(level.minBet, 5u);
  // The level has to fit 32 bits, and 4294967296 is the first number that does not.
  EXPECT_TRUE(RefusedBySchema<nano_request_configure_jackpot_level>(
    R"({"level":4294967296,"pot-increment":1,"backpot-increment":0,"min-pot":1,"max-pot":2,"min-bet":5})"));
  // 2^63 is refused as max-pot, so the range here ends earlier than that of gameroundID, which
  // takes 2^64-1.
  EXPECT_TRUE(RefusedBySchema<nano_request_configure_jackpot_level>(
    R"({"level":1,"pot-increment":1,"backpot-increment":0,"min-pot":1,"max-pot":9223372036854775808,"min-bet":5})"));
  const auto toggle = Load<nano_request_toggle_jackpot_level>(R"({"level":1,"enabled":true})");
  EXPECT_EQ(toggle.level, 1u);
  EXPECT_TRUE(toggle.enabled);
  const auto jackpot = Load<nano_request_configure_jackpot>(R"({"address":"a","user":"u","pass":"p"})");
  EXPECT_EQ(jackpot.address, "a");
  EXPECT_EQ(jackpot.pass, "p");
  const auto setPot = Load<nano_request_set_jackpot>(R"({"level":1,"pot":250})");
  // The pot is read by its JSON name through GetConfig and not from a field, as is the mode of the
  // RAM clear below.
  EXPECT_EQ(setPot.GetConfig("pot").asUInt64(), 250u);

  // The mode is case-sensitive: "full" fails in the schema and "Full" loads.
  EXPECT_TRUE(RefusedBySchema<nano_request_ram_clear>(R"({"mode":"full"})"));
  EXPECT_EQ(Load<nano_request_ram_clear>(R"({"mode":"Full"})").GetConfig("mode").asString(), "Full");

  // The generic request puts no demand on the body, so null, an empty object, an array and a
  // string all load.
  for (const char* body : {"null", "{}", "[1]", "\"x\""}) EXPECT_EQ(Refusal<nano_http_request>(body), "") << body;
}
