// Group commit: grouped jobs queued together run in one transaction, each behind a savepoint
// of its own (or, when every job can undo its run, first without any, and behind savepoints
// only after one of them failed), with their steps before the commit and one commit; a job's
// failure stays its own, a failure of the transaction is everybody's, and each job hears how
// the transaction holding its run ended.
// Against the real server; the DB thread is held in a job while the group queues up, so
// which jobs form a group never depends on timing.
#include "gamedb/TDBManager.h"

#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using gamedb::FirebirdBackend;
using gamedb::testing::CategoryLog;
using gamedb::testing::Gate;
using gamedb::testing::ModuleOnFreshDatabase;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;
using gamedb::testing::WaitForQueued;

namespace
{
using Job = std::function<long long(TGameDBSrv*, soci::session&)>;
using JoinFunction = std::function<bool(TGameDBSrv*)>;
using Clock = std::chrono::steady_clock;

// What the test's jobs tell: the ends of their transactions, and the context of the job
// that runs (set on the DB thread while a job runs or joins).
struct FHeard
{
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
  std::atomic<const gamedb::FGroupContext*> running{nullptr};
};

// A grouped job of parts: its run (whose value is its caller's result), its step before the
// commit, its undo (given: Undoable) and its join.
class FTestJob final : public gamedb::IDBJob
{
 public:
  FTestJob(FHeard& heard, Job run, TDBManager::DBFunction step, TDBManager::DBFunction undo, JoinFunction join) :
      told(heard),
      job(std::move(run)),
      beforeCommit(std::move(step)),
      undone(std::move(undo)),
      joining(std::move(join))
  {
  }
  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group) override
  {
    lastDb = &db;
    lastSql = &sql;
    told.running = &group;
    value = job(&db, sql);
    told.running = nullptr;
  }
  void BeforeCommit(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext&) override
  {
    if (beforeCommit) beforeCommit(&db, sql);
  }
  bool Join(TGameDBSrv& db, gamedb::FGroupContext& group) override
  {
    told.running = &group;
    const bool joins = joining && joining(&db);
    told.running = nullptr;
    return joins;
  }
  bool Undoable() const override { return bool(undone); }
  // Told only after a run: the connection of that run.
  void Undone() override { undone(lastDb, *lastSql); }
  void Committed() override { ++told.commits; }
  void RolledBack() override { ++told.rollbacks; }

  long long value = -1;

 private:
  FHeard& told;
  const Job job;
  const TDBManager::DBFunction beforeCommit;
  const TDBManager::DBFunction undone;
  const JoinFunction joining;
  TGameDBSrv* lastDb = nullptr;
  soci::session* lastSql = nullptr;
};

// Runs the grouped job and waits: its run's value when its commit succeeded, else -1.
long long RunGrouped(TDBManager& module, FHeard& heard, Job job, TDBManager::DBFunction step = {},
                     TDBManager::DBFunction undone = {}, JoinFunction join = {}, bool chainable = false)
{
  const auto grouped =
    std::make_shared<FTestJob>(heard, std::move(job), std::move(step), std::move(undone), std::move(join));
  TDBManager::FJobOptions options;
  options.grouped = true;
  options.chainable = chainable;
  return module.ExecuteJob(grouped, options) ? grouped->value : -1;
}

// The undo of a job whose run leaves nothing outside its transaction.
TDBManager::DBFunction NothingToUndo()
{
  return [](TGameDBSrv*, soci::session&) {};
}

// The transaction a job runs in.
long long TransactionOf(soci::session& sql) { return QueryInt(sql, "select CURRENT_TRANSACTION from RDB$DATABASE"); }

// Adds a row of the client and returns the job's transaction.
long long InsertRow(soci::session& sql, const std::string& client)
{
  sql << "insert into DIGITAL_COUNTERS values (?, 1, 1, NULL)", soci::use(client);
  return TransactionOf(sql);
}

class DBManagerGroup : public ::testing::Test
{
 protected:
  void SetUp() override { fresh.Load(); }

