// Contributions of finished rounds, win checks with their retries, and the payment of wins,
// against the real jackpot database and module and a wallet over the real game database.
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/JobWatch.h"
#include "gamedb/tests/ScriptedFailures.h"
#include "gamedb/tests/TcpRelay.h"
#include "ground/TestPoints.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/jackpot/tests/JackpotFixture.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <soci/firebird/soci-firebird.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using ekvar::jackpot::EJackpotLevelStatus;
using gamedb::testing::ArmScriptedFailure;
using gamedb::testing::CategoryLog;
using gamedb::testing::InstallScriptedFailures;
using jackpot_testing::JackpotTest;
using jackpot_testing::LevelParams;
using jackpot_testing::PlainLevel;
using jackpot_testing::With;

namespace
{
constexpr int CASHABLE_COUNTER = 11;  // the balance counter of credit type 2

credit::CreditArray Credits(std::array<long, 6> slots) { return credit::CreditArray(slots); }

// A finished round of the player with the given transactions (type, credits in slot 1).
std::shared_ptr<Gameround> Round(uint64_t gid, const std::string& player,
                                 std::initializer_list<std::pair<ENanoTransactionType::_enumerated, long>> moves)
{
  auto round = std::make_shared<Gameround>(gid, player, "session");
  unsigned long trid = gid * 100;
  for (const auto& [type, credits] : moves) {
    const bool bet = type == ENanoTransactionType::Bet;
    round->transactions[trid] =
      std::make_shared<NanoTransaction>(trid, type, std::set<unsigned long>{}, bet ? player : "MACHINE_1",
                                        bet ? "MACHINE_1" : player, Credits({0, credits, 0, 0, 0, 0}), gid, 0, "");
    ++trid;
  }
  return round;
}

// "hh:mm" of the time of day now moved by some minutes, on the clock the jackpot database
// checks windows with (UTC).
std::string UtcTimeIn(int minutes)
{
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const int minuteOfDay = ((utc.tm_hour * 60 + utc.tm_min + minutes) % 1440 + 1440) % 1440;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", minuteOfDay / 60, minuteOfDay % 60);
  return text;
}

class JackpotWinTest : public JackpotTest
{
 protected:
  // A player of the wallet; its user name.
  std::string NewPlayer() { return wallet_testing::NewPlayer(*wallet)->username; }

  // One level between 100 and 200 whose pot stands at `pot` (reload `reload`, trigger 110),
  // loaded and reported; a new player of the wallet (its user name).
  std::string LoadOneLevelNearItsWin(double pot, double reload)
  {
    SetUpLevel(1, With(With(PlainLevel(), "_MIN_POT", "100"), "_MAX_POT", "200"));
    jackpot->levelCount = 1;
    Load();
    const std::string player = NewPlayer();
    SetRow("LEVEL1", "COUNTING", pot, reload, 110);
    RefreshAndReport();
    return player;
  }

  std::shared_ptr<NanoPlayer> Player(const std::string& username) { return wallet->playerRegistry.Find(username); }

  credit::CreditArray Balance(const std::string& username)
  {
    const auto player = Player(username);
    ScopedLock lock(*player);
    return player->Balance();
  }

  std::vector<std::shared_ptr<NanoTransaction>> Bonuses()
  {
    std::vector<std::shared_ptr<NanoTransaction>> found;
    for (const auto& [trid, transaction] : wallet->ledger.Snapshot())
      if (transaction && transaction->type == +ENanoTransactionType::Bonus) found.push_back(transaction);
    return found;
  }

  // The money a player has bet into a level's current phase, in cents; -1 when none.
  long long BetCents(const std::string& level, const std::string& player)
  {
    const auto rows = Query(
      "select cast(BET_MONEY * 100 as bigint) from JACKPOT_CLIENTS where JACKPOT_ID=? and "
      "CLIENT_IP=?",
      {level, player});
    return rows.rows.empty() ? -1 : std::stoll(*rows.rows[0][0]);
  }

  void RefreshAndReport()
  {
    jackpot->RefreshJackpotFromDB(/*wait=*/true);
    jackpot->UpdatePots();
  }

  // J_GAMBLE2 answers from a script of results, one row per call, in order.
  void ScriptChecks(const std::vector<std::pair<int, long long>>& answers)
  {
    jackpotDb.RunIsql(R"(
CREATE TABLE TEST_GAMBLE_SCRIPT (N INTEGER NOT NULL PRIMARY KEY, RESULT INTEGER, WIN_CENTS BIGINT);
SET TERM ^ ;
CREATE OR ALTER PROCEDURE J_GAMBLE2 (
  P_JACKPOT_ID VARCHAR(64), P_CLIENT_IP VARCHAR(64), P_MODE SMALLINT, P_CHANCE DOUBLE PRECISION)
RETURNS (RES_RESULT INTEGER, RES_CAPTION VARCHAR(256), RES_WIN_CENTS BIGINT)
AS
DECLARE VARIABLE V_N INTEGER;
BEGIN
  SELECT FIRST 1 N, RESULT, WIN_CENTS FROM TEST_GAMBLE_SCRIPT ORDER BY N INTO :V_N, :RES_RESULT, :RES_WIN_CENTS;
  DELETE FROM TEST_GAMBLE_SCRIPT WHERE N = :V_N;
  RES_CAPTION = 'scripted';
  SUSPEND;
END^
SET TERM ; ^
)");
    int n = 0;
    for (const auto& [result, cents] : answers)
      Execute("insert into TEST_GAMBLE_SCRIPT (N, RESULT, WIN_CENTS) values (?, ?, ?)", {++n, result, cents});
  }

  long long ScriptLeft() { return std::stoll(*Query("select count(*) from TEST_GAMBLE_SCRIPT").rows[0][0]); }

  // While armed, updates of the jackpot levels fail (so does a bet).
  void InstallBetFailure() { InstallScriptedFailures(jackpotDb, {{"BET", "JACKPOT_PHASE_DATA", "UPDATE"}}); }
  void SetBetFlag(bool on)
  {
    ArmScriptedFailure(sql, on ? "BET" : "");
    sql.commit();
  }

  // While armed, every change of a balance counter in the game database fails
  // (so does every credit transfer).
  void InstallPaymentFailure() { InstallScriptedFailures(database, {{"PAY", "DIGITAL_COUNTERS", "INSERT OR UPDATE"}}); }

  void SetGameFlag(bool on)
  {
    soci::session game(soci::firebird, database.ConnectString());
    ArmScriptedFailure(game, on ? "PAY" : "");
    game.commit();
  }

  // A real bet of the player in the round: the game database's record of who played it.
  void BetInRound(const std::string& username, uint64_t gid, long credits)
  {
    Fund(username, 0, credits);
    ASSERT_TRUE(wallet
                  ->NanoCreditTransfer(username, ENanoTransactionType::Bet, username, wallet->machineName,
                                       Credits({credits, 0, 0, 0, 0, 0}), static_cast<long>(gid), "bet")
                  .transaction);
  }

