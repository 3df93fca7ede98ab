// How the DB thread runs a request: transactions and their options, retaining commits,
// re-runs, conflicts with another connection and the failures that give a job up, against
// the real server.
#include "gamedb/TDBManager.h"

#include "gamedb/DBJob.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/JobWatch.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>
#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using gamedb::FirebirdBackend;
using gamedb::FirebirdBackendOf;
using gamedb::testing::CategoryLog;
using gamedb::testing::Gate;
using gamedb::testing::JobWatch;
using gamedb::testing::ModuleOnFreshDatabase;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;
using logs::EVerbosity;
using Clock = std::chrono::steady_clock;

namespace
{
const std::string ROLLING_BACK = "Rolling back transaction due to exception: ";

class DBManagerRun : public ::testing::Test
{
 protected:
  void SetUp() override { fresh.Load(); }

  // Runs a job and gives what it returned, or -1 when no run's commit succeeded.
  long long Run(const std::function<long long(TGameDBSrv*, soci::session&)>& job,
                const TDBManager::TransactionOptions& options = {})
  {
    return module.ExecuteSync<TGameDBSrv, long long>(job, -1LL, 0, /*shareable=*/false, /*transactional=*/true,
                                                     options);
  }
  long long Count(const std::string& client)
  {
    return Run([client](TGameDBSrv*, soci::session& sql) {
      return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP=?", {client});
    });
  }
  // Log lines from here on.
  std::vector<std::pair<EVerbosity, std::string>> LinesSince(std::size_t mark) const
  {
    const auto all = log.Lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  // A shareable job that adds the counter `client`, queued with a second shareable job that
  // is cancelled once the first has been taken: the first ends with a retaining commit,
  // with nothing queued behind it.
  void RunAloneOnceItsFollowerIsCancelled(const std::string& client)
  {
    std::shared_ptr<Gate> release = fresh.Block();
    auto firstRunning = std::make_shared<Gate>();
    auto firstGoOn = std::make_shared<Gate>();
    module.ExecuteAsync(
      [client, firstRunning, firstGoOn](TGameDBSrv*, soci::session& sql) {
        sql << "insert into DIGITAL_COUNTERS values (:client, 1, 1, NULL)", soci::use(client);
        firstRunning->Open();
        firstGoOn->Wait();
      },
      true, true, {});
    const unsigned long cancelled =
      module.ExecuteAsync([](TGameDBSrv*, soci::session&) { ADD_FAILURE() << "cancelled job ran"; }, true, true, {});
    release->Open();
    EXPECT_TRUE(firstRunning->Wait());
    module.CancelTask(cancelled);
    firstGoOn->Open();
  }

  CategoryLog log{LogDBManager};
  ModuleOnFreshDatabase fresh;
  TDBManager& module = *fresh.module;
};

TEST_F(DBManagerRun, RollbackTransactionRunsTheJobTenTimesThenGivesTheDefault)
{
  const std::size_t mark = log.Lines().size();
  int runs = 0;
  const long long got = Run([&](TGameDBSrv*, soci::session& sql) -> long long {
    ++runs;
    sql << "insert into DIGITAL_COUNTERS values ('RERUN', 1, 1, NULL)";
    throw RollbackTransaction("debit refused");
  });
  EXPECT_EQ(got, -1);
  EXPECT_EQ(runs, 10);
  // The untyped form reports the given-up request as finished.
  runs = 0;
  EXPECT_TRUE(module.ExecuteSync(
    [&](TGameDBSrv*, soci::session&) {
      ++runs;
      throw RollbackTransaction("again");
    },
    0, false, true, {}));
  EXPECT_EQ(runs, 10);

  std::vector<std::pair<EVerbosity, std::string>> expected(10, {EVerbosity::Error, ROLLING_BACK + "debit refused"});
  expected.insert(expected.end(), 10, {EVerbosity::Error, ROLLING_BACK + "again"});
  EXPECT_EQ(LinesSince(mark), expected);
  EXPECT_EQ(Count("RERUN"), 0);
}

// A refusal is final: the job's work is undone and it is answered with the default after
// its one run.
TEST_F(DBManagerRun, RefuseTransactionUndoesTheRunAndGivesTheJobUpAtOnce)
{
  const std::size_t mark = log.Lines().size();
  int runs = 0;
  const long long got = Run([&](TGameDBSrv*, soci::session& sql) -> long long {
    ++runs;
    sql << "insert into DIGITAL_COUNTERS values ('REFUSED', 1, 1, NULL)";
    throw RefuseTransaction("not enough credits");
  });
  EXPECT_EQ(got, -1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(
    LinesSince(mark),
    (std::vector<std::pair<EVerbosity, std::string>>{{EVerbosity::Error, ROLLING_BACK + "not enough credits"}}));
  EXPECT_EQ(Count("REFUSED"), 0);
}

// A job object hears of the end of each transaction its runs were in, and of no other: a
// run rolled back once, then one committed.
TEST_F(DBManagerRun, ARunRolledBackOnceIsUndoneAndTheNextOneCommittedOnce)
{
  struct FHeardJob final : gamedb::IDBJob
  {
    void Run(TGameDBSrv&, soci::session& sql, gamedb::FGroupContext&) override
    {
      ++runs;
      const std::string client = "RUN" + std::to_string(runs);
      sql << "insert into DIGITAL_COUNTERS values (?, 1, 1, NULL)", soci::use(client);
      if (runs == 1) throw RollbackTransaction("first run refused");
    }
    void Committed() override { ++commits; }
    void RolledBack() override { ++rollbacks; }
    void CommitInDoubt() override { ++unknown; }
    int runs = 0;
    int commits = 0;
    int rollbacks = 0;
    int unknown = 0;
  };
  const auto job = std::make_shared<FHeardJob>();
  EXPECT_TRUE(module.ExecuteJob(job, TDBManager::FJobOptions()));
  EXPECT_EQ(job->runs, 2);
  EXPECT_EQ(Count("RUN1"), 0);
  EXPECT_EQ(Count("RUN2"), 1);
  EXPECT_EQ(job->rollbacks, 1);
  EXPECT_EQ(job->commits, 1);
  EXPECT_EQ(job->unknown, 0);
  // Other jobs' commits are not its own.
  EXPECT_EQ(Count("RUN2"), 1);
  EXPECT_EQ(job->commits, 1);
}

// The job points are passed for each job before it is queued or run at once, and for each
// of its runs (a run again too), told whether the job was queued for nobody to wait for; what
// the Submitting point's action throws leaves the call before any run. A watch hears its own
// module's jobs only.
TEST_F(DBManagerRun, TheJobPointsHearEachJobAndEachOfItsRuns)
{
  struct FHeard
  {
    std::vector<std::string> Take()
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<std::string> all;
      all.swap(heard);
      return all;
    }
    std::mutex mutex;  // guards the fields below
    std::vector<std::string> heard;
    bool refuse = false;
  } seen;
  std::optional<JobWatch> watch(
    std::in_place, module,
    [&seen](bool queued) {
      std::lock_guard<std::mutex> lock(seen.mutex);
      if (seen.refuse) throw std::runtime_error("refused at the point");
      seen.heard.push_back(queued ? "submit queued" : "submit waited");
    },
    [&seen](bool queued) {
      std::lock_guard<std::mutex> lock(seen.mutex);
      seen.heard.push_back(queued ? "run queued" : "run waited");
    });
  TDBManager other(/*ownedByApplication=*/false);
  std::atomic<int> otherHeard{0};
  const JobWatch otherWatch(
    other, [&otherHeard](bool) { ++otherHeard; }, [&otherHeard](bool) { ++otherHeard; });

  int runs = 0;
  EXPECT_EQ(Run([&runs](TGameDBSrv*, soci::session&) -> long long {
              if (++runs < 3) throw RollbackTransaction("again");
              return runs;
            }),
            3);
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"submit waited", "run waited", "run waited", "run waited"}));

  EXPECT_TRUE(module.WaitForAsyncRequest(module.ExecuteAsync([](TGameDBSrv*, soci::session&) {}, false, true, {}), 0));
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"submit queued", "run queued"}));

  // A job issued on the DB thread runs at once: heard there, as a job waited for.
  EXPECT_EQ(Run([this](TGameDBSrv*, soci::session&) -> long long {
              return module.ExecuteSync<TGameDBSrv, long long>([](TGameDBSrv*, soci::session&) { return 7LL; }, -1LL, 0,
                                                               false, true, {});
            }),
            7);
  EXPECT_EQ(seen.Take(), (std::vector<std::string>{"submit waited", "run waited", "submit waited", "run waited"}));

  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.refuse = true;
  }
  runs = 0;
  EXPECT_THROW(module.ExecuteSync([&runs](TGameDBSrv*, soci::session&) { ++runs; }, 0, false, true, {}),
               std::runtime_error);
  EXPECT_EQ(runs, 0);
  watch.reset();
  EXPECT_TRUE(seen.Take().empty());
  EXPECT_EQ(otherHeard.load(), 0);
}

