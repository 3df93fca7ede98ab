// Contributions of finished rounds and the win checks with their retries, against the real
// jackpot database and module and a wallet over the real game database.
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/JobWatch.h"
#include "gamedb/tests/ScriptedFailures.h"
#include "gamedb/tests/TcpRelay.h"
#include "ground/TestPoints.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/jackpot/tests/JackpotWinFixture.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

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
using gamedb::testing::CategoryLog;
using jackpot_testing::Credits;
using jackpot_testing::FailingRuns;
using jackpot_testing::JackpotWinTest;
using jackpot_testing::LevelParams;
using jackpot_testing::PlainLevel;
using jackpot_testing::Round;
using jackpot_testing::With;

namespace
{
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
  LoadOneCountingLevel(0);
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
  NewJackpot(/*levelCount=*/1);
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
  LoadOneCountingLevel(1);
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

TEST_F(JackpotWinTest, StopEndsRetriesAndWork)
{
  SetUpLevel(1, PlainLevel());
  NewJackpot(/*levelCount=*/1);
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

TEST_F(JackpotWinTest, StopStillRecordsQueuedContributions)
{
  LoadOneCountingLevel(1);
  RefreshAndReport();

  // Queued and not waited for: the stop lets them reach the database.
  for (uint64_t gid = 1; gid <= 5; ++gid)
    jackpot->ContributeRound(*Round(gid, "PLAYER_3", {{ENanoTransactionType::Bet, 10}}));
  jackpot->Stop();
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_3"), 500);
  EXPECT_EQ(Row("LEVEL1").Text(0, "POT_VALUE_MONEY"), "1.0500");
}

TEST_F(JackpotWinTest, WorkDroppedByAStoppedRunnerIsReportedAndNeverWaitedFor)
{
  LoadOneCountingLevel(1);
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

// A contribution whose run did not commit runs again later; a RAM clear asked for meanwhile
// waits for it, so its bet feeds the pot the clear then resets, not the reset one.
TEST_F(JackpotWinTest, ARamClearWaitsForAContributionThatRunsAgain)
{
  // In the game database, whose levels the clear resets.
  JackpotInGameDatabase(database.Server().host, database.ProgramsUser());
  LoadOneCountingLevel(1);
  RefreshAndReport();
  {
    FailingRuns failing(*module, 1);
    jackpot->ContributeRound(*Round(9, "PLAYER_5", {{ENanoTransactionType::Bet, 40}}));
    FinishWork();
  }
  ASSERT_EQ(jackpot->PendingRetries().size(), 1u);

  const auto clear = RamClearThatWaits();
  ASSERT_EQ(RunRetries(), 1u);
  EXPECT_EQ(clear->Outcome(), IWallet::ERamClear::Cleared);
  EXPECT_EQ(Row("LEVEL1").Text(0, "STATUS"), "RESET");
  EXPECT_EQ(BetCents("LEVEL1", "PLAYER_5"), -1);
  EXPECT_EQ(Query("select count(*) from NANO_JACKPOT_CONTRIBUTIONS").Text(0, "COUNT"), "1");
}
}  // namespace