  // A RAM clear asked for on a thread of its own. A test that ends before it does stops the
  // jackpot first: the passes its retries hold go, and the clear ends.
  class FClear
  {
   public:
    FClear(TNanoWallet& wallet, TNanoJackpot& jackpot, ERamClearMode mode) :
        jackpotOfTest(jackpot),
        clear(std::async(std::launch::async,
                         [&wallet, mode] { return wallet.RamClear(mode, [](TNanoWallet::ERamClear) {}); }))
    {
    }
    ~FClear()
    {
      if (!clear.valid()) return;
      jackpotOfTest.Stop();
      clear.wait();
    }
    FClear(const FClear&) = delete;
    FClear& operator=(const FClear&) = delete;

    bool Ended() { return clear.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
    // The clear's outcome, once it ended; nullopt when it did not end by the deadline.
    std::optional<TNanoWallet::ERamClear> Outcome()
    {
      if (clear.wait_for(ClearWaitMax) != std::future_status::ready) return std::nullopt;
      return clear.get();
    }

   private:
    TNanoJackpot& jackpotOfTest;
    std::future<TNanoWallet::ERamClear> clear;
  };

  // A full RAM clear, once it waits for the passes given out before it. Fails the test when
  // the clear ran instead: nothing held it.
  std::unique_ptr<FClear> RamClearThatWaits()
  {
    auto clear = std::make_unique<FClear>(*wallet, *jackpot, ERamClearMode::Full);
    const auto until = std::chrono::steady_clock::now() + ClearWaitMax;
    while (!wallet->clearGate.WaitsForPasses() && !clear->Ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    EXPECT_TRUE(wallet->clearGate.WaitsForPasses()) << "the clear did not wait";
    return clear;
  }

  // Far longer than any step of a clear takes on a busy machine.
  static constexpr auto ClearWaitMax = std::chrono::seconds(120);

  // The player whose round 12 won a jackpot that could not be paid: the win waits, recorded,
  // and payments still fail.
  std::string UnpaidWinOfRound12()
  {
    InstallPaymentFailure();
    const std::string player = LoadOneLevelNearItsWin(150, 0);
    BetInRound(player, 12, 10);
    host.Clear();
    SetGameFlag(true);
    jackpot->ContributeRound(*Round(12, player, {{ENanoTransactionType::Bet, 10}}));
    FinishWork();
    return player;
  }
};

TEST_F(JackpotWinTest, RoundBetsFeedEveryLevelThatTakesThem)
{
  SetUpLevel(1, PlainLevel());
  SetUpLevel(2, With(PlainLevel(), "_MIN_BET_CENTS", "500"));
  SetUpLevel(3, PlainLevel());
  SetUpLevel(4, PlainLevel());
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  SetRow("LEVEL3", "DISABLED", 1, 0, 900);
  SetRow("LEVEL4", "WON", 1, 2, 900);
  RefreshAndReport();
  host.Clear();

  // 30 credits bet at 0.1 a credit: 3.0 money, 300 cents. The win does not count.
  const auto round = Round(
    7, "PLAYER_9", {{ENanoTransactionType::Bet, 10}, {ENanoTransactionType::Win, 50}, {ENanoTransactionType::Bet, 20}});
  jackpot->ContributeRound(*round);

  // In memory at once.
  EXPECT_DOUBLE_EQ(LevelAt(0)->GetValues().pot, 1.03);
  EXPECT_DOUBLE_EQ(LevelAt(0)->GetValues().backPot, 0.03);
  EXPECT_EQ(LevelAt(0)->GetValues().desc, "Last bet by PLAYER_9");
  EXPECT_FALSE(LevelAt(1)->dirty.load());
  EXPECT_FALSE(LevelAt(2)->dirty.load());
  EXPECT_DOUBLE_EQ(LevelAt(3)->GetValues().pot, 1);
  EXPECT_DOUBLE_EQ(LevelAt(3)->GetValues().backPot, 2.06);

  // In the database once the job ran: only the levels that took it.
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_9"), 300);
  EXPECT_EQ(BetCents("LEVEL2", "PLAYER_9"), -1);
  EXPECT_EQ(BetCents("LEVEL3", "PLAYER_9"), -1);
  EXPECT_EQ(BetCents("LEVEL4", "PLAYER_9"), 300);
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0300");
  EXPECT_EQ(Row("LEVEL1").Text(0, "DESCRIPTION"), "Last bet by PLAYER_9");
  EXPECT_EQ(Row("LEVEL4").Text(0, "POT_RELOAD_MONEY"), "2.0600");
  EXPECT_TRUE(jackpot->PendingRetries().empty());
  EXPECT_TRUE(host.Contexts("jackpot-won").empty());

  // The next report carries the levels that took it.
  jackpot->UpdatePots();
  const auto reported = host.Contexts("jackpot");
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0]["level"].asUInt(), 0u);
  EXPECT_EQ(reported[1]["level"].asUInt(), 3u);
}

TEST_F(JackpotWinTest, ContributionsAreExactWholeCents)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 0, 0, 900);
  RefreshAndReport();

  struct Case
  {
    const char* player;
    long credits;
    JackpotDenomination denomination;
    long long cents;  // -1: no contribution
  };
  const Case cases[] = {
    {"P_30_TENTHS", 30, {1, 10}, 300}, {"P_29_CENTS", 29, {1, 100}, 29},  // 29 × 0.01 as doubles is 28.999...
    {"P_HALF_CENT", 3, {1, 200}, 1},                                      // 0.015 money: 1.5 cents, truncated
    {"P_TOO_SMALL", 1, {1, 1000}, -1},                                    // 0.001 money is below the min bet of 0.01
    {"P_NOTHING", 0, {1, 10}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.player);
    host.SetDenomination(c.denomination);
    jackpot->Contribute(Credits({0, 0, c.credits, 0, 0, 0}), c.player, 1, /*player=*/{});
    FinishWork();
    EXPECT_EQ(BetCents("LEVEL1", c.player), c.cents);
  }
  // 1 % of 3.30 money in all.
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "0.0330");

  // Without a connection to the jackpot database nothing changes, in memory either.
  module->RequestClose();
  LevelAt(0)->dirty = false;
  jackpot->Contribute(Credits({0, 0, 100, 0, 0, 0}), "P_OFFLINE", 1, /*player=*/{});
  FinishWork();
  EXPECT_FALSE(LevelAt(0)->dirty.load());
  EXPECT_TRUE(jackpot->PendingRetries().empty());
}