  // Queues the jobs while the DB thread is held, each as a grouped job of its own caller
  // (with its step before the commit and its undone step, when given), then lets them run;
  // the callers' results (-1 for a job whose commit did not succeed), in the order of the
  // jobs.
  std::vector<long long> RunQueuedTogether(const std::vector<Job>& jobs,
                                           const std::vector<TDBManager::DBFunction>& steps = {},
                                           const std::vector<TDBManager::DBFunction>& undoneSteps = {},
                                           const std::vector<JoinFunction>& joins = {})
  {
    std::shared_ptr<Gate> release = fresh.Block();
    std::vector<std::future<long long>> results;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const TDBManager::DBFunction step = i < steps.size() ? steps[i] : TDBManager::DBFunction();
      const TDBManager::DBFunction undone = i < undoneSteps.size() ? undoneSteps[i] : TDBManager::DBFunction();
      const JoinFunction join = i < joins.size() ? joins[i] : JoinFunction();
      results.push_back(std::async(std::launch::async, [this, job = jobs[i], step, undone, join] {
        return RunGrouped(module, heard, job, step, undone, join);
      }));
      // One at a time, so that the queue holds them in the order of the list.
      EXPECT_TRUE(WaitForQueued(module, i + 2));
    }
    release->Open();
    std::vector<long long> values;
    for (std::future<long long>& result : results) {
      EXPECT_EQ(result.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
      values.push_back(result.get());
    }
    return values;
  }

  // Undone steps, one per name, that note each call ("undone <name>") in `events`.
  std::vector<TDBManager::DBFunction> NotingUndone(const std::vector<std::string>& names)
  {
    std::vector<TDBManager::DBFunction> steps;
    for (const std::string& name : names)
      steps.push_back([this, name](TGameDBSrv*, soci::session&) { Note("undone " + name); });
    return steps;
  }
  void Note(const std::string& event)
  {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(event);
  }
  std::vector<std::string> Events()
  {
    std::lock_guard<std::mutex> lock(eventsMutex);
    return events;
  }
  long long Count(const std::string& event)
  {
    const std::vector<std::string> seen = Events();
    return std::count(seen.begin(), seen.end(), event);
  }

  // The savepoints the module's connection has set so far.
  unsigned long long Savepoints()
  {
    return module.ExecuteSync<TGameDBSrv, unsigned long long>(
      [](TGameDBSrv*, soci::session& sql) { return gamedb::FirebirdBackendOf(sql).savepoints_set(); }, 0ULL, 0, false,
      /*transactional=*/false, {});
  }

  long long Rows(const std::string& client)
  {
    return module.ExecuteSync<TGameDBSrv, long long>(
      [client](TGameDBSrv*, soci::session& sql) {
        return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP=?", {client});
      },
      -1LL, 0, false, true, {});
  }
  long long RowsStarting(const std::string& prefix)
  {
    return module.ExecuteSync<TGameDBSrv, long long>(
      [prefix](TGameDBSrv*, soci::session& sql) {
        return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP starting with ?", {prefix});
      },
      -1LL, 0, false, true, {});
  }

  CategoryLog log{LogDBManager};
  ModuleOnFreshDatabase fresh;
  TDBManager& module = *fresh.module;
  FHeard heard;
  // The jobs told of their commit and of a rollback.
  std::atomic<int>& commits = heard.commits;
  std::atomic<int>& rollbacks = heard.rollbacks;
  std::mutex eventsMutex;  // guards events; taken alone
  std::vector<std::string> events;
};

// The two ways a group may run: its jobs behind savepoints from the start (a job's caller
// cannot undo its run), or first without any (every caller can).
struct FGroupMode
{
  const char* name;
  bool undoable;
};
const FGroupMode GROUP_MODES[] = {{"with savepoints from the start", false}, {"first without savepoints", true}};

