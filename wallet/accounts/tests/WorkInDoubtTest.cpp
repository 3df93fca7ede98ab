// Work that a caller waits for and whose commit was carried out while its answer was lost: a
// counter reset, a player's creation, a block of round numbers. Each is settled by the rule of
// work in doubt before it is answered, and answered for what happened: done, when its commit
// landed; never "failed" while it may still land.
#include "wallet/accounts/tests/HeldCommitWallet.h"
#include "wallet/accounts/tests/WalletFixture.h"

#include "foundation/THash.h"
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/TcpRelay.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

using wallet_testing::NewPlayer;
using wallet_testing::TestWallet;

namespace
{
constexpr auto Deadline = std::chrono::seconds(60);

// Both of the wallet's modules go through a relay; the commit of the next run of the armed kind
// of work (WorkRanPoint) is carried out and its answer lost, and the answers come back once the
// module has found the link lost.
class WorkInDoubt : public wallet_testing::WalletTest
{
 protected:
  WorkInDoubt()
  {
    wallet.reset();
    wallet = std::make_unique<TestWallet>(database.Server(), database.Path(), std::filesystem::path{},
                                          relay.ServerAddress(), relay.ServerAddress());
    // However busy the machine, the verdict comes before the answer.
    wallet->settings.settleWaitMs = static_cast<unsigned>(std::chrono::milliseconds(Deadline).count());
  }
  ~WorkInDoubt() override
  {
    if (restoring.valid()) restoring.wait();
    wallet.reset();
  }

  // The next run of work whose name starts with `kind` loses its commit's answer; the link
  // comes back by itself.
  void LoseTheAnswerOf(const std::string& kind)
  {
    {
      std::lock_guard<std::mutex> lock(armedMutex);
      armed = kind;
    }
    restoring = std::async(std::launch::async, [this] {
      if (modules.WaitFor("Connection to the database ", 1, Deadline)) relay.RestoreAnswers();
    });
  }

  long long Rows(const std::string& query)
  {
    wallet->Check().session.commit();
    long long rows = -1;
    wallet->Check().session << query, soci::into(rows);
    return rows;
  }

  gamedb::testing::TcpRelay relay{database.Server().host, 3050};
  gamedb::testing::CategoryLog modules{LogDBManager};
  std::mutex armedMutex;  // guards armed
  std::string armed;
  std::future<void> restoring;
  const test_points::TAttachment ran{WorkRanPoint, [this](const std::string& kind) {
                                       {
                                         std::lock_guard<std::mutex> lock(armedMutex);
                                         if (armed.empty() || kind.rfind(armed, 0) != 0) return;
                                         armed.clear();
                                       }
                                       relay.DropAnswers();
                                     }};
};

// The attendant's reset committed while its answer was lost: answered as done, and the meters
// in memory are those of the database.
TEST_F(WorkInDoubt, ACounterResetWhoseCommitLandedIsAnsweredDone)
{
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  ScopedLock lock(*player);
  player->IncrementCounters({107}, 40, 0, player->username, "");
  ASSERT_TRUE(wallet->FlushPlayerWrites());
  ASSERT_EQ(Counter(player->username, 107), 40);
  LoseTheAnswerOf("Counter reset ");
  const IWallet::FCountersUpdated reset = wallet->ResetAttendantCounters(*player, "att");
  EXPECT_EQ(reset.outcome, IWallet::FCountersUpdated::EOutcome::Updated);
  EXPECT_EQ(Counter(player->username, 107), 0);
  EXPECT_EQ(player->GetCounterCache(107).value, 0) << "memory keeps no meter the database reset";
  EXPECT_NE(player->lastReset, 0);
  EXPECT_EQ(wallet->CountersHeldBy(player->username), "");
}

// A registration committed while its answer was lost: answered as registered, its player in
// memory, and its number never given to another player.
TEST_F(WorkInDoubt, APlayersCreationWhoseCommitLandedIsAnsweredRegisteredAndItsNumberIsItsOwn)
{
  LoseTheAnswerOf("Creation of player ");
  PlayerCreateInfo info;
  info.type = ENanoPlayerType::Temp;
  const IWallet::FRegistered first = wallet->RegisterPlayer(info);
  ASSERT_EQ(first.outcome, IWallet::FRegistered::EOutcome::Registered);
  const std::string name = first.descriptor["username"].asString();
  EXPECT_TRUE(wallet->Player(name));
  const IWallet::FRegistered second = wallet->RegisterPlayer(info);
  ASSERT_EQ(second.outcome, IWallet::FRegistered::EOutcome::Registered);
  EXPECT_NE(second.descriptor["username"].asString(), name);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM (SELECT INSTANCE_ID FROM INSTANCES WHERE INSTANCE_TYPE = 'PLAYER' GROUP BY "
                 "INSTANCE_ID HAVING COUNT(*) > 1)"),
            0)
    << "no two players with one number";
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_TYPE = 'PLAYER'"), 2);
}

