#pragma once

// Test support: a database module serving a fresh database on the real server (directly, or
// through a relay the test can break), a record of what the module logs, a gate that holds
// the DB thread inside a job until released, and a job held amid its work while the test
// makes the database fail under it.

#include "gamedb/TDBManager.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/TcpRelay.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gamedb::testing
{
// How long a test waits for something the module signals before it fails.
constexpr auto SIGNAL_DEADLINE = std::chrono::seconds(30);

// Everything logged on a category while it lives, with the levels.
class CategoryLog
{
 public:
  explicit CategoryLog(logs::LogCategory& category);

  std::vector<std::pair<logs::EVerbosity, std::string>> Lines() const;
  // Texts of the lines of one level.
  std::vector<std::string> Texts(logs::EVerbosity level) const;
  // Lines (of any level) that begin with the text.
  std::vector<std::string> Starting(const std::string& prefix) const;
  // Waits until `count` lines beginning with the text have been logged; false at the deadline.
  bool WaitFor(const std::string& prefix, std::size_t count = 1,
               std::chrono::milliseconds deadline = SIGNAL_DEADLINE) const;

 private:
  mutable std::mutex mutex;  // guards lines
  mutable std::condition_variable changed;
  std::vector<std::pair<logs::EVerbosity, std::string>> lines;
  DelegateHandle subscription;
};

// One-shot latch: Open() releases every Wait().
class Gate
{
 public:
  void Open();
  // False at the deadline.
  bool Wait(std::chrono::milliseconds deadline = SIGNAL_DEADLINE);
  bool IsOpen() const;

 private:
  mutable std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

// Waits until the module holds at least `count` requests, the one running included; false at
// the deadline. The module signals no change of its queue, so the count is looked at until
// it is reached.
bool WaitForQueued(const TDBManager& module, std::size_t count, std::chrono::milliseconds deadline = SIGNAL_DEADLINE);

// Fills a module's connection settings for the fresh database, optionally reached through
// another address (a relay), logged in as SYSDBA or as `login`.
void Configure(TDBManager& module, const FreshDatabase& db, const std::string& serverAddress = {},
               const FirebirdServer* login = nullptr);

// A fresh game database and a module (not owned by any application) that serves it once
// Load() was called. The module goes before the database.
class ModuleOnFreshDatabase
{
 public:
  explicit ModuleOnFreshDatabase(EDatabaseKind kind = EDatabaseKind::Game);
  // Loads the module; fails the test when it does not serve.
  void Load();
  // Holds the DB thread in a job until the returned gate opens; returns once the job runs.
  std::shared_ptr<Gate> Block();
  // Whether the module's connection has a transaction open (asked by a job that is not
  // transactional, which leaves it as it is).
  bool InTransaction();

  FreshDatabase db;
  std::unique_ptr<TDBManager> module;
};

// A fresh game database and a module (not owned by any application) that reaches the server
// through a relay, so that a test can break the link under it, logged in as the programs' user
// (what a lost connection leaves is ended with that user's rights); the module serves once
// Load() was called. The module goes before the relay, whose link its last work needs, and the
// relay before the database.
class ModuleThroughRelay
{
 public:
  ModuleThroughRelay();
  // Loads the module; fails the test when it does not serve.
  void Load();

  FreshDatabase db;
  TcpRelay relay;
  std::unique_ptr<TDBManager> module;
};

// A job held on the DB thread amid its work, for a test that makes the database fail under a
// running job: the job runs its statements in a transaction and holds until the test lets it
// go on. Meanwhile the test breaks the link or ends the attachment; afterwards it reads what
// the job's caller heard. The caller waits on a thread of its own.
class HeldJob
{
 public:
  // Issues the job; without statements it only holds the DB thread.
  explicit HeldJob(TDBManager& module, std::vector<std::string> statements = {});
  // A job still held goes on, and its caller is waited for.
  ~HeldJob();
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;

  // Waits until the job holds, its statements run; false at the deadline.
  bool Holding();
  // Lets the job go on and waits for its caller's answer; false when none came by the
  // deadline.
  bool GoOn();
  // Once GoOn answered: whether the commit of the job's run succeeded.
  bool Committed() const { return committed; }

 private:
  const std::shared_ptr<Gate> holding = std::make_shared<Gate>();
  const std::shared_ptr<Gate> release = std::make_shared<Gate>();
  bool committed = false;
  std::future<bool> answer;  // last: made once the gates above are
};
// What a read that fails on a row an open transaction holds found of a client's
// DIGITAL_COUNTERS rows: their count, or the transaction that holds them.
struct FFencedRead
{
  long long rows = -1;
  long long holder = 0;
};
FFencedRead FencedRead(TDBManager& module, const std::string& client);
}  // namespace gamedb::testing
