/*
 * Plays whole game sessions over HTTP and compares each outcome in several places: the answer, the
 * player in memory, the counters, the round files and the transfer rows. The fixture gives every
 * test a logged-in player with 100 credits in slot 0, and the helpers act through that session.
 * Requests run on server threads, so a test reads the player under its lock and must let go of it
 * before the next request that needs the player. Most scenarios that move money end with
 * Findings(), which takes the expected net result and must come back empty.
 */
#include "wallet/http/tests/HttpFixture.h"
#include "wallet/http/tests/HttpMoney.h"

#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <soci/soci.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

using credit::CreditArray;
using wallet_testing::HttpAnswer;
using wallet_testing::ParseJson;

namespace
{
// Reads in binary mode so the bytes arrive unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class NanoHttpGameTest : public wallet_testing::HttpTest
{
 protected:
  // This initializer dereferences the wallet, so the base class must have made it in its
  // constructor; SetUp() would be too late. Members are built in the order of declaration, so the
  // player exists before the watch looks at the books.
  std::shared_ptr<NanoPlayer> player = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  std::string session;
  // The books before the set-up's deposit.
  wallet_testing::MoneyWatch watch{*wallet, database};

  void SetUp() override
  {
    session = http->Login(player->username);
    Deposit("[100, 0, 0, 0, 0, 0]");
  }
  // What the money checker finds after a scenario that played for the given net result.
  std::vector<std::string> Findings(long gameResult, long paidIn = 100)
  {
    // paidIn is the sum of the deposits, by default the 100 of SetUp(); a test that pays in more
    // passes the new sum. gameResult is wins minus bets, so a bet of 30 and a win of 50 give 20,
    // and a bet that was voided or rolled back counts as nothing.
    money_testing::Expected expected;
    expected.paidIn = Credits(paidIn);
    expected.gameResult = Credits(gameResult);
    return watch.Findings(expected);
  }
  // Gives the amount in slot 0 and nothing in the others, to compare with balances written as
  // [100, 0, 0, 0, 0, 0].
  static CreditArray Credits(long slot0) { return CreditArray(credit::CreditType(0), slot0); }
  // EXPECT is used here and in Start() because ASSERT returns without a value and does not compile
  // in a function that returns one.
  HttpAnswer Deposit(const std::string& credits)
  {
    HttpAnswer answer = http->Deposit(player->username, credits);
    EXPECT_EQ(answer.status, 200) << answer.reason;
    return answer;
  }
  CreditArray Balance()
  {
    // Waits for a request that still holds the player, so the balance read is not one in
    // mid-change.
    ScopedLock lock(*player);
    return player->Balance();
  }
  // Returns the round number, which the answer carries as plain digits. stoull throws if the body
  // does not begin with a number, so a failed start ends the test here.
  uint64_t Start()
  {
    const HttpAnswer answer = http->Action(session, "GameStart");
    EXPECT_EQ(answer.status, 200) << answer.reason;
    EXPECT_TRUE(answer.Signed());
    return std::stoull(answer.body);
  }
  // Builds the context by joining text: amount must be a JSON array, and type and tag must not
  // contain quotes or backslashes, as nothing is escaped. The type may be in any case. A gameround
  // of 0 stands for the session's running round, or for none if there is none.
  HttpAnswer Book(const std::string& type, const std::string& amount, const std::string& tag = "")
  {
    return http->Action(
      session, "Transaction",
      R"({"type": ")" + type + R"(", "amount": )" + amount + R"(, "gameround": 0, "tag": ")" + tag + "\"}");
  }
};

using ::testing::IsEmpty;