TEST_F(JackpotWinTest, WinIsPaidOnceAsABonusAndAnnounced)
{
  const std::string player = LoadOneLevelNearItsWin(123.40, 5);
  host.Clear();
  CategoryLog log(LogNano);

  // 50 credits at 0.1: 5.0 money, 1 % of it brings the pot to 123.45.
  jackpot->ContributeRound(*Round(31, player, {{ENanoTransactionType::Bet, 50}}));
  FinishWork();

  const auto won = host.Contexts("jackpot-won");
  ASSERT_EQ(won.size(), 1u);
  EXPECT_EQ(won[0]["player"].asString(), player);
  EXPECT_EQ(won[0]["level"].asUInt(), 0u);
  EXPECT_EQ(won[0]["amount"].asUInt64(), 1234u);  // 12345 cents at 10 cents a credit

  const auto bonuses = Bonuses();
  ASSERT_EQ(bonuses.size(), 1u);
  EXPECT_EQ(bonuses[0]->from, wallet->machineName);
  EXPECT_EQ(bonuses[0]->to, player);
  EXPECT_EQ(bonuses[0]->amount, Credits({0, 0, 1234, 0, 0, 0}));
  EXPECT_EQ(bonuses[0]->gid, 31u);
  EXPECT_EQ(bonuses[0]->desc, "Jackpot won (LEVEL1)");
  EXPECT_EQ(Balance(player), Credits({0, 0, 1234, 0, 0, 0}));
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1234);
  EXPECT_EQ(Counter(wallet->machineName, CASHABLE_COUNTER), 0);
  EXPECT_EQ(log.Starting("Jackpot LEVEL1 won by " + player + " for 12345 cents pays 1234 credits").size(), 1u);

  // The level is won in memory and the synchronisation runs at the next pass.
  EXPECT_EQ(LevelAt(0)->Status(), EJackpotLevelStatus::Won);
  EXPECT_TRUE(jackpot->SyncTask()->IsEnabled());
  EXPECT_EQ(jackpot->SyncTask()->GetTimeRemainigToExecute(), 0u);

  // The database finished the phase and started the next one from the reload pot.
  const auto phases = Query("select DESCRIPTION, POT_VALUE_MONEY from JACKPOT_PHASE_DATA where STATUS='COMPLETED'");
  ASSERT_EQ(phases.rows.size(), 1u);
  EXPECT_EQ(phases.Text(0, "DESCRIPTION"), "Jackpot LEVEL1 won by " + player + " with 123.45. Players: 1");
  RefreshAndReport();
  EXPECT_EQ(LevelAt(0)->Status(), EJackpotLevelStatus::Counting);
  EXPECT_DOUBLE_EQ(LevelAt(0)->GetValues().pot, 5.05);
  ASSERT_EQ(LevelAt(0)->history.getCopy().size(), 1u);
  EXPECT_DOUBLE_EQ(LevelAt(0)->history.getCopy().front().pot, 123.45);

  // A next round below the new trigger wins nothing more.
  jackpot->ContributeRound(*Round(32, player, {{ENanoTransactionType::Bet, 50}}));
  FinishWork();
  EXPECT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(host.Contexts("jackpot-won").size(), 1u);
}

TEST_F(JackpotWinTest, ModesAndMysteryWindowDecideWins)
{
  struct Case
  {
    const char* name;
    LevelParams params;
    bool winnable;  // in memory and in the database
  };
  const LevelParams base = With(With(PlainLevel(), "_MIN_POT", "100"), "_MAX_POT", "200");
  const LevelParams mystery = With(base, "_MODE", "2");
  const Case rounds[][4] = {
    {
      {"none", With(base, "_MODE", "-1"), false},
      {"random", base, true},
      {"lucky number", With(base, "_MODE", "1"), true},
      {"mystery, inside its window", With(With(mystery, "_HOURS_FROM", UtcTimeIn(-60)), "_HOURS_TO", UtcTimeIn(60)),
       true},
    },
    {
      {"mystery, before its window", With(With(mystery, "_HOURS_FROM", UtcTimeIn(120)), "_HOURS_TO", UtcTimeIn(180)),
       false},
      {"mystery, the whole day", With(With(mystery, "_HOURS_FROM", "00:00"), "_HOURS_TO", "00:00"), true},
      {"random, below its minimum pot", With(base, "_MIN_POT", "160"), false},
      {"mystery, after its window", With(With(mystery, "_HOURS_FROM", UtcTimeIn(-180)), "_HOURS_TO", UtcTimeIn(-120)),
       false},
    },
  };
  const std::string player = NewPlayer();
  uint64_t gid = 100;
  for (const auto& round : rounds) {
    Execute("delete from CONFIGURATION where ATTR_NAME starting with 'J_LEVEL'");
    Execute("delete from JACKPOT_PHASE_DATA");
    for (unsigned i = 0; i < 4; ++i) SetUpLevel(i + 1, round[i].params);
    Load();
    for (unsigned i = 0; i < 4; ++i) SetRow("LEVEL" + std::to_string(i + 1), "COUNTING", 150, 0, 110);
    RefreshAndReport();
    for (unsigned i = 0; i < 4; ++i) {
      SCOPED_TRACE(round[i].name);
      EXPECT_EQ(LevelAt(i)->CanBeWon(), round[i].winnable);
    }
    host.Clear();
    const std::size_t paidBefore = Bonuses().size();

    jackpot->ContributeRound(*Round(++gid, player, {{ENanoTransactionType::Bet, 10}}));
    FinishWork();
    std::set<unsigned> wonLevels;
    for (const Json::Value& won : host.Contexts("jackpot-won")) {
      wonLevels.insert(won["level"].asUInt());
      EXPECT_EQ(won["amount"].asUInt64(), 1500u);  // 150.01 money
    }
    std::size_t winners = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const auto& c = round[i];
      SCOPED_TRACE(c.name);
      EXPECT_EQ(wonLevels.count(i) == 1, c.winnable);
      EXPECT_EQ(Row("LEVEL" + std::to_string(i + 1)).Text(0, "STATUS"), c.winnable ? "RESET" : "COUNTING");
      winners += c.winnable ? 1 : 0;
    }
    EXPECT_EQ(Bonuses().size(), paidBefore + winners);
  }
}

TEST_F(JackpotWinTest, CheckAskedAgainIsRetriedUntilItDecides)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  ScriptChecks({{1, 0}, {1, 0}, {1, 0}, {2, 500}, {1, 0}, {0, 0}});
  Load();
  const std::string player = NewPlayer();

  jackpot->ContributeRound(*Round(5, player, {{ENanoTransactionType::Bet, 20}}));
  FinishWork();
  for (int answered = 1; answered <= 3; ++answered) {
    SCOPED_TRACE(answered);
    const auto retries = jackpot->PendingRetries();
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]->GetName(), "JP check for " + player);
    EXPECT_EQ(retries[0]->GetInterval(), 1000u);
    EXPECT_FALSE(jackpot->SyncTask()->IsEnabled());
    EXPECT_TRUE(Bonuses().empty());
    ASSERT_EQ(RunRetries(), 1u);
  }
  // The fourth check won: paid once, the synchronisation runs at once, nothing is pending.
  EXPECT_TRUE(jackpot->PendingRetries().empty());
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 50, 0, 0, 0}));
  EXPECT_EQ(host.Contexts("jackpot-won").size(), 1u);
  EXPECT_EQ(LevelAt(0)->Status(), EJackpotLevelStatus::Won);
  EXPECT_TRUE(jackpot->SyncTask()->IsEnabled());
  EXPECT_EQ(jackpot->SyncTask()->GetTimeRemainigToExecute(), 0u);
  // The bet itself went in once.
  EXPECT_EQ(BetCents("LEVEL1", player), 200);
  EXPECT_EQ(ScriptLeft(), 2);

  // A retried check that ends without a win lets the synchronisation run again.
  jackpot->ContributeRound(*Round(6, player, {{ENanoTransactionType::Bet, 20}}));
  FinishWork();
  EXPECT_FALSE(jackpot->SyncTask()->IsEnabled());
  ASSERT_EQ(RunRetries(), 1u);
  EXPECT_TRUE(jackpot->PendingRetries().empty());
  EXPECT_TRUE(jackpot->SyncTask()->IsEnabled());
  EXPECT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(ScriptLeft(), 0);
}