TEST_F(DBManagerGroup, JobsQueuedTogetherShareOneTransactionTheirStepsAndOneCommit)
{
  std::mutex mutex;  // guards order
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(what);
  };
  std::vector<Job> jobs;
  std::vector<TDBManager::DBFunction> steps;
  for (const std::string name : {"A", "B", "C"}) {
    jobs.push_back([&note, name](TGameDBSrv*, soci::session& sql) {
      note("job " + name);
      return InsertRow(sql, "GROUP_" + name);
    });
    steps.push_back([&note, name](TGameDBSrv*, soci::session& sql) {
      note("step " + name);
      // The step runs inside the transaction, before its commit.
      EXPECT_EQ(QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP starting with 'GROUP_'"), 3);
    });
  }
  const std::vector<long long> transactions = RunQueuedTogether(jobs, steps);
  ASSERT_EQ(transactions.size(), 3u);
  EXPECT_GT(transactions[0], 0);
  EXPECT_EQ(transactions[1], transactions[0]);
  EXPECT_EQ(transactions[2], transactions[0]);
  EXPECT_EQ(order, (std::vector<std::string>{"job A", "job B", "job C", "step A", "step B", "step C"}));
  EXPECT_EQ(commits.load(), 3);
  EXPECT_EQ(rollbacks.load(), 0);
  for (const char* client : {"GROUP_A", "GROUP_B", "GROUP_C"}) EXPECT_EQ(Rows(client), 1) << client;

  // A grouped job alone runs as any job, its step before its commit; a step asking for a
  // re-run runs the job again.
  int stepRuns = 0;
  const long long alone = RunGrouped(
    module, heard, [](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, "ALONE"); },
    [&stepRuns](TGameDBSrv*, soci::session&) {
      if (++stepRuns == 1) throw RollbackTransaction("store busy");
    });
  EXPECT_GT(alone, transactions[0]);
  EXPECT_EQ(stepRuns, 2);
  // Its first run was rolled back, its second committed.
  EXPECT_EQ(rollbacks.load(), 1);
  EXPECT_EQ(commits.load(), 4);
  EXPECT_EQ(Rows("ALONE"), 1);
}

TEST_F(DBManagerGroup, AGroupHoldsAtMostTheBoundOfJobs)
{
  const std::size_t count = TDBManager::GROUP_JOBS_MAX + 3;
  std::vector<Job> jobs;
  for (std::size_t i = 0; i < count; ++i)
    jobs.push_back([i](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, "BOUNDED_" + std::to_string(i)); });
  const std::vector<long long> transactions = RunQueuedTogether(jobs);
  ASSERT_EQ(transactions.size(), count);
  const std::vector<long long> first(transactions.begin(), transactions.begin() + TDBManager::GROUP_JOBS_MAX);
  const std::vector<long long> rest(transactions.begin() + TDBManager::GROUP_JOBS_MAX, transactions.end());
  EXPECT_EQ(first, std::vector<long long>(first.size(), first.front()));
  EXPECT_EQ(rest, std::vector<long long>(rest.size(), rest.front()));
  EXPECT_NE(first.front(), rest.front());
  EXPECT_EQ(commits.load(), static_cast<int>(count));
  EXPECT_EQ(RowsStarting("BOUNDED_"), static_cast<long long>(count));
}

// A group whose jobs all return is committed without a single savepoint when every caller
// can undo its job's run, and with one per job when any caller cannot; either way its jobs
// share one transaction and one commit, and nothing is undone.
TEST_F(DBManagerGroup, AGroupWhoseJobsAllReturnSetsSavepointsOnlyWhenACallerCannotUndo)
{
  struct Case
  {
    const char* name;
    std::vector<bool> undoable;
    unsigned long long savepoints;
  };
  const Case cases[] = {
    {"every caller can undo its run", {true, true, true}, 0},
    {"one caller cannot", {true, false, true}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "CLEAN" + std::to_string(&c - cases) + "_";
    commits = 0;
    rollbacks = 0;
    std::vector<Job> jobs;
    std::vector<TDBManager::DBFunction> undone;
    for (std::size_t i = 0; i < c.undoable.size(); ++i) {
      const std::string client = prefix + std::to_string(i);
      jobs.push_back([client](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, client); });
      undone.push_back(c.undoable[i] ? NotingUndone({client}).front() : TDBManager::DBFunction());
    }
    const unsigned long long before = Savepoints();
    const std::vector<long long> got = RunQueuedTogether(jobs, {}, undone);
    EXPECT_EQ(Savepoints() - before, c.savepoints);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_GT(got[0], 0);
    EXPECT_EQ(got, std::vector<long long>(3, got[0]));
    EXPECT_EQ(commits.load(), 3);
    EXPECT_EQ(rollbacks.load(), 0);
    EXPECT_EQ(RowsStarting(prefix), 3);
    EXPECT_EQ(Events(), std::vector<std::string>());
  }
}

