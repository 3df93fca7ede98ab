// The jackpot's HTTP resources on a real endpoint over the real jackpot database and module.
#include "gamedb/tests/GameDBSrvFixture.h"
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"
#include "wallet/jackpot/tests/JackpotFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

using jackpot_testing::JackpotTest;
using jackpot_testing::PlainLevel;
using wallet_testing::HttpAnswer;
using wallet_testing::HttpHarness;

namespace
{
class JackpotHttpTest : public JackpotTest
{
 protected:
  JackpotHttpTest() : JackpotTest(/*levelCount=*/2)
  {
    SetUpLevel(1, PlainLevel());
    SetUpLevel(2, PlainLevel());
  }
  ~JackpotHttpTest() override { http.reset(); }

  HttpAnswer Post(const std::string& resource, const Json::Value& body) { return http->SendJson("/" + resource, body); }

  void ExpectLevelList(const HttpAnswer& answer, std::size_t count)
  {
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(answer.Signed());
    const Json::Value list = answer.Json();
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.size(), count);
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["id"].asUInt(), i);
  }

  // A request and the answer it gets: a status with its reason phrase, and no body.
  struct FAnswered
  {
    const char* name;
    const char* resource;
    const char* body;
    int status;
    const char* reason;
  };
  void ExpectAnswers(HttpHarness& server, std::initializer_list<FAnswered> cases)
  {
    for (const FAnswered& c : cases) {
      SCOPED_TRACE(c.name);
      Json::Value body;
      ASSERT_TRUE(Json::Reader().parse(c.body, body));
      const HttpAnswer answer = server.SendJson(std::string("/") + c.resource, body);
      EXPECT_EQ(answer.status, c.status);
      EXPECT_EQ(answer.reason, c.reason);
      EXPECT_EQ(answer.body, "");
    }
  }

  std::unique_ptr<HttpHarness> http = std::make_unique<HttpHarness>(*wallet, 2, jackpot.get());
};

TEST_F(JackpotHttpTest, LevelListAndTarget)
{
  // Before the jackpot loads there is no level.
  ExpectLevelList(Post("jackpot", Json::Value(Json::objectValue)), 0);
  Load();
  const HttpAnswer levels = Post("jackpot", Json::Value(Json::objectValue));
  ExpectLevelList(levels, 2);
  EXPECT_EQ(levels.Json()[1]["info"]["name"].asString(), "LEVEL2");
  EXPECT_EQ(levels.Json()[1]["status"].asString(), "Counting");
  EXPECT_EQ(levels.Json()[1]["lastActive"].asUInt64(), LevelAt(1)->GetValues().lastActive);

  const HttpAnswer target = Post("get-target-jackpot", Json::Value(Json::objectValue));
  EXPECT_EQ(target.status, 200);
  EXPECT_TRUE(target.Signed());
  EXPECT_EQ(target.body, jackpotDb.Server().host);

  Json::Value configure;
  configure["address"] = jackpotDb.Server().host;
  configure["user"] = gamedb::testing::CredentialText(jackpotDb.Server().user);
  configure["pass"] = gamedb::testing::CredentialText(jackpotDb.Server().password);
  ExpectLevelList(Post("configure-jackpot", configure), 2);
  // A body without its required members is refused before the handler.
  configure.removeMember("pass");
  EXPECT_EQ(Post("configure-jackpot", configure).status, 400);
}