TEST_F(NanoHttpGameTest, BetWinAndEndOfARound)
{
  ASSERT_EQ(Balance(), Credits(100));
  // Counter 12 follows the balance through this test: 100, then 70 after the bet, then 120 after
  // the win.
  ASSERT_EQ(Counter(player->username, 12), 100);
  const uint64_t gid = Start();
  // A round's start and end are on the disk before they are answered: the start as its
  // record in the store until its session file is written (the record goes after the file).
  const std::string name = std::to_string(gid) + GAMEROUND_FILE_EXTENSION;
  std::string recorded;
  // The store must be asked before the file. As the record goes only after the file is written, a
  // miss here means the file is already there; asked the other way round, both could be missed in
  // between.
  const bool inStore =
    wallet->TransactionStore()->Get(rocksdb::ReadOptions(), journal::RoundStartKey(gid), &recorded).ok();
  EXPECT_TRUE(inStore || std::filesystem::exists(wallet->GameroundsDir() / name));

  const HttpAnswer bet = Book("bet", "[30, 0, 0, 0, 0, 0]", "spin 1");
  ASSERT_EQ(bet.status, 200) << bet.reason;
  EXPECT_TRUE(bet.Signed());
  const Json::Value reply = bet.Json();
  EXPECT_EQ(reply["balance"], ParseJson("[70, 0, 0, 0, 0, 0]"));
  EXPECT_EQ(reply["transaction"]["type"], "Bet");
  // The request said gameround 0; the booking carries the number of the running round.
  EXPECT_EQ(reply["transaction"]["gid"].asUInt64(), gid);
  EXPECT_DOUBLE_EQ(reply["denomination"].asDouble(), 0.01);
  EXPECT_EQ(Counter(player->username, 12), 70);

  ASSERT_EQ(Book("Win", "[50, 0, 0, 0, 0, 0]").status, 200);
  EXPECT_EQ(Balance(), Credits(120));
  EXPECT_EQ(Counter(player->username, 12), 120);

  const HttpAnswer end = http->Action(session, "GameEnd", R"({"void": false, "totalWin": [50, 0, 0, 0, 0, 0]})");
  ASSERT_EQ(end.status, 200) << end.reason;
  EXPECT_EQ(end.body, "");
  EXPECT_TRUE(end.Signed());
  // The end moves the session file into the Archive directory, where "ended" is no longer 0.
  EXPECT_FALSE(std::filesystem::exists(wallet->GameroundsDir() / name));
  EXPECT_NE(ParseJson(ReadFile(wallet->GameroundsDir() / "Archive" / name))["ended"].asUInt64(), 0u);
  // The jackpot is fed after the reply, while the request still holds the player.
  {
    // The lock is dropped again at once: getting it is the wait, and the checks below rely on it.
    ScopedLock wait(*player);
  }
  ASSERT_NE(wallet->roundStore.FindArchivedRound(gid), nullptr);
  EXPECT_EQ(wallet->roundStore.FindActiveRound(gid), nullptr);
  ASSERT_EQ(http->host.Contributions().size(), 1u);
  // The jackpot gets the round's bets of 30, not its net result of +20.
  EXPECT_EQ(http->host.Contributions()[0], Credits(30));
  {
    ScopedLock lock(*player);
    // A round that ends with a win raises 300 and 301; one that ends with a totalWin of zero
    // raises 300 and 302 instead.
    EXPECT_EQ(player->GetCounterCache(300).value, 1);
    EXPECT_EQ(player->GetCounterCache(301).value, 1);
    EXPECT_EQ(player->GetCounterCache(302).value, 0);
  }
  const HttpAnswer history = http->Action(session, "History");
  ASSERT_EQ(history.status, 200);
  ASSERT_EQ(history.Json().size(), 1u);
  EXPECT_EQ(history.Json()[0]["void"], false);

  // The round is over: its transactions are refused, and its status is the archived one.
  EXPECT_EQ(Book("Bet", "[1, 0, 0, 0, 0, 0]").reason,
            "Cannot execute game transactions because no game is in progress!");
  const HttpAnswer status = http->Action(session, "GameStatus", std::to_string(gid));
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.Json()["gid"].asUInt64(), gid);
  EXPECT_NE(status.Json()["ended"].asUInt64(), 0u);
  // Round number 0 asks for the session's running round, and the answer is null when there is
  // none.
  EXPECT_EQ(http->Action(session, "GameStatus", "0").body, "null\n");
  EXPECT_THAT(Findings(-30 + 50), IsEmpty());
}