TEST_F(JackpotWinTest, ContributionThatFailedIsRecordedOnceLater)
{
  InstallBetFailure();
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  RefreshAndReport();
  SetBetFlag(true);
  CategoryLog log(LogNano);

  jackpot->ContributeRound(*Round(9, "PLAYER_5", {{ENanoTransactionType::Bet, 40}}));
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_5"), -1);
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0000");
  ASSERT_EQ(jackpot->PendingRetries().size(), 1u);
  EXPECT_EQ(log.Starting("Jackpot database work for player PLAYER_5 did not complete, retrying.").size(), 1u);

  SetBetFlag(false);
  ASSERT_EQ(RunRetries(), 1u);
  EXPECT_TRUE(jackpot->PendingRetries().empty());
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_5"), 400);
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0400");

  // One that keeps failing is given up after its last run, and says so.
  SetBetFlag(true);
  jackpot->ContributeRound(*Round(10, "PLAYER_6", {{ENanoTransactionType::Bet, 40}}));
  FinishWork();
  unsigned retried = 0;
  while (RunRetries() == 1) ++retried;
  EXPECT_EQ(retried, TNanoJackpot::FAILED_JOB_RUN_COUNT_MAX - 1);
  EXPECT_EQ(log
              .Starting("Jackpot contribution of 400 cents by PLAYER_6 in game round 10 could not be recorded and is "
                        "given up!")
              .size(),
            1u);
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_6"), -1);
}

TEST_F(JackpotWinTest, PaymentThatFailedIsPaidOnceLater)
{
  InstallPaymentFailure();
  const std::string player = LoadOneLevelNearItsWin(150, 0);
  host.Clear();
  CategoryLog log(LogNano);
  SetGameFlag(true);

  jackpot->ContributeRound(*Round(12, player, {{ENanoTransactionType::Bet, 10}}));
  FinishWork();
  EXPECT_EQ(log.Starting("Error paying in jackpot of 1500 for player " + player + "!").size(), 1u);
  EXPECT_TRUE(host.Contexts("jackpot-won").empty());
  EXPECT_TRUE(Bonuses().empty());
  EXPECT_EQ(LevelAt(0)->Status(), EJackpotLevelStatus::Won);
  const auto retries = jackpot->PendingRetries();
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0]->GetName(), "JP payment for " + player);

  SetGameFlag(false);
  ASSERT_EQ(RunRetries(), 1u);
  EXPECT_TRUE(jackpot->PendingRetries().empty());
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1500);
  EXPECT_EQ(Balance(player), Credits({0, 0, 1500, 0, 0, 0}));
  ASSERT_EQ(host.Contexts("jackpot-won").size(), 1u);
  EXPECT_EQ(host.Contexts("jackpot-won")[0]["amount"].asUInt64(), 1500u);
  // The database decided one win only.
  EXPECT_EQ(Query("select count(*) from JACKPOT_PHASE_DATA where STATUS='COMPLETED'").Text(0, "COUNT"), "1");
}

TEST_F(JackpotWinTest, StopEndsRetriesAndWork)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  ScriptChecks({{1, 0}, {2, 500}});
  Load();
  jackpot->ContributeRound(*Round(5, "PLAYER_2", {{ENanoTransactionType::Bet, 20}}));
  FinishWork();
  const auto retries = jackpot->PendingRetries();
  ASSERT_EQ(retries.size(), 1u);
  jackpot->Stop();
  EXPECT_FALSE(retries[0]->IsValid());
  EXPECT_TRUE(jackpot->PendingRetries().empty());
  // Work offered after the stop is not taken.
  jackpot->ContributeRound(*Round(6, "PLAYER_2", {{ENanoTransactionType::Bet, 20}}));
  FinishWork();
  tasks.ProcessTasks(duziv_sdl2::TimedTaskNormal);
  EXPECT_TRUE(Bonuses().empty());
  EXPECT_EQ(ScriptLeft(), 1);
}
}  // namespace

namespace
{
TEST_F(JackpotWinTest, StopStillRecordsQueuedContributions)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  RefreshAndReport();

  // Queued and not waited for: the stop lets them reach the database.
  for (uint64_t gid = 1; gid <= 5; ++gid)
    jackpot->ContributeRound(*Round(gid, "PLAYER_3", {{ENanoTransactionType::Bet, 10}}));
  jackpot->Stop();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_3"), 500);
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0500");
}
}  // namespace

namespace
{
TEST_F(JackpotWinTest, WorkDroppedByAStoppedRunnerIsReportedAndNeverWaitedFor)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  RefreshAndReport();
  CategoryLog log(LogNano);

  wallet->TaskRunner().ShutdownTaskWorkers();
  jackpot->ContributeRound(*Round(8, "PLAYER_4", {{ENanoTransactionType::Bet, 10}}));
  jackpot->WaitForWork();
  jackpot->Stop();
  EXPECT_EQ(log
              .Starting("Jackpot work for player PLAYER_4 in game round 8 was dropped unrun (100 cents bet, 0 credits "
                        "won)!")
              .size(),
            1u);
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_4"), -1);
}
}  // namespace

namespace
{
// The wallet's records of unpaid wins in the transaction store.
std::vector<std::string> WinRecords(TNanoWallet& wallet)
{
  std::vector<std::string> keys;
  std::unique_ptr<rocksdb::Iterator> it(wallet.TransactionStore()->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(journal::JackpotWinPrefix); it->Valid() && it->key().starts_with(journal::JackpotWinPrefix); it->Next())
    keys.push_back(it->key().ToString());
  return keys;
}

TEST_F(JackpotWinTest, UnpaidWinIsRecordedAndPaidOnceAtTheNextStart)
{
  const std::string player = UnpaidWinOfRound12();
  ASSERT_TRUE(Bonuses().empty());
  ASSERT_EQ(jackpot->PendingRetries().size(), 1u);
  const auto phase = Query("select JACKPOT_ID from JACKPOT_PHASE_DATA where STATUS='COMPLETED'");
  ASSERT_EQ(phase.rows.size(), 1u);
  EXPECT_EQ(WinRecords(*wallet), std::vector<std::string>{journal::JackpotWinPrefix + *phase.rows[0][0]});

  // A stop with the payment's retry pending keeps the win's record.
  jackpot->Stop();
  EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  EXPECT_TRUE(Bonuses().empty());

  // The next start pays it, once.
  SetGameFlag(false);
  jackpot = std::make_unique<TNanoJackpot>(*wallet, host, *module, tasks);
  CategoryLog log(LogNano);
  jackpot->SettleLeftWork();
  FinishWork();
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 1500, 0, 0, 0}));
  EXPECT_EQ(Bonuses()[0]->gid, 12u);
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1500);
  EXPECT_EQ(Balance(player), Credits({0, 0, 1500, 0, 0, 0}));
  EXPECT_EQ(host.Contexts("jackpot-won").size(), 1u);
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_EQ(log.Starting("Jackpot LEVEL1 won by " + player + " (game round 12) for 15001 cents was left unpaid").size(),
            1u);
  jackpot->SettleLeftWork();
  FinishWork();
  EXPECT_EQ(Bonuses().size(), 1u);
}