TEST_F(DBManagerRun, AnyOtherFailureIsLoggedByItsKindAndGivesTheJobUp)
{
  // A Firebird failure at SQL code -901 or lower, as the client reports a broken link.
  const ISC_STATUS linkBroken[] = {isc_arg_gds, isc_bad_trans_handle, isc_arg_end};
  struct Case
  {
    const char* name;
    std::function<void(soci::session&)> fail;
    EVerbosity level;
    std::string line;  // the kind's line begins with it
  };
  const Case cases[] = {
    {"soci error", [](soci::session&) { throw soci::soci_error("session lost"); }, EVerbosity::Warning,
     "SOCI error: session lost"},
    {"firebird error at -901 or lower",
     [&](soci::session&) { throw soci::firebird_soci_error("handle gone", linkBroken); }, EVerbosity::Warning,
     "SOCI error: handle gone"},
    {"sql error", [](soci::session& sql) { sql << "select NOTHING from NOWHERE"; }, EVerbosity::Error,
     "SQL exception! -204/335544569: "},
    {"task exception", [](soci::session&) { throw std::runtime_error("bad amount"); }, EVerbosity::Error,
     "Exception thrown executing DB task: bad amount (SQL is )!"},
    {"unknown exception", [](soci::session&) { throw 42; }, EVerbosity::Error,
     "Exception thrown executing DB task: unknown exception type (SQL is )!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t mark = log.Lines().size();
    int runs = 0;
    EXPECT_EQ(Run([&](TGameDBSrv*, soci::session& sql) -> long long {
                ++runs;
                sql << "insert into DIGITAL_COUNTERS values ('FAILED', 1, 1, NULL)";
                c.fail(sql);
                return 1;
              }),
              -1);
    EXPECT_EQ(runs, 1);
    const auto lines = LinesSince(mark);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].first, EVerbosity::Error);
    EXPECT_EQ(lines[0].second.compare(0, ROLLING_BACK.size(), ROLLING_BACK), 0) << lines[0].second;
    EXPECT_EQ(lines[1].first, c.level);
    EXPECT_EQ(lines[1].second.compare(0, c.line.size(), c.line), 0) << lines[1].second;
    EXPECT_EQ(Count("FAILED"), 0);
  }
  // The SQL kind names the failing statement in the error, and no statement of the job as
  // "SQL is" because no run returned.
  const auto sqlLines = log.Starting("SQL exception! -204/");
  ASSERT_EQ(sqlLines.size(), 1u);
  EXPECT_NE(sqlLines[0].find("NOWHERE"), std::string::npos);
  EXPECT_NE(sqlLines[0].find("(SQL is )!"), std::string::npos);
}

