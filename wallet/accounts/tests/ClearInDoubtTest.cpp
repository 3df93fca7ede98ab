// A RAM clear whose commit's answer was lost: the database may be cleared, or not yet, or
// never. Within its bound it is answered once its commit has landed (cleared: memory, the store
// and the files follow) or can no longer land (nothing cleared), and lets no request in
// meanwhile; never "failed" while its commit may still land. As the programs' user, over the
// real server.
#include "wallet/accounts/tests/Clearing.h"
#include "wallet/accounts/tests/HeldCommitWallet.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/TcpRelay.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <soci/soci.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

using wallet_testing::TestWallet;

namespace
{
constexpr auto Deadline = std::chrono::seconds(60);
using wallet_testing::Count;
using wallet_testing::ExpectMemoryAsTheDatabase;
using wallet_testing::FClearing;
using wallet_testing::PlayedPlayer;

// The commit of the clear is held at the server while the link goes silent, on a database whose
// programs' user may not end its own attachments: the attachment that sent the commit stays,
// and the commit can still land, late.
class ClearHeldCommit : public wallet_testing::HeldCommitWallet, public ::testing::WithParamInterface<ERamClearMode>
{
 protected:
  // However busy the machine, the commit is let go before the clear's bound passes (the answer
  // at the bound is the program tests').
  ClearHeldCommit()
  {
    wallet->settings.settleWaitMs = static_cast<unsigned>(std::chrono::milliseconds(Deadline * 2).count());
  }
};

// The clear's call is broken off while its commit is held at the server; the attachment that sent
// it cannot be ended. The clear waits, the gate closed, asking again and again, and is never
// answered while the commit may still land; let go, the commit lands, and the clear is answered
// cleared with memory, the store and the database agreeing.
TEST_P(ClearHeldCommit, AClearWhoseCommitLandsLateIsAnsweredClearedNeverFailed)
{
  const std::shared_ptr<NanoPlayer> player = PlayedPlayer(database, *wallet);
  gamedb::testing::CategoryLog log(LogNano);
  gamedb::testing::CategoryLog modules(LogDBManager);

  // Every mode but the meters' deletes the players' registry rows.
  gate->Arm(gamedb::testing::CommitGate::RegistryDeletion);
  FClearing clearing(*wallet, GetParam());
  ASSERT_TRUE(gate->WaitUntilHeld(std::chrono::seconds(60)));
  relay.DropSilently();
  // The call is broken off (the server looks gone) before the link comes back.
  ASSERT_TRUE(modules.WaitFor("Connection to the database ", 1, Deadline));
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(modules.WaitFor("Could not end attachment ", 1, Deadline));

  // Asked again and again, never answered while the commit may still land.
  const auto stillOpen = [&] {
    std::size_t count = 0;
    for (const std::string& line : log.Starting("RAM clear "))
      if (line.find("is still open on a connection that was lost") != std::string::npos) ++count;
    return count;
  };
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (stillOpen() < 2 && !clearing.Answered() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(clearing.Answered()) << "answered while its commit may still land";
  EXPECT_GE(stillOpen(), 2u);
  EXPECT_TRUE(wallet->ClearGate().IsClosed()) << "no request is served meanwhile";

  gate->Open();
  relay.DeliverHeld();
  ASSERT_EQ(clearing.answered.wait_for(Deadline), std::future_status::ready);
  EXPECT_EQ(clearing.answered.get(), IWallet::ERamClear::Cleared);
  EXPECT_EQ(clearing.ended.get(), IWallet::ERamClear::Cleared);
  EXPECT_FALSE(wallet->ClearGate().IsClosed());
  EXPECT_FALSE(wallet->Player(player->username));
  EXPECT_TRUE(wallet->TransactionsInMemory().empty());
  std::string record;
  EXPECT_TRUE(wallet->TransactionStore()->Get(rocksdb::ReadOptions(), journal::RecordKey(1), &record).IsNotFound());
  EXPECT_EQ(Count(*wallet, "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_TYPE = 'PLAYER'"), 0);
  EXPECT_EQ(Count(*wallet, "SELECT COUNT(*) FROM CREDIT_TRANSFERS"), 0);
  ExpectMemoryAsTheDatabase(*wallet, player->username);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClearHeldCommit, ::testing::Values(ERamClearMode::Full, ERamClearMode::FactoryReset),
                         [](const ::testing::TestParamInfo<ERamClearMode>& mode) {
                           return std::string(mode.param._to_string());
                         });

// The same held commit, its attachment ended this time (the operator ends it, as the log says):
// the commit can no longer land, and the clear is answered failed with nothing cleared.
TEST_F(ClearHeldCommit, AClearWhoseCommitCanNoLongerLandIsAnsweredFailedWithNothingCleared)
{
  const std::shared_ptr<NanoPlayer> player = PlayedPlayer(database, *wallet);
  gamedb::testing::CategoryLog modules(LogDBManager);
  gate->Arm(gamedb::testing::CommitGate::RegistryDeletion);
  FClearing clearing(*wallet, ERamClearMode::Full);
  ASSERT_TRUE(gate->WaitUntilHeld(std::chrono::seconds(60)));
  relay.DropSilently();
  // The call is broken off (the server looks gone) before the link comes back.
  ASSERT_TRUE(modules.WaitFor("Connection to the database ", 1, Deadline));
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(modules.WaitFor("Could not end attachment ", 1, Deadline));
  EXPECT_FALSE(clearing.Answered());

  const std::string notEnded = modules.Starting("Could not end attachment ").front();
  database.RunIsql(
    gamedb::EndingStatement(std::stoll(notEnded.substr(std::string("Could not end attachment ").size()))) + ";");
  ASSERT_EQ(clearing.answered.wait_for(Deadline), std::future_status::ready);
  EXPECT_EQ(clearing.answered.get(), IWallet::ERamClear::NotCleared);
  gate->Open();
  relay.DeliverHeld();
  EXPECT_TRUE(wallet->Player(player->username));
  EXPECT_EQ(Count(*wallet, "SELECT COUNT(*) FROM CREDIT_TRANSFERS"), 1);
  ExpectMemoryAsTheDatabase(*wallet, player->username);
  // The books go on: the next clear clears.
  FClearing again(*wallet, ERamClearMode::Full);
  ASSERT_EQ(again.answered.wait_for(Deadline), std::future_status::ready);
  EXPECT_EQ(again.answered.get(), IWallet::ERamClear::Cleared);
  ExpectMemoryAsTheDatabase(*wallet, player->username);
}

// A clear waits for a pass given out before it (a jackpot payment queued to be tried again on a
// timer of the thread that stops) when the program stops: the stop's first step makes it give
// up, answered not cleared, with nothing of it done and the gate open again, so the request's
// worker ends and the stop with it.
class ClearAtTheStop : public wallet_testing::WalletTest
{
};

TEST_F(ClearAtTheStop, AClearWaitingForAPassGivesUpAtTheStopWithNothingCleared)
{
  const std::shared_ptr<NanoPlayer> player = PlayedPlayer(database, *wallet);
  TClearGate::QueuedPass held = wallet->ClearGate().PassForQueue();
  ASSERT_TRUE(held);
  FClearing clearing(*wallet, ERamClearMode::Full);
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (!wallet->ClearGate().WaitsForPasses() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(wallet->ClearGate().WaitsForPasses());
  EXPECT_FALSE(clearing.Answered());

  wallet->StopSettling();
  ASSERT_EQ(clearing.answered.wait_for(Deadline), std::future_status::ready) << "the stop hangs on the clear";
  EXPECT_EQ(clearing.answered.get(), IWallet::ERamClear::NotCleared);
  EXPECT_EQ(clearing.ended.get(), IWallet::ERamClear::NotCleared);
  EXPECT_FALSE(wallet->ClearGate().IsClosed());
  EXPECT_FALSE(wallet->ClearGate().Sealed());
  // The books as they were.
  EXPECT_TRUE(wallet->Player(player->username));
  EXPECT_EQ(Count(*wallet, "SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_TYPE = 'PLAYER'"), 1);
  EXPECT_EQ(Count(*wallet, "SELECT COUNT(*) FROM CREDIT_TRANSFERS"), 1);
  EXPECT_EQ(wallet->TransactionsInMemory().size(), 1u);
  ExpectMemoryAsTheDatabase(*wallet, player->username);
  // A clear asked for after the stop began gives up at once.
  FClearing later(*wallet, ERamClearMode::ClearCounters);
  ASSERT_EQ(later.answered.wait_for(Deadline), std::future_status::ready);
  EXPECT_EQ(later.answered.get(), IWallet::ERamClear::NotCleared);
}
}  // namespace