// Before a first pass runs, its jobs join it in queue order up to the first that does not;
// the pass's context tells each of its jobs whether it joined, and no job of the pass behind
// savepoints that follows a failed one, nor a job alone, has joined anything. A failure of
// the work a job does for the joined ones is not that job's own: it runs again behind its
// savepoint.
TEST_F(DBManagerGroup, JobsJoinTheirFirstPassInOrderUpToTheFirstThatDoesNot)
{
  struct Case
  {
    const char* name;
    bool failOnce;         // job B throws in its first run
    bool sharedWorkFails;  // job A throws while doing the pass's shared work
  };
  for (const Case& c : {Case{"every job returns", false, false}, Case{"one job's first run fails", true, false},
                        Case{"the pass's shared work fails", false, true}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(eventsMutex);
      events.clear();
    }
    std::atomic<int> runsOfB{0};
    std::vector<Job> jobs;
    std::vector<JoinFunction> joins;
    const std::vector<std::pair<std::string, bool>> joining = {{"A", true}, {"B", true}, {"C", false}, {"D", true}};
    for (const auto& [name, joined] : joining) {
      jobs.push_back([&, name = name](TGameDBSrv*, soci::session&) -> long long {
        gamedb::FGroupContext& group = *const_cast<gamedb::FGroupContext*>(heard.running.load());
        if (name == "B" && ++runsOfB == 1 && c.failOnce) throw RollbackTransaction("once");
        if (name == "A" && c.sharedWorkFails && group.Joined())
          group.ForAllJoined([] { throw std::runtime_error("another job's statement failed"); });
        return group.Joined() ? 1 : 0;
      });
      joins.push_back([this, name = name, joined = joined](TGameDBSrv*) {
        Note("join " + name);
        return joined;
      });
    }
    const std::vector<long long> passes = RunQueuedTogether(jobs, {}, NotingUndone({"A", "B", "C", "D"}), joins);
    const std::vector<std::string> seen = Events();
    const std::vector<std::string> joinsSeen(seen.begin(), std::find(seen.begin(), seen.end(), "undone A"));
    EXPECT_EQ(joinsSeen, (std::vector<std::string>{"join A", "join B", "join C"}));
    ASSERT_EQ(passes.size(), 4u);
    if (c.failOnce || c.sharedWorkFails) {
      EXPECT_EQ(passes, std::vector<long long>(4, 0));
    } else {
      EXPECT_EQ(passes, (std::vector<long long>{1, 1, 0, 0}));
    }
  }
  // Alone: no pass to join.
  bool joinCalled = false;
  const long long alone = RunGrouped(
    module, heard, [this](TGameDBSrv*, soci::session&) -> long long { return heard.running.load()->Joined() ? 1 : 0; },
    {}, NothingToUndo(),
    [&](TGameDBSrv*) {
      joinCalled = true;
      return true;
    });
  EXPECT_EQ(alone, 0);
  EXPECT_FALSE(joinCalled);
}