// A block of round numbers stored while its answer was lost: its numbers are handed out, and
// no number twice.
TEST_F(WorkInDoubt, RoundNumbersWhoseStoreLandedAreHandedOut)
{
  LoseTheAnswerOf("The round numbers up to ");
  // A take waits for the refill within the wallet's bound: on a busy machine it is asked again.
  uint64_t gid = 0;
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while ((gid = wallet->gameroundIds.Take()) == 0 && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_NE(gid, 0u);
  EXPECT_GE(Rows("SELECT CAST(ATTR_STRING_VALUE AS BIGINT) FROM CONFIGURATION WHERE ATTR_NAME = 'GAMEROUND_ID' AND "
                 "CLIENT_IP = '" +
                 wallet->MachineName() + "'"),
            static_cast<long long>(gid + 1));
  EXPECT_GT(wallet->gameroundIds.Take(), gid);
}

// A reset whose commit is held at the server while its attachment cannot be ended (no right to
// end it): answered as being settled, never as failed; the player's counters are held (no other
// update or reset runs) while it may still land; once it lands, the meters in memory are the
// database's, with what they gained meanwhile.
class ResetHeldCommit : public wallet_testing::HeldCommitWallet
{
};

TEST_F(ResetHeldCommit, AResetThatMayStillLandHoldsTheCountersAndIsSettledWithWhatTheyGainedSince)
{
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  {
    ScopedLock lock(*player);
    player->IncrementCounters({107}, 40, 0, player->username, "");
  }
  ASSERT_TRUE(wallet->FlushPlayerWrites());
  gamedb::testing::CategoryLog modules(LogDBManager);
  gate->ArmCounterWrite(107);
  std::future<IWallet::FCountersUpdated> reset = std::async(std::launch::async, [&] {
    ScopedLock lock(*player);
    return wallet->ResetAttendantCounters(*player, "att");
  });
  ASSERT_TRUE(gate->WaitUntilCounterWriteHeld(Deadline));
  relay.DropSilently();
  ASSERT_TRUE(modules.WaitFor("Connection to the database ", 1, Deadline));
  relay.RestoreHoldingInFlight();
  ASSERT_EQ(reset.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(reset.get().outcome, IWallet::FCountersUpdated::EOutcome::InDoubt);
  EXPECT_EQ(wallet->CountersHeldBy(player->username),
            "Counter reset of player " + player->username + " is being settled");
  {
    // A bet's meter moves on meanwhile.
    ScopedLock lock(*player);
    player->IncrementCounters({107}, 5, 0, player->username, "");
    EXPECT_EQ(player->GetCounterCache(107).value, 45);
  }
  gate->OpenCounterWrite();
  relay.DeliverHeld();
  const auto until = std::chrono::steady_clock::now() + Deadline;
  while (!wallet->CountersHeldBy(player->username).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(wallet->CountersHeldBy(player->username), "");
  const auto written = std::chrono::steady_clock::now() + Deadline;
  while (!wallet->FlushPlayerWrites() && std::chrono::steady_clock::now() < written)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Counter(player->username, 107), 5);
  ScopedLock lock(*player);
  EXPECT_EQ(player->GetCounterCache(107).value, 5) << "the reset landed: memory as the database";
}
// A reset holds its player while it waits: for the player writes it has go first, for its job,
// and for the verdict on its commit. Behind a pass whose commit the server holds at work (the
// link alive), it is answered within its bound (settleWaitMs) all told, holding the player no
// longer, and resets nothing; once that commit landed, a reset resets.
TEST_F(ResetHeldCommit, AResetBehindAPassWhoseCommitIsAtWorkIsAnsweredWithinItsBound)
{
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  gate->ArmCounterWrite(107);
  {
    ScopedLock lock(*player);
    player->IncrementCounters({107}, 40, 0, player->username, "");
  }
  ASSERT_TRUE(gate->WaitUntilCounterWriteHeld(Deadline)) << "the pass's commit was not held";
  const auto bound = std::chrono::milliseconds(wallet->settings.settleWaitMs);
  const auto started = std::chrono::steady_clock::now();
  std::future<IWallet::FCountersUpdated> reset = std::async(std::launch::async, [&] {
    ScopedLock lock(*player);
    return wallet->ResetAttendantCounters(*player, "att");
  });
  // Room for a busy machine past the bound: what is left of the reset after it takes no
  // database.
  const bool answered = reset.wait_for(bound + std::chrono::seconds(5)) == std::future_status::ready;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  gate->OpenCounterWrite();
  ASSERT_TRUE(answered) << "the reset held its player " << took << " s, past its bound";
  EXPECT_EQ(reset.get().outcome, IWallet::FCountersUpdated::EOutcome::Held);

  const auto written = std::chrono::steady_clock::now() + Deadline;
  while (!wallet->FlushPlayerWrites() && std::chrono::steady_clock::now() < written)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Counter(player->username, 107), 40);
  ScopedLock lock(*player);
  EXPECT_EQ(wallet->ResetAttendantCounters(*player, "att").outcome, IWallet::FCountersUpdated::EOutcome::Updated);
  EXPECT_EQ(Counter(player->username, 107), 0);
}
}  // namespace

