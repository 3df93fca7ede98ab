// The periodic clean-up: rounds that never ended are voided, idle sessions ended and empty
// temporary players removed; and the reactions to the game database's events.
#include "foundation/THash.h"
#include "gamedb/TDBManager.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/JobWatch.h"
#include "gamedb/tests/TcpRelay.h"
#include "ground/TestPoints.h"
#include "ground/Timing.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/tests/WalletOwners.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ServerFixture.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace wallet_testing
{
namespace
{
using Bound = TGameDBSrv::BoundValue;
constexpr uint64_t MinuteMs = 60000;

class DatabaseSetup : public DirectConnection
{
 public:
  using DirectConnection::DirectConnection;
  // A player last active `idleMinutes` ago; a nickname makes it Persistent, "KIOSK" a Kiosk.
  void Player(const std::string& id, int number, int idleMinutes, const std::string& nickname = "",
              const std::string& features = "YPLAYER;")
  {
    const std::string mac = HashKey(id.data(), id.size(), /*asHex=*/true);
    Run(
      "INSERT INTO INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS, "
      "INSTANCE_PHYSICAL_IP, INSTANCE_LISTEN_PORT, INSTANCE_SSH_PORT, INSTANCE_SUPPORTED_FEATURES, "
      "INSTANCE_LAST_UPDATE_TIMESTAMP) VALUES (?, 'PLAYER', ?, ?, ?, ?, 22, ?, "
      "DATEADD(? MINUTE TO GETEXACTTIMESTAMPUTC()))",
      {Bound::Text(id), Bound::Int64(number), Bound::Text(mac),
       nickname.empty() ? Bound::Null() : Bound::Text(nickname), Bound::Int64(number), Bound::Text(features),
       Bound::Int64(-idleMinutes)});
  }
  void Counter(const std::string& id, int index, long long value)
  {
    Run("INSERT INTO DIGITAL_COUNTERS (CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE) VALUES (?, ?, ?)",
        {Bound::Text(id), Bound::Int64(index), Bound::Int64(value)});
  }
};

// A session file whose round started `roundAgeMinutes` ago, last active `idleMinutes` ago.
void SessionFile(const std::filesystem::path& storage, uint64_t gid, const std::string& session,
                 const std::string& player, uint64_t roundAgeMinutes, uint64_t idleMinutes)
{
  const uint64_t now = ytime::GetSystemTimeMsec();
  Json::Value round(Json::objectValue);
  round["gid"] = Json::UInt64(gid);
  round["player"] = player;
  round["session"] = session;
  round["started"] = Json::UInt64(now - roundAgeMinutes * MinuteMs);
  round["ended"] = 0;
  round["void"] = false;
  round["transactions"] = Json::Value(Json::arrayValue);
  Json::Value record(Json::objectValue);
  record["session"] = session;
  record["timeout"] = true;
  record["gameround"] = round;
  record["last-active"] = Json::UInt64(now - idleMinutes * MinuteMs);
  std::filesystem::create_directories(storage / "Gamerounds" / "Archive");
  std::ofstream out(storage / "Gamerounds" / (std::to_string(gid) + ".ground"));
  Json::FastWriter writer;
  out << writer.write(record);
}

std::string Sid(char c) { return std::string(24, c); }

TEST(DeadPlayers, RoundsVoidedSessionsEndedTemporaryPlayersRemoved)
{
  gamedb::testing::FreshDatabase database;
  {
    DatabaseSetup db(database);
    db.Player("PLAYER_1", 1, 120);          // Temp, idle, empty: removed
    db.Player("PLAYER_2", 2, 120, "Nick");  // Persistent: never removed
    db.Player("PLAYER_3", 3, 0);            // Temp, active just now: stays
    db.Player("PLAYER_4", 4, 120);          // Temp with credits: stays
    db.Counter("PLAYER_4", 12, 5);
    db.Player("PLAYER_5", 5, 120);  // Temp whose slots cancel out: holds credits, stays
    db.Counter("PLAYER_5", 12, 5);
    db.Counter("PLAYER_5", 10, -5);
    db.Player("PLAYER_6", 6, 120, "", "YPLAYER;KIOSK;");  // Kiosk: its idle session stays
  }
  ServerFixture server;
  const auto storage = server.Storage();
  // PLAYER_2: a round 31 minutes old in a session idle for an hour: voided, then ended.
  SessionFile(storage, 10, Sid('a'), "PLAYER_2", 31, 60);
  // PLAYER_3: a round 29 minutes old in an idle session: left alone.
  SessionFile(storage, 11, Sid('b'), "PLAYER_3", 29, 60);
  // PLAYER_6: a Kiosk's old round is voided, its idle session stays.
  SessionFile(storage, 12, Sid('c'), "PLAYER_6", 31, 60);
  ASSERT_EQ(server.Init(ConfigFor(database, storage)), 0);
  Tekvarnano& app = *server.app;
  ASSERT_EQ(app.wallet->PlayerSnapshot().size(), 6u);
  ASSERT_EQ(app.wallet->Sessions().size(), 3u);

  gamedb::testing::CategoryLog log(LogNano);
  app.CheckDeadPlayers();

  const auto players = app.wallet->PlayerSnapshot();
  EXPECT_EQ(players.count("PLAYER_1"), 0u);
  EXPECT_EQ(players.count("PLAYER_2"), 1u);
  EXPECT_EQ(players.count("PLAYER_3"), 1u);
  EXPECT_EQ(players.count("PLAYER_4"), 1u);
  EXPECT_EQ(players.count("PLAYER_5"), 1u);
  EXPECT_EQ(players.count("PLAYER_6"), 1u);

  const auto active = app.wallet->ActiveRounds();
  EXPECT_EQ(active.count(10), 0u);
  EXPECT_EQ(active.count(11), 1u);
  EXPECT_EQ(active.count(12), 0u);
  EXPECT_EQ(WalletOwners::RoundStore(*app.wallet).ArchivedRounds().count(10), 1u);
  {
    ScopedLock lock(*players.at("PLAYER_2"));
    EXPECT_TRUE(players.at("PLAYER_2")->sessions.empty());
  }
  {
    ScopedLock lock(*players.at("PLAYER_3"));
    EXPECT_EQ(players.at("PLAYER_3")->sessions.size(), 1u);
  }
  {
    ScopedLock lock(*players.at("PLAYER_6"));
    EXPECT_EQ(players.at("PLAYER_6")->sessions.size(), 1u);
  }
  EXPECT_EQ(log
              .Starting("1 player sessions (belonging to 1 unique players) were deleted due to inactivity. Of these "
                        "unique players, 1 were completely removed.")
              .size(),
            1u);

  // A second run finds nothing to do and says nothing.
  gamedb::testing::CategoryLog second(LogNano);
  app.CheckDeadPlayers();
  for (const auto& [level, line] : second.Lines())
    EXPECT_EQ(line.find("deleted due to inactivity"), std::string::npos) << line;
}

TEST(DeadPlayers, NothingEndsWithoutTimeouts)
{
  gamedb::testing::FreshDatabase database;
  {
    DatabaseSetup db(database);
    db.Player("PLAYER_1", 1, 120);
    db.Player("PLAYER_2", 2, 120, "Nick");
  }
  ServerFixture server;
  SessionFile(server.Storage(), 10, Sid('a'), "PLAYER_2", 31, 600);
  Json::Value config = ConfigFor(database, server.Storage());
  config["player"]["sessionTimeout"] = 0;
  config["player"]["deleteTimeout"] = 0;
  ASSERT_EQ(server.Init(config), 0);
  gamedb::testing::CategoryLog log(LogNano);
  server.app->CheckDeadPlayers();
  // The old round is still voided, but its session and every player stay.
  EXPECT_EQ(server.app->wallet->ActiveRounds().count(10), 0u);
  EXPECT_EQ(server.app->wallet->Sessions().size(), 1u);
  EXPECT_EQ(server.app->wallet->PlayerSnapshot().size(), 2u);
  for (const auto& [level, line] : log.Lines())
    EXPECT_EQ(line.find("deleted due to inactivity"), std::string::npos) << line;
}

// An empty temporary player whose deposit's commit answer was lost: memory says empty, the
// database may hold the money. The task leaves the player alone until the deposit is settled
// (a deletion would carry the money off with no record of how it came).
TEST(DeadPlayers, APlayerHeldByATransferInDoubtIsLeftForTheNextPass)
{
  gamedb::testing::FreshDatabase database;
  {
    DatabaseSetup db(database);
    db.Player("PLAYER_1", 1, 120);  // Temp, idle, empty: removed, but for the deposit in doubt
  }
  gamedb::testing::TcpRelay relay(database.Server().host, 3050);
  ServerFixture server;
  Json::Value config = ConfigFor(database, server.Storage());
  config["db"]["address"] = relay.ServerAddress();
  ASSERT_EQ(server.Init(config), 0);
  Tekvarnano& app = *server.app;
  const test_points::TAttachment answersLost(TNanoWallet::TransferPoints::PendingWritten,
                                             [&relay] { relay.DropAnswers(); });
  // The settling waits behind this task in its queue until the pass below is done.
  std::promise<void> passDone;
  std::shared_future<void> passDoneSignal = passDone.get_future().share();
  app.TaskRunner().DoAsyncTask([passDoneSignal] { passDoneSignal.wait(); }, TNanoWallet::SettlingQueue);
  const TNanoWallet::FTransferResult unknown = app.wallet->NanoCreditTransfer(
    "PLAYER_1", ENanoTransactionType::Deposit, "CASHIER", "PLAYER_1", credit::CreditArray({50, 0, 0, 0, 0, 0}), 0, "");
  EXPECT_FALSE(unknown.transaction);
  ASSERT_NE(unknown.inDoubt, 0u);
  relay.Restore();
  // The players' module serves again (a deletion would run now).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!app.wallet->RunDBJobSync(
           EWalletDB::Players, [](TGameDBSrv&, soci::session&) {}, /*readOnly=*/true) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  app.CheckDeadPlayers();
  EXPECT_EQ(app.wallet->PlayerSnapshot().count("PLAYER_1"), 1u);
  passDone.set_value();
  while (app.wallet->TransfersInDoubt() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(app.wallet->TransfersInDoubt(), 0u);
  // Settled: the player holds the money, and stays.
  app.CheckDeadPlayers();
  const auto players = app.wallet->PlayerSnapshot();
  ASSERT_EQ(players.count("PLAYER_1"), 1u);
  ScopedLock lock(*players.at("PLAYER_1"));
  EXPECT_EQ(players.at("PLAYER_1")->Balance(), credit::CreditArray({50, 0, 0, 0, 0, 0}));
}

// The pass voids a round that never ended and then deletes the temporary player it leaves
// empty. When the void's reversal went in doubt (its commit went through, its answer was lost),
// memory's balance lacks what the reversal paid back: the pass deletes nobody, voids no other
// round of that player (it is held until the reversal is settled), and the reversal is settled
// onto the account, which is still there.
TEST(DeadPlayers, APassWhoseVoidWentInDoubtDeletesNobody)
{
  gamedb::testing::FreshDatabase database;
  {
    DatabaseSetup db(database);
    db.Player("PLAYER_1", 1, 120);  // Temp, idle: removed once empty
  }
  gamedb::testing::TcpRelay relay(database.Server().host, 3050);
  ServerFixture server;
  SessionFile(server.Storage(), 10, Sid('a'), "PLAYER_1", 31, 60);
  SessionFile(server.Storage(), 11, Sid('b'), "PLAYER_1", 31, 60);
  Json::Value config = ConfigFor(database, server.Storage());
  config["db"]["address"] = relay.ServerAddress();
  ASSERT_EQ(server.Init(config), 0);
  Tekvarnano& app = *server.app;
  // The restore of its session made it active: due all the same.
  app.deleteTimeout = 1;
  const std::shared_ptr<NanoPlayer> player = app.wallet->Player("PLAYER_1");
  ASSERT_TRUE(player);
  const credit::CreditArray credits({30, 0, 0, 0, 0, 0});
  for (const uint64_t gid : {10, 11}) {
    // All of its money is in the rounds' bets.
    ScopedLock lock(*player);
    const auto paidIn =
      app.wallet->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Deposit, "CASHIER", "PLAYER_1", credits, 0, "")
        .transaction;
    ASSERT_TRUE(paidIn);
    player->OnTransaction(*paidIn, "", 0);
    const auto bet = app.wallet
                       ->NanoCreditTransfer("PLAYER_1", ENanoTransactionType::Bet, "PLAYER_1",
                                            app.wallet->MachineName(), credits, gid, "")
                       .transaction;
    ASSERT_TRUE(bet);
    player->OnTransaction(*bet, "", 0);
  }
  // Nothing waits for the players' module while answers are lost.
  ASSERT_TRUE(app.wallet->FlushPlayerWrites());

  std::atomic<bool> armed{true};
  const test_points::TAttachment answersLost(TNanoWallet::TransferPoints::PendingWritten, [&] {
    if (armed.exchange(false)) relay.DropAnswers();
  });
  // Once the reversal is in doubt, the players' module, idle meanwhile with its connection
  // whole, has its answers back for its next job: a deletion would go through.
  std::atomic<bool> answersBack{false};
  std::optional<gamedb::testing::JobWatch> playersJobs(std::in_place, *app.dbManager1, [&](bool /*queued*/) {
    if (app.wallet->TransfersInDoubt() != 0 && !answersBack.exchange(true)) relay.RestoreAnswers();
  });
  gamedb::testing::CategoryLog log(LogNano);
  app.CheckDeadPlayers();
  playersJobs.reset();
  // The first round's void went in doubt; the second round was left for a later pass.
  EXPECT_EQ(app.wallet->ActiveRounds().count(11), 1u);
  relay.Restore();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (app.wallet->TransfersInDoubt() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(app.wallet->TransfersInDoubt(), 0u);

  ASSERT_EQ(app.wallet->PlayerSnapshot().count("PLAYER_1"), 1u);
  {
    ScopedLock lock(*player);
    EXPECT_FALSE(player->Deleted());
    EXPECT_EQ(player->Balance(), credits);
  }
  DirectConnection check(database);
  int64_t value = -1;
  check.srv.GetCounter("PLAYER_1", 12, value, nullptr);
  EXPECT_EQ(value, 30);
  long long reversals = -1;
  check.srv.session << "SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE CLIENT_IP='Rollback'", soci::into(reversals);
  EXPECT_EQ(reversals, 1);
  EXPECT_EQ(app.wallet->ActiveRounds().count(11), 1u);
  for (const auto& [level, line] : log.Lines()) EXPECT_EQ(line.find("was never committed"), std::string::npos) << line;
}

TEST(DeadPlayers, DatabaseEvents)
{
  gamedb::testing::FreshDatabase database;
  ServerFixture server;
  ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);
  gamedb::testing::CategoryLog log(LogNano);
  Tekvarnano* app = server.app.get();
  server.app->dbManager1->ExecuteSync(
    [app](TGameDBSrv* srv, soci::session&) {
      app->OnDBEvent(srv, "NEW_CMD", 1);
      app->OnDBEvent(srv, "NEW_CMD_PLAYER", 1);
      app->OnDBEvent(srv, "OTHER", 1);
    },
    0, false, true, {});
  EXPECT_EQ(log.Starting("Unknown event received from DB (NEW_CMD)!").size(), 1u);
  EXPECT_EQ(log.Starting("Processing event: NEW_CMD_PLAYER").size(), 1u);
  EXPECT_EQ(log.Starting("Unknown event received from DB (OTHER)!").size(), 1u);
  EXPECT_TRUE(server.app->OnDBCommand_DBThread(nullptr, DBCommand("X"), "PLAYER_%"));
}
}  // namespace
}  // namespace wallet_testing