TEST_F(JackpotHttpTest, LevelRequestsAnswerWithTheirStatuses)
{
  Load();
  ExpectAnswers(
    *http,
    {
      {"increments of 0.04", "configure-jackpot-level",
       R"({"level":0,"pot-increment":0.02,"backpot-increment":0.02,"min-pot":10,"max-pot":1000,"min-bet":1})", 406,
       "Jackpot increment percent out of bounds!"},
      {"configure past the list", "configure-jackpot-level",
       R"({"level":2,"pot-increment":0.01,"backpot-increment":0.01,"min-pot":10,"max-pot":1000,"min-bet":1})", 404,
       "No such jackpot level exists!"},
      {"toggle past the list", "toggle-jackpot-level", R"({"level":7,"enabled":true})", 404,
       "No such jackpot level exists!"},
      {"toggle off", "toggle-jackpot-level", R"({"level":0,"enabled":false})", 200, "Jackpot LEVEL1 disabled"},
      {"set past the list", "set-jackpot-level-value", R"({"level":2,"pot":100})", 404, "No such jackpot level"},
      {"set past 32 bits", "set-jackpot-level-value", R"({"level":4294967296,"pot":100})", 400,
       "Context is invalid: Member 'level' doesn't satisfy limits: Value 4294967296 is invalid [<=4294967295] // Value "
       "4294967296 is invalid [<=4294967295] // none of the conditions were satisfied"},
      {"set the pot", "set-jackpot-level-value", R"({"level":1,"pot":5000})", 200, "Jackpot LEVEL2 set to 50.00"},
    });
  EXPECT_EQ(Row("LEVEL1").Text(0, "STATUS"), "DISABLED");
  EXPECT_DOUBLE_EQ(LevelAt(1)->GetValues().pot, 50);

  // An accepted setup answers with the rebuilt levels.
  Json::Value level;
  ASSERT_TRUE(Json::Reader().parse(
    R"({"level":1,"pot-increment":0.02,"backpot-increment":0.0199,"min-pot":10,"max-pot":1000,"min-bet":250})", level));
  const HttpAnswer answer = Post("configure-jackpot-level", level);
  ExpectLevelList(answer, 2);
  EXPECT_DOUBLE_EQ(answer.Json()[1]["info"]["percent"].asDouble(), 0.02);
  EXPECT_DOUBLE_EQ(answer.Json()[1]["info"]["minBet"].asDouble(), 2.5);
}

// What the jackpot database answers, or that it did not answer, and a setup it holds that
// cannot be read: each resource words it as the operator's tools know it.
TEST_F(JackpotHttpTest, TheJackpotDatabasesAnswersAreWordedForEachResource)
{
  Load();
  SetRow("LEVEL2", "WON", 5, 0, 900);
  jackpot->RefreshJackpotFromDB(/*wait=*/true);
  Execute("delete from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL1'");
  ExpectAnswers(*http, {
                         {"toggle a won level", "toggle-jackpot-level", R"({"level":1,"enabled":false})", 400,
                          "Can't disable/enable a won jackpot!"},
                         {"toggle a level the database lacks", "toggle-jackpot-level", R"({"level":0,"enabled":true})",
                          500, "No such jackpot level"},
                         {"set a level the database lacks", "set-jackpot-level-value", R"({"level":0,"pot":100})", 500,
                          "Database error -1 (No such jackpot level)"},
                       });

  module->RequestClose();
  ExpectAnswers(*http, {
                         {"toggle without the database", "toggle-jackpot-level", R"({"level":0,"enabled":true})", 500,
                          "Jackpot database is not available!"},
                         {"set without the database", "set-jackpot-level-value", R"({"level":0,"pot":100})", 500,
                          "Database error -4 ()"},
                       });

  // A reload of the levels opens the module again. A setup that cannot be read leaves no level.
  Json::Value configure;
  configure["address"] = jackpotDb.Server().host;
  configure["user"] = gamedb::testing::CredentialText(jackpotDb.Server().user);
  configure["pass"] = gamedb::testing::CredentialText(jackpotDb.Server().password);
  ExpectLevelList(Post("configure-jackpot", configure), 2);
  SetJackpotParam("J_LEVEL2_HOURS_TO", "ab:10");
  ExpectAnswers(*http, {
                         {"configure a level of an unreadable setup", "configure-jackpot-level",
                          R"({"level":0,"pot-increment":0.01,"backpot-increment":0.01,"min-pot":10,"max-pot":1000,)"
                          R"("min-bet":1})",
                          500, "Jackpot setup could not be read!"},
                       });
  const HttpAnswer reconfigured = Post("configure-jackpot", configure);
  EXPECT_EQ(reconfigured.status, 500);
  EXPECT_EQ(reconfigured.reason, "Jackpot setup could not be read!");
  EXPECT_EQ(reconfigured.body, "");
}

