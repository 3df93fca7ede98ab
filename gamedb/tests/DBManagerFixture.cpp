/*
 * Supplies the waiting, holding and connecting that tests of the database module build on. Work
 * reaches the module as jobs, and a pair of gates ties a test to one: the job opens the first to
 * say it has got there, then waits on the second until the test opens it. The gates are shared by
 * pointer, so a job can still use them after the helper that made them has returned. Logged lines
 * are gathered under a mutex, so a test may read or await them while another thread logs.
 */
#include "gamedb/tests/DBManagerFixture.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <thread>

namespace gamedb::testing
{
// The subscription is the last member, so the mutex, the condition and the list exist before the
// first entry can arrive. The lock is dropped before the notify, so a woken WaitFor() can take it
// at once.
CategoryLog::CategoryLog(logs::LogCategory& category) :
    subscription(category.Subscribers.bind([this](const logs::LogEntry& entry) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(entry.Level, entry.Message);
      }
      changed.notify_all();
    }))
{
}

std::vector<std::pair<logs::EVerbosity, std::string>> CategoryLog::Lines() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return lines;
}

std::vector<std::string> CategoryLog::Texts(logs::EVerbosity level) const
{
  std::vector<std::string> texts;
  for (const auto& [lineLevel, text] : Lines()) {
    if (lineLevel == level) texts.push_back(text);
  }
  return texts;
}

std::vector<std::string> CategoryLog::Starting(const std::string& prefix) const
{
  std::vector<std::string> found;
  for (const auto& [level, text] : Lines()) {
    // A line shorter than the prefix compares unequal, and an empty prefix matches every line.
    if (text.compare(0, prefix.size(), prefix) == 0) found.push_back(text);
  }
  return found;
}

bool CategoryLog::WaitFor(const std::string& prefix, std::size_t count, std::chrono::milliseconds deadline) const
{
  std::unique_lock<std::mutex> lock(mutex);
  // The count is taken before the first sleep and from the start of the list each time, so lines
  // logged before the call count too: with count 2 and one match present, one more is enough.
  return changed.wait_for(lock, deadline, [&] {
    std::size_t found = 0;
    for (const auto& [level, text] : lines) {
      if (text.compare(0, prefix.size(), prefix) == 0) ++found;
    }
    return found >= count;
  });
}

void Gate::Open()
{
  {
    // Set under the mutex, so that a waiter between its check of the flag and its sleep cannot
    // miss the notify. Nothing closes the gate again.
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
  }
  opened.notify_all();
}

bool Gate::Wait(std::chrono::milliseconds deadline)
{
  std::unique_lock<std::mutex> lock(mutex);
  return opened.wait_for(lock, deadline, [this] { return open; });
}

bool Gate::IsOpen() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return open;
}

bool WaitForQueued(const TDBManager& module, std::size_t count, std::chrono::milliseconds deadline)
{
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (module.QueuedRequests() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void Configure(TDBManager& module, const FreshDatabase& db, const std::string& serverAddress,
               const FirebirdServer* login)
{
  // The login replaces only the name and password; the host still comes from the database's own
  // server unless an address is given.
  const FirebirdServer& user = login != nullptr ? *login : db.Server();
  module.server = serverAddress.empty() ? db.Server().host : serverAddress;
  module.alias = db.Path();
  module.user = CredentialText(user.user);
  module.password = CredentialText(user.password);
}

ModuleOnFreshDatabase::ModuleOnFreshDatabase(EDatabaseKind kind) :
    db(kind),
    module(std::make_unique<TDBManager>(/*ownedByApplication=*/false))
{
  Configure(*module, db);
  // A loaded machine has taken longer than the default two seconds to attach; a failed
  // attempt would put warnings in the log that the tests read.
  module->connectTimeout = 60000;
}

// ASSERT_EQ returns from this function only; the calling test goes on unless it checks for a fatal
// failure.
void ModuleOnFreshDatabase::Load() { ASSERT_EQ(module->Load(nullptr), 0); }

std::shared_ptr<Gate> ModuleOnFreshDatabase::Block()
{
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  module->ExecuteAsync(
    [entered, release](TGameDBSrv*, soci::session&) {
      entered->Open();
      // This wait has the default deadline, so a gate that is never opened holds the DB thread for
      // 30 seconds, not forever.
      release->Wait();
    },
    /*shareable=*/false, /*transactional=*/false, {});
  EXPECT_TRUE(entered->Wait());
  return release;
}

bool ModuleOnFreshDatabase::InTransaction()
{
  bool open = false;
  module->ExecuteSync([&](TGameDBSrv*, soci::session& sql) { open = FirebirdBackendOf(sql).is_in_transaction(); }, 0,
                      false,
                      /*transactional=*/false, {});
  return open;
}

namespace
{
// The Firebird server's port, where the relay sends what it takes.
constexpr uint16_t FirebirdPort = 3050;
}  // namespace

ModuleThroughRelay::ModuleThroughRelay() :
    relay(db.Server().host, FirebirdPort),
    module(std::make_unique<TDBManager>(/*ownedByApplication=*/false))
{
  Configure(*module, db, relay.ServerAddress(), &db.ProgramsUser());
}

void ModuleThroughRelay::Load() { ASSERT_EQ(module->Load(nullptr), 0); }

HeldJob::HeldJob(TDBManager& module, std::vector<std::string> statements) :
    answer(
      std::async(std::launch::async, [&module, statements = std::move(statements), held = holding, goOn = release] {
        return module.ExecuteSync<TGameDBSrv, bool>(
          [statements, held, goOn](TGameDBSrv*, soci::session& sql) {
            // The statements run before the gate opens, so Holding() answers true only once they
            // are through; if one throws, it runs to its deadline. Should the job run again after
            // the release, both gates are already open and it does not hold.
            for (const std::string& statement : statements) sql << statement;
            held->Open();
            goOn->Wait();
            return true;
          },
          /*def=*/false, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
      }))
{
}

HeldJob::~HeldJob()
{
  // Opened before the wait, or the caller's answer would be delayed until the job's own wait ran
  // out.
  release->Open();
  if (answer.valid()) answer.wait();
}

bool HeldJob::Holding() { return holding->Wait(); }

bool HeldJob::GoOn()
{
  release->Open();
  if (answer.wait_for(SIGNAL_DEADLINE) != std::future_status::ready) return false;
  // Taking the answer empties the future and rethrows what the caller's thread threw. GoOn() may
  // therefore be called again only after it returned false.
  committed = answer.get();
  return true;
}

FFencedRead FencedRead(TDBManager& module, const std::string& client)
{
  FFencedRead read;
  module.ExecuteSync(
    [&](TGameDBSrv*, soci::session& sql) {
      try {
        read.rows = QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP = ?", {client});
      } catch (const soci::firebird_soci_error& e) {
        // Only a conflict becomes a result: rows then stays -1, which tells it from a client
        // without rows, whose count is 0. Other errors go on to the module.
        if (!gamedb::IsTransactionConflict(e)) throw;
        read.holder = gamedb::ConflictingTransaction(e);
      }
    },
    0, false, true, {ETransactionFlags::ReadCommitted, ETransactionFlags::ReadOnly, ETransactionFlags::FailOnLock});
  return read;
}
}  // namespace gamedb::testing