TEST_F(NanoHttpGameTest, ConcurrentBetsNeverOverdraw)
{
  // Two sessions of one player betting at once on several server threads: each bet sees the
  // balance the one before it left.
  const std::string second = http->Login(player->username);
  Start();
  // A round belongs to a session, not to the player, so the second session needs its own start
  // before it can bet.
  ASSERT_EQ(http->Action(second, "GameStart").status, 200);
  std::atomic<int> booked{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> bettors;
  for (int i = 0; i < 8; ++i)
    bettors.emplace_back([&, i] {
      for (int bet = 0; bet < 3; ++bet) {
        // Odd threads use the second session and even ones the first, so both draw on the same
        // balance.
        const HttpAnswer answer = http->Action(i % 2 ? second : session, "Transaction",
                                               R"({"type": "Bet", "amount": [7, 0, 0, 0, 0, 0], "gameround": 0})");
        // An answer with any other status is counted in neither number, so the exact sums below
        // would expose it.
        if (answer.status == 200)
          ++booked;
        else if (answer.status == 405)
          ++refused;
      }
    });
  for (auto& bettor : bettors) bettor.join();
  // Of the 24 bets, 14 take 98 credits and leave 2, so a further bet of 7 cannot pass, whatever
  // the order of the threads.
  EXPECT_EQ(booked.load(), 14);  // 100 / 7
  EXPECT_EQ(refused.load(), 24 - 14);
  EXPECT_EQ(Balance(), Credits(2));
  EXPECT_EQ(Counter(player->username, 12), 2);
  EXPECT_EQ(Counter("MACHINE_1", 12), 0);  // the house's counter is not the player's
  EXPECT_THAT(Findings(-14 * 7), IsEmpty());
}

TEST_F(NanoHttpGameTest, RefusedTransactionsBookNothing)
{
  Start();
  // Counted after the start, so that a difference later could come only from the transactions
  // below.
  const long long rows = TransferRows();
  struct Case
  {
    const char* name;
    std::string type;
    std::string amount;
    int status;
    std::string reason;
  } cases[] = {
    {"bet above the balance", "Bet", "[101, 0, 0, 0, 0, 0]", 405, "Not enough credits for this bet!"},
    {"bet in another credit type", "Bet", "[0, 1, 0, 0, 0, 0]", 405, "Not enough credits for this bet!"},
    {"deposit", "Deposit", "[5, 0, 0, 0, 0, 0]", 406,
     "Cannot execute transactions of type 'Deposit' as a player action!"},
    {"withdraw", "withdraw", "[5, 0, 0, 0, 0, 0]", 406,
     "Cannot execute transactions of type 'Withdraw' as a player action!"},
    {"rollback", "Rollback", "[5, 0, 0, 0, 0, 0]", 406,
     "Cannot execute transactions of type 'Rollback' as a player action!"},
    {"zero", "Bet", "[0, 0, 0, 0, 0, 0]", 204, "transaction amount is empty!"},
    {"negative slot", "Win", "[-5, 10, 0, 0, 0, 0]", 500, "Error executing transaction!"},
    {"unknown type", "Steal", "[5, 0, 0, 0, 0, 0]", 400, "Context is invalid: unknown transaction type 'Steal'"},
  };
  // Each refusal must leave the balance at 100, or the next case would start from other money.
  // Deposit, Withdraw and Rollback are known types but not a player's to book, hence 406, while
  // "Steal" is no type at all and fails as a context. The slots are judged one by one: [-5, 10]
  // adds up to a positive amount and is still refused.
  for (const Case& c : cases) {
    const HttpAnswer answer = Book(c.type, c.amount);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.reason, c.reason) << c.name;
    EXPECT_EQ(Balance(), Credits(100)) << c.name;
  }
  EXPECT_EQ(TransferRows(), rows);
  EXPECT_EQ(Counter(player->username, 12), 100);
  // Exactly the balance passes.
  EXPECT_EQ(Book("Bet", "[100, 0, 0, 0, 0, 0]").status, 200);
  EXPECT_EQ(Balance(), Credits(0));
  EXPECT_THAT(Findings(-100), IsEmpty());
}