// A run whose transaction can be neither committed nor rolled back leaves nothing behind for
// the next job to run in (its begin would do nothing, and its commit would commit the failed
// run's work): the connection is dropped and made again.
TEST_F(DBManagerRun, ATransactionThatCannotBeUndoneIsNotLeftToTheNextJob)
{
  for (const bool shareable : {false, true}) {
    SCOPED_TRACE(shareable ? "shareable" : "alone");
    const std::string client = shareable ? "STRANDED_SHARED" : "STRANDED";
    // The job ends its transaction behind the session's back, so every later call on the
    // session's handle fails, the undo included.
    const long long failed = module.ExecuteSync<TGameDBSrv, long long>(
      [&](TGameDBSrv*, soci::session& sql) -> long long {
        sql << "insert into DIGITAL_COUNTERS values (:client, 1, 1, NULL)", soci::use(client);
        ISC_STATUS_ARRAY status{};
        isc_tr_handle handle = FirebirdBackendOf(sql).transaction_handle();
        if (isc_rollback_transaction(status, &handle) != 0) throw std::logic_error("could not end the transaction");
        throw RollbackTransaction("run again");
      },
      -1LL, 0, shareable, /*transactional=*/true, {});
    EXPECT_EQ(failed, -1);
    // Requests are dropped until the connection is made again.
    const std::size_t reconnects = shareable ? 2 : 1;
    const auto until = Clock::now() + SIGNAL_DEADLINE;
    while (log.Starting("DB manager reconnected to ").size() < reconnects && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(log.Starting("DB manager reconnected to ").size(), reconnects);
    EXPECT_EQ(Run([&](TGameDBSrv*, soci::session& sql) -> long long {
                sql << "insert into DIGITAL_COUNTERS values ('AFTER', 1, 1, NULL)";
                return 1;
              }),
              1);
    EXPECT_EQ(Count("AFTER"), 1);
    EXPECT_EQ(Count(client), 0);
    Run([](TGameDBSrv*, soci::session& sql) -> long long {
      sql << "delete from DIGITAL_COUNTERS where CLIENT_IP='AFTER'";
      return 0;
    });
  }
}

TEST_F(DBManagerRun, ANonTransactionalJobThatFailsIsLoggedOnceAndNotRunAgain)
{
  int runs = 0;
  EXPECT_TRUE(module.ExecuteSync(
    [&](TGameDBSrv*, soci::session&) {
      ++runs;
      throw std::runtime_error("no table");
    },
    0, false, /*transactional=*/false, {}));
  EXPECT_TRUE(module.ExecuteSync(
    [&](TGameDBSrv*, soci::session&) {
      ++runs;
      throw 7;
    },
    0, false, /*transactional=*/false, {}));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log.Texts(EVerbosity::Error),
            (std::vector<std::string>{"Error occured executing non-transaction task: no table"}));
  EXPECT_EQ(log.Texts(EVerbosity::Warning),
            (std::vector<std::string>{"Unknown error occured executing non-transaction task"}));
  EXPECT_TRUE(log.Starting(ROLLING_BACK).empty());
}