// A job that fails undoes its own work only: the jobs before and after it in the group are
// committed, and no job is told of a rollback. A group that ran without savepoints first
// ends the same way: the jobs that had returned in that pass are told Undone and run again,
// and the failed run counts as the failed job's own.
TEST_F(DBManagerGroup, AFailedJobIsUndoneAloneAndAnsweredOnItsOwn)
{
  struct Case
  {
    const char* name;
    // Throws in the given run (1-based) of the middle job; 0 never.
    std::function<void(int run)> fail;
    long long middleRows;
    int middleRuns;
    bool middleCommitted;
  };
  const Case cases[] = {
    {"run again in every run", [](int) { throw RollbackTransaction("busy"); }, 0,
     static_cast<int>(TDBManager::RUN_COUNT_MAX), false},
    {"refused", [](int) { throw RefuseTransaction("not enough credits"); }, 0, 1, false},
    {"refused once, then booked",
     [](int run) {
       if (run == 1) throw RollbackTransaction("busy");
     },
     1, 2, true},
    {"an error that gives it up", [](int) { throw std::runtime_error("broken job"); }, 0, 1, false},
  };
  for (const FGroupMode& mode : GROUP_MODES) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", " + c.name);
      const std::string tag = std::to_string(&mode - GROUP_MODES) + std::to_string(&c - cases);
      commits = 0;
      rollbacks = 0;
      events.clear();
      int middleRuns = 0;
      const std::vector<long long> got = RunQueuedTogether(
        {
          [&, tag](TGameDBSrv*, soci::session& sql) {
            Note("BEFORE");
            return InsertRow(sql, "BEFORE" + tag);
          },
          [&, tag](TGameDBSrv*, soci::session& sql) {
            Note("MIDDLE");
            const long long transaction = InsertRow(sql, "MIDDLE" + tag);
            c.fail(++middleRuns);
            return transaction;
          },
          [&, tag](TGameDBSrv*, soci::session& sql) {
            Note("AFTER");
            return InsertRow(sql, "AFTER" + tag);
          },
        },
        {}, mode.undoable ? NotingUndone({"BEFORE", "MIDDLE", "AFTER"}) : std::vector<TDBManager::DBFunction>());
      EXPECT_EQ(commits.load(), c.middleCommitted ? 3 : 2);
      EXPECT_EQ(rollbacks.load(), 0);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_GT(got[0], 0);
      EXPECT_EQ(got[2], got[0]);
      EXPECT_EQ(got[1], c.middleCommitted ? got[0] : -1);
      EXPECT_EQ(middleRuns, c.middleRuns);
      EXPECT_EQ(Rows("BEFORE" + tag), 1);
      EXPECT_EQ(Rows("MIDDLE" + tag), c.middleRows);
      EXPECT_EQ(Rows("AFTER" + tag), 1);
      // Only the job whose run had returned is undone, once, before it runs again; a job
      // the first pass never reached runs once.
      EXPECT_EQ(Count("BEFORE"), mode.undoable ? 2 : 1);
      EXPECT_EQ(Count("AFTER"), 1);
      EXPECT_EQ(Count("undone BEFORE"), mode.undoable ? 1 : 0);
      EXPECT_EQ(Count("undone MIDDLE"), 0);
      EXPECT_EQ(Count("undone AFTER"), 0);
      if (mode.undoable) {
        const std::vector<std::string> seen = Events();
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
                  (std::vector<std::string>{"BEFORE", "MIDDLE", "undone BEFORE", "BEFORE"}));
      }
    }
  }
}

// A caller whose undo throws broke its side of the contract: its job is given up rather than
// run again on outside state that may be half undone; the others are answered as usual.
TEST_F(DBManagerGroup, AJobWhoseUndoFailsIsGivenUp)
{
  int middleRuns = 0;
  const std::vector<long long> got = RunQueuedTogether(
    {
      [](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, "UNDO_FAILS"); },
      [&middleRuns](TGameDBSrv*, soci::session& sql) {
        const long long transaction = InsertRow(sql, "UNDO_REFUSED_ONCE");
        if (++middleRuns == 1) throw RollbackTransaction("busy");
        return transaction;
      },
      [](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, "UNDO_AFTER"); },
    },
    {},
    {[](TGameDBSrv*, soci::session&) { throw std::runtime_error("undo failed"); }, NothingToUndo(), NothingToUndo()});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], -1);
  EXPECT_GT(got[1], 0);
  EXPECT_EQ(got[2], got[1]);
  EXPECT_EQ(middleRuns, 2);
  EXPECT_EQ(commits.load(), 2);
  EXPECT_EQ(rollbacks.load(), 0);
  EXPECT_EQ(Rows("UNDO_FAILS"), 0);
  EXPECT_EQ(Rows("UNDO_REFUSED_ONCE"), 1);
  EXPECT_EQ(Rows("UNDO_AFTER"), 1);
  EXPECT_EQ(log.Starting("A grouped job could not undo its run: undo failed").size(), 1u);
}

