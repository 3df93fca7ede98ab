/*
 * Drives the wallet's HTTP resources through a test client and compares each scenario's answers
 * with the wallet's memory, its database and its transaction store. The basic fixture sends money
 * requests for one player, and its money checker is given the totals the scenario should have
 * booked. Further fixtures build on it: one cross-checks memory against the stored books around a
 * RAM clear, another blocks the players' database thread so that a clear meets unfinished work,
 * and the last keeps the clear's gate closed while requests arrive. In those held scenarios the
 * order matters: hold, ask for the clear in the background, see the gate closed, release, and then
 * read the answers.
 */
#include "wallet/accounts/tests/MoneyBooks.h"
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"

#include "ground/TestPoints.h"
#include "ground/Timing.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using credit::CreditArray;
using wallet_testing::HttpAnswer;
using wallet_testing::ParseJson;

namespace
{
// Members are initialised in the order they are declared, so the player exists before the money
// watch starts, and the scenario's own payments come after both.
class NanoHttpAccountsTest : public wallet_testing::HttpTest
{
 protected:
  // This player takes the first generated name, which is why a later registration in the same
  // wallet is expected to come out as PLAYER_2.
  std::shared_ptr<NanoPlayer> player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  wallet_testing::MoneyWatch watch{*wallet, database};

  // What the money checker finds after a scenario of these payments (credit type 0).
  std::vector<std::string> Findings(long paidIn, long paidOut, long gameResult = 0,
                                    const std::set<std::string>& deleted = {})
  {
    // The totals are what the scenario should have booked over its whole run, not a balance. A
    // refused payment therefore adds nothing to them, and an empty result means the checker found
    // no difference.
    money_testing::Expected expected;
    expected.paidIn = wallet_testing::Slot(0, paidIn);
    expected.paidOut = wallet_testing::Slot(0, paidOut);
    expected.gameResult = wallet_testing::Slot(0, gameResult);
    expected.deleted = deleted;
    return watch.Findings(expected);
  }

  // The members text is spliced unescaped behind a trailing comma, so it must hold at least one
  // complete JSON member and no closing brace. The answer comes back unchecked, because many
  // callers expect a refusal.
  HttpAnswer Pay(const std::string& resource, const std::string& members)
  {
    return http->Send("/" + resource, R"({"username": ")" + player->username +
                                        R"(", "source": "CASHIER", "time": 1, )" + members + "}");
  }
  CreditArray Balance()
  {
    // A handler may still hold the player just after its reply has gone out. Taking the lock waits
    // for it, so the balance is read after that work.
    ScopedLock lock(*player);
    return player->Balance();
  }
  std::string Status()
  {
    // The status is copied out while the lock is held, so the caller can compare it after the
    // player is let go.
    ScopedLock lock(*player);
    return player->Instance().status;
  }
};

// Lets an expected balance be written as a brace list of six amounts, indexed by credit type.
CreditArray Slots(std::array<long, 6> slots) { return CreditArray(slots); }

