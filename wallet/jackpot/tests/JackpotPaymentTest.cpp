// The payment of wins: once, to the account that played the round, also across a failed
// payment, a stop or a deletion, against the real jackpot database and module and a wallet over
// the real game database.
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
using gamedb::testing::ArmScriptedFailure;
using gamedb::testing::CategoryLog;
using gamedb::testing::InstallScriptedFailures;
using jackpot_testing::CASHABLE_COUNTER;
using jackpot_testing::Credits;
using jackpot_testing::JackpotWinTest;
using jackpot_testing::PlainLevel;
using jackpot_testing::Round;
using jackpot_testing::WinRecords;

namespace
{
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
  EXPECT_EQ(bonuses[0]->from, wallet->MachineName());
  EXPECT_EQ(bonuses[0]->to, player);
  EXPECT_EQ(bonuses[0]->amount, Credits({0, 0, 1234, 0, 0, 0}));
  EXPECT_EQ(bonuses[0]->gid, 31u);
  EXPECT_EQ(bonuses[0]->desc, "Jackpot won (LEVEL1)");
  EXPECT_EQ(Balance(player), Credits({0, 0, 1234, 0, 0, 0}));
  EXPECT_EQ(Counter(player, CASHABLE_COUNTER), 1234);
  EXPECT_EQ(Counter(wallet->MachineName(), CASHABLE_COUNTER), 0);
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
  NewJackpot();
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
  ASSERT_NO_FATAL_FAILURE(DeleteAccount(player));

  NewJackpot();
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

  NewJackpot();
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
  wallet->ForgetDeletedPlayer(leaving);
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
    DeleteAccount(winner);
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
  NewJackpot();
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
  NewJackpot(/*levelCount=*/1);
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
  // Killed between the record and the commit: one commit happened, the other did not.
  ASSERT_TRUE(
    wallet->WriteJackpotRecord(journal::JackpotWinPrefix + "LEVEL1_77", record("LEVEL1_77", 700), /*reason=*/nullptr));
  ASSERT_TRUE(
    wallet->WriteJackpotRecord(journal::JackpotWinPrefix + "LEVEL1_78", record("LEVEL1_78", 900), /*reason=*/nullptr));
  jackpot->SettleLeftWork();
  SettleInDoubt();
  ASSERT_EQ(Bonuses().size(), 1u);
  EXPECT_EQ(Bonuses()[0]->amount, Credits({0, 0, 70, 0, 0, 0}));
  EXPECT_TRUE(WinRecords(*wallet).empty());
}
}  // namespace