// Without a jackpot the level requests find no level, and the setup has none to answer with.
TEST_F(JackpotHttpTest, WithoutAJackpotNoLevelIsFound)
{
  HttpHarness without(*wallet, 2, /*jackpot=*/nullptr);
  ExpectAnswers(
    without,
    {
      {"configure a level", "configure-jackpot-level",
       R"({"level":0,"pot-increment":0.01,"backpot-increment":0.01,"min-pot":10,"max-pot":1000,)"
       R"("min-bet":1})",
       404, "No such jackpot level exists!"},
      {"toggle a level", "toggle-jackpot-level", R"({"level":0,"enabled":true})", 404, "No such jackpot level exists!"},
      {"set a level", "set-jackpot-level-value", R"({"level":0,"pot":100})", 404, "No such jackpot level"},
    });
  Json::Value configure;
  configure["address"] = "elsewhere";
  configure["user"] = "someone";
  configure["pass"] = "secret";
  const HttpAnswer answer = without.SendJson("/configure-jackpot", configure);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Json(), Json::Value(Json::arrayValue));
}

TEST_F(JackpotHttpTest, ALevelSetupTheDatabaseDidNotTakeIsNotAnsweredAsDone)
{
  Load();
  // The database refuses every write of the second level's parameters.
  jackpotDb.RunIsql(
    "CREATE EXCEPTION E_REFUSED 'refused';\nSET TERM ^ ;\nCREATE TRIGGER T_REFUSE FOR CONFIGURATION "
    "BEFORE INSERT OR UPDATE AS BEGIN IF (NEW.ATTR_NAME STARTING WITH 'J_LEVEL2') THEN EXCEPTION "
    "E_REFUSED; END^\nSET TERM ; ^");
  Json::Value level;
  ASSERT_TRUE(Json::Reader().parse(
    R"({"level":1,"pot-increment":0.02,"backpot-increment":0.0199,"min-pot":10,"max-pot":1000,"min-bet":250})", level));
  const HttpAnswer refused = Post("configure-jackpot-level", level);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.reason, "Could not save jackpot level configuration!");
  EXPECT_EQ(refused.body, "");
  // The first level's setup is still written and answered.
  level["level"] = 0;
  ExpectLevelList(Post("configure-jackpot-level", level), 2);
}
}  // namespace

namespace
{
// A round played over the interface feeds the jackpot the program's way: the interface hands
// the round's bets to the jackpot, whose job records them in the jackpot database.
TEST_F(JackpotHttpTest, ARoundEndedOverHttpFeedsTheJackpotDatabase)
{
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  SetRow("LEVEL2", "DISABLED", 1, 0, 900);
  jackpot->RefreshJackpotFromDB(/*wait=*/true);

  const std::string player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent)->username;
  const wallet_testing::MoneyWatch watch(*wallet, database);
  const HttpAnswer deposit =
    http->Send("/deposit",
               R"({"username": ")" + player + R"(", "source": "CASHIER", "time": 1, "credits": [100, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(deposit.status, 200) << deposit.reason;
  const std::string session = http->Login(player);
  ASSERT_EQ(http->Action(session, "GameStart").status, 200);
  const HttpAnswer bet =
    http->Action(session, "Transaction", R"({"type": "Bet", "amount": [30, 0, 0, 0, 0, 0], "gameround": 0})");
  ASSERT_EQ(bet.status, 200) << bet.reason;
  const HttpAnswer end = http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(end.status, 200) << end.reason;

  // The contribution is queued after the reply, while the request still holds the player.
  {
    const auto held = [&] { return wallet->playerRegistry.Find(player); }();
    ScopedLock wait(*held);
  }
  FinishWork();
  // 30 credits at 0.1 a credit: 3.00 money, 1 % of it to the pot of the only counting level.
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0300");
  EXPECT_EQ(Row("LEVEL1").Text(0, "DESCRIPTION"), "Last bet by " + player);
  EXPECT_EQ(Row("LEVEL2").Text(0, "POT_VALUE_MONEY"), "1.0000");
  // The contribution books nothing in the wallet: the bet is the player's only loss.
  money_testing::Expected expected;
  expected.paidIn = wallet_testing::Slot(0, 100);
  expected.gameResult = wallet_testing::Slot(0, -30);
  EXPECT_THAT(watch.Findings(expected), ::testing::IsEmpty());
}
}  // namespace