TEST_F(JackpotWinTest, AWinOfAPlayerDeletedBeforeItsPaymentGoesToTheDeadPlayers)
{
  const std::string player = UnpaidWinOfRound12();
  ASSERT_TRUE(Bonuses().empty());
  jackpot->Stop();
  SetGameFlag(false);
  // The player leaves while its win waits for its payment: its money went to DEAD_PLAYERS.
  {
    const auto gone = Player(player);
    ScopedLock lock(*gone);
    ASSERT_TRUE(gone->DeletePlayer(/*removeFromDatabase=*/true));
  }
  wallet->playerRegistry.Erase(player);
  wallet->DrainJobs();

  jackpot = std::make_unique<TNanoJackpot>(*wallet, host, *module, tasks);
  CategoryLog log(LogNano);
  jackpot->SettleLeftWork();
  FinishWork();
  // No balance for an account nobody holds: the win went the way of the player's other money.
  wallet->Check().session.commit();
  long long rows = -1;
  std::string name = player;
  wallet->Check().session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS WHERE CLIENT_IP=?", soci::use(name),
    soci::into(rows);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, CASHABLE_COUNTER), 1500);
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->to, DEAD_PLAYER_CLIENT_IP);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 1500, 0, 0, 0}));
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_EQ(log
              .Starting("Jackpot LEVEL1 won by " + player + " (game round 12) goes to " + DEAD_PLAYER_CLIENT_IP +
                        ": the player was deleted")
              .size(),
            1u);
}

// A win of a player whose deletion is in doubt waits: paid now, it would land on an account
// the database may no longer have, and a stop before the deletion's settling would strand it
// there. Its record kept, it is tried again, and paid once the deletion is settled: found done,
// to the dead players' account.
TEST_F(JackpotWinTest, AWinOfAPlayerWhoseDeletionIsInDoubtWaitsForItsSettling)
{
  InstallScriptedFailures(database,
                          {{"PAY", "DIGITAL_COUNTERS", "INSERT OR UPDATE"}, {"DEL", "DIGITAL_COUNTERS", "DELETE"}});
  const std::string player = LoadOneLevelNearItsWin(150, 0);
  BetInRound(player, 12, 10);
  SetGameFlag(true);
  jackpot->ContributeRound(*Round(12, player, {{ENanoTransactionType::Bet, 10}}));
  FinishWork();
  jackpot->Stop();
  ASSERT_EQ(WinRecords(*wallet).size(), 1u);
  // The deletion's job fails after its registry row went, and the database cannot tell yet
  // whether the deletion was done.
  soci::session game(soci::firebird, database.ConnectString());
  ArmScriptedFailure(game, "DEL");
  game << "DELETE FROM INSTANCES WHERE INSTANCE_ID = '" + player + "'";
  game.commit();
  const auto leaving = Player(player);
  {
    ScopedLock lock(*leaving);
    EXPECT_FALSE(leaving->DeletePlayer(/*removeFromDatabase=*/true));
  }
  ASSERT_TRUE(leaving->DeletionInDoubt());

  jackpot = std::make_unique<TNanoJackpot>(*wallet, host, *module, tasks);
  CategoryLog log(LogNano);
  jackpot->SettleLeftWork();
  FinishWork();
  EXPECT_TRUE(Bonuses().empty());
  EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  EXPECT_EQ(log
              .Starting("Jackpot LEVEL1 won by " + player +
                        " (game round 12) waits for the deletion of the player to be settled")
              .size(),
            1u);
  ASSERT_EQ(jackpot->PendingRetries().size(), 1u);

  ArmScriptedFailure(game, "");
  game.commit();
  {
    ScopedLock lock(*leaving);
    EXPECT_TRUE(leaving->SettleDeletion());
  }
  wallet->playerRegistry.EraseIfSame(leaving);
  ASSERT_EQ(RunRetries(), 1u);
  FinishWork();
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->to, DEAD_PLAYER_CLIENT_IP);
  EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, CASHABLE_COUNTER), 1500);
  EXPECT_TRUE(WinRecords(*wallet).empty());
}

// A win is paid to the account that played the round. Its player deleted, a new player
// given the same number (so the same name) is another account: the win goes the way of the
// deleted player's money, to DEAD_PLAYERS, whether its payment is tried again in this run or
// read back from the store at the next start.
class JackpotWinnerTest : public JackpotWinTest
{
 protected:
  // The winner of round 12, whose payment failed, is deleted and its number given to a new
  // player; payments go through again. The new player's name.
  std::string WinnersNumberGivenToANewPlayer()
  {
    const std::string winner = UnpaidWinOfRound12();
    EXPECT_TRUE(Bonuses().empty());
    SetGameFlag(false);
    {
      const auto gone = Player(winner);
      ScopedLock lock(*gone);
      EXPECT_TRUE(gone->DeletePlayer(/*removeFromDatabase=*/true));
    }
    wallet->playerRegistry.Erase(winner);
    wallet->DrainJobs();
    const std::string newcomer = NewPlayer();
    EXPECT_EQ(newcomer, winner);
    return newcomer;
  }