// For what a handler does after its reply without a lock to wait on.
template <typename Predicate>
bool Eventually(Predicate done)
{
  // The steady clock keeps a change of the system time from stretching or cutting the ten seconds.
  // The predicate is tried at least once, and running out of time gives false instead of hanging
  // the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One player goes through five logins whose order matters: the first leaves it unclaimed, the one
// with "x" claims it, the next two are refused against that password, and the last gets in with
// "x" again.
TEST_F(NanoHttpAccountsTest, LoginClaimsAndChecksThePassword)
{
  Json::Value body;
  body["username"] = player->username;
  body["pass"] = "";
  const HttpAnswer open = http->SendJson("/session", body);
  ASSERT_EQ(open.status, 200);
  // The reply body is the bare session ID, 24 lower-case hex digits with no JSON around it, which
  // is why no content type is expected either.
  EXPECT_EQ(open.body.size(), 24u);
  EXPECT_EQ(open.body.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(open.Header("Content-Type"), "");
  EXPECT_TRUE(open.Signed());
  EXPECT_FALSE(player->Claimed());

  body["pass"] = "x";
  const HttpAnswer claim = http->SendJson("/session", body);
  ASSERT_EQ(claim.status, 200);
  EXPECT_NE(claim.body, open.body);
  EXPECT_TRUE(player->Claimed());
  body["pass"] = "y";
  EXPECT_EQ(http->SendJson("/session", body).reason, "Wrong username and password combination");
  body["pass"] = "";
  EXPECT_EQ(http->SendJson("/session", body).status, 401);
  body["pass"] = "x";
  EXPECT_EQ(http->SendJson("/session", body).status, 200);
  ScopedLock lock(*player);
  // Three of the five logins succeeded. The count shows that the two refused ones left no session
  // behind.
  EXPECT_EQ(player->sessions.size(), 3u);
}

// GameStart without a GameEnd leaves the round open. A login that allows unfinished rounds then
// gets the session that owns the round, while one that does not gets a new session.
TEST_F(NanoHttpAccountsTest, UnfinishedRoundSessionIsReused)
{
  const std::string first = http->Login(player->username);
  ASSERT_EQ(http->Action(first, "GameStart").status, 200);
  Json::Value body;
  body["username"] = player->username;
  body["pass"] = "";
  body["allow-unfinished"] = true;
  body["ip"] = "";
  EXPECT_EQ(http->SendJson("/session", body).body, first);
  body["allow-unfinished"] = false;
  EXPECT_NE(http->SendJson("/session", body).body, first);
}

// The cases are one story on one player: each starts from the balance and handpay state the case
// before it left, so they can't be reordered or run alone. For example, "pay out" works without
// naming a behavior because "enter handpay" came earlier.
TEST_F(NanoHttpAccountsTest, DepositAndWithdrawByHandpayBehavior)
{
  ASSERT_EQ(Pay("deposit", R"("credits": [100, 0, 0, 0, 0, 0])").status, 200);
  ASSERT_EQ(Balance(), Slots({100, 0, 0, 0, 0, 0}));
  // The balance and statusAfter fields are expected after the request, for refused cases too.
  // "both at once, too much" shows why: the transfer is refused and the 60 credits stay, yet the
  // player is left in handpay, which lets the next case pay out.
  struct Case
  {
    const char* name;
    std::string resource;
    std::string members;
    int status;
    std::string reason;
    std::array<long, 6> balance;
    std::string statusAfter;
  } cases[] = {
    {"withdraw without handpay",
     "withdraw",
     R"("credits": [10, 0, 0, 0, 0, 0])",
     406,
     "No session is in handpay state!",
     {100, 0, 0, 0, 0, 0},
     "OFFLINE"},
    {"enter handpay",
     "withdraw",
     R"("credits": [10, 0, 0, 0, 0, 0], "handpay-behavior": "OnlyAdjustHandpay")",
     200,
     "OK",
     {100, 0, 0, 0, 0, 0},
     HANDPAY_STATUS},
    {"deposit in handpay",
     "deposit",
     R"("credits": [10, 0, 0, 0, 0, 0])",
     406,
     "A session is in handpay state!",
     {100, 0, 0, 0, 0, 0},
     HANDPAY_STATUS},
    {"other credit type",
     "withdraw",
     R"("credits": [0, 5, 0, 0, 0, 0])",
     406,
     "Not enough credits!",
     {100, 0, 0, 0, 0, 0},
     HANDPAY_STATUS},
    {"pay out", "withdraw", R"("credits": [40, 0, 0, 0, 0, 0])", 200, "OK", {60, 0, 0, 0, 0, 0}, "OFFLINE"},
    {"zero deposit",
     "deposit",
     R"("credits": [0, 0, 0, 0, 0, 0])",
     406,
     "Can't pay in 0!",
     {60, 0, 0, 0, 0, 0},
     "OFFLINE"},
    {"zero deposit adjusting only",
     "deposit",
     R"("credits": [0, 0, 0, 0, 0, 0], "handpay-behavior": "OnlyAdjustHandpay")",
     200,
     "OK",
     {60, 0, 0, 0, 0, 0},
     "OFFLINE"},
    {"both at once, too much",
     "withdraw",
     R"("credits": [61, 0, 0, 0, 0, 0], "handpay-behavior": "AdjustHandpayAndDoTransfer")",
     406,
     "Not enough credits!",
     {60, 0, 0, 0, 0, 0},
     HANDPAY_STATUS},
    {"whole balance for zero",
     "withdraw",
     R"("credits": [0, 0, 0, 0, 0, 0])",
     200,
     "OK",
     {0, 0, 0, 0, 0, 0},
     "OFFLINE"},
    {"nothing to pay out",
     "withdraw",
     R"("credits": [1, 0, 0, 0, 0, 0], "handpay-behavior": "AdjustHandpayAndDoTransfer")",
     406,
     "Nothing to pay out!",
     {0, 0, 0, 0, 0, 0},
     "OFFLINE"},
    {"both money and credits",
     "deposit",
     R"("credits": [1, 0, 0, 0, 0, 0], "money-cents": [1, 0, 0, 0, 0, 0])",
     400,
     "Context is invalid: cannot payin both money and credit values, choose only one!",
     {0, 0, 0, 0, 0, 0},
     "OFFLINE"},
    {"negative deposit",
     "deposit",
     R"("credits": [-5, 10, 0, 0, 0, 0])",
     400,
     "Context is invalid: Value type 'int' of member 'credits[0]' is not convertible to type 'uint'",
     {0, 0, 0, 0, 0, 0},
     "OFFLINE"},
  };
  for (const Case& c : cases) {
    const HttpAnswer answer = Pay(c.resource, c.members);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.reason, c.reason) << c.name;
    EXPECT_EQ(Balance(), Slots(c.balance)) << c.name;
    // Counter 12 mirrors the balance of credit type 0, so it is compared with slot 0 alone. This
    // catches a change made in memory that did not reach the stored counter, or the reverse.
    EXPECT_EQ(Counter(player->username, 12), c.balance[0]) << c.name;
    EXPECT_EQ(Status(), c.statusAfter) << c.name;
    // The signature and the balance in the body are checked for accepted requests; for a refusal
    // the test relies on status, reason and the unchanged balance.
    if (c.status == 200) {
      EXPECT_TRUE(answer.Signed()) << c.name;
      EXPECT_EQ(answer.Json()["balance"], CreditJSON(Slots(c.balance))) << c.name;
    }
  }
  // The money in is the first deposit of 100. The money out is 40 from "pay out" plus the
  // remaining 60 from "whole balance for zero", which makes 100; the accepted zero deposit moves
  // nothing.
  EXPECT_THAT(Findings(100, 100), ::testing::IsEmpty());
}

// Credits are the cents divided by the denomination in cents, rounded down. At 0.25 one credit is
// 25 cents, so 150 cents give 6 credits, and 160 cents also give 6, because the 10 cents left over
// don't make a whole credit.
TEST_F(NanoHttpAccountsTest, MoneyCentsBecomeWholeCredits)
{
  struct Case
  {
    double denomination;
    long cents;
    long credits;
  } cases[] = {{0.01, 150, 150}, {0.1, 150, 15}, {0.25, 150, 6}, {0.25, 160, 6}};
  // The balance is kept in credits and carries over when the denomination changes, so it grows to
  // 150, 165, 171 and then 177. The sum also serves as the expected money in at the end.
  long total = 0;
  for (const Case& c : cases) {
    http->host.denomination = c.denomination;
    const HttpAnswer answer = Pay("deposit", R"("money-cents": [)" + std::to_string(c.cents) + ", 0, 0, 0, 0, 0]");
    ASSERT_EQ(answer.status, 200) << c.denomination;
    total += c.credits;
    EXPECT_EQ(Balance()[0], total) << c.denomination;
    EXPECT_EQ(answer.Json()["transaction"]["amount"][0].asInt64(), c.credits);
    EXPECT_DOUBLE_EQ(answer.Json()["denomination"].asDouble(), c.denomination);
  }
  // One credit is now worth a tenth of a cent. The deposit is refused, and the balance must stay
  // at the 177 credits booked so far.
  http->host.denomination = 0.001;
  EXPECT_EQ(Pay("deposit", R"("money-cents": [100, 0, 0, 0, 0, 0])").status, 406);
  EXPECT_EQ(Balance()[0], total);
  EXPECT_THAT(Findings(total, 0), ::testing::IsEmpty());
}

// The login with a password claims the kiosk player, and the withdrawal of six zeros pays out its
// whole balance of 5. Reaching zero that way drops the claim, and the checker sees 5 in and 5 out.
TEST_F(NanoHttpAccountsTest, KioskPaidOutToZeroLosesItsPassword)
{
  wallet->settings.manageKioskPassword = true;
  auto kiosk = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Kiosk, "KIOSK1");
  const std::string session = http->Login("KIOSK1", "secret");
  ASSERT_TRUE(kiosk->Claimed());
  ASSERT_EQ(http->Deposit("KIOSK1", "[5, 0, 0, 0, 0, 0]", "C").status, 200);
  const HttpAnswer out = http->Send(
    "/withdraw",
    R"({"username": "KIOSK1", "source": "C", "time": 1, "credits": [0, 0, 0, 0, 0, 0], "handpay-behavior": "AdjustHandpayAndDoTransfer"})");
  ASSERT_EQ(out.status, 200) << out.reason;
  // The handler clears it after its reply, still holding the player.
  {
    // The lock is what makes this check reliable: without it the claim could be read between the
    // reply and the clearing.
    ScopedLock lock(*kiosk);
    EXPECT_FALSE(kiosk->Claimed());
  }
  EXPECT_THAT(Findings(5, 5), ::testing::IsEmpty());
}

