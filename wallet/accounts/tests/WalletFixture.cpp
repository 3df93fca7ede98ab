/*
 * Runs a wallet against a real database inside the test process and acts as that wallet's host, so
 * tests can inspect its streams, broadcasts and database jobs. Construction opens the storage,
 * loads two database modules and hooks job watches to them, which feed the run counters and the
 * optional hook. Destruction stops the wallet's background work before the modules, and the
 * modules before the task workers. What the host callbacks record shares one mutex with its
 * readers. Checks use a separate connection that commits before it reads, so it sees what the
 * modules wrote.
 */
#include "wallet/accounts/tests/WalletFixture.h"

#include "foundation/THash.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <soci/soci.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <stdexcept>

namespace wallet_testing
{
DirectConnection::DirectConnection(const gamedb::testing::FreshDatabase& database) :
    DirectConnection(database.Server(), database.Path())
{
}

DirectConnection::DirectConnection(const gamedb::testing::FirebirdServer& server, const std::string& path)
{
  // Load takes no database path, so the alias has to carry it beforehand.
  srv.alias = path;
  if (srv.Load(server.host, gamedb::testing::CredentialText(server.user),
               gamedb::testing::CredentialText(server.password)) != 0)
    throw std::runtime_error("cannot connect to the test database");
}

void DirectConnection::Run(const std::string& statement, const std::vector<TGameDBSrv::BoundValue>& values)
{
  if (!srv.SQLExecute(statement, values)) throw std::runtime_error("statement failed: " + statement);
  // The modules read through connections of their own and see these rows only once they are
  // committed.
  srv.session.commit();
}

FWalletSettings TestWallet::TestSettings()
{
  FWalletSettings settings;
  // Passes over the pending rows run when a test asks: a timed one would add jobs that tests
  // counting the transfer module's jobs do not expect.
  settings.pendingRowsInterval = std::chrono::milliseconds(0);
  return settings;
}

TestWallet::TestWallet(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& givenStorageDir) :
    TestWallet(database.Server(), database.Path(), givenStorageDir)
{
}

// TNanoWallet gets its host as a reference to this same object, whose IWalletHost base is built
// first. The members, runner included, are built after TNanoWallet's constructor, which therefore
// must not call the host.
TestWallet::TestWallet(const gamedb::testing::FirebirdServer& server, const std::string& databasePath,
                       const std::filesystem::path& givenStorageDir, const std::string& transfersServer,
                       const std::string& playersServer) :
    TNanoWallet(static_cast<IWalletHost&>(*this), TestSettings()),
    check(server, databasePath),
    runner(LogNano)
{
  if (givenStorageDir.empty()) ownStorage.emplace();
  runner.SpawnWorkers(2);
  SetMachineParameters({"MACHINE_1", "RON", "RO", "en_us"});
  OpenStorage(ownStorage ? ownStorage->Path() : givenStorageDir);
  playersModule = std::make_unique<TDBManager>(/*ownedByApplication=*/false);
  transfersModule = std::make_unique<TDBManager>(/*ownedByApplication=*/false);
  for (TDBManager* module : {playersModule.get(), transfersModule.get()}) {
    const std::string& given = module == transfersModule.get() ? transfersServer : playersServer;
    module->server = given.empty() ? server.host : given;
    module->alias = databasePath;
    module->user = gamedb::testing::CredentialText(server.user);
    module->password = gamedb::testing::CredentialText(server.password);
    const EWalletDB watched = module == playersModule.get() ? EWalletDB::Players : EWalletDB::Transfers;
    FJobRuns& runs = watched == EWalletDB::Players ? playersRuns : transfersRuns;
    // The watch is attached before Load, so the jobs of the module's start are heard too.
    // Capturing runs by reference outlives the loop pass, as it refers to the member counters and
    // not to a local object.
    jobWatches.push_back(std::make_unique<gamedb::testing::JobWatch>(
      *module, [this, watched](bool queued) { BeforeJob(watched, queued); },
      [&runs](bool queued) { ++(queued ? runs.queued : runs.waited); }));
    if (module->Load(nullptr) != 0) throw std::runtime_error("database module does not serve");
  }
  playersModule->asyncQueueMax = AsyncJobsQueuedMax;
  // The wallet gets plain pointers; this object keeps ownership of both modules.
  SetDatabaseModules(playersModule.get(), transfersModule.get());
  // Transfers keep their pending records as the program's do, also in tests that never load.
  if (!EnsureWalletTables()) throw std::runtime_error("the database could not be asked for its tables");
  // Jobs that callers waited for during the set-up are dropped from the counts, so a test counts
  // from 0.
  playersRuns.waited = 0;
  transfersRuns.waited = 0;
}

// The members are destroyed before the TNanoWallet base, so its background work must be stopped
// here, while the modules and the runner still exist.
TestWallet::~TestWallet()
{
  // Jobs still queued reach players and the store: finish them first.
  StopSettling();
  StopSettlingAgain();
  StopPlayerWrites();
  StopPendingRows();
  playersModule->RequestClose();
  transfersModule->RequestClose();
  runner.ShutdownTaskWorkers();
  for (auto& [name, player] : playerRegistry.TakeAll()) player->FlushHistory();
}

void TestWallet::ForgetTransactions() { ledger.Clear(); }

void TestWallet::SetBeforeJob(std::function<void(EWalletDB)> hook)
{
  std::lock_guard<std::mutex> hold(beforeJobMutex);
  beforeJob = std::move(hook);
}

void TestWallet::BeforeJob(EWalletDB module, bool queued) const
{
  if (queued) return;
  std::function<void(EWalletDB)> hook;
  {
    // The hook is copied under the lock and called outside it, so it may block, throw or set
    // another hook without holding the mutex. A hook just replaced can therefore still be running.
    std::lock_guard<std::mutex> hold(beforeJobMutex);
    hook = beforeJob;
  }
  if (hook) hook(module);
}

std::vector<std::shared_ptr<NanoTransaction>> TestWallet::TransfersQueuedTogether(
  const std::vector<TransferCall>& transfers)
{
  // The gates are shared with the holding job, which may outlive this call when it throws.
  auto entered = std::make_shared<gamedb::testing::Gate>();
  auto release = std::make_shared<gamedb::testing::Gate>();
  transfersModule->ExecuteAsync(
    [entered, release](TGameDBSrv*, soci::session&) {
      entered->Open();
      release->Wait();
    },
    /*shareable=*/false, /*transactional=*/false, {});
  // Transfers start only once the holding job occupies the thread; otherwise the first could run
  // alone.
  if (!entered->Wait()) throw std::runtime_error("the transfers' DB thread never took the holding job");
  std::vector<std::future<std::shared_ptr<NanoTransaction>>> results;
  for (const TransferCall& transfer : transfers) {
    results.push_back(std::async(std::launch::async, transfer));
    // The count includes the holding job: the first transfer waits for 2, the third for 4.
    if (!gamedb::testing::WaitForQueued(*transfersModule, results.size() + 1)) {
      // Futures from std::async wait in their destructors, so throwing with the gate shut would
      // hang on the transfers still held.
      release->Open();
      throw std::runtime_error("a transfer never reached the queue");
    }
  }
  release->Open();
  std::vector<std::shared_ptr<NanoTransaction>> booked;
  for (auto& result : results) booked.push_back(result.get());
  return booked;
}

void TestWallet::DrainJobs()
{
  FlushPlayerWrites();
  // The flush comes first because player writes give jobs to this module, and the waits must cover
  // those.
  playersModule->WaitForAsyncRequest(0, 0);
  transfersModule->WaitForAsyncRequest(0, 0);
}

std::shared_ptr<NanoPlayer> TestWallet::LoadPlayer(const std::string& name)
{
  TGameDBSrv::Instance record;
  // Ends the connection's old snapshot, which would hide a player registered since.
  check.srv.session.commit();
  if (check.srv.GetInstance(name, HashKey(name.data(), name.size(), /*asHex=*/true), record) != 0) return nullptr;
  auto player = std::make_shared<NanoPlayer>(*this, record, PlayerDirectory(name));
  {
    ScopedLock lock(*player);
    player->Load();
  }
  // Inserted only after loading, so nobody finds a half-loaded player in the registry.
  playerRegistry.Insert(player);
  return player;
}

void TestWallet::FlushFiles(const std::string& sessionId)
{
  // Shared with the task, which can still run and set the value after the wait below timed out.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  runner.DoAsyncTask([done] { done->set_value(); }, sessionId);
  if (ran.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("file writes did not finish");
}

int TestWallet::JobRuns(EWalletDB module) const
{
  return (module == EWalletDB::Players ? playersRuns : transfersRuns).waited.load();
}

int TestWallet::AsyncJobRuns(EWalletDB module) const
{
  return (module == EWalletDB::Players ? playersRuns : transfersRuns).queued.load();
}

void TestWallet::BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context)
{
  std::lock_guard<std::mutex> lock(recordMutex);
  broadcasts.push_back({player, event, context});
}

void TestWallet::BroadcastEvent(const std::string& event, const Json::Value& context)
{
  // Takes no lock itself: BroadcastPlayerEvent locks recordMutex, which is not recursive.
  BroadcastPlayerEvent("", event, context);
}

void TestWallet::SendStreamEvent(const std::string& text, const StreamOwner& player,
                                 const std::vector<StreamHandle>& streams)
{
  std::lock_guard<std::mutex> lock(recordMutex);
  recorded.Send(text, player, streams);
}

void TestWallet::QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason)
{
  std::lock_guard<std::mutex> lock(recordMutex);
  recorded.Close(stream, code, reason);
}