TEST_F(DBManagerRun, TransactionOptionsChooseIsolationAccessAndLockWaiting)
{
  struct Case
  {
    const char* name;
    TDBManager::TransactionOptions options;
    long long isolation;  // MON$ISOLATION_MODE: 1 snapshot, 3 read committed without record versions
    long long readOnly;
    long long lockTimeout;  // -1 waits, 0 fails at once
  };
  const Case cases[] = {
    {"none", {}, 1, 0, 0},
    {"read only", {ETransactionFlags::ReadOnly}, 1, 1, 0},
    {"read committed", {ETransactionFlags::ReadCommitted}, 3, 0, -1},
    {"both", {ETransactionFlags::ReadOnly, ETransactionFlags::ReadCommitted}, 3, 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* column : {"MON$ISOLATION_MODE", "MON$READ_ONLY", "MON$LOCK_TIMEOUT"}) {
      const long long expected = std::string(column) == "MON$ISOLATION_MODE" ? c.isolation
                                 : std::string(column) == "MON$READ_ONLY"    ? c.readOnly
                                                                             : c.lockTimeout;
      EXPECT_EQ(Run(
                  [column](TGameDBSrv*, soci::session& sql) {
                    return QueryInt(sql, std::string("select ") + column +
                                           " from MON$TRANSACTIONS where MON$TRANSACTION_ID = CURRENT_TRANSACTION");
                  },
                  c.options),
                expected)
        << column;
    }
  }
  // A read-only job cannot write: the refusal gives it up.
  EXPECT_EQ(Run(
              [](TGameDBSrv*, soci::session& sql) -> long long {
                sql << "insert into DIGITAL_COUNTERS values ('RO', 1, 1, NULL)";
                return 1;
              },
              {ETransactionFlags::ReadOnly}),
            -1);
  EXPECT_EQ(Count("RO"), 0);
}