TEST_F(NanoHttpGameTest, BonusWithoutRoundWinNeedsOne)
{
  // Outside a round a win is refused, while a bonus is booked under round number 0. The balance of
  // 105 shows that just one of the two amounts arrived.
  EXPECT_EQ(Book("Win", "[5, 0, 0, 0, 0, 0]").status, 406);
  const HttpAnswer bonus = Book("bonus", "[5, 0, 0, 0, 0, 0]");
  ASSERT_EQ(bonus.status, 200) << bonus.reason;
  EXPECT_EQ(bonus.Json()["transaction"]["gid"].asUInt64(), 0u);
  EXPECT_EQ(Balance(), Credits(105));
}

TEST_F(NanoHttpGameTest, RollbackOnceOnlyOfThisPlayersGameTransactions)
{
  const uint64_t gid = Start();
  const HttpAnswer bet = Book("Bet", "[40, 0, 0, 0, 0, 0]");
  ASSERT_EQ(bet.status, 200);
  const uint64_t trid = bet.Json()["transaction"]["trid"].asUInt64();
  // Takes both numbers so that each can be wrong on its own. The round number has to be given
  // here: 0 does not stand for the running round as it does in Book().
  const auto rollback = [&](uint64_t t, uint64_t g) {
    return http->Action(session, "Rollback",
                        R"({"trid": )" + std::to_string(t) + R"(, "gid": )" + std::to_string(g) + "}");
  };
  EXPECT_EQ(rollback(0, gid).reason, "Bad transaction ID");
  EXPECT_EQ(rollback(trid, gid + 1).reason, "The game you are trying to rollback does not exist or is inactive");
  EXPECT_EQ(rollback(trid, 0).status, 406);
  EXPECT_EQ(rollback(999999, gid).reason, "The transaction you are trying to rollback does not exist");

  // The deposit of the set-up is the cashier's: not a game's to take back.
  uint64_t depositTrid = 0;
  // Must run before the other player's deposit below: at this point SetUp()'s deposit is the one
  // in the ledger, and the loop would otherwise keep whichever it meets last.
  for (const auto& [id, t] : wallet->ledger.Snapshot())
    if (t->type == +ENanoTransactionType::Deposit) depositTrid = id;
  const HttpAnswer cashier = rollback(depositTrid, gid);
  EXPECT_EQ(cashier.status, 500);
  EXPECT_EQ(cashier.reason, "Could not roll back the transaction!");

  // Another player's bet is not there for this session.
  auto other = wallet_testing::NewPlayer(*wallet, ENanoPlayerType::Persistent);
  ASSERT_EQ(http->Deposit(other->username, "[10, 0, 0, 0, 0, 0]").status, 200);
  const std::string otherSession = http->Login(other->username);
  ASSERT_EQ(http->Action(otherSession, "GameStart").status, 200);
  const HttpAnswer otherBet =
    http->Action(otherSession, "Transaction", R"({"type": "Bet", "amount": [10, 0, 0, 0, 0, 0], "gameround": 0})");
  ASSERT_EQ(otherBet.status, 200);
  // The ID exists and the round is this session's own, yet the answer is the same as for the
  // cashier's deposit.
  EXPECT_EQ(rollback(otherBet.Json()["transaction"]["trid"].asUInt64(), gid).reason,
            "Could not roll back the transaction!");

  const HttpAnswer done = rollback(trid, gid);
  ASSERT_EQ(done.status, 200) << done.reason;
  EXPECT_EQ(done.body, "");
  // A rollback is answered with an empty body and no signature, unlike a game end, which has an
  // empty body but is signed.
  EXPECT_EQ(done.Header("Authorization"), "");
  EXPECT_EQ(Balance(), Credits(100));
  EXPECT_EQ(Counter(player->username, 12), 100);
  // The second attempt must not pay the 40 again: the balance stays at 100 and does not become
  // 140.
  EXPECT_EQ(rollback(trid, gid).reason, "This transaction was already rolled back!");
  EXPECT_EQ(Balance(), Credits(100));
  // The other player's deposit and bet.
  EXPECT_THAT(Findings(-10, 110), IsEmpty());
}