// A job that meets another transaction's lock cannot succeed in the group's snapshot: it is
// undone, the others commit without it, and it runs alone after the pause, in a fresh
// transaction, once the lock is gone.
TEST_F(DBManagerGroup, AJobMeetingALockRunsAloneOnceTheOthersCommitted)
{
  for (const FGroupMode& mode : GROUP_MODES) {
    SCOPED_TRACE(mode.name);
    const std::string tag = std::to_string(&mode - GROUP_MODES);
    const std::string locked = "LOCKED" + tag;
    const std::string free = "FREE" + tag + "_";
    events.clear();
    module.ExecuteSync<TGameDBSrv, long long>(
      [&locked](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, locked); }, -1LL, 0, false, true, {});
    soci::session other(FirebirdBackend(), fresh.db.ConnectString());
    other << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 100 where CLIENT_IP=?", soci::use(locked);

    const std::size_t conflictsBefore = log.Starting("Deadlock (").size();
    std::atomic<int> lockedRuns{0};
    std::vector<long long> got;
    std::thread runner([&] {
      got = RunQueuedTogether(
        {
          [&free](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, free + "1"); },
          [&lockedRuns, &locked](TGameDBSrv*, soci::session& sql) {
            ++lockedRuns;
            sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP=?", soci::use(locked);
            return TransactionOf(sql);
          },
          [&free](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, free + "2"); },
        },
        {}, mode.undoable ? NotingUndone({"FREE_1", "LOCKED", "FREE_2"}) : std::vector<TDBManager::DBFunction>());
    });
    ASSERT_TRUE(log.WaitFor("Deadlock (", conflictsBefore + 1));
    // The others do not wait for the lock.
    {
      const Clock::time_point deadline = Clock::now() + SIGNAL_DEADLINE;
      soci::session look(FirebirdBackend(), fresh.db.ConnectString());
      while (QueryInt(look, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP starting with ?", {free}) < 2 &&
             Clock::now() < deadline)
        look.commit();
    }
    other.commit();
    runner.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_GT(got[0], 0);
    EXPECT_EQ(got[2], got[0]);
    EXPECT_GT(got[1], got[0]);
    EXPECT_GE(lockedRuns.load(), 2);
    EXPECT_EQ(Rows(free + "1"), 1);
    EXPECT_EQ(Rows(free + "2"), 1);
    EXPECT_EQ(Events(), mode.undoable ? std::vector<std::string>{"undone FREE_1"} : std::vector<std::string>());
    const long long value = module.ExecuteSync<TGameDBSrv, long long>(
      [&locked](TGameDBSrv*, soci::session& sql) {
        return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=?", {locked});
      },
      -1LL, 0, false, true, {});
    EXPECT_EQ(value, 102);
  }
}