// One player is followed from its info to its deletion, and later steps need what earlier ones
// left: the voided round gives back the bet, so the full 50 are there to block the first deletion
// and then to be paid out.
TEST_F(NanoHttpAccountsTest, PlayerAdministration)
{
  const HttpAnswer info = http->Send("/info", R"({"username": ")" + player->username + "\"}");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(info.Json()["username"], player->username);
  EXPECT_FALSE(info.Json().isMember("counters"));

  const HttpAnswer created = http->Send("/register", R"({"type": "Persistent", "pass": ""})");
  ASSERT_EQ(created.status, 200) << created.reason;
  EXPECT_EQ(created.Json()["username"], "PLAYER_2");
  // The event may be broadcast after the registration's reply has arrived, and there is no lock to
  // wait on, so it is polled for.
  EXPECT_TRUE(Eventually([&] { return wallet->BroadcastEvents("created") == std::vector<std::string>{"PLAYER_2"}; }));
  EXPECT_EQ(http->Send("/register", R"({"type": "Persistent", "pass": "", "username": "X"})").reason,
            "Context is invalid: only kiosk players are allowed to have usernames");

  const HttpAnswer cancel = http->Send("/cancel-handpay", R"({"username": ")" + player->username + "\"}");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "");
  EXPECT_TRUE(cancel.Signed());

  // A round voided by the operator.
  ASSERT_EQ(Pay("deposit", R"("credits": [50, 0, 0, 0, 0, 0])").status, 200);
  const std::string session = http->Login(player->username);
  // GameStart answers with the round's number as plain text. It is kept because the void further
  // down has to name the round, while the bet just names round 0.
  const uint64_t gid = std::stoull(http->Action(session, "GameStart").body);
  ASSERT_EQ(
    http->Action(session, "Transaction", R"({"type": "Bet", "amount": [20, 0, 0, 0, 0, 0], "gameround": 0})").status,
    200);
  const std::string voidBody =
    R"({"username": ")" + player->username + R"(", "gameroundID": )" + std::to_string(gid) + "}";
  const HttpAnswer voided = http->Send("/void", voidBody);
  EXPECT_EQ(voided.status, 200);
  EXPECT_EQ(voided.body, "");
  // The bet took 20 of the 50 credits, so 50 here shows that the void paid them back. It also
  // shows that the bet sent with round 0 was booked on the round just started.
  EXPECT_EQ(Balance()[0], 50);
  // The same request again finds no round left to void and so can't refund the bet twice. Round
  // number 0 is turned down earlier, as a bad request rather than a missing round.
  EXPECT_EQ(http->Send("/void", voidBody).status, 404);
  EXPECT_EQ(http->Send("/void", R"({"username": ")" + player->username + R"(", "gameroundID": 0})").status, 400);

  // Deletion needs every credit type at 0.
  const std::string deleteBody = R"({"username": ")" + player->username + R"(", "source": "op"})";
  const HttpAnswer refused = http->Send("/delete-player", deleteBody);
  EXPECT_EQ(refused.status, 406);
  EXPECT_EQ(refused.reason, "Cannot delete a player that has a non-zero balance!");
  // Six zeros pay out the whole balance, here 50, so the deletion that was just refused can go
  // through.
  ASSERT_EQ(
    Pay("withdraw", R"("credits": [0, 0, 0, 0, 0, 0], "handpay-behavior": "AdjustHandpayAndDoTransfer")").status, 200);
  const HttpAnswer deleted = http->Send("/delete-player", deleteBody);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, "");
  // Out of the registry by the time the answer came: the name is free.
  EXPECT_FALSE(wallet->Player(player->username));
  EXPECT_EQ(http->Send("/info", R"({"username": ")" + player->username + "\"}").status, 404);
  // The session ID was valid until the deletion, so this shows that the player's sessions went
  // with it.
  EXPECT_EQ(http->Action(session, "Balance").status, 404);
  // The game result is written as the bet of 20 lost and the same 20 returned by the void, which
  // cancel out. The deleted player has to be named so that the checker expects it to be gone.
  EXPECT_THAT(Findings(50, 50, /*gameResult=*/-20 + 20, {player->username}), ::testing::IsEmpty());
}

// The six different amounts make it visible which counter follows which credit type: counter 12
// shows slot 0 with 100, counter 10 shows slot 1 with 2, and counter 105 the sum 100 + 2 + 3 + 4 +
// 5 + 6 = 120.
TEST_F(NanoHttpAccountsTest, CounterResources)
{
  ASSERT_EQ(Pay("deposit", R"("credits": [100, 2, 3, 4, 5, 6])").status, 200);
  auto other = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  ASSERT_EQ(http->Deposit(other->username, "[7, 0, 0, 0, 0, 0]", "C").status, 200);
  const std::string name = player->username;
  const auto counters = [&](const std::string& user, const std::string& ids) {
    return http->Send("/counters", R"({"username": ")" + user + R"(", "counterID": )" + ids + "}");
  };
  EXPECT_EQ(counters(name, "12").Json(), ParseJson(R"({"12": {"v": 100, "t": 0}})"));
  EXPECT_EQ(counters(name, "10").Json()["10"]["v"], 2);
  // An entry that is not an integer is skipped as long as another one is valid, and the repeated
  // ID gives a single member. When no entry is valid the whole request is refused, as the next
  // check shows.
  EXPECT_EQ(counters(name, R"([105, "x", 105])").Json()["105"]["v"], 120);
  EXPECT_EQ(counters(name, R"(["x"])").reason, "Context is invalid: no given counterID was valid!");
  // Digits inside a string don't count as an integer, so the ID is refused rather than converted.
  EXPECT_EQ(counters(name, R"("105")").reason,
            "Context is invalid: counterID needs to be an integer or an array of integers!");
  // For a named player an unknown counter is reported as zero, whereas the sum over the players
  // below leaves it out.
  EXPECT_EQ(counters(name, "777").Json(), ParseJson(R"({"777": {"v": 0, "t": 0}})"));
  // All players: the sums of the cached counters; an ID nobody holds is left out.
  const HttpAnswer all = counters("", "[105, 777]");
  ASSERT_EQ(all.status, 200);
  // The sum is 120 from the first player and 7 from the second.
  EXPECT_EQ(all.Json(), ParseJson(R"({"105": 127})"));

  const HttpAnswer reset = http->Send("/reset-counters", R"({"username": ")" + name + R"(", "source": "op"})");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body, "");
  EXPECT_EQ(counters(name, "105").Json()["105"]["v"], 0);
  EXPECT_EQ(http->Send("/reset-counters", R"({"username": "", "source": "op"})").status, 405);
  const HttpAnswer list = http->Send("/list?extended=1");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 2u);
  EXPECT_NE(list.Json()[0]["last-reset"].asInt64(), 0);
  // The reset time is written by a queued job, so the jobs have to finish first. The commit then
  // ends the checking connection's old transaction; without it the read could still come from a
  // snapshot older than the write.
  wallet->DrainJobs();
  wallet->Check().session.commit();
  EXPECT_EQ(wallet->Check()._GetParamForIP(name, "LAST_COUNTER_RESET", 11).AsInteger(0),
            list.Json()[0]["last-reset"].asInt64());
}