  void ExpectPaidToTheDeadPlayers(const std::string& newcomer, const CategoryLog& log)
  {
    EXPECT_EQ(Balance(newcomer), Credits({0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Counter(newcomer, CASHABLE_COUNTER), 0);
    EXPECT_EQ(Counter(DEAD_PLAYER_CLIENT_IP, CASHABLE_COUNTER), 1500);
    ASSERT_EQ(Bonuses().size(), 1u);
    EXPECT_EQ(Bonuses()[0]->to, DEAD_PLAYER_CLIENT_IP);
    EXPECT_EQ(Bonuses()[0]->gid, 12u);
    EXPECT_EQ(log
                .Starting("Jackpot LEVEL1 won by " + newcomer + " (game round 12) goes to " + DEAD_PLAYER_CLIENT_IP +
                          ": the player was deleted")
                .size(),
              1u);
  }
};

TEST_F(JackpotWinnerTest, ARetriedPaymentIsNotMadeToANewPlayerGivenTheWinnersNumber)
{
  const std::string newcomer = WinnersNumberGivenToANewPlayer();
  CategoryLog log(LogNano);
  ASSERT_EQ(RunRetries(), 1u);
  ExpectPaidToTheDeadPlayers(newcomer, log);
}

TEST_F(JackpotWinnerTest, AWinPaidAtTheNextStartIsNotPaidToANewPlayerGivenTheWinnersNumber)
{
  const std::string newcomer = WinnersNumberGivenToANewPlayer();
  jackpot->Stop();
  EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  jackpot = std::make_unique<TNanoJackpot>(*wallet, host, *module, tasks);
  CategoryLog log(LogNano);
  jackpot->SettleLeftWork();
  FinishWork();
  ExpectPaidToTheDeadPlayers(newcomer, log);
  EXPECT_TRUE(WinRecords(*wallet).empty());
}

TEST_F(JackpotWinTest, ExceptionInThePaymentIsAFailedPaymentAndRetried)
{
  const std::string player = LoadOneLevelNearItsWin(150, 0);
  int throws = 1;
  wallet->SetBeforeJob([&throws](EWalletDB job) {
    if (job == EWalletDB::Transfers && throws-- > 0) throw std::runtime_error("broken payment");
  });

  jackpot->ContributeRound(*Round(14, player, {{ENanoTransactionType::Bet, 10}}));
  FinishWork();
  EXPECT_TRUE(Bonuses().empty());
  EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  ASSERT_EQ(RunRetries(), 1u);
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1500);
  EXPECT_TRUE(WinRecords(*wallet).empty());
  wallet->SetBeforeJob(nullptr);
}

TEST_F(JackpotWinTest, WinRecordedBeforeItsCommitIsPaidOnlyWhenTheDatabaseHasItsPhase)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  const std::string player = NewPlayer();
  Execute(
    "insert into JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, LAST_UPDATE) values ('LEVEL1_77', 'COMPLETED', "
    "CURRENT_TIMESTAMP)");
  const auto record = [&player](const std::string& phase, long long cents) {
    Json::Value json(Json::objectValue);
    json["level"] = "LEVEL1";
    json["level-id"] = 0;
    json["player"] = player;
    json["gid"] = 21;
    json["cents"] = Json::Int64(cents);
    json["phase"] = phase;
    json["committed"] = false;
    return writeJSON(json);
  };
  rocksdb::WriteOptions sync;
  sync.sync = true;
  // Killed between the record and the commit: one commit happened, the other did not.
  ASSERT_TRUE(
    wallet->TransactionStore()->Put(sync, journal::JackpotWinPrefix + "LEVEL1_77", record("LEVEL1_77", 700)).ok());
  ASSERT_TRUE(
    wallet->TransactionStore()->Put(sync, journal::JackpotWinPrefix + "LEVEL1_78", record("LEVEL1_78", 900)).ok());
  jackpot->SettleLeftWork();
  FinishWork();
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 70, 0, 0, 0}));
  EXPECT_TRUE(WinRecords(*wallet).empty());
}
}  // namespace

namespace
{
// The contributions the store keeps until the jackpot database counted them: key and record.
std::vector<std::pair<std::string, std::string>> KeptContributions(TNanoWallet& wallet)
{
  std::vector<std::pair<std::string, std::string>> kept;
  std::unique_ptr<rocksdb::Iterator> it(wallet.TransactionStore()->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(journal::JackpotContributionPrefix);
       it->Valid() && it->key().starts_with(journal::JackpotContributionPrefix); it->Next())
    kept.emplace_back(it->key().ToString(), it->value().ToString());
  return kept;
}

// A round's contribution is kept in the store before its end is answered. A stop that comes
// before the jackpot database counted it (before its job ran, or after its commit and before
// its record was gone from the disk) leaves it to the next start, which counts it once.
TEST_F(JackpotWinTest, AContributionKeptAcrossAStopIsCountedOnceByTheNextStart)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  struct Case
  {
    const char* player;
    bool committedBeforeTheStop;
  };
  const Case cases[] = {{"PLAYER_BEFORE_ITS_JOB", false}, {"PLAYER_AFTER_ITS_COMMIT", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.player);
    TNanoJackpot::FContribution contribution =
      jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), c.player, 3, /*player=*/{});
    const auto kept = KeptContributions(*wallet);
    ASSERT_EQ(kept.size(), 1u);
    const std::string id = kept[0].first.substr(journal::JackpotContributionPrefix.size());
    if (c.committedBeforeTheStop) {
      jackpot->Contribute(std::move(contribution));
      FinishWork();
      EXPECT_EQ(BetCents("LEVEL1", c.player), 400);
      EXPECT_TRUE(KeptContributions(*wallet).empty());
    }
    // The process ends: what it held in memory goes.
    contribution = {};
    jackpot->Stop();
    if (c.committedBeforeTheStop) {
      // Killed before the record's removal reached the disk, and so before its row went.
      ASSERT_TRUE(wallet->TransactionStore()->Put(rocksdb::WriteOptions(), kept[0].first, kept[0].second).ok());
      Execute(
        "update or insert into NANO_JACKPOT_CONTRIBUTIONS (CONTRIBUTION_ID) values (?) matching "
        "(CONTRIBUTION_ID)",
        {id});
    }

    NewJackpot();
    CategoryLog log(LogNano);
    Load();
    jackpot->SettleLeftWork();
    FinishWork();
    EXPECT_EQ(BetCents("LEVEL1", c.player), 400);
    EXPECT_TRUE(KeptContributions(*wallet).empty());
    EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
    EXPECT_TRUE(jackpot->PendingRetries().empty());
    EXPECT_EQ(log
                .Starting("Jackpot contribution " + id + " of 400 cents by " + c.player + " in game round 3 was " +
                          (c.committedBeforeTheStop ? "committed in the jackpot database: it is not run again"
                                                    : "never committed in the jackpot database: it runs again"))
                .size(),
              1u);
  }
  // The pot took each once: 1 % of 4.00 money twice.
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0800");
  // Their rows go once no record names them any more.
  jackpot->Stop();
  EXPECT_EQ(Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT"), "0");
}

// A jackpot database made before the table that names the contributions counted: contributions
// are counted, not kept (a stop before their job committed loses them), and the load says so.
TEST_F(JackpotWinTest, WithoutItsTableAContributionIsCountedAndNotKept)
{
  jackpotDb.RunIsql("DROP TABLE NANO_JACKPOT_CONTRIBUTIONS;");
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  CategoryLog log(LogNano);
  Load();
  EXPECT_EQ(log.Starting("The jackpot database has no NANO_JACKPOT_CONTRIBUTIONS table").size(), 1u);
  EXPECT_FALSE(jackpot->ContributionsCounted());
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  TNanoJackpot::FContribution contribution =
    jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_8", 4, /*player=*/{});
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_8"), 400);
}

// Fails the next runs of the module's jobs (none when given 0), as a jackpot database that
// cannot be asked fails them.
class FailingRuns
{
 public:
  FailingRuns(const TDBManager& module, int count) :
      left(std::make_shared<std::atomic<int>>(count)),
      watch(module, /*submitting=*/{}, [left = left](bool /*queued*/) {
        if (left->fetch_sub(1) > 0) throw std::runtime_error("the jackpot database cannot be asked");
      })
  {
  }