// A grouped job that met a lock pauses in the queue, not on the DB thread: the request queued
// behind it runs meanwhile (here it is what ends the lock), and the job's next run succeeds.
TEST_F(DBManagerGroup, AJobMeetingALockPausesWithoutHoldingTheRequestsBehindIt)
{
  const std::string locked = "PAUSED";
  module.ExecuteSync<TGameDBSrv, long long>(
    [&locked](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, locked); }, -1LL, 0, false, true, {});
  soci::session other(FirebirdBackend(), fresh.db.ConnectString());
  other << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 100 where CLIENT_IP=?", soci::use(locked);

  std::atomic<int> lockedRuns{0};
  std::shared_ptr<Gate> release = fresh.Block();
  auto lockedEnd = std::async(std::launch::async, [&] {
    return RunGrouped(module, heard, [&](TGameDBSrv*, soci::session& sql) {
      ++lockedRuns;
      sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP=?", soci::use(locked);
      return TransactionOf(sql);
    });
  });
  ASSERT_TRUE(WaitForQueued(module, 2));
  // Runs only once the DB thread is free of the paused job: the lock then goes.
  auto behindEnd = std::async(std::launch::async, [&] {
    return module.ExecuteSync<TGameDBSrv, long long>(
      [&](TGameDBSrv*, soci::session& sql) {
        other.commit();
        return InsertRow(sql, "BEHIND");
      },
      -1LL, 0, false, true, {});
  });
  ASSERT_TRUE(WaitForQueued(module, 3));
  release->Open();

  ASSERT_EQ(behindEnd.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_GT(behindEnd.get(), 0);
  ASSERT_EQ(lockedEnd.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_GT(lockedEnd.get(), 0);
  EXPECT_GE(lockedRuns.load(), 2);
  EXPECT_EQ(Rows("BEHIND"), 1);
  const long long value = module.ExecuteSync<TGameDBSrv, long long>(
    [&locked](TGameDBSrv*, soci::session& sql) {
      return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=?", {locked});
    },
    -1LL, 0, false, true, {});
  EXPECT_EQ(value, 102);
}

// The transaction fails as a whole (a step before the commit, or the commit itself): all of
// it is rolled back, every job of the group is told so, and fails. (Its jobs all returned in
// the pass without savepoints, which is what the transaction holds.)
TEST_F(DBManagerGroup, AFailedStepOrCommitFailsEveryJobOfTheGroup)
{
  // The commit of a transaction that wrote a 'REFUSE_COMMIT' row fails.
  module.ExecuteSync(
    [](TGameDBSrv*, soci::session& sql) { sql << "create exception E_COMMIT_REFUSED 'commit refused'"; }, 0, false,
    true, {});
  module.ExecuteSync(
    [](TGameDBSrv*, soci::session& sql) {
      sql << "create trigger REFUSE_COMMIT on transaction commit as begin if (exists(select 1 from "
             "DIGITAL_COUNTERS where CLIENT_IP = 'REFUSE_COMMIT')) then exception E_COMMIT_REFUSED; end";
    },
    0, false, true, {});

  struct Case
  {
    const char* name;
    std::string middleClient;
    TDBManager::DBFunction middleStep;
  };
  const Case cases[] = {
    {"a step before the commit fails", "STEP_FAILS",
     [](TGameDBSrv*, soci::session&) { throw std::runtime_error("store write failed"); }},
    {"a step asks for a re-run", "STEP_RERUN",
     [](TGameDBSrv*, soci::session&) { throw RollbackTransaction("store busy"); }},
    {"the commit fails", "REFUSE_COMMIT", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commits = 0;
    rollbacks = 0;
    const std::vector<long long> got =
      RunQueuedTogether({
                          [](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, "FAILED_GROUP_1"); },
                          [client = c.middleClient](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, client); },
                          [](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, "FAILED_GROUP_2"); },
                        },
                        {{}, c.middleStep, {}}, NotingUndone({"FAILED_GROUP_1", c.middleClient, "FAILED_GROUP_2"}));
    EXPECT_EQ(got, (std::vector<long long>{-1, -1, -1}));
    // Every job had returned: each is told of the rollback, and nobody undoes alone.
    EXPECT_EQ(Events(), std::vector<std::string>());
    EXPECT_EQ(rollbacks.load(), 3);
    EXPECT_EQ(commits.load(), 0);
    EXPECT_EQ(Rows("FAILED_GROUP_1"), 0);
    EXPECT_EQ(Rows("FAILED_GROUP_2"), 0);
    EXPECT_EQ(Rows(c.middleClient), 0);
  }
}

// Chainable grouped jobs end with a retaining commit even with nothing queued behind them:
// each one's work is committed at once, the next chainable job runs in the same transaction
// and reads its snapshot, and work that may not read it (a grouped job that is not
// chainable, a job that is neither grouped nor shareable) finds the chain committed first.
// A chain that nothing continues is committed once it is due.
class DBManagerChain : public DBManagerGroup
{
 protected:
  void TearDown() override { module.retainChainMs = TDBManager::DEFAULT_RETAIN_CHAIN_MS; }