// A counter reset whose database work does not commit answers 500 and changes nothing: the
// counters, in memory and in the database, and the last reset time (in memory and stored)
// stay as they were.
TEST_F(NanoHttpAccountsTest, ACounterResetWhoseJobFailsAnswers500AndChangesNothing)
{
  // While the flag is up, every change of a counter row fails. The flag is a generator, which
  // every transaction sees at once, however old its snapshot.
  database.RunIsql(R"(
CREATE SEQUENCE TEST_COUNTERS_FAIL;
CREATE EXCEPTION TEST_FAIL 'scripted failure';
SET TERM ^ ;
CREATE TRIGGER TEST_KEEP_COUNTERS FOR DIGITAL_COUNTERS BEFORE INSERT OR UPDATE OR DELETE AS
BEGIN
  IF (GEN_ID(TEST_COUNTERS_FAIL, 0) = 1) THEN EXCEPTION TEST_FAIL;
END^
SET TERM ; ^
)");
  const std::string name = player->username;
  // A connection of its own changes the flag, apart from the wallet's work and from the checking
  // session, so raising it doesn't disturb a transaction of theirs.
  const auto setFailing = [this](bool failing) {
    wallet_testing::DirectConnection flags(database);
    flags.Run(failing ? "SET GENERATOR TEST_COUNTERS_FAIL TO 1" : "SET GENERATOR TEST_COUNTERS_FAIL TO 0", {});
  };
  // Reads the counter through the HTTP resource, while the fixture's Counter used further down
  // reads the stored row. The test needs both to show that neither side moved.
  const auto counter = [&](int id) {
    return http->Send("/counters", R"({"username": ")" + name + R"(", "counterID": )" + std::to_string(id) + "}")
      .Json()[std::to_string(id)]["v"]
      .asInt64();
  };
  // The first entry is enough, because this scenario has the fixture's player alone.
  const auto lastReset = [&] {
    const HttpAnswer list = http->Send("/list?extended=1");
    EXPECT_EQ(list.status, 200);
    return list.Json()[0]["last-reset"].asInt64();
  };
  // The commit makes the next read start a new transaction. Otherwise an unwanted change could
  // stay hidden behind an old snapshot and the test would pass wrongly.
  const auto storedReset = [&] {
    wallet->Check().session.commit();
    return wallet->Check()._GetParamForIP(name, "LAST_COUNTER_RESET", 11).AsInteger(0);
  };
  ASSERT_EQ(Pay("deposit", R"("credits": [30, 0, 0, 0, 0, 0])").status, 200);
  const std::string session = http->Login(name);
  ASSERT_EQ(http->Action(session, "UpdateCounters", R"({"value": 7, "counterID": 400, "incremental": true})").status,
            200);
  // The starting values must be in the database before the flag goes up, or their own writes would
  // hit the trigger and the test would fail for the wrong reason.
  wallet->DrainJobs();
  ASSERT_EQ(counter(105), 30);
  ASSERT_EQ(counter(400), 7);
  const int64_t resetBefore = lastReset();
  ASSERT_EQ(storedReset(), resetBefore);

  setFailing(true);
  const HttpAnswer reset = http->Send("/reset-counters", R"({"username": ")" + name + R"(", "source": "op"})");
  EXPECT_EQ(reset.status, 500);
  EXPECT_EQ(reset.reason, "Could not reset counters!");
  // Setting a counter to 0 without "incremental" is a second way to the same failure: it answers
  // with the reset's reason, and counter 400 must keep its 7.
  const HttpAnswer update = http->Action(session, "UpdateCounters", R"({"value": 0, "counterID": 400})");
  EXPECT_EQ(update.status, 500);
  EXPECT_EQ(update.reason, "Could not reset counters!");
  // The flag goes down before the queue is drained, so a job left over from the refused requests
  // could now write. Its effect would show in the comparisons that follow.
  setFailing(false);
  wallet->DrainJobs();

  EXPECT_EQ(counter(105), 30);
  EXPECT_EQ(counter(400), 7);
  EXPECT_EQ(Counter(name, 105), 30);
  EXPECT_EQ(Counter(name, 400), 7);
  EXPECT_EQ(lastReset(), resetBefore);
  EXPECT_EQ(storedReset(), resetBefore);

  // Once the database takes it, the same reset goes through, with its time.
  const HttpAnswer done = http->Send("/reset-counters", R"({"username": ")" + name + R"(", "source": "op"})");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(counter(105), 0);
  EXPECT_EQ(Counter(name, 105), 0);
  // The time may equal the earlier one; what counts is that it doesn't go back and that the stored
  // time agrees with it.
  EXPECT_GE(lastReset(), resetBefore);
  EXPECT_EQ(storedReset(), lastReset());
}

// The lists and the single lookups must agree: the one member name in the transaction list is the
// ID to ask for, and the single answer equals the member it came from. The round list must show
// the round that was just started and not ended.
TEST_F(NanoHttpAccountsTest, QueryResources)
{
  ASSERT_EQ(Pay("deposit", R"("credits": [10, 0, 0, 0, 0, 0])").status, 200);
  const HttpAnswer all = http->Send("/transactions");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.Json().size(), 1u);
  const std::string trid = all.Json().getMemberNames()[0];
  const HttpAnswer one = http->Send("/transaction/" + trid);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.Json(), all.Json()[trid]);

  const std::string session = http->Login(player->username);
  const uint64_t gid = std::stoull(http->Action(session, "GameStart").body);
  const HttpAnswer rounds = http->Send("/gamerounds?active-only=1");
  ASSERT_EQ(rounds.status, 200);
  ASSERT_EQ(rounds.Json().size(), 1u);
  EXPECT_EQ(rounds.Json()[0]["gid"].asUInt64(), gid);
}

// The transactions are written one at a time; the text is the one object's writing would be,
// members in the order of their names ("10" before "9"), nothing more.
TEST_F(NanoHttpAccountsTest, TransactionsAreWrittenAsTheirObjectIs)
{
  // Eleven deposits give numbers of one and of two digits together. With fewer, the order by name
  // and the order by number could be the same, and a wrong order would go unnoticed.
  for (int i = 0; i < 11; ++i) ASSERT_EQ(Pay("deposit", R"("credits": [1, 0, 0, 0, 0, 0])").status, 200);
  const HttpAnswer all = http->Send("/transactions");
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(all.Json().size(), 11u);
  // Parsing the body and writing the result again must give the same bytes, which covers member
  // order, separators and the ending, not just the values.
  EXPECT_EQ(all.body, writeJSON(all.Json()));
}