TEST_F(DBManagerRun, ShareableJobsQueuedTogetherShareOneTransactionThroughRetainingCommits)
{
  auto handleOf = [](soci::session& sql) { return FirebirdBackendOf(sql).transaction_handle(); };

  // Two shareable jobs back to back: the first ends with a retaining commit, the second
  // continues its transaction and ends it.
  {
    std::shared_ptr<Gate> release = fresh.Block();
    isc_tr_handle first = 0;
    isc_tr_handle second = 0;
    module.ExecuteAsync(
      [&](TGameDBSrv*, soci::session& sql) {
        first = handleOf(sql);
        sql << "insert into DIGITAL_COUNTERS values ('SHARED', 1, 1, NULL)";
      },
      true, true, {});
    const unsigned long last = module.ExecuteAsync(
      [&](TGameDBSrv*, soci::session& sql) {
        second = handleOf(sql);
        sql << "insert into DIGITAL_COUNTERS values ('SHARED', 2, 1, NULL)";
      },
      true, true, {});
    release->Open();
    ASSERT_TRUE(module.WaitForAsyncRequest(last, 0));
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(fresh.InTransaction());
    EXPECT_EQ(Count("SHARED"), 2);
  }

  // The second cancelled once the first was taken: the first still ends with a retaining
  // commit, and its transaction stays open until a later job ends it (or it is due, which
  // here it never is).
  {
    module.retainChainMs = 600000;
    RunAloneOnceItsFollowerIsCancelled("RETAINED");
    EXPECT_TRUE(fresh.InTransaction());
    // Committed by the retaining commit although the transaction is still open.
    {
      soci::session other(FirebirdBackend(), fresh.db.ConnectString());
      EXPECT_EQ(QueryInt(other, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='RETAINED'"), 1);
    }
    EXPECT_EQ(Count("RETAINED"), 1);
    EXPECT_FALSE(fresh.InTransaction());
    module.retainChainMs = TDBManager::DEFAULT_RETAIN_CHAIN_MS;
  }

  // A read-only job behind a shareable one without options runs inside the retained
  // read-write transaction and ends it with a full commit.
  {
    std::shared_ptr<Gate> release = fresh.Block();
    isc_tr_handle first = 0;
    isc_tr_handle second = 0;
    module.ExecuteAsync([&](TGameDBSrv*, soci::session& sql) { first = handleOf(sql); }, true, true, {});
    const unsigned long readOnly = module.ExecuteAsync(
      [&](TGameDBSrv*, soci::session& sql) {
        second = handleOf(sql);
        sql << "insert into DIGITAL_COUNTERS values ('WRITTEN_IN_RO', 1, 1, NULL)";
      },
      true, true, {ETransactionFlags::ReadOnly});
    release->Open();
    ASSERT_TRUE(module.WaitForAsyncRequest(readOnly, 0));
    EXPECT_EQ(first, second);
    EXPECT_FALSE(fresh.InTransaction());
    EXPECT_EQ(Count("WRITTEN_IN_RO"), 1);
  }
}

// A chain of retaining commits is one long transaction, whose snapshot holds back the
// database's garbage collection: it ends with a full commit after RETAIN_CHAIN_JOBS_MAX jobs
// however many are queued, and once it is due (retainChainMs) when nothing continues it.
TEST_F(DBManagerRun, ChainsOfRetainingCommitsEndByTheirLengthAndAge)
{
  {
    module.retainChainMs = 600000;  // only the length ends a chain here
    std::shared_ptr<Gate> release = fresh.Block();
    constexpr unsigned jobCount = 2 * TDBManager::RETAIN_CHAIN_JOBS_MAX + 50;
    std::vector<isc_tr_handle> handles(jobCount, 0);
    unsigned long last = 0;
    for (unsigned i = 0; i < jobCount; ++i)
      last = module.ExecuteAsync(
        [&handles, i](TGameDBSrv*, soci::session& sql) {
          sql << "update or insert into DIGITAL_COUNTERS values ('CHAIN', 1, 1, NULL) matching (CLIENT_IP, "
                 "COUNTER_INDEX)";
          handles[i] = FirebirdBackendOf(sql).transaction_handle();
        },
        /*shareable=*/true, /*transactional=*/true, {});
    release->Open();
    ASSERT_TRUE(module.WaitForAsyncRequest(last, 0));
    // Jobs in a row with the same handle shared one transaction.
    unsigned longest = 0;
    unsigned run = 0;
    unsigned chains = 0;
    for (unsigned i = 0; i < jobCount; ++i) {
      ASSERT_NE(handles[i], 0u);
      run = i > 0 && handles[i] == handles[i - 1] ? run + 1 : 1;
      if (run == 1) ++chains;
      longest = std::max(longest, run);
    }
    EXPECT_EQ(longest, TDBManager::RETAIN_CHAIN_JOBS_MAX);
    EXPECT_GE(chains, 3u);
    EXPECT_FALSE(fresh.InTransaction());
  }

  {
    // A chain that nothing continues: committed once it is due.
    module.retainChainMs = 20;
    RunAloneOnceItsFollowerIsCancelled("DUE");
    const auto until = Clock::now() + SIGNAL_DEADLINE;
    while (fresh.InTransaction() && Clock::now() < until) std::this_thread::yield();
    EXPECT_FALSE(fresh.InTransaction());
    EXPECT_EQ(Count("DUE"), 1);
    module.retainChainMs = TDBManager::DEFAULT_RETAIN_CHAIN_MS;
  }
}

// Another connection holds the row's lock in an open transaction; the job's snapshot
// transaction fails at once on it.
class DBManagerConflict : public DBManagerRun
{
 protected:
  void SetUp() override
  {
    DBManagerRun::SetUp();
    Run([](TGameDBSrv*, soci::session& sql) -> long long {
      sql << "insert into DIGITAL_COUNTERS values ('CONFLICT', 1, 0, NULL)";
      return 0;
    });
    other << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 100 where CLIENT_IP='CONFLICT'";
  }
  void TearDown() override
  {
    if (FirebirdBackendOf(other).is_in_transaction()) other.rollback();
  }

  // Adds 1 to the row and returns its new value; notes when each run began.
  std::future<long long> AddOne()
  {
    return std::async(std::launch::async, [this] {
      return Run([this](TGameDBSrv*, soci::session& sql) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          runStarts.push_back(Clock::now());
        }
        sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP='CONFLICT'";
        return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='CONFLICT'");
      });
    });
  }
  std::vector<Clock::time_point> RunStarts()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return runStarts;
  }

  soci::session other{FirebirdBackend(), fresh.db.ConnectString()};
  std::mutex mutex;  // guards runStarts
  std::vector<Clock::time_point> runStarts;
};