 private:
  std::shared_ptr<std::atomic<int>> left;
  gamedb::testing::JobWatch watch;
};

// The load could not learn whether the jackpot database has the table that names the
// contributions counted: the contribution the stop kept is settled all the same in that run,
// the answer asked again when it is needed (by the start's settling, else by the settling of
// that contribution, at once or at its next try), and from then on contributions are kept
// again. The failed ask is said once, and so is the answer that follows it.
TEST_F(JackpotWinTest, AFailedAskForItsTableIsAskedAgainWhenTheAnswerIsNeeded)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  struct Case
  {
    const char* player;
    // The asks that fail after the load's: the start's settling's, then the contribution's
    // settling's.
    int failedAsksAfterTheLoad;
  };
  const Case cases[] = {
    {"PLAYER_ASKED_BY_THE_START", 0}, {"PLAYER_ASKED_BY_ITS_SETTLING", 1}, {"PLAYER_ASKED_AT_ITS_NEXT_TRY", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.player);
    // Kept, and the stop came before its job.
    TNanoJackpot::FContribution contribution =
      jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), c.player, 5, /*player=*/{});
    ASSERT_EQ(KeptContributions(*wallet).size(), 1u);
    contribution = {};
    jackpot->Stop();

    NewJackpot();
    CategoryLog log(LogNano);
    // The load's first job is its ask.
    {
      FailingRuns loadsAsk(*module, 1);
      Load();
    }
    EXPECT_FALSE(jackpot->ContributionsCounted());
    {
      FailingRuns asksAfter(*module, c.failedAsksAfterTheLoad);
      jackpot->SettleLeftWork();
      FinishWork();
      for (int tries = 0; tries < 3 && !jackpot->PendingRetries().empty(); ++tries) RunRetries();
    }

    EXPECT_TRUE(jackpot->ContributionsCounted());
    EXPECT_EQ(BetCents("LEVEL1", c.player), 400);
    EXPECT_TRUE(KeptContributions(*wallet).empty());
    EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
    EXPECT_TRUE(jackpot->PendingRetries().empty());
    EXPECT_EQ(
      log.Starting("The jackpot database could not say whether it has the NANO_JACKPOT_CONTRIBUTIONS table").size(),
      1u);
    EXPECT_EQ(log.Starting("The jackpot database has the NANO_JACKPOT_CONTRIBUTIONS table").size(), 1u);
  }
  // Kept again, and counted.
  TNanoJackpot::FContribution contribution =
    jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_KEPT_AGAIN", 6, /*player=*/{});
  EXPECT_EQ(KeptContributions(*wallet).size(), 1u);
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_KEPT_AGAIN"), 400);
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  // The pot took each once: 1 % of 4.00 money four times.
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.1600");
}

// A contribution made while the jackpot database could not say whether it has the table is
// not kept (the round's end does not wait for that database), but its run asks again: it is
// counted by its row, and the next contribution is kept.
TEST_F(JackpotWinTest, AContributionMadeWhileItsTableIsUnknownAsksAgain)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  {
    FailingRuns loadsAsk(*module, 1);
    Load();
  }
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  EXPECT_FALSE(jackpot->ContributionsCounted());

  TNanoJackpot::FContribution contribution =
    jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_UNKEPT", 7, /*player=*/{});
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_TRUE(jackpot->ContributionsCounted());
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_UNKEPT"), 400);
  EXPECT_EQ(Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT"), "1");

  contribution = jackpot->KeepContribution(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_KEPT", 8, /*player=*/{});
  EXPECT_EQ(KeptContributions(*wallet).size(), 1u);
  jackpot->Contribute(std::move(contribution));
  FinishWork();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_KEPT"), 400);
  EXPECT_TRUE(KeptContributions(*wallet).empty());
}

// A contribution whose run did not commit runs again later; a RAM clear asked for meanwhile
// waits for it, so its bet feeds the pot the clear then resets, not the reset one.
TEST_F(JackpotWinTest, ARamClearWaitsForAContributionThatRunsAgain)
{
  // In the game database, whose levels the clear resets.
  JackpotInGameDatabase(database.Server().host, database.ProgramsUser());
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  RefreshAndReport();
  {
    FailingRuns failing(*module, 1);
    jackpot->ContributeRound(*Round(9, "PLAYER_5", {{ENanoTransactionType::Bet, 40}}));
    FinishWork();
  }
  ASSERT_EQ(jackpot->PendingRetries().size(), 1u);

  const auto clear = RamClearThatWaits();
  ASSERT_EQ(RunRetries(), 1u);
  EXPECT_EQ(clear->Outcome(), TNanoWallet::ERamClear::Cleared);
  EXPECT_EQ(Row("LEVEL1").Text(0, "STATUS"), "RESET");
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_5"), -1);
  EXPECT_EQ(Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT"), "1");
}

// The jackpot's objects in the game database (where the program keeps them by default),
// reached through a relay that loses the answer of a commit held at the server, logged in as
// the programs' user: with the right to end its own attachments that our scripts give it
// (true), or without it, as on a database made before they gave it.
class JackpotHeldCommitTest : public JackpotWinTest, public ::testing::WithParamInterface<bool>
{
 protected:
  static constexpr uint16_t FirebirdPort = 3050;
  static constexpr auto Deadline = std::chrono::seconds(60);

  void SetUp() override
  {
    if (!GetParam()) database.RevokeAttachmentEnding();
    JackpotInGameDatabase(relay.ServerAddress(), database.ProgramsUser());
  }

  // The commit the gate was armed for is held at the server when the link goes silent: the
  // module finds the link dead and gives the connection up, while the server keeps its
  // attachment, as after a real outage, and carries the commit on. New connections pass again
  // (the silent ones stay frozen), and the module serves again (its reconnect first ends the
  // lost attachment, when it may). The reconnect itself is waited for: the work in doubt ends
  // before the DB thread marks the connection lost, so Connected() may still say true then.
  void LoseTheHeldCommitsAnswer()
  {
    ASSERT_TRUE(gate.WaitUntilHeld(Deadline)) << "the jackpot's commit was not held";
    auto reconnected = std::make_shared<std::promise<void>>();
    std::future<void> back = reconnected->get_future();
    module->WhenReconnected([reconnected] { reconnected->set_value(); });
    relay.DropSilently();
    FinishWork();
    relay.RestoreHoldingInFlight();
    ASSERT_EQ(back.wait_for(Deadline), std::future_status::ready) << "the module did not reconnect";
    ASSERT_TRUE(module->Connected());
  }

  // A new player's round 12 wins the only level, and its contribution's commit is held and its
  // answer lost: the win is recorded, in doubt. The player's name.
  std::string WinInDoubtOfRound12()
  {
    SetUpLevel(1, With(With(PlainLevel(), "_MIN_POT", "100"), "_MAX_POT", "200"));
    jackpot->levelCount = 1;
    Load();
    const std::string player = NewPlayer();
    SetRow("LEVEL1", "COUNTING", 150, 0, 110);
    RefreshAndReport();
    BetInRound(player, 12, 10);
    gate.Arm(gamedb::testing::CommitGate::JackpotWork);
    jackpot->ContributeRound(*Round(12, player, {{ENanoTransactionType::Bet, 10}}));
    LoseTheHeldCommitsAnswer();
    return player;
  }

  // Runs the retries (settlings asked again among them) until none is left.
  void SettleAll()
  {
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (!jackpot->PendingRetries().empty() && std::chrono::steady_clock::now() < until) {
      RunRetries();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(jackpot->PendingRetries().empty());
  }

  // While the held commit may still land, the settling asks again and again, and leaves it be.
  void AskWhileItIsHeld()
  {
    for (int asked = 0; asked < 3; ++asked) RunRetries();
  }

  void TearDown() override
  {
    // What the frozen connections hold is delivered, so that nothing waits on them.
    relay.DeliverHeld();
  }

  // Made before the programs' user, which is given the rights on its table.
  gamedb::testing::CommitGate gate{database};
  gamedb::testing::TcpRelay relay{database.Server().host, FirebirdPort};
};

// A contribution whose commit went unanswered is settled as a credit transfer is: counted by
// its held commit when that lands, or, once the reconnect ended the attachment that sent it
// (never committed), by running again. Running it again while the commit may still land counts
// the bet twice.
TEST_P(JackpotHeldCommitTest, AContributionWhoseCommitWentUnansweredIsCountedOnce)
{
  SetUpLevel(1, PlainLevel());
  jackpot->levelCount = 1;
  Load();
  SetRow("LEVEL1", "COUNTING", 1, 0, 900);
  gate.Arm(gamedb::testing::CommitGate::JackpotWork);
  jackpot->Contribute(Credits({0, 0, 40, 0, 0, 0}), "PLAYER_7", 7, /*player=*/{});
  ASSERT_NO_FATAL_FAILURE(LoseTheHeldCommitsAnswer());
  if (!GetParam()) {
    AskWhileItIsHeld();
    EXPECT_EQ(BetCents("LEVEL1", "PLAYER_7"), -1);
  }
  gate.Open();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_7"), 400);
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0400");
}

// A win whose commit went unanswered, left to the next start by a stop, is kept until that
// commit can no longer land, then paid once: when the held commit lands, or, when the
// reconnect ended its attachment (never committed), by the contribution counted again, which
// wins again. Dropped while the commit may still land, the jackpot is lost when it lands.
TEST_P(JackpotHeldCommitTest, AWinInDoubtAtAStopIsKeptAndPaidOnce)
{
  const std::string player = WinInDoubtOfRound12();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  jackpot->Stop();

  NewJackpot();
  Load();
  jackpot->SettleLeftWork();
  FinishWork();
  if (!GetParam()) {
    AskWhileItIsHeld();
    EXPECT_TRUE(Bonuses().empty());
    EXPECT_EQ(WinRecords(*wallet).size(), 1u);
  }
  gate.Open();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  FinishWork();
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 1500, 0, 0, 0}));
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1500);
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_EQ(Query("select count(*) from JACKPOT_PHASE_DATA where STATUS='COMPLETED'").Text(0, "COUNT"), "1");
  EXPECT_EQ(BetCents("LEVEL1", player), 100);
}