// "list" gives each player as the last holder of its lock left it, without waiting for a
// player that an action holds: a slow action does not stall the listing of every player.
TEST_F(NanoHttpAccountsTest, ListDoesNotWaitForAPlayerThatIsHeld)
{
  ASSERT_EQ(Pay("deposit", R"("credits": [10, 0, 0, 0, 0, 0])").status, 200);
  const auto other = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  // Taken before the holder starts, this is the state the listing has to show while the player is
  // held.
  const Json::Value before = player->Descriptor(/*withCounters=*/true);
  std::promise<void> held;
  std::promise<void> listed;
  std::future<void> listedSignal = listed.get_future();
  // A plain bool is enough: the holder thread writes it, and this thread reads it after the join.
  bool gaveUp = false;
  std::thread holder([&] {
    ScopedLock lock(*player);
    // A change the holder makes is not shown before it lets the player go.
    player->config["seen"] = "after the holder";
    // Signalled after the change and with the lock still held, so the listing is sent when there
    // is already something new that it must not show.
    held.set_value();
    // Generous: only a listing that waits for the player takes this long.
    gaveUp = listedSignal.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
  });
  held.get_future().wait();
  const HttpAnswer list = http->Send("/list?extended=1");
  // This has to come before the join. The holder keeps the player until it is signalled or its 30
  // seconds run out, so joining first would waste that time and set gaveUp.
  listed.set_value();
  holder.join();
  EXPECT_FALSE(gaveUp);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 2u);
  const auto listing = [](const Json::Value& array, const std::string& name) {
    for (const Json::Value& each : array)
      if (each["username"] == name) return each;
    // A player that is missing gives a null value, so the comparisons fail with a readable message
    // instead of reading a wrong entry.
    return Json::Value();
  };
  const Json::Value shown = listing(list.Json(), player->username);
  EXPECT_EQ(shown["balance"], ParseJson("[10, 0, 0, 0, 0, 0]"));
  EXPECT_EQ(shown, before);
  EXPECT_EQ(listing(list.Json(), other->username)["username"], other->username);

  // Let go, the player shows what the holder left; both forms match its descriptor.
  const HttpAnswer after = http->Send("/list?extended=1");
  EXPECT_EQ(listing(after.Json(), player->username)["config"]["seen"], "after the holder");
  EXPECT_EQ(listing(after.Json(), player->username), player->Descriptor(/*withCounters=*/true));
  EXPECT_EQ(listing(http->Send("/list").Json(), player->username), player->Descriptor(/*withCounters=*/false));
}

// The modes run from mild to thorough on one wallet. ClearCounters keeps the player and its money,
// FactoryReset removes the players, and Full must still succeed when there are none left.
TEST_F(NanoHttpAccountsTest, RamClearModes)
{
  ASSERT_EQ(Pay("deposit", R"("credits": [10, 0, 0, 0, 0, 0])").status, 200);
  // Mode names are matched with their case: "full" is refused here, while "Full" is accepted
  // further down.
  EXPECT_EQ(http->Send("/ram-clear", R"({"mode": "full"})").status, 400);
  EXPECT_EQ(http->Send("/ram-clear", "").status, 400);

  const HttpAnswer counters = http->Send("/ram-clear", R"({"mode": "ClearCounters"})");
  ASSERT_EQ(counters.status, 200) << counters.reason;
  EXPECT_EQ(counters.body, "");
  EXPECT_EQ(http->host.StreamCloses(), 1);
  // The meters go, the money stays: the database still holds the balance in memory.
  EXPECT_EQ(Counter(player->username, 12), 10);
  EXPECT_EQ(Balance()[0], 10);
  {
    ScopedLock lock(*player);
    // Counter 105 held the deposit of 10 before the clear. It is zero in memory now, while the
    // balance counter above keeps its 10.
    EXPECT_EQ(player->GetCounterCache(105).value, 0);
    EXPECT_NE(player->lastReset, 0);
  }
  EXPECT_TRUE(std::filesystem::is_directory(wallet->GameroundsDir() / "Archive"));
  EXPECT_TRUE(std::filesystem::is_directory(player->Directory()));
  // Transfers still work and are stored after the clear.
  ASSERT_EQ(Pay("deposit", R"("credits": [1, 0, 0, 0, 0, 0])").status, 200);

  // The players' rows are gone with the reset: so are the players in memory.
  ASSERT_EQ(http->Send("/ram-clear", R"({"mode": "FactoryReset"})").status, 200);
  EXPECT_EQ(http->Send("/list").body, "[]\n");

  ASSERT_EQ(http->Send("/ram-clear", R"({"mode": "Full"})").status, 200);
  EXPECT_EQ(http->Send("/list").body, "[]\n");
  EXPECT_EQ(http->Send("/info", R"({"username": ")" + player->username + "\"}").status, 404);
}
}  // namespace