TEST_F(NanoHttpGameTest, StartTwiceAndVoid)
{
  const uint64_t gid = Start();
  // Next() shows the coming number without taking it; the equal value after the refused start
  // proves that the refusal used up no number.
  const uint64_t next = wallet->gameroundIds.Next();
  const HttpAnswer again = http->Action(session, "GameStart");
  EXPECT_EQ(again.status, 405);
  EXPECT_EQ(again.reason, "Game already in progress!");
  EXPECT_EQ(wallet->gameroundIds.Next(), next);

  ASSERT_EQ(Book("Bet", "[25, 0, 0, 0, 0, 0]").status, 200);
  EXPECT_EQ(Balance(), Credits(75));
  const HttpAnswer voided = http->Action(session, "VoidGame");
  ASSERT_EQ(voided.status, 200);
  EXPECT_TRUE(voided.Signed());
  // Voiding gives the bet of 25 back, from 75 to 100, and the counter follows.
  EXPECT_EQ(Balance(), Credits(100));
  EXPECT_EQ(Counter(player->username, 12), 100);
  // The void has already ended the round, so neither a second void nor a game end finds one.
  EXPECT_EQ(http->Action(session, "VoidGame").reason, "There is no gameround started");
  EXPECT_EQ(http->Action(session, "GameEnd", R"({"void": true, "totalWin": [0, 0, 0, 0, 0, 0]})").reason,
            "There is no gameround started");
  // A voided round is archived like a finished one, so it can still be looked up.
  EXPECT_NE(wallet->roundStore.FindArchivedRound(gid), nullptr);
  EXPECT_THAT(Findings(0), IsEmpty());
}

TEST_F(NanoHttpGameTest, GameStartStoresTheNextFreeRoundNumber)
{
  const uint64_t first = Start();
  const std::string second = http->Login(player->username);
  // The second session gets the very next number: two rounds of one player can run side by side.
  const HttpAnswer other = http->Action(second, "GameStart");
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(std::stoull(other.body), first + 1);
  // Stored before the first answer, for a whole block of numbers: a start after a crash
  // continues beyond every number handed out.
  wallet->Check().session.commit();
  // The store holds the end of the block, not the last number used. With a Block of 10 and a first
  // number of 1 it would hold 11, and would still do so after the second start took 2.
  EXPECT_EQ(wallet->Check()._GetParamForIP("MACHINE_1", "GAMEROUND_ID", 11).AsInteger(0),
            static_cast<long>(first + TGameroundIds::Block));
}

TEST_F(NanoHttpGameTest, VoidEndCountsNothingKioskEndClearsHistory)
{
  Start();
  ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": true, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  {
    // The inner scope gives the player back before the next Start(); a lock still held there would
    // keep that request waiting on this very thread.
    ScopedLock lock(*player);
    EXPECT_EQ(player->GetCounterCache(300).value, 0);
  }
  Start();
  ASSERT_EQ(http->Action(session, "GameEnd", R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0]})").status, 200);
  ScopedLock lock(*player);
  // Two rounds have ended but 300 stands at 1: the void one was not counted.
  EXPECT_EQ(player->GetCounterCache(300).value, 1);
  EXPECT_EQ(player->GetCounterCache(302).value, 1);
  EXPECT_EQ(player->GetCounterCache(301).value, 0);
}