// A work whose commit went unanswered holds a RAM clear asked for meanwhile until it is
// settled: its win is paid (the held commit landed), or it runs again and wins again (the
// reconnect ended the attachment that sent it), on the books the clear then clears. Let
// through, the clear would leave the work to land on the books it left: the win paid to
// DEAD_PLAYERS, the bet counted in the reset pot.
TEST_P(JackpotHeldCommitTest, ARamClearWaitsForAWorkInDoubtToBeSettled)
{
  const std::string player = WinInDoubtOfRound12();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(jackpot->WorkInDoubt(), 1u);
  gate.Open();
  if (!GetParam()) {
    // The attachment that sent it could not be ended: its commit lands.
    const auto until = std::chrono::steady_clock::now() + Deadline;
    while (Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT") != "1" &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const auto clear = RamClearThatWaits();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  EXPECT_EQ(clear->Outcome(), TNanoWallet::ERamClear::Cleared);
  EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
  ASSERT_EQ(host.Contexts("jackpot-won").size(), 1u);
  EXPECT_EQ(host.Contexts("jackpot-won")[0]["player"].asString(), player);
  // Paid before the clear, and cleared with everything else: nothing is left of it.
  wallet->Check().session.commit();
  long long counters = -1;
  wallet->Check().session << "SELECT COUNT(*) FROM DIGITAL_COUNTERS", soci::into(counters);
  EXPECT_EQ(counters, 0);
  EXPECT_TRUE(wallet->ledger.Snapshot().empty());
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  EXPECT_EQ(BetCents("LEVEL1", player), -1);
}

std::string AttachmentRight(const ::testing::TestParamInfo<bool>& right)
{
  return right.param ? "MayEndAttachments" : "MayNotEndAttachments";
}
INSTANTIATE_TEST_SUITE_P(, JackpotHeldCommitTest, ::testing::Bool(), AttachmentRight);

// The same, where the reconnect ends the attachment that sent the held commit: the work is
// found never committed, and runs again under its name.
class JackpotRunAgainTest : public JackpotHeldCommitTest
{
};

// The wins that a run never committed recorded go before the work runs again. Left until the
// run again is counted, they outlive a stop that comes just after its commit, and the next
// start, finding the work's row committed, pays them as its wins: a jackpot nobody won.
TEST_P(JackpotRunAgainTest, AWinOfARunThatNeverCommittedIsNotPaidAfterAStopThatFollowsTheRunAgain)
{
  const std::string player = WinInDoubtOfRound12();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<std::string> firstRunsWins = WinRecords(*wallet);
  ASSERT_EQ(firstRunsWins.size(), 1u);
  gate.Open();
  {
    // The run again wins again, commits, and the process stops right then.
    const test_points::TAttachment stop(TNanoJackpot::Points::Committed,
                                        [] { throw std::runtime_error("the process stops"); });
    ASSERT_NO_FATAL_FAILURE(SettleAll());
  }
  EXPECT_TRUE(Bonuses().empty());
  const std::vector<std::string> left = WinRecords(*wallet);
  EXPECT_EQ(std::count(left.begin(), left.end(), firstRunsWins[0]), 0) << "the first run's win is kept";
  jackpot->Stop();

  NewJackpot();
  Load();
  jackpot->SettleLeftWork();
  FinishWork();
  ASSERT_NO_FATAL_FAILURE(SettleAll());
  FinishWork();
  // The database decided one win: the run again's.
  EXPECT_EQ(Query("select count(*) from JACKPOT_PHASE_DATA where STATUS='COMPLETED'").Text(0, "COUNT"), "1");
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 1500, 0, 0, 0}));
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1500);
  EXPECT_TRUE(WinRecords(*wallet).empty());
  EXPECT_TRUE(KeptContributions(*wallet).empty());
  EXPECT_EQ(jackpot->WorkInDoubt(), 0u);
}
INSTANTIATE_TEST_SUITE_P(, JackpotRunAgainTest, ::testing::Values(true), AttachmentRight);
}  // namespace