namespace
{
// The parameter is the clear mode, so one scenario runs once per mode. The mismatch list is
// checked before and after the clear, which ties a difference found afterwards to the clear.
class RamClearBooksTest : public NanoHttpAccountsTest, public ::testing::WithParamInterface<const char*>
{
 protected:
  // What the registry holds as players.
  std::set<std::string> RegisteredPlayers()
  {
    // Ends the checking session's transaction, so the query sees what was committed since the last
    // read.
    wallet->Check().session.commit();
    std::set<std::string> names;
    soci::rowset<std::string> rows = wallet->Check().session.prepare
                                     << "SELECT INSTANCE_ID FROM INSTANCES WHERE INSTANCE_TYPE='PLAYER'";
    for (const std::string& name : rows) names.insert(name);
    return names;
  }
  // Everything of memory that must match the database and the store, or the lines that
  // do not.
  std::vector<std::string> Mismatches()
  {
    // Starts with the money checker's own findings and adds a line for each further disagreement.
    // The lists are gathered rather than asserted one by one, so a single failure shows the whole
    // picture.
    std::vector<std::string> found =
      money_testing::CheckBooks(money_testing::ReadBooks(*wallet, database.ConnectString()));
    std::set<std::string> inMemory;
    for (const auto& [name, each] : wallet->playerRegistry.Snapshot()) inMemory.insert(name);
    if (inMemory != RegisteredPlayers()) found.push_back("players in memory differ from the registry");
    money_testing::Books store;
    money_testing::ReadStore(*wallet->TransactionStore(), store);
    const TransactionMap cache = wallet->ledger.Snapshot();
    // The cache and the store are compared by transaction number, so this finds missing or extra
    // transactions and not ones whose contents differ.
    std::set<uint64_t> cached;
    for (const auto& [trid, transaction] : cache) cached.insert(trid);
    std::set<uint64_t> stored;
    for (const auto& [trid, transaction] : store.stored) stored.insert(trid);
    if (cached != stored) found.push_back("transaction cache differs from the store");
    // Never below what the store holds; after a clear, above every ID handed out before it.
    const uint64_t next = stored.empty() ? 1 : *stored.rbegin() + 1;
    // With transactions 1 and 2 stored, the next number must be at least 3. An empty store asks
    // for at least 1. A higher number is fine, since a clear empties the store but doesn't take
    // the numbering back.
    if (wallet->NextTransactionId() < next)
      found.push_back("next transaction id " + std::to_string(wallet->NextTransactionId()) + ", the store says " +
                      std::to_string(next));
    const auto sessions = wallet->roundStore.Sessions();
    // The session table holds weak references, so a listed session may already be gone. The count
    // comes first because at() throws for a missing key, and a reference that no longer locks is
    // reported like a missing session.
    for (const auto& [gid, round] : wallet->roundStore.ActiveRounds())
      if (!sessions.count(round->session) || !sessions.at(round->session).lock())
        found.push_back("round " + std::to_string(gid) + " is active without its session");
    for (const auto& [gid, round] : wallet->roundStore.ArchivedRounds()) {
      ScopedLock lock(*round);
      // A round can hold empty transaction pointers, which are skipped. The round's lock is held
      // while its transactions are walked.
      for (const auto& [trid, transaction] : round->transactions)
        if (transaction && !cached.count(trid))
          found.push_back("archived round " + std::to_string(gid) + " holds transaction " + std::to_string(trid) +
                          " that the store lacks");
    }
    return found;
  }
};

TEST_P(RamClearBooksTest, MemoryMatchesTheBooksAfterwardsAndPayoutsWork)
{
  ASSERT_EQ(Pay("deposit", R"("credits": [100, 0, 0, 0, 0, 0])").status, 200);
  const std::string session = http->Login(player->username);
  // A finished round and one in progress.
  ASSERT_EQ(http->Action(session, "GameStart").status, 200);
  ASSERT_EQ(
    http->Action(session, "Transaction", R"({"type": "Bet", "amount": [10, 0, 0, 0, 0, 0], "gameround": 0})").status,
    200);
  ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  ASSERT_EQ(http->Action(session, "GameStart").status, 200);
  ASSERT_EQ(
    http->Action(session, "Transaction", R"({"type": "Bet", "amount": [5, 0, 0, 0, 0, 0], "gameround": 0})").status,
    200);
  // Memory runs ahead of the database while jobs are queued, so comparing before the drain would
  // report differences that are just delay.
  wallet->DrainJobs();
  ASSERT_EQ(Mismatches(), std::vector<std::string>{});
  const uint64_t nextTransaction = wallet->NextTransactionId();
  const uint64_t nextRound = wallet->gameroundIds.Next();

  const HttpAnswer cleared = http->Send("/ram-clear", std::string(R"({"mode": ")") + GetParam() + "\"}");
  ASSERT_EQ(cleared.status, 200) << cleared.reason;
  wallet->DrainJobs();
  EXPECT_EQ(Mismatches(), std::vector<std::string>{});
  // The numbers go on: none handed out before is handed out again.
  EXPECT_GE(wallet->NextTransactionId(), nextTransaction);
  EXPECT_GE(wallet->gameroundIds.Next(), nextRound);

  // Payouts work afterwards, for the player kept or a new one.
  std::string payee = player->username;
  // ClearCounters keeps the player, while Full and FactoryReset remove it. In those modes a new
  // player is registered and becomes the payee, so the same payments are tried in all three.
  if (wallet->playerRegistry.Snapshot().count(payee) == 0) {
    const HttpAnswer created = http->Send("/register", R"({"type": "Persistent", "pass": ""})");
    ASSERT_EQ(created.status, 200) << created.reason;
    payee = created.Json()["username"].asString();
  }
  const auto pay = [&](const std::string& resource, const std::string& members) {
    return http->Send("/" + resource,
                      R"({"username": ")" + payee + R"(", "source": "CASHIER", "time": 1, )" + members + "}");
  };
  const HttpAnswer in = pay("deposit", R"("credits": [30, 0, 0, 0, 0, 0])");
  ASSERT_EQ(in.status, 200) << in.reason;
  // The first transfer after the clear must carry a number at or above the one that was next
  // before it, so an old number can't come to mean a new payment.
  EXPECT_GE(in.Json()["transaction"]["trid"].asUInt64(), nextTransaction);
  const HttpAnswer out =
    pay("withdraw", R"("credits": [20, 0, 0, 0, 0, 0], "handpay-behavior": "AdjustHandpayAndDoTransfer")");
  ASSERT_EQ(out.status, 200) << out.reason;
  wallet->DrainJobs();
  EXPECT_EQ(Mismatches(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Modes, RamClearBooksTest, ::testing::Values("ClearCounters", "Full", "FactoryReset"));
}  // namespace

namespace
{
// A RAM clear runs alone: whatever requests did before it is cleared with it, and nothing
// they left queued or had in flight lands after it.
class RamClearAloneTest : public NanoHttpAccountsTest
{
 protected:
  // Far longer than any step here takes on a busy machine.
  static constexpr auto WaitMax = std::chrono::seconds(120);

  void TearDown() override
  {
    // Must come before the base fixture's teardown: a test that ended early may have left the
    // players' database thread waiting, and this lets it go on.
    Release();
    NanoHttpAccountsTest::TearDown();
  }
  // The players' DB thread waits in a job until Release: the player writes and the players'
  // other jobs queue behind it.
  void HoldPlayersModule()
  {
    // The job captures its own copy of the shared future. Replacing the promise and future for a
    // later round therefore doesn't affect a job that already waits on the earlier pair.
    wallet->RunDBJobAsync(EWalletDB::Players, [held = released](TGameDBSrv&, soci::session&) { held.wait(); });
  }
  void Release()
  {
    // Setting a promise twice throws. The flag lets both a test and the teardown call this.
    if (!releasedSet) release.set_value();
    releasedSet = true;
  }
  std::future<HttpAnswer> InBackground(const std::string& target, const std::string& body)
  {
    // The target and body are captured by value, because the request can outlive the caller's
    // strings. A future from std::async waits in its destructor until the request has ended, so
    // what blocks the request has to be released first.
    return std::async(std::launch::async, [this, target, body] { return http->Send(target, body); });
  }
  std::future<HttpAnswer> ClearInBackground(const std::string& mode)
  {
    return InBackground("/ram-clear", R"({"mode": ")" + mode + "\"}");
  }
  // Once the clear has closed the gate, what was held goes on; the clear's answer.
  HttpAnswer ReleaseOnceTheClearStarted(std::future<HttpAnswer>& clear)
  {
    // Releasing before the gate is closed would let the held work finish ahead of the clear, and
    // the test would pass without the two having met.
    EXPECT_TRUE(WaitFor([this] { return wallet->ClearGate().IsClosed(); }));
    Release();
    EXPECT_EQ(clear.wait_for(WaitMax), std::future_status::ready);
    return clear.get();
  }
  template <typename Predicate>
  static bool WaitFor(Predicate done)
  {
    // Two minutes rather than the ten seconds of Eventually, because the steps waited for here run
    // behind held database work.
    const auto deadline = std::chrono::steady_clock::now() + WaitMax;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // Every counter row of the account but its balance counters.
  long long Meters(const std::string& account)
  {
    wallet->Check().session.commit();
    long long count = 0;
    std::string client = account;
    // The balance counters are left out because ClearCounters keeps the money: they may still have
    // rows when the meters are gone.
    wallet->Check().session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP=? AND COUNTER_INDEX NOT IN "
                               "(10, 11, 12, 13, 14, 15)",
      soci::use(client), soci::into(count);
    return count;
  }
  // Counts the balance counters too, for a player that was deleted and should have no row left.
  long long Rows(const std::string& account)
  {
    wallet->Check().session.commit();
    long long count = 0;
    std::string client = account;
    wallet->Check().session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP=?", soci::use(client),
      soci::into(count);
    return count;
  }

  // The shared future is made from this promise, so the promise has to be declared first.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool releasedSet = false;
};

TEST_F(RamClearAloneTest, MetersQueuedBeforeTheClearDoNotComeBackAfterIt)
{
  const struct
  {
    const char* mode;
    const char* kiosk;
  } cases[] = {{"ClearCounters", "meters1"}, {"Full", "meters2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A promise can be fulfilled once, so the second mode needs a new pair and a lowered flag.
    // Without the reset its hold would not block at all.
    release = std::promise<void>();
    released = release.get_future().share();
    releasedSet = false;
    ASSERT_EQ(
      http->Send("/register", R"({"type": "Kiosk", "pass": "", "username": ")" + std::string(c.kiosk) + "\"}").status,
      200);
    ASSERT_EQ(http
                ->Send("/deposit", R"({"username": ")" + std::string(c.kiosk) +
                                     R"(", "source": "CASHIER", "time": 1, "credits": [50, 0, 0, 0, 0, 0]})")
                .status,
              200);
    const std::string session = http->Login(c.kiosk);
    // The first round stores a block of round numbers on the players' module: before the hold.
    ASSERT_EQ(http->Action(session, "GameStart").status, 200);
    ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
    // Whatever the login and the first round queued is written now, so the rows waiting behind the
    // hold come from the second round alone.
    wallet->DrainJobs();

    // A round whose meters wait in the player writes while the clear is asked for.
    HoldPlayersModule();
    ASSERT_EQ(http->Action(session, "GameStart").status, 200);
    ASSERT_EQ(
      http->Action(session, "Transaction", R"({"type": "Bet", "amount": [5, 0, 0, 0, 0, 0], "gameround": 0})").status,
      200);
    ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
    // The clear is asked for while the second round's meter writes are still queued. If the clear
    // ran ahead of them, they would land afterwards and show up as rows in the checks below.
    std::future<HttpAnswer> clear = ClearInBackground(c.mode);
    const HttpAnswer cleared = ReleaseOnceTheClearStarted(clear);
    ASSERT_EQ(cleared.status, 200) << cleared.reason;
    wallet->DrainJobs();

    // The player is kept in this mode along with its balance counters, so its meters are counted
    // and the checks for a deleted player are skipped.
    if (std::string(c.mode) == "ClearCounters") {
      EXPECT_EQ(Meters(c.kiosk), 0);
      continue;
    }
    // The deleted player's rows stay gone, so its name is free again.
    EXPECT_EQ(Rows(c.kiosk), 0);
    EXPECT_EQ(
      http->Send("/register", R"({"type": "Kiosk", "pass": "", "username": ")" + std::string(c.kiosk) + "\"}").status,
      200);
  }
}