// A game-end context longer than the histories keep does not fit the action: refused before
// anything changes, so the round goes on and can end with a context that fits. One of the
// longest length that fits is kept whole by both histories.
TEST_F(NanoHttpGameTest, AGameEndContextTooLongForTheHistoriesIsRefused)
{
  const uint64_t gid = Start();
  ASSERT_EQ(Book("Bet", "[10, 0, 0, 0, 0, 0]").status, 200);
  // {"pad":"x...x","totalWin":[0,0,0,0,0,0],"void":false} in its compact form.
  const auto context = [](std::size_t compactBytes) {
    const std::string frame = R"({"pad":"","totalWin":[0,0,0,0,0,0],"void":false})";
    return R"({"void": false, "totalWin": [0, 0, 0, 0, 0, 0], "pad": ")" +
           std::string(compactBytes - frame.size(), 'x') + "\"}";
  };
  const std::size_t longest = wallet->Settings().historyEntryBytesMax;
  // 64u << 10 is 65536; the test depends on this setting and stops if it differs.
  ASSERT_EQ(longest, 64u << 10);
  const HttpAnswer refused = http->Action(session, "GameEnd", context(longest + 1));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.reason, "Context is invalid: game end object too large - its context takes " +
                              std::to_string(longest + 1) + " bytes, the histories keep at most " +
                              std::to_string(longest));
  // The refused end has left the round running, so asking for round 0 still gives its number.
  EXPECT_EQ(http->Action(session, "GameStatus", "0").Json()["gid"].asUInt64(), gid);
  {
    ScopedLock lock(*player);
    EXPECT_EQ(player->GetCounterCache(300).value, 0);
    EXPECT_TRUE(player->HistoryCopy().empty());
  }
  EXPECT_EQ(http->Action(session, "History").Json(), Json::Value(Json::arrayValue));
  // The jackpot is fed at a successful end, so the bet of 10 has not reached it yet.
  EXPECT_TRUE(http->host.Contributions().empty());

  const HttpAnswer ended = http->Action(session, "GameEnd", context(longest));
  ASSERT_EQ(ended.status, 200) << ended.reason;
  EXPECT_EQ(http->Action(session, "GameStatus", "0").body, "null\n");
  const Json::Value history = http->Action(session, "History").Json();
  ASSERT_EQ(history.size(), 1u);
  // 48 is the length of the frame without the pad: nothing was cut off.
  EXPECT_EQ(history[0]["pad"].asString().size(), longest - 48);
  // Held to the end of the test, which is possible because no request follows.
  ScopedLock lock(*player);
  player->FlushHistory();
  const auto kept = player->HistoryCopy();
  ASSERT_EQ(kept.size(), 1u);
  // The player's own history and the one answered over HTTP hold the same entry.
  EXPECT_EQ(kept.front(), history[0]);
  EXPECT_THAT(Findings(-10), IsEmpty());
}

TEST_F(NanoHttpGameTest, CommonRoadOfTheActions)
{
  // Not JSON; an empty body is null for every action.
  EXPECT_EQ(http->Action(session, "Balance", "{").reason.rfind("Error parsing context: ", 0), 0u);
  const HttpAnswer balance = http->Action(session, "balance");
  ASSERT_EQ(balance.status, 200);
  EXPECT_EQ(balance.body, "[100,0,0,0,0,0]\n");
  EXPECT_TRUE(balance.Signed());

  const HttpAnswer counters = http->Action(session, "Counters", "[12, 10, 500]");
  ASSERT_EQ(counters.status, 200);
  // Counters without a booking come back as zeros and are not left out. The comparison is of JSON
  // values, so the order of the members does not matter.
  EXPECT_EQ(counters.Json(),
            ParseJson(R"({"10": {"v": 0, "t": 0}, "12": {"v": 100, "t": 0}, "500": {"v": 0, "t": 0}})"));

  const HttpAnswer reserved =
    http->Action(session, "UpdateCounters", R"({"value": 5, "counterID": [51, 1000, 52], "source": "test"})");
  EXPECT_EQ(reserved.status, 405);
  // The reason names the reserved counters 51 and 52 but not 1000, which was in the same list.
  EXPECT_EQ(reserved.reason, "Cannot update reserved counter(s) [51, 52]");
  const HttpAnswer updated =
    http->Action(session, "UpdateCounters", R"({"value": 5, "counterID": 200, "incremental": true, "source": "test"})");
  ASSERT_EQ(updated.status, 200) << updated.reason;
  // counterID may be a single number as well as a list; the incremental 5 is added to a counter
  // that stood at 0.
  EXPECT_EQ(updated.Json()["200"]["v"], 5);

  const HttpAnswer param = http->Action(session, "SetParam", R"({"name": "color", "value": "blue"})");
  EXPECT_EQ(param.status, 200);
  EXPECT_EQ(param.body, "");
  // SetParam succeeds without a signature, whereas Logout below signs its empty body.
  EXPECT_EQ(param.Header("Authorization"), "");
  EXPECT_EQ(http->Action(session, "SetParam", R"({"name": "color"})").reason.rfind("Context is invalid: ", 0), 0u);

  const HttpAnswer logout = http->Action(session, "Logout");
  EXPECT_EQ(logout.status, 200);
  EXPECT_EQ(logout.body, "");
  EXPECT_TRUE(logout.Signed());
  // The logout has to come last, since the session is gone after it.
  EXPECT_EQ(http->Action(session, "Balance").reason, "Invalid session");
}

