#pragma once

// Test support: a wallet over a fresh game database on the real Firebird server, served by two
// real database modules, with RocksDB and storage files in a temporary directory, and
// recording WebSocket streams and broadcasts; WalletTest, the set-up the wallet's test
// fixtures share; and a direct connection to a fresh database.

#include "framework/AsyncTaskRunner.h"
#include "framework/tests/TempDir.h"
#include "gamedb/TDBManager.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/JobWatch.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/base/tests/RecordedStreams.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wallet_testing
{
struct Broadcast
{
  std::string player;
  std::string event;
  Json::Value context;
};

// A stream the test opens: frames sent to it are recorded.
// A temporary directory removed with the object.
using TempDir = fwtest::TempDir;

// A connection to the database of its own, apart from any module: for setting rows up
// before the code under test reads them, and for checking what it wrote.
class DirectConnection
{
 public:
  // Throws std::runtime_error when it cannot connect.
  explicit DirectConnection(const gamedb::testing::FreshDatabase& database);
  // The same for a database another process made.
  DirectConnection(const gamedb::testing::FirebirdServer& server, const std::string& path);
  // Runs the statement and commits; throws std::runtime_error when it fails.
  void Run(const std::string& statement, const std::vector<TGameDBSrv::BoundValue>& values);

  TGameDBSrv srv;
};

// Its own host: it records what the wallet sends to the streams and runs its file writes.
class TestWallet : public IWalletHost, public TNanoWallet
{
 public:
  // Starts both database modules on the database, with the storage tree in a temporary folder
  // of its own or, when an existing one is given, in that (a restart over what another wallet
  // left).
  explicit TestWallet(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storageDir = {});
  // The same for a database another process made (a child started by a test); the transfers'
  // module connects to `transfersServer` when given (a relay that can break its link), and the
  // players' module to `playersServer`.
  TestWallet(const gamedb::testing::FirebirdServer& server, const std::string& databasePath,
             const std::filesystem::path& storageDir, const std::string& transfersServer = {},
             const std::string& playersServer = {});
  ~TestWallet() override;
  // The settings a test wallet is made with: the program's defaults, but for the pending rows'
  // passes, which run only when a test asks.
  static FWalletSettings TestSettings();
  // How long a RAM clear waits for the work under way (FWalletSettings::ramClearWaitMs).
  void SetRamClearWait(std::chrono::milliseconds wait)
  {
    settings.ramClearWaitMs = static_cast<unsigned>(wait.count());
  }

  // The owners of the wallet's state, which its interface keeps to itself: tests look at (and
  // set up) what they hold.
  using TNanoWallet::fileWrites;
  using TNanoWallet::gameroundIds;
  using TNanoWallet::ledger;
  using TNanoWallet::playerRegistry;
  using TNanoWallet::roundStore;
  // The wallet's settings, which a test lowers or raises before the work they bound.
  using TNanoWallet::settings;

  void BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context) override;
  // Recorded as a player's broadcast without a player.
  void BroadcastEvent(const std::string& event, const Json::Value& context) override;
  // Sent at once, on the caller's thread.
  void SendStreamEvent(const std::string& text, const StreamOwner& player,
                       const std::vector<StreamHandle>& streams) override;
  void QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason) override;
  bool IsStreamOpen(const StreamHandle& stream) const override;
  AsyncTaskRunner& TaskRunner() override { return runner; }
  // Called on the caller's thread before each job a caller waits for is given to a module,
  // when set; what it throws leaves the call that gives it (RunDBJobSync, RunTransferJob: a
  // fault of the wallet's own code around a job). Background threads (the player writes)
  // give jobs too, so the hook is swapped under a lock.
  void SetBeforeJob(std::function<void(EWalletDB)> hook);

  // A new open stream and its handle.
  std::pair<std::shared_ptr<FRecordedStream>, StreamHandle> OpenStream();
  // The stream follows the player's events, as a "player" stream does.
  void FollowPlayer(const std::shared_ptr<NanoPlayer>& player, const StreamHandle& stream);
  std::vector<Broadcast> Broadcasts() const;
  std::vector<std::string> BroadcastEvents(const std::string& event) const;
  // Waits until every file write queued for the session has run: a marker queued under the
  // same name runs after them (EnsureTasksCompleted does not wait for a task already running).
  void FlushFiles(const std::string& sessionId);
  // Waits until the player writes and every job queued so far on both modules have run.
  void DrainJobs();
  // Forgets the transactions memory holds, as a restart does (the store keeps them).
  void ForgetTransactions();
  // Runs (a re-run too) of the module's jobs that a caller waits for (the player writes'
  // passes included), and of the queued ones.
  int JobRuns(EWalletDB module) const;
  // Starts each transfer on a thread of its own while the transfers' DB thread is held, one
  // after another once the one before is queued, then lets them run: queued together, they
  // run as one group, in the order given. Each must reach the database (not be refused
  // before it). Their results, in that order.
  using TransferCall = std::function<std::shared_ptr<NanoTransaction>()>;
  std::vector<std::shared_ptr<NanoTransaction>> TransfersQueuedTogether(const std::vector<TransferCall>& transfers);
  int AsyncJobRuns(EWalletDB module) const;

  // A direct connection for checking what the database holds.
  TGameDBSrv& Check() { return check.srv; }
  // The modules the transfers and the players' jobs run on.
  TDBManager& TransfersModule() { return *transfersModule; }
  TDBManager& PlayersModule() { return *playersModule; }
  // The player of the database's registry, loaded into memory and the players map as a start
  // loads it; null when the registry has no such player.
  std::shared_ptr<NanoPlayer> LoadPlayer(const std::string& name);

 private:
  // The storage tree's folder when none was given (storageDir holds the one in use); made
  // only then, as a child process that a test kills never removes it.
  std::optional<TempDir> ownStorage;
  mutable std::mutex recordMutex;  // guards broadcasts and the streams
  std::vector<Broadcast> broadcasts;
  RecordedStreams recorded;
  mutable std::mutex beforeJobMutex;  // guards beforeJob
  std::function<void(EWalletDB)> beforeJob;
  // The runs of one module's jobs, heard at its job points.
  struct FJobRuns
  {
    std::atomic<int> waited{0};
    std::atomic<int> queued{0};
  };
  // At a module's Submitting point: calls beforeJob for a job that a caller waits for.
  void BeforeJob(EWalletDB module, bool queued) const;
  FJobRuns playersRuns;
  FJobRuns transfersRuns;
  DirectConnection check;
  AsyncTaskRunner runner;
  // Hear the modules' jobs from before their start until they went.
  std::vector<std::unique_ptr<gamedb::testing::JobWatch>> jobWatches;
  // Last: stopped (their jobs finished) before anything a job touches goes.
  std::unique_ptr<TDBManager> playersModule;
  std::unique_ptr<TDBManager> transfersModule;
};

// The set-up every wallet test fixture starts from: a TestWallet over a fresh game database.
// The fixtures of the HTTP interface and of the jackpot add their parts to it.
class WalletTest : public ::testing::Test
{
 protected:
  // What the database holds now (the check connection starts a fresh snapshot).
  long long Counter(const std::string& client, int id);
  // CREDIT_TRANSFERS rows that match the condition.
  long long TransferRows(const std::string& where = "1=1");
  // Adds credits to the client's balance counter of the credit type in the slot (0 to 5).
  void Fund(const std::string& client, int slot, long long credits);

  gamedb::testing::FreshDatabase database;
  std::unique_ptr<TestWallet> wallet = std::make_unique<TestWallet>(database);
};

// A new player registered through CreatePlayer, unlocked.
std::shared_ptr<NanoPlayer> NewPlayer(TestWallet& wallet, ENanoPlayerType type = ENanoPlayerType::Temp,
                                      const std::string& username = "");
}  // namespace wallet_testing