TEST_F(RamClearAloneTest, ATransferCommittedJustBeforeTheClearLeavesNothingBehind)
{
  std::atomic<bool> holdCommit{false};
  std::promise<void> committed;
  // Stops the deposit on its own thread right after its commit, so the clear is asked for while
  // the money is stored but the request is not finished.
  const test_points::TAttachment commitHeld(TNanoWallet::TransferPoints::Committed, [&] {
    // The exchange lets one commit through to the hold and switches it off in the same step. A
    // later commit passes straight on, and the promise is not set a second time.
    if (!holdCommit.exchange(false)) return;
    committed.set_value();
    released.wait();
  });
  holdCommit = true;
  std::future<HttpAnswer> deposit =
    InBackground("/deposit", R"({"username": ")" + player->username +
                               R"(", "source": "CASHIER", "time": 1, "credits": [10, 0, 0, 0, 0, 0]})");
  // Without this wait the clear could be asked for before the deposit had committed, which is a
  // different order from the one under test.
  ASSERT_EQ(committed.get_future().wait_for(WaitMax), std::future_status::ready);
  std::future<HttpAnswer> clear = ClearInBackground("Full");
  const HttpAnswer cleared = ReleaseOnceTheClearStarted(clear);
  ASSERT_EQ(cleared.status, 200) << cleared.reason;
  // The deposit was under way when the gate closed, so it still gets its normal answer, with the
  // number that is looked up afterwards.
  const HttpAnswer paid = deposit.get();
  ASSERT_EQ(paid.status, 200) << paid.reason;
  const uint64_t trid = paid.Json()["transaction"]["trid"].asUInt64();
  // The clear came after it, whole: neither memory nor the store keeps it, and its number is
  // not handed out again.
  EXPECT_TRUE(wallet->ledger.Snapshot().empty());
  EXPECT_EQ(http->Send("/transaction/" + std::to_string(trid)).status, 404);
  EXPECT_GT(wallet->NextTransactionId(), trid);
  EXPECT_EQ(http->Send("/list").body, "[]\n");
}

TEST_F(RamClearAloneTest, APlayerRegisteredWhileTheClearWaitsIsClearedWithTheOthers)
{
  HoldPlayersModule();
  std::future<HttpAnswer> registered = InBackground("/register", R"({"type": "Persistent", "pass": ""})");
  // The registration's job waits behind the hold (its number reserved); the clear waits for
  // the registration.
  ASSERT_TRUE(WaitFor([this] { return wallet->playerRegistry.ReservationCount() == 1; }));
  // Asked for once the reservation is visible, so the registration is known to have come first.
  // The clear then has to wait for it and remove the player it creates.
  std::future<HttpAnswer> clear = ClearInBackground("FactoryReset");
  const HttpAnswer cleared = ReleaseOnceTheClearStarted(clear);
  ASSERT_EQ(cleared.status, 200) << cleared.reason;
  ASSERT_EQ(registered.get().status, 200);
  wallet->DrainJobs();
  EXPECT_EQ(wallet->playerRegistry.Count(), 0u);
  EXPECT_EQ(wallet->playerRegistry.ReservationCount(), 0u);
  wallet->Check().session.commit();
  // Starts at a value the count can't have, so a query that filled in nothing would not pass for
  // an empty registry.
  long long registry = -1;
  wallet->Check().session << "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_TYPE='PLAYER'", soci::into(registry);
  EXPECT_EQ(registry, 0);
}
}  // namespace