TEST_F(NanoHttpGameTest, PayoutRequestedByThePlayer)
{
  // player.payoutEnabled only tells clients whether to offer it ("config"): not consulted.
  http->host.payoutEnabled = false;
  // Locks the player for the one read and lets go on return, so it can be called between requests.
  const auto status = [&] {
    ScopedLock lock(*player);
    return player->Instance().status;
  };
  EXPECT_EQ(status(), "OFFLINE");
  Start();
  EXPECT_EQ(http->Action(session, "RequestPayout").reason, "Cannot payout during an active game!");
  // A payout is refused while a round runs, so the round must be voided before the request can
  // pass.
  ASSERT_EQ(http->Action(session, "VoidGame").status, 200);
  const HttpAnswer first = http->Action(session, "RequestPayout");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(status(), HANDPAY_STATUS);
  const HttpAnswer second = http->Action(session, "RequestPayout");
  // The repeated request is answered with 202, not with an error, and names the handpay already
  // under way.
  EXPECT_EQ(second.status, 202);
  EXPECT_EQ(second.reason, "Player is already in handpay!");
}

TEST_F(NanoHttpGameTest, AuthenticateAndClaim)
{
  http->host.authRequired = true;
  // The host requires authentication, but an unclaimed player has no password to ask for, so a
  // request without one succeeds.
  const HttpAnswer open = http->Action(session, "Authenticate");
  ASSERT_EQ(open.status, 200);
  EXPECT_EQ(open.Json()["authenticated"], true);
  EXPECT_EQ(open.Json()["player"]["claimed"], false);
  EXPECT_EQ(open.Json()["balance"], ParseJson("[100, 0, 0, 0, 0, 0]"));
  // Json::Value() is null: no round has been started in this session.
  EXPECT_EQ(open.Json()["gameround"], Json::Value());

  // Claiming makes "x" the player's password, and the answers below depend on it.
  ASSERT_EQ(http->Action(session, "Authenticate", R"({"pass": "x", "claim": true})").status, 200);
  EXPECT_TRUE(player->Claimed());
  EXPECT_EQ(http->Action(session, "Authenticate", R"({"pass": "y"})").reason, "bad password");
  // With a claimed player, a missing password is no error: the request succeeds and reports
  // authenticated as false. A wrong one gives the reason "bad password". Once the host no longer
  // requires authentication, the same request without a password reports true.
  EXPECT_EQ(http->Action(session, "Authenticate").Json()["authenticated"], false);
  http->host.authRequired = false;
  EXPECT_EQ(http->Action(session, "Authenticate").Json()["authenticated"], true);
  EXPECT_EQ(http->Action(session, "Authenticate", R"({"pass": "x"})").Json()["authenticated"], true);
  // Several requests above may have sent a broadcast; one that carries this session is enough.
  bool announced = false;
  for (const wallet_testing::Broadcast& broadcast : wallet->Broadcasts())
    if (broadcast.event == "player-authenticated" && broadcast.context["session"] == session) announced = true;
  EXPECT_TRUE(announced);
}
}  // namespace