  // A grouped job that adds the counter `client` and notes its transaction handle and how
  // many 'OUTSIDE' counters it sees; its caller's result.
  long long Grouped(const std::string& client, bool chainable)
  {
    return RunGrouped(
      module, heard,
      [this, client](TGameDBSrv*, soci::session& sql) {
        InsertRow(sql, client);
        handle = gamedb::FirebirdBackendOf(sql).transaction_handle();
        return Outside(sql);
      },
      {}, {}, {}, chainable);
  }
  static long long Outside(soci::session& sql)
  {
    return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP starting with 'OUTSIDE'");
  }
  // Another connection adds a counter and commits.
  void AddOutside(const std::string& client)
  {
    soci::session other(FirebirdBackend(), fresh.db.ConnectString());
    other << "insert into DIGITAL_COUNTERS values (?, 1, 1, NULL)", soci::use(client);
    other.commit();
  }
  long long SeenElsewhere(const std::string& client)
  {
    soci::session other(FirebirdBackend(), fresh.db.ConnectString());
    return QueryInt(other, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP=?", {client});
  }

  isc_tr_handle handle = 0;  // written by the DB thread, read once its caller has its result
};

TEST_F(DBManagerChain, ChainableJobsShareOneTransactionUntilOtherWorkOrItsAgeEndsIt)
{
  module.retainChainMs = 600000;  // only what the test does ends a chain
  ASSERT_EQ(Grouped("CHAIN_1", true), 0);
  const isc_tr_handle first = handle;
  EXPECT_TRUE(fresh.InTransaction());
  EXPECT_EQ(SeenElsewhere("CHAIN_1"), 1);  // the retaining commit made it permanent

  AddOutside("OUTSIDE_1");
  EXPECT_EQ(Grouped("CHAIN_2", true), 0);  // the chain's snapshot: taken before OUTSIDE_1
  EXPECT_EQ(handle, first);
  EXPECT_EQ(SeenElsewhere("CHAIN_2"), 1);

  struct Case
  {
    const char* name;
    std::function<long long()> run;  // the 'OUTSIDE' counters the work sees
  };
  const Case cases[] = {
    {"a grouped job that is not chainable", [this] { return Grouped("NOT_CHAINABLE", false); }},
    {"a job that is not grouped",
     [this] {
       return module.ExecuteSync<TGameDBSrv, long long>([](TGameDBSrv*, soci::session& sql) { return Outside(sql); },
                                                        -1LL, 0, false, true, {});
     }},
  };
  long long outside = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++outside;
    ASSERT_GE(Grouped("CHAIN_OPEN_" + std::to_string(outside), true), 0);
    ASSERT_TRUE(fresh.InTransaction());
    AddOutside("OUTSIDE_" + std::to_string(outside));
    EXPECT_EQ(c.run(), outside);
    EXPECT_FALSE(fresh.InTransaction());
  }

  // Nothing continues it: committed once due.
  module.retainChainMs = 20;
  ASSERT_GE(Grouped("DUE", true), 0);
  const auto until = Clock::now() + SIGNAL_DEADLINE;
  while (fresh.InTransaction() && Clock::now() < until) std::this_thread::yield();
  EXPECT_FALSE(fresh.InTransaction());
  EXPECT_EQ(SeenElsewhere("DUE"), 1);
}

// Its snapshot may be old, but no update is lost by it: a chained job updating a row another
// connection changed since then meets a conflict and runs again in a fresh transaction.
TEST_F(DBManagerChain, AChainedJobUpdatingARowChangedSinceItsSnapshotRunsAgainInAFreshOne)
{
  module.retainChainMs = 600000;
  module.ExecuteSync<TGameDBSrv, long long>([](TGameDBSrv*, soci::session& sql) { return InsertRow(sql, "CHANGED"); },
                                            -1LL, 0, false, true, {});
  ASSERT_GE(Grouped("CHAIN_OPEN", true), 0);
  {
    soci::session other(FirebirdBackend(), fresh.db.ConnectString());
    other << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 100 where CLIENT_IP='CHANGED'";
    other.commit();
  }
  std::atomic<int> runs{0};
  const long long got = RunGrouped(
    module, heard,
    [&](TGameDBSrv*, soci::session& sql) {
      ++runs;
      sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP='CHANGED'";
      return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='CHANGED'");
    },
    {}, {}, {}, /*chainable=*/true);
  EXPECT_EQ(got, 102);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(SeenElsewhere("CHANGED"), 1);
  {
    soci::session other(FirebirdBackend(), fresh.db.ConnectString());
    EXPECT_EQ(QueryInt(other, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='CHANGED'"), 102);
  }
}
}  // namespace
