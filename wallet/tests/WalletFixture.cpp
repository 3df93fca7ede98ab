/*
 * Runs the wallet's database jobs on the calling thread against a test database and keeps in
 * memory what the wallet broadcasts or sends to streams. A job goes to one of two modules, each
 * with its own connection, lock and queue. An asynchronous job only waits in its module's queue;
 * the next synchronous job there, or DrainJobs, runs it. File writes go to the runner's workers
 * instead, and FlushFiles waits for those. The recorded broadcasts and streams share recordMutex,
 * which is separate from the module locks.
 */
#include "wallet/tests/WalletFixture.h"

#include "gamedb/tests/GameDBSrvFixture.h"
#include "wallet/WalletConstants.h"
#include "wallet/tests/JsonText.h"

#include <soci/soci.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace wallet_testing
{
namespace
{
// Counts runs, not repeats: a job that asks for a retry every time is run ten times and then
// reported as failed.
constexpr int JobRunsMax = 10;

void Connect(TGameDBSrv& srv, const gamedb::testing::FreshDatabase& database)
{
  const auto& server = database.Server();
  srv.alias = database.Path();
  if (srv.Load(server.host, gamedb::testing::CredentialText(server.user),
               gamedb::testing::CredentialText(server.password)) != 0)
    throw std::runtime_error("cannot connect to the test database");
}
}  // namespace

// The process id keeps parallel test programs apart and the counter keeps directories within one
// program apart: process 4242 gets wallet-test-4242-0, then wallet-test-4242-1. Process ids are
// reused, so a leftover directory of the same name is removed first.
TempDir::TempDir()
{
  static std::atomic<int> counter{0};
  path = std::filesystem::temp_directory_path() /
         ("wallet-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
}

TempDir::~TempDir()
{
  // The overload taking an error code does not throw on a failed removal; an exception leaving a
  // destructor would end the program.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// The mutex is recursive because a running job may issue another job to its own module. As busy is
// set and tested under that mutex, a caller that finds it true is on the thread already running a
// job here.
struct TestWallet::Module
{
  TGameDBSrv srv;
  std::recursive_mutex mutex;  // one job at a time per module
  bool busy = false;
  std::deque<WalletDBJob> pending;
  int runs = 0;
};

TestWallet::TestWallet(const gamedb::testing::FreshDatabase& database) :
    playersModule(std::make_unique<Module>()), transfersModule(std::make_unique<Module>()), runner(LogNano)
{
  Connect(playersModule->srv, database);
  Connect(transfersModule->srv, database);
  Connect(check, database);
  runner.SpawnWorkers(2);
  machineName = "MACHINE_1";
  jurisdiction = "RO";
  locale = "en_us";
  currency = "RON";
  OpenStorage(storage.Path());
}

TestWallet::~TestWallet()
{
  runner.ShutdownTaskWorkers();
  {
    ScopedLock lock(this->players);
    for (auto& [name, player] : *this->players)
      if (player) player->JoinHistoryWriter();
    this->players->clear();
  }
}

TestWallet::Module& TestWallet::ModuleOf(EWalletDB module)
{
  return module == EWalletDB::Players ? *playersModule : *transfersModule;
}

// Commits when the job returns and rolls back when it throws; only WalletJobRetry leads to another
// run. A job that asks for a retry twice and then succeeds adds 3 to runs and returns true.
// Rollback undoes database work only, so a job must tolerate finding its changes to captured
// variables still there.
bool TestWallet::RunOne(Module& module, const WalletDBJob& job)
{
  for (int run = 0; run < JobRunsMax; ++run) {
    ++module.runs;
    try {
      job(module.srv, module.srv.session);
      // Inside the try, so a commit that throws is rolled back like a failing job.
      module.srv.session.commit();
      return true;
    } catch (const WalletJobRetry&) {
      module.srv.session.rollback();
    } catch (const std::exception& error) {
      module.srv.session.rollback();
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Rolling back transaction due to exception: %s",
                        error.what());
      return false;
    }
  }
  return false;
}

// The caller holds the module's mutex and has set busy. The queue is tested again after each job,
// so jobs queued by a running job are run too. A failed job does not stop the ones behind it.
void TestWallet::DrainModule(Module& module)
{
  while (!module.pending.empty()) {
    // Taken off the queue before it runs, since the job itself may push onto the same queue.
    WalletDBJob next = std::move(module.pending.front());
    module.pending.pop_front();
    RunOne(module, next);
  }
}

// With A and B pending and a job S that queues C, the order is A, B, S, C. The result tells of S
// alone.
bool TestWallet::RunDBJobSync(EWalletDB which, const WalletDBJob& job, bool)
{
  Module& module = ModuleOf(which);
  std::lock_guard<std::recursive_mutex> lock(module.mutex);
  if (module.busy) {  // issued from a job of this module: runs inside its transaction
    // No commit, retry or count here: an exception passes through the outer job to RunOne, which
    // rolls back the work of both.
    job(module.srv, module.srv.session);
    return true;
  }
  // Set before draining, so that a synchronous job issued by a queued one joins its transaction
  // instead of committing it halfway.
  module.busy = true;
  DrainModule(module);
  const bool done = RunOne(module, job);
  DrainModule(module);
  module.busy = false;
  return done;
}

void TestWallet::RunDBJobAsync(EWalletDB which, const WalletDBJob& job)
{
  Module& module = ModuleOf(which);
  std::lock_guard<std::recursive_mutex> lock(module.mutex);
  module.pending.push_back(job);
}

// Players is drained before transfers, once each: a transfers job queued by a players job still
// runs in this call, while the reverse stays pending.
void TestWallet::DrainJobs()
{
  for (Module* module : {playersModule.get(), transfersModule.get()}) {
    std::lock_guard<std::recursive_mutex> lock(module->mutex);
    module->busy = true;
    DrainModule(*module);
    module->busy = false;
  }
}

void TestWallet::FlushFiles(const std::string& sessionId)
{
  // The task shares ownership of the promise, so it can still set it if the wait below has timed
  // out and thrown.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  runner.DoAsyncTask([done] { done->set_value(); }, sessionId);
  if (ran.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("file writes did not finish");
}

int TestWallet::JobRuns(EWalletDB module) const
{
  return module == EWalletDB::Players ? playersModule->runs : transfersModule->runs;
}

void TestWallet::BroadcastPlayerEvent(const std::string& player, const std::string& event, const Json::Value& context)
{
  std::lock_guard<std::mutex> lock(recordMutex);
  broadcasts.push_back({player, event, context});
}

// A stream that is gone or closed yields not_connected and records nothing. Success leaves the
// error untouched, so the caller passes in a cleared one. The cast is unchecked: handles must
// refer to a FakeStream.
void TestWallet::SendStreamText(const StreamHandle& stream, const std::string& text, std::error_code& error)
{
  std::lock_guard<std::mutex> lock(recordMutex);
  const auto target = std::static_pointer_cast<FakeStream>(stream.lock());
  if (!target || !target->open) {
    error = std::make_error_code(std::errc::not_connected);
    return;
  }
  target->frames.push_back(text);
}

// Closing twice yields not_connected and keeps the first code and reason.
void TestWallet::CloseStream(const StreamHandle& stream, uint16_t code, const std::string& reason,
                             std::error_code& error)
{
  std::lock_guard<std::mutex> lock(recordMutex);
  const auto target = std::static_pointer_cast<FakeStream>(stream.lock());
  if (!target || !target->open) {
    error = std::make_error_code(std::errc::not_connected);
    return;
  }
  target->open = false;
  target->closeCode = code;
  target->closeReason = reason;
}

bool TestWallet::IsStreamOpen(const StreamHandle& stream) const
{
  std::lock_guard<std::mutex> lock(recordMutex);
  const auto target = std::static_pointer_cast<FakeStream>(stream.lock());
  return target && target->open;
}

std::pair<std::shared_ptr<FakeStream>, StreamHandle> TestWallet::OpenStream()
{
  auto stream = std::make_shared<FakeStream>();
  std::lock_guard<std::mutex> lock(recordMutex);
  fakeStreams.push_back(stream);
  return {stream, StreamHandle(stream)};
}

std::vector<Json::Value> TestWallet::Events(const FakeStream& stream)
{
  std::vector<Json::Value> events;
  for (const std::string& frame : stream.frames) events.push_back(ParseJson(frame));
  return events;
}

std::vector<Broadcast> TestWallet::Broadcasts() const
{
  std::lock_guard<std::mutex> lock(recordMutex);
  return broadcasts;
}

// Broadcasts() takes recordMutex itself, and that mutex is not recursive, so it must not be held
// here. A player appears once per matching broadcast, in order.
std::vector<std::string> TestWallet::BroadcastEvents(const std::string& event) const
{
  std::vector<std::string> players;
  for (const Broadcast& broadcast : Broadcasts())
    if (broadcast.event == event) players.push_back(broadcast.player);
  return players;
}

std::shared_ptr<NanoPlayer> NewPlayer(TestWallet& wallet, ENanoPlayerType type, const std::string& username)
{
  PlayerCreateInfo info;
  info.type = type;
  info.username = username;
  auto player = wallet.CreatePlayer(info);
  if (!player) throw std::runtime_error("player not created");
  player->Unlock();
  return player;
}
}  // namespace wallet_testing