namespace
{
// A request that meets a clear's closed gate is answered within a bound, and one that waited
// there past its Expires does nothing.
class ClosedGateTest : public RamClearAloneTest
{
 protected:
  // The gate held closed (the clear waits for the players' module), with a Bet's round open.
  void CloseTheGate()
  {
    ASSERT_EQ(Pay("deposit", R"("credits": [100, 0, 0, 0, 0, 0])").status, 200);
    session = http->Login(player->username);
    ASSERT_EQ(http->Action(session, "GameStart").status, 200);
    // The setup has to be stored before the hold, since anything still queued would otherwise be
    // caught behind it.
    wallet->DrainJobs();
    HoldPlayersModule();
    clear = ClearInBackground("ClearCounters");
    // A fatal failure in here ends this helper and not the test that called it, so callers wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(WaitFor([this] { return wallet->ClearGate().IsClosed(); }));
  }
  void SetGateWait(std::chrono::milliseconds wait)
  {
    // Reads the current limits, changes one and writes them back, so the others keep their values.
    TNanoHttp::FRequestLimits limits = http->Http().RequestLimits();
    limits.gateWaitMs = static_cast<uint64_t>(wait.count());
    http->Http().SetRequestLimits(limits);
  }
  // Signed with that Expires; the client gives up after a minute.
  std::future<HttpAnswer> SendExpiring(const std::string& target, const std::string& body, const std::string& expires)
  {
    // The signature covers the Expires value together with the body, so both must be sent exactly
    // as they were signed.
    const std::vector<std::pair<std::string, std::string>> headers = {{"Expires", expires},
                                                                      {"Authorization", http->Sign(expires, body)}};
    return std::async(std::launch::async, [this, target, body, headers] {
      return wallet_testing::SendHttp(http->Port(), "POST", target, headers, body, std::chrono::seconds(60));
    });
  }
  long long TransferRows()
  {
    wallet->Check().session.commit();
    long long rows = -1;
    wallet->Check().session << "SELECT COUNT(*) FROM CREDIT_TRANSFERS", soci::into(rows);
    return rows;
  }

  std::string session;
  // TearDown runs before the members are destroyed, so the hold is already released when this
  // future's destructor waits for the clear.
  std::future<HttpAnswer> clear;
};

TEST_F(ClosedGateTest, ABetThatWaitedAtTheGatePastItsExpiresIsRefusedAndChangesNothing)
{
  // Much longer than the two seconds until the Bet expires, so the refusal can't come from the
  // limit on waiting at the gate.
  SetGateWait(std::chrono::minutes(2));
  ASSERT_NO_FATAL_FAILURE(CloseTheGate());
  const CreditArray before = Balance();
  const long long rows = TransferRows();
  const uint64_t expiresMs = ytime::GetSystemTimeMsec() + 2000;
  // Read before the Bet is sent, so a higher count later means that the server has taken it over.
  const std::size_t handedOver = http->Http().RequestsHandedOver();
  std::future<HttpAnswer> bet =
    SendExpiring("/action/" + session + "/Transaction",
                 R"({"type": "Bet", "amount": [7, 0, 0, 0, 0, 0], "gameround": 0})", std::to_string(expiresMs));
  // At the gate in time, and kept there until its Expires has passed.
  ASSERT_TRUE(WaitFor([&] { return http->Http().RequestsHandedOver() > handedOver; }));
  // If the Bet were handed over after it had expired, it could be refused without having waited at
  // the gate, and the test would prove nothing. That case fails here with its own message.
  ASSERT_LT(ytime::GetSystemTimeMsec(), expiresMs) << "the machine took too long to hand the Bet over";
  // The extra 100 ms keep the release clear of the exact moment of expiry.
  ASSERT_TRUE(WaitFor([&] { return ytime::GetSystemTimeMsec() > expiresMs + 100; }));
  const HttpAnswer cleared = ReleaseOnceTheClearStarted(clear);
  ASSERT_EQ(cleared.status, 200) << cleared.reason;

  const HttpAnswer refused = bet.get();
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.reason, "Request expired!");
  wallet->DrainJobs();
  EXPECT_EQ(Balance(), before);
  EXPECT_EQ(TransferRows(), rows);
  // The round is as it was: a Bet sent now is booked.
  EXPECT_EQ(
    http->Action(session, "Transaction", R"({"type": "Bet", "amount": [7, 0, 0, 0, 0, 0], "gameround": 0})").status,
    200);
}

TEST_F(ClosedGateTest, RequestsAtAClosedGateAreAnswered503WithinTheBound)
{
  SetGateWait(std::chrono::milliseconds(500));
  ASSERT_NO_FATAL_FAILURE(CloseTheGate());
  // Ten minutes, far beyond the half second at the gate, so none of these requests can be refused
  // for its age.
  const std::string expires = wallet_testing::ExpiresIn(600000);
  const std::string info = R"({"username": ")" + player->username + "\"}";
  std::vector<std::future<HttpAnswer>> asked;
  asked.push_back(SendExpiring("/info", info, expires));
  asked.push_back(SendExpiring("/action/" + session + "/Balance", "", expires));
  asked.push_back(SendExpiring("/transaction/1", "", expires));
  asked.push_back(SendExpiring("/action/" + session + "/Transaction",
                               R"({"type": "Bet", "amount": [7, 0, 0, 0, 0, 0], "gameround": 0})", expires));
  const CreditArray before = Balance();
  // The answers are collected before the release, so they must come while the gate is still
  // closed. Four different resources are asked, to show that the bound doesn't depend on the
  // route.
  for (std::future<HttpAnswer>& each : asked) {
    const HttpAnswer answer = each.get();
    EXPECT_EQ(answer.status, 503) << answer.reason;
    EXPECT_EQ(answer.reason, "RAM clear in progress");
    EXPECT_EQ(answer.Header("retry-after"), "1");
  }
  // A plain release is enough here, because CloseTheGate has already seen the gate closed.
  Release();
  ASSERT_EQ(clear.wait_for(WaitMax), std::future_status::ready);
  EXPECT_EQ(Balance(), before);
  // ClearCounters keeps the player and its session, so the session that was turned away a moment
  // ago works again once the clear is done.
  EXPECT_EQ(http->Action(session, "Balance").status, 200);
}

// Work under way that does not end within the clear's bound (here a pass held on a thread of its
// own, as a request behind a commit the server takes long holds one): the clear is answered not
// cleared, clears nothing, and the gate opens again.
TEST_F(ClosedGateTest, AClearWhoseWorkUnderWayOutlastsItsBoundClearsNothing)
{
  wallet->SetRamClearWait(std::chrono::milliseconds(500));
  ASSERT_EQ(Pay("deposit", R"("credits": [100, 0, 0, 0, 0, 0])").status, 200);
  wallet->DrainJobs();
  std::promise<void> entered;
  std::thread holder([this, &entered] {
    // The pass lives until the thread's function returns, which is after the release. It stands
    // for work that entered before the clear and is still going on.
    const TClearGate::Pass pass = wallet->ClearGate().Enter();
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  std::future<HttpAnswer> asked = SendExpiring("/ram-clear", R"({"mode": "Full"})", wallet_testing::ExpiresIn(600000));
  // Waits for the clear's answer with the pass still held, so the answer has to come from the
  // clear's own limit of 500 ms.
  const HttpAnswer cleared = asked.get();
  // The holder waits for this, so the join would hang if it came first.
  Release();
  holder.join();
  EXPECT_EQ(cleared.status, 500);
  EXPECT_EQ(cleared.reason, "RAM clear failed!");
  // A clear that gave up must open the gate again, and the deposit at the end confirms that
  // requests pass. The balance in between shows that nothing was cleared.
  EXPECT_FALSE(wallet->ClearGate().IsClosed());
  EXPECT_EQ(Balance(), Slots({100, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Pay("deposit", R"("credits": [1, 0, 0, 0, 0, 0])").status, 200);
}
}  // namespace