namespace
{
// A win whose payment failed waits for its next try; a RAM clear asked for meanwhile starts
// only once that payment has landed, so it lands on the books the clear then clears, not
// after the clear on cleared books.
TEST_F(JackpotHttpTest, APaymentQueuedBeforeARamClearLandsBeforeIt)
{
  Load();
  SetRow("LEVEL1", "COUNTING", 150, 0, 110);
  SetRow("LEVEL2", "DISABLED", 1, 0, 900);
  jackpot->RefreshJackpotFromDB(/*wait=*/true);
  // While the flag is up, crediting a balance of the credit type wins are paid in fails. The
  // flag is a generator, which every transaction sees at once, however old its snapshot.
  database.RunIsql(R"(
CREATE SEQUENCE TEST_PAY_FAILS;
CREATE EXCEPTION TEST_FAIL 'scripted failure';
SET TERM ^ ;
CREATE TRIGGER TEST_FAIL_PAY FOR DIGITAL_COUNTERS BEFORE INSERT OR UPDATE AS
BEGIN
  IF (NEW.COUNTER_INDEX = 11 AND GEN_ID(TEST_PAY_FAILS, 0) = 1) THEN EXCEPTION TEST_FAIL;
END^
SET TERM ; ^
)");
  const auto setFailing = [this](bool failing) {
    wallet_testing::DirectConnection flags(database);
    flags.Run(failing ? "SET GENERATOR TEST_PAY_FAILS TO 1" : "SET GENERATOR TEST_PAY_FAILS TO 0", {});
  };

  const std::string player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent)->username;
  ASSERT_EQ(http->Deposit(player, "[100, 0, 0, 0, 0, 0]").status, 200);
  const std::string session = http->Login(player);
  ASSERT_EQ(http->Action(session, "GameStart").status, 200);
  ASSERT_EQ(
    http->Action(session, "Transaction", R"({"type": "Bet", "amount": [10, 0, 0, 0, 0, 0], "gameround": 0})").status,
    200);
  setFailing(true);
  ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  // The contribution is queued after the reply, while the request still holds the player.
  {
    const auto held = wallet->playerRegistry.Find(player);
    ScopedLock wait(*held);
  }
  FinishWork();
  ASSERT_EQ(jackpot->PendingRetries().size(), 1u);
  setFailing(false);

  // Far longer than any step here takes on a busy machine.
  constexpr auto waitMax = std::chrono::seconds(120);
  auto clear = std::async(std::launch::async, [this] { return http->Send("/ram-clear", R"({"mode": "Full"})"); });
  // The clear waits for the payment's next try.
  const auto deadline = std::chrono::steady_clock::now() + waitMax;
  while (!wallet->ClearGate().IsClosed() && clear.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_NE(clear.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the clear did not wait";
  ASSERT_EQ(RunRetries(), 1u);
  ASSERT_EQ(clear.wait_for(waitMax), std::future_status::ready);
  const HttpAnswer cleared = clear.get();
  EXPECT_EQ(cleared.status, 200) << cleared.reason;
  FinishWork();

  // The win was paid before the clear and cleared with everything else: nothing is left of it.
  EXPECT_EQ(host.Contexts("jackpot-won").size(), 1u);
  EXPECT_EQ(TransferRows(), 0);
  wallet->Check().session.commit();
  long long counters = -1;
  wallet->Check().session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS", soci::into(counters);
  EXPECT_EQ(counters, 0);
  EXPECT_TRUE(wallet->ledger.Snapshot().empty());
}
}  // namespace