void TestWallet::FollowPlayer(const std::shared_ptr<NanoPlayer>& player, const StreamHandle& stream)
{
  std::lock_guard<std::mutex> lock(recordMutex);
  recorded.Follow(StreamOwner(player), stream);
}

bool TestWallet::IsStreamOpen(const StreamHandle& stream) const
{
  std::lock_guard<std::mutex> lock(recordMutex);
  return recorded.IsOpen(stream);
}

std::pair<std::shared_ptr<FRecordedStream>, StreamHandle> TestWallet::OpenStream()
{
  std::lock_guard<std::mutex> lock(recordMutex);
  return recorded.Open();
}

std::vector<Broadcast> TestWallet::Broadcasts() const
{
  std::lock_guard<std::mutex> lock(recordMutex);
  return broadcasts;
}

std::vector<std::string> TestWallet::BroadcastEvents(const std::string& event) const
{
  std::vector<std::string> receivers;
  // Walks a copy, so the lock is not held here. A player who got the event twice is listed twice.
  for (const Broadcast& broadcast : Broadcasts())
    if (broadcast.event == event) receivers.push_back(broadcast.player);
  return receivers;
}

long long WalletTest::Counter(const std::string& client, int id)
{
  wallet->Check().session.commit();
  int64_t value = 0;
  wallet->Check().GetCounter(client, id, value, nullptr);
  return value;
}

long long WalletTest::TransferRows(const std::string& where)
{
  wallet->Check().session.commit();
  long long count = 0;
  // The condition is pasted into the SQL as it stands, so text values need their own quotes.
  wallet->Check().session << "SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE " + where, soci::into(count);
  return count;
}

void WalletTest::Fund(const std::string& client, int slot, long long credits)
{
  // A failed ASSERT leaves only this function, and the calling test runs on. Only the database row
  // changes, not a counter a loaded player holds in memory.
  ASSERT_EQ(wallet->Check().IncCounter(client, CREDIT_TYPE_COUNTER_IDS[slot], credits), 0);
  wallet->Check().session.commit();
}

std::shared_ptr<NanoPlayer> NewPlayer(TestWallet& wallet, ENanoPlayerType type, const std::string& username)
{
  PlayerCreateInfo info;
  info.type = type;
  info.username = username;
  auto player = wallet.CreatePlayer(info);
  if (!player) throw std::runtime_error("player not created");
  // CreatePlayer returns the player locked; left so, it would block other threads that lock it.
  player->Unlock();
  return player;
}
}  // namespace wallet_testing