TEST_F(DBManagerConflict, IsRolledBackPausedAndRunAgainUntilItSucceeds)
{
  struct Case
  {
    const char* name;
    bool otherCommits;
    long long expected;
  };
  const Case cases[] = {{"the other transaction commits", true, 101}, {"it rolls back", false, 102}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!FirebirdBackendOf(other).is_in_transaction())
      other << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 100 where CLIENT_IP='CONFLICT'";
    {
      std::lock_guard<std::mutex> lock(mutex);
      runStarts.clear();
    }
    const std::size_t conflictsBefore = log.Starting("Deadlock (").size();
    std::future<long long> added = AddOne();
    // The first run met the lock and the worker pauses: let the other transaction end.
    ASSERT_TRUE(log.WaitFor("Deadlock (", conflictsBefore + 1));
    if (c.otherCommits)
      other.commit();
    else
      other.rollback();
    ASSERT_EQ(added.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
    EXPECT_EQ(added.get(), c.expected);
    const std::vector<Clock::time_point> starts = RunStarts();
    ASSERT_GE(starts.size(), 2u);
    for (std::size_t i = 1; i < starts.size(); ++i)
      EXPECT_GE(starts[i] - starts[i - 1], std::chrono::milliseconds(TDBManager::CONFLICT_PAUSE_MIN_MS));
  }
  const auto conflicts = log.Starting("Deadlock (");
  ASSERT_FALSE(conflicts.empty());
  EXPECT_NE(conflicts[0].find("update conflicts with concurrent update"), std::string::npos);
  EXPECT_NE(conflicts[0].find(")! Waiting..."), std::string::npos);
  EXPECT_EQ(log.Starting(ROLLING_BACK + "deadlock").size(), conflicts.size());
}