namespace
{
// A player-writes pass whose commit is held at the server while its attachment cannot be ended:
// a meter change of the player waits in it until its verdict. A deletion, a counter reset and
// a creation meanwhile are refused (503) once their bound passed, nothing done: run, a deletion
// would carry the player's meters to the dead players' account before the pass wrote them
// again onto the name (an account in the database that no player in memory has), a reset would
// regain what the pass adds, a creation of the name would inherit it. Once the pass proves
// committed, the deletion carries its change with the rest.
class PassHeldCommit : public wallet_testing::HeldCommitWallet
{
};

TEST_F(PassHeldCommit, ResetsDeletionsAndCreationsWaitForAPassInDoubtOrAreRefused)
{
  constexpr int Meter = 107;
  const std::shared_ptr<NanoPlayer> player = NewPlayer(*wallet);
  const std::string name = player->username;
  const long long deadBefore = Counter("DEAD_PLAYERS", Meter);
  gamedb::testing::CategoryLog nano(LogNano);
  gamedb::testing::CategoryLog modules(LogDBManager);
  gate->ArmCounterWrite(Meter);
  {
    ScopedLock lock(*player);
    player->IncrementCounters({Meter}, 40, 0, name, "");
  }
  ASSERT_TRUE(gate->WaitUntilCounterWriteHeld(Deadline));
  relay.DropSilently();
  ASSERT_TRUE(modules.WaitFor("Connection to the database ", 1, Deadline));
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(nano.WaitFor("Player writes pass ", 1, Deadline));

  {
    ScopedLock lock(*player);
    EXPECT_EQ(wallet->DeletePlayer(*player).outcome, IWallet::FPlayerDeleted::EOutcome::Held);
    EXPECT_FALSE(player->Deleted());
    EXPECT_EQ(wallet->ResetAttendantCounters(*player, "att").outcome, IWallet::FCountersUpdated::EOutcome::Held);
  }
  PlayerCreateInfo info;
  info.type = ENanoPlayerType::Temp;
  const auto asked = std::chrono::steady_clock::now();
  const IWallet::FRegistered made = wallet->RegisterPlayer(info);
  EXPECT_EQ(made.outcome, IWallet::FRegistered::EOutcome::Held);
  EXPECT_EQ(made.heldBy, IWallet::PlayerWritesHeldText);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(TNanoWallet::DatabaseWaitBoundMs) * 2);
  EXPECT_EQ(Counter(name, Meter), 0);

  gate->OpenCounterWrite();
  relay.DeliverHeld();
  ASSERT_TRUE(nano.WaitFor("Player writes pass " + std::string(), 2, Deadline));
  IWallet::FPlayerDeleted deleted;
  const auto until = std::chrono::steady_clock::now() + Deadline;
  do {
    ScopedLock lock(*player);
    deleted = wallet->DeletePlayer(*player);
  } while (deleted.outcome == IWallet::FPlayerDeleted::EOutcome::Held && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(deleted.outcome, IWallet::FPlayerDeleted::EOutcome::Deleted);
  ASSERT_TRUE(wallet->FlushPlayerWrites());
  EXPECT_EQ(Counter(name, Meter), 0) << "no meter of the deleted player written after its deletion";
  EXPECT_EQ(Counter("DEAD_PLAYERS", Meter), deadBefore + 40);
}
}  // namespace