TEST_F(DBManagerConflict, ThatNeverEndsGivesTheJobUpAfterTenRuns)
{
  std::future<long long> added = AddOne();
  ASSERT_EQ(added.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(added.get(), -1);
  EXPECT_EQ(RunStarts().size(), 10u);
  // A pause after every conflict, the tenth's included.
  EXPECT_EQ(log.Starting("Deadlock (").size(), 10u);
  other.rollback();
  EXPECT_EQ(Run([](TGameDBSrv*, soci::session& sql) {
              return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='CONFLICT'");
            }),
            0);
}

// A grouped job: the work as a function of the session.
class FGroupedJob final : public gamedb::IDBJob
{
 public:
  explicit FGroupedJob(std::function<void(soci::session&)> job) : work(std::move(job)) {}
  void Run(TGameDBSrv&, soci::session& sql, gamedb::FGroupContext&) override { work(sql); }

 private:
  const std::function<void(soci::session&)> work;
};

// A job that is not grouped spends its conflict pause in the queue, not on the DB thread: the
// grouped job queued behind it runs meanwhile (here it is what ends the lock, so the paused
// job's next run succeeds), while a job that is not grouped keeps its place behind it.
TEST_F(DBManagerConflict, PausesInTheQueueWhereGroupedJobsPassItAndTheOthersWait)
{
  std::vector<std::string> order;
  const auto note = [this, &order](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  std::atomic<int> lockedRuns{0};
  std::shared_ptr<Gate> release = fresh.Block();
  std::future<long long> locked = std::async(std::launch::async, [&] {
    return Run([&](TGameDBSrv*, soci::session& sql) {
      ++lockedRuns;
      sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP='CONFLICT'";
      note("locked");
      return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='CONFLICT'");
    });
  });
  ASSERT_TRUE(gamedb::testing::WaitForQueued(module, 2));
  std::future<long long> plain = std::async(std::launch::async, [&] {
    return Run([&](TGameDBSrv*, soci::session&) -> long long {
      note("plain behind");
      return 1;
    });
  });
  ASSERT_TRUE(gamedb::testing::WaitForQueued(module, 3));
  std::future<bool> grouped = std::async(std::launch::async, [&] {
    TDBManager::FJobOptions options;
    options.grouped = true;
    return module.ExecuteJob(std::make_shared<FGroupedJob>([&](soci::session&) {
                               other.commit();
                               note("grouped behind");
                             }),
                             options);
  });
  ASSERT_TRUE(gamedb::testing::WaitForQueued(module, 4));
  release->Open();

  ASSERT_EQ(locked.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  ASSERT_EQ(plain.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  ASSERT_EQ(grouped.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(locked.get(), 101);
  EXPECT_EQ(plain.get(), 1);
  EXPECT_TRUE(grouped.get());
  EXPECT_GE(lockedRuns.load(), 2);
  EXPECT_LE(lockedRuns.load(), static_cast<int>(TDBManager::RUN_COUNT_MAX));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<std::string>{"grouped behind", "locked", "plain behind"}));
}

// A grouped job that ran alone and met a lock waits out its pause in the queue: a grouped job
// queued before it, whose own pause ended first, forms its group without it. Here the first
// job's pause is over when the second one's run meets the lock, so the first is taken next.
TEST_F(DBManagerConflict, AGroupedJobPausedInTheQueueJoinsNoGroupBeforeItsPauseEnds)
{
  // When each job tried its update, in order.
  std::vector<Clock::time_point> firstTries;
  std::vector<Clock::time_point> secondTries;
  const auto tried = [this](std::vector<Clock::time_point>& tries) {
    std::lock_guard<std::mutex> lock(mutex);
    tries.push_back(Clock::now());
  };
  const auto tries = [this](const std::vector<Clock::time_point>& of) {
    std::lock_guard<std::mutex> lock(mutex);
    return of;
  };
  const auto update = [](soci::session& sql) {
    sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP='CONFLICT'";
  };
  TDBManager::FJobOptions grouped;
  grouped.grouped = true;
  std::future<bool> first = std::async(std::launch::async, [&] {
    return module.ExecuteJob(std::make_shared<FGroupedJob>([&](soci::session& sql) {
                               tried(firstTries);
                               update(sql);
                             }),
                             grouped);
  });
  // The first job ran alone, met the lock and pauses in the queue.
  ASSERT_TRUE(log.WaitFor("Deadlock ("));
  const Clock::time_point firstPauseOver =
    tries(firstTries).front() +
    std::chrono::milliseconds(TDBManager::CONFLICT_PAUSE_MIN_MS + TDBManager::CONFLICT_PAUSE_SPREAD_MS);
  std::future<bool> second = std::async(std::launch::async, [&] {
    return module.ExecuteJob(std::make_shared<FGroupedJob>([&](soci::session& sql) {
                               // The first run waits until the first job's pause is over.
                               if (tries(secondTries).empty()) std::this_thread::sleep_until(firstPauseOver);
                               tried(secondTries);
                               update(sql);
                             }),
                             grouped);
  });
  const auto deadline = Clock::now() + SIGNAL_DEADLINE;
  while (tries(secondTries).size() < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  other.rollback();
  ASSERT_EQ(first.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  ASSERT_EQ(second.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  const std::vector<Clock::time_point> seconds = tries(secondTries);
  ASSERT_GE(seconds.size(), 2u);
  for (std::size_t i = 1; i < seconds.size(); ++i)
    EXPECT_GE(seconds[i] - seconds[i - 1], std::chrono::milliseconds(TDBManager::CONFLICT_PAUSE_MIN_MS))
      << "run " << i + 1 << " of the second job came before its pause ended";
}
}  // namespace

namespace
{
// A counter change that meets the other connection's lock inside SQLExecute or
// DecCounter: the job runner re-runs the job in a fresh transaction once the lock is gone.
// A quiet failure there would let the job commit its other work without the change.
TEST_F(DBManagerConflict, InsideACounterCallReachesTheRunnerAndTheJobRunsAgain)
{
  struct Case
  {
    const char* name;
    std::function<int(TGameDBSrv&)> change;
    long long expected;  // the counter once the job committed (it starts at 0)
  };
  const Case cases[] = {
    {"IncCounter (SQLExecute)", [](TGameDBSrv& srv) { return srv.IncCounter("CONFLICT", 1, 5); }, 5},
    {"DecCounter", [](TGameDBSrv& srv) { return srv.DecCounter("CONFLICT", 1, 3, /*flag=*/true); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!FirebirdBackendOf(other).is_in_transaction())
      other << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 100 where CLIENT_IP='CONFLICT'";
    const std::size_t conflictsBefore = log.Starting("Deadlock (").size();
    std::atomic<int> runs{0};
    std::future<long long> changed = std::async(std::launch::async, [&] {
      return Run([&](TGameDBSrv* srv, soci::session& sql) -> long long {
        ++runs;
        const int result = c.change(*srv);
        // The job's other work, which must commit only together with the change.
        sql << "insert into DIGITAL_COUNTERS values ('WITNESS', ?, 1, NULL)", soci::use(static_cast<int>(runs));
        return result;
      });
    });
    ASSERT_TRUE(log.WaitFor("Deadlock (", conflictsBefore + 1));
    other.rollback();
    ASSERT_EQ(changed.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
    EXPECT_EQ(changed.get(), 0);
    EXPECT_GE(runs.load(), 2);
    EXPECT_EQ(Run([](TGameDBSrv*, soci::session& sql) {
                return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='CONFLICT'");
              }),
              c.expected);
    EXPECT_EQ(Count("WITNESS"), 1);
    Run([](TGameDBSrv*, soci::session& sql) -> long long {
      sql << "delete from DIGITAL_COUNTERS where CLIENT_IP='WITNESS'";
      return 0;
    });
  }
}

// soci appends the bound values to its error texts; none of them may reach a log line, on
// any road a failure is logged.
TEST_F(DBManagerConflict, BoundValuesOfAFailedStatementReachNoLogLine)
{
  // Longer than CLIENT_IP, so the statements fail on it without Firebird quoting it.
  const std::string marker = "PASSWORD-HASH-" + std::string(80, 'Q');
  const auto failNoisily = [&](TGameDBSrv* srv, soci::session& sql) {
    EXPECT_FALSE(
      srv->SQLExecute("insert into DIGITAL_COUNTERS values (?, 1, 1, NULL)", {TGameDBSrv::BoundValue::Text(marker)}));
    EXPECT_EQ(srv->DecCounter(marker, 1, 1, /*flag=*/false), -2);
    std::string bound = marker;
    sql << "insert into DIGITAL_COUNTERS values (?, 1, 1, NULL)", soci::use(bound);
  };
  // The statement helpers' lines and the runner's for a failed job.
  EXPECT_EQ(Run([&](TGameDBSrv* srv, soci::session& sql) -> long long {
              failNoisily(srv, sql);
              return 0;
            }),
            -1);
  // A failed job that is not transactional.
  module.ExecuteSync(failNoisily, 0, /*shareable=*/false, /*transactional=*/false, {});
  // A conflict, which is logged and re-run: released after the first one.
  std::future<long long> conflicting = std::async(std::launch::async, [&] {
    return Run([&](TGameDBSrv*, soci::session& sql) -> long long {
      std::string bound = marker;
      sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = char_length(cast(? as varchar(200))) "
             "where CLIENT_IP='CONFLICT'",
        soci::use(bound);
      return 0;
    });
  });
  ASSERT_TRUE(log.WaitFor("Deadlock ("));
  other.rollback();
  ASSERT_EQ(conflicting.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(conflicting.get(), 0);
  // soci's own error, which quotes the value it could not bind.
  std::string bound = marker;
  Run([&](TGameDBSrv*, soci::session& sql) -> long long {
    long long count = 0;
    sql << "select count(*) from RDB$DATABASE where ? <> ''", soci::use(bound), soci::into(count);
    return count;
  });

  // Every road was taken ...
  EXPECT_FALSE(gamedb::testing::LinesHolding("Statement insert into DIGITAL_COUNTERS").empty());
  EXPECT_FALSE(gamedb::testing::LinesHolding("Statement select RESULT from DEC_DIGITAL_CNT").empty());
  EXPECT_FALSE(log.Starting("SQL exception! ").empty());
  EXPECT_FALSE(log.Starting("Error occured executing non-transaction task: ").empty());
  EXPECT_FALSE(log.Starting("Deadlock (").empty());
  EXPECT_FALSE(log.Starting("SOCI error: Value \"...\" is too long").empty());
  // ... and no line carries the value.
  EXPECT_EQ(gamedb::testing::LinesHolding("PASSWORD-HASH-"), std::vector<std::string>{});
  for (const auto& [level, line] : log.Lines()) EXPECT_EQ(line.find("PASSWORD-HASH-"), std::string::npos) << line;
}
}  // namespace
