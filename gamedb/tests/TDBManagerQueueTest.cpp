// The database module's request queue: order, waits, time-outs, cancels and what a waiter
// learns, against the real server.
#include "gamedb/TDBManager.h"

#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using gamedb::testing::CategoryLog;
using gamedb::testing::Gate;
using gamedb::testing::ModuleOnFreshDatabase;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;

namespace
{
class DBManagerQueue : public ::testing::Test
{
 protected:
  void SetUp() override { fresh.Load(); }

  CategoryLog log{LogDBManager};
  ModuleOnFreshDatabase fresh;
  TDBManager& module = *fresh.module;

  // A job that only notes that it ran.
  static TDBManager::DBFunction Noting(std::atomic<int>& runs)
  {
    return [&runs](TGameDBSrv*, soci::session&) { ++runs; };
  }
};

TEST_F(DBManagerQueue, JobsRunOneAtATimeInRequestOrderOnTheDBThread)
{
  std::shared_ptr<Gate> release = fresh.Block();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  constexpr int jobCount = 20;
  for (int i = 1; i <= jobCount; ++i) {
    // Shareable or not, transactional or not: one queue, one order.
    module.ExecuteAsync(
      [&, i](TGameDBSrv*, soci::session& sql) {
        const int now = ++running;
        mostAtOnce = std::max(mostAtOnce.load(), now);
        QueryInt(sql, "select count(*) from rdb$database");
        {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
        }
        --running;
      },
      /*shareable=*/i % 2 == 0, /*transactional=*/i % 3 != 0, {});
  }
  release->Open();
  ASSERT_TRUE(module.WaitForAsyncRequest(0, 0));

  std::vector<int> expected;
  for (int i = 1; i <= jobCount; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(mostAtOnce.load(), 1);
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(id, threads.front());
    EXPECT_NE(id, std::this_thread::get_id());
  }
  EXPECT_FALSE(module.IsInDBThread());
  EXPECT_FALSE(TDBManager::OnADBThread());
}

TEST_F(DBManagerQueue, AJobIssuedOnTheDBThreadRunsInlineInsideTheCallersTransaction)
{
  std::vector<std::string> steps;
  const bool done = module.ExecuteSync(
    [&](TGameDBSrv* srv, soci::session& sql) {
      EXPECT_TRUE(module.IsInDBThread());
      EXPECT_TRUE(TDBManager::OnADBThread());
      sql << "insert into DIGITAL_COUNTERS values ('INLINE', 1, 5, NULL)";
      steps.push_back("outer");
      // Runs at once, not queued behind the job that issues it (which would never end).
      EXPECT_TRUE(module.ExecuteSync(
        [&](TGameDBSrv* inner, soci::session& innerSql) {
          EXPECT_EQ(inner, srv);
          // Same transaction: the outer job's uncommitted row is visible.
          EXPECT_EQ(QueryInt(innerSql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='INLINE'"), 5);
          steps.push_back("inner");
        },
        /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {}));
      const int typed =
        module.ExecuteSync<TGameDBSrv, int>([](TGameDBSrv*, soci::session&) { return 7; }, -1, 0, false, true, {});
      EXPECT_EQ(typed, 7);
      // An exception of the nested job reaches the job that issued it.
      EXPECT_THROW(
        module.ExecuteSync([](TGameDBSrv*, soci::session&) { throw std::runtime_error("nested"); }, 0, false, true, {}),
        std::runtime_error);
      steps.push_back("outer end");
    },
    0, false, true, {});
  EXPECT_TRUE(done);
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "outer end"}));
  EXPECT_EQ((module.ExecuteSync<TGameDBSrv, long long>(
              [](TGameDBSrv*, soci::session& sql) {
                return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='INLINE'");
              },
              -1LL, 0, false, true, {})),
            1);
}

// A job object hears from the job runner how the transaction that held its runs ended, and a
// job run inside another job's transaction would never hear it (a transfer would move money
// and book nothing). Issued on its module's own DB thread it is refused and never runs: a
// fault of the calling code, an assertion where assertions are on.
TEST_F(DBManagerQueue, AJobObjectIssuedOnItsModulesDBThreadIsRefused)
{
  class FNoted final : public gamedb::IDBJob
  {
   public:
    explicit FNoted(std::atomic<int>& runs) : ran(runs) {}
    void Run(TGameDBSrv&, soci::session&, gamedb::FGroupContext&) override { ++ran; }

   private:
    std::atomic<int>& ran;
  };
  std::atomic<int> runs{0};
  const auto job = std::make_shared<FNoted>(runs);
  const auto issuedOnTheDBThread = [this, job] {
    TDBManager::FJobOptions grouped;
    grouped.grouped = true;
    return module.ExecuteSync<TGameDBSrv, int>(
      [this, job, grouped](TGameDBSrv*, soci::session&) { return module.ExecuteJob(job, grouped) ? 1 : 0; }, -1, 0,
      /*shareable=*/false, /*transactional=*/true, {});
  };
#ifdef NDEBUG
  EXPECT_EQ(issuedOnTheDBThread(), 0);
  EXPECT_EQ(runs.load(), 0);
  const std::vector<std::string> errors = log.Texts(logs::EVerbosity::Error);
  EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                          [](const std::string& line) {
                            return line.find("refused a job object issued on its own DB thread") != std::string::npos;
                          }),
            1);
#else
  // The module's threads are in this process: the dying one starts afresh.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(issuedOnTheDBThread(), "own DB thread");
#endif
}

TEST_F(DBManagerQueue, AWaitThatTimesOutCancelsAJobNotYetTaken)
{
  std::shared_ptr<Gate> release = fresh.Block();
  std::atomic<int> runs{0};
  EXPECT_FALSE(module.ExecuteSync(Noting(runs), /*timeoutMs=*/50, false, true, {}));
  EXPECT_EQ((module.ExecuteSync<TGameDBSrv, int>(
              [&](TGameDBSrv*, soci::session&) {
                ++runs;
                return 1;
              },
              -3, /*timeoutMs=*/50, false, true, {})),
            -3);
  const unsigned long queued = module.ExecuteAsync(Noting(runs), true, true, {});
  EXPECT_FALSE(module.WaitForAsyncRequest(queued, /*timeoutMs=*/50));
  release->Open();
  ASSERT_TRUE(module.ExecuteSync(Noting(runs), 0, false, true, {}));
  // Only the last job ran: the timed-out ones were cancelled before the worker took them.
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(DBManagerQueue, AWaitThatTimesOutOnARunningJobLeavesItRunning)
{
  auto entered = std::make_shared<Gate>();
  auto release = std::make_shared<Gate>();
  auto result = std::async(std::launch::async, [&] {
    return module.ExecuteSync<TGameDBSrv, std::string>(
      [entered, release](TGameDBSrv*, soci::session&) {
        entered->Open();
        release->Wait();
        return std::string("late");
      },
      "timed out", /*timeoutMs=*/100, false, true, {});
  });
  ASSERT_TRUE(entered->Wait());
  // The waiter gives up while the job runs; its result must not be written into storage
  // that the waiter has left.
  EXPECT_EQ(result.get(), "timed out");
  release->Open();
  std::atomic<int> runs{0};
  EXPECT_TRUE(module.ExecuteSync(Noting(runs), 0, false, true, {}));
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(DBManagerQueue, WaitAndCompletionRules)
{
  std::atomic<int> runs{0};
  // No request issued yet: ID 0 has nothing to stand for.
  EXPECT_FALSE(module.WaitForAsyncRequest(0, 0));
  EXPECT_FALSE(module.WaitForAsyncRequest(0, 10));
  // An empty queue: every ID counts as finished.
  EXPECT_TRUE(module.WaitForAsyncRequest(7, 0));
  EXPECT_TRUE(module.HasCompletedAsyncRequest(7));

  std::shared_ptr<Gate> release = fresh.Block();  // request 1, being run
  const unsigned long second = module.ExecuteAsync(Noting(runs), true, true, {});
  const unsigned long third = module.ExecuteAsync(Noting(runs), true, true, {});
  const unsigned long fourth = module.ExecuteAsync(Noting(runs), true, true, {});
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(fourth, 4u);
  EXPECT_FALSE(module.HasCompletedAsyncRequest(1));
  EXPECT_FALSE(module.HasCompletedAsyncRequest(third));
  // Not in the queue, but not below its lowest ID either (never issued).
  EXPECT_FALSE(module.WaitForAsyncRequest(99, 0));

  // Cancelling the request being run changes nothing.
  module.CancelTask(1);
  EXPECT_FALSE(module.HasCompletedAsyncRequest(1));
  // Cancelling a queued one removes it: a wait for it finds it missing while lower IDs wait.
  module.CancelTask(third);
  EXPECT_FALSE(module.WaitForAsyncRequest(third, 0));

  release->Open();
  EXPECT_TRUE(module.WaitForAsyncRequest(fourth, 0));
  EXPECT_EQ(runs.load(), 2);
  // Finished (or cancelled) IDs below every queued one count as finished.
  EXPECT_TRUE(module.WaitForAsyncRequest(third, 0));
  EXPECT_TRUE(module.HasCompletedAsyncRequest(second));
  // Cancelling a finished request changes nothing.
  module.CancelTask(second);
  EXPECT_TRUE(module.WaitForAsyncRequest(0, 0));
}

TEST_F(DBManagerQueue, NoWaiterHangsOnARequestThatNeverRuns)
{
  std::shared_ptr<Gate> release = fresh.Block();
  std::atomic<int> runs{0};

  // Cancelled by another caller while someone waits for it.
  const unsigned long cancelled = module.ExecuteAsync(Noting(runs), true, true, {});
  auto waiter = std::async(std::launch::async, [&] { return module.WaitForAsyncRequest(cancelled, 0); });
  // The waiter may begin its wait before or after the cancel; either way it must return.
  module.CancelTask(cancelled);
  ASSERT_EQ(waiter.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(waiter.get());

  // A request without a job is skipped: its waiter learns failure.
  auto emptyWaiter =
    std::async(std::launch::async, [&] { return module.ExecuteSync(TDBManager::DBFunction(), 0, false, true, {}); });
  auto typedEmpty = std::async(std::launch::async, [&] {
    return module.ExecuteSync<TGameDBSrv, int>(std::function<int(TGameDBSrv*, soci::session&)>(), -8, 0, false, true,
                                               {});
  });
  release->Open();
  ASSERT_EQ(emptyWaiter.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(emptyWaiter.get());
  ASSERT_EQ(typedEmpty.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(typedEmpty.get(), -8);
  EXPECT_EQ(runs.load(), 0);
}

TEST(DBManagerTyped, ATypedJobGivesItsValueOnlyWhenItsCommitSucceeded)
{
  CategoryLog log(LogDBManager);
  ModuleOnFreshDatabase fresh;
  TDBManager& module = *fresh.module;
  // A commit that fails: a database trigger refuses the commit of a transaction that asked
  // for it. Made before the module connects, which loads the database's triggers.
  fresh.db.RunIsql(
    "CREATE EXCEPTION E_REFUSE_COMMIT 'commit refused';\n"
    "SET TERM ^ ;\n"
    "CREATE TRIGGER T_REFUSE_COMMIT ON TRANSACTION COMMIT AS BEGIN\n"
    "  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT') = '1') THEN EXCEPTION E_REFUSE_COMMIT;\n"
    "END^\n"
    "SET TERM ; ^\n");
  fresh.Load();

  struct Case
  {
    const char* name;
    bool refuseCommit;
    bool throwInJob;
    int expected;
  };
  const Case cases[] = {
    {"committed", false, false, 42},
    {"commit refused", true, false, -1},
    {"job failed", false, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> runs{0};
    const int got = module.ExecuteSync<TGameDBSrv, int>(
      [&](TGameDBSrv*, soci::session& sql) {
        ++runs;
        sql << "insert into DIGITAL_COUNTERS values ('TYPED', 1, 42, NULL)";
        if (c.refuseCommit) {
          int set = 0;
          sql << "select RDB$SET_CONTEXT('USER_TRANSACTION', 'REFUSE_COMMIT', '1') from rdb$database", soci::into(set);
        }
        if (c.throwInJob) throw std::runtime_error("job failed");
        return 42;
      },
      -1, 0, false, true, {});
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(runs.load(), 1);
    const long long stored = module.ExecuteSync<TGameDBSrv, long long>(
      [](TGameDBSrv*, soci::session& sql) {
        const long long count = QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='TYPED'");
        sql << "delete from DIGITAL_COUNTERS where CLIENT_IP='TYPED'";
        return count;
      },
      -1LL, 0, false, true, {});
    EXPECT_EQ(stored, c.expected == 42 ? 1 : 0);
  }
  // The refused commit is a failure of the SQL kind, logged with the job's last statement.
  const std::vector<std::string> refused = log.Starting("SQL exception! -836/");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("commit refused"), std::string::npos);
  EXPECT_NE(refused[0].find("(SQL is select RDB$SET_CONTEXT"), std::string::npos);
}

TEST_F(DBManagerQueue, AJobOfAnotherConnectionTypeIsRefused)
{
  struct OtherConnection : TGameDBSrv
  {
  };
  std::atomic<int> runs{0};
  const int got = module.ExecuteSync<OtherConnection, int>(
    [&](OtherConnection*, soci::session&) {
      ++runs;
      return 1;
    },
    -5, 0, false, true, {});
  EXPECT_EQ(got, -5);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(log.Starting("Exception thrown executing DB task: Provider is not of this type! (SQL is )!").size(), 1u);
}
}  // namespace

// Background work is bounded: with asyncQueueMax set, ExecuteAsync waits while the queue is
// full and goes on once the worker has made room; the DB thread itself is never held back
// (its jobs are what empties the queue), and a close releases a waiting producer.
TEST_F(DBManagerQueue, ABoundedQueueHoldsProducersBackUntilThereIsRoom)
{
  module.asyncQueueMax = 3;
  std::shared_ptr<Gate> release = fresh.Block();  // the blocking job is queued, being run
  std::atomic<int> runs{0};
  module.ExecuteAsync(Noting(runs), true, true, {});
  module.ExecuteAsync(Noting(runs), true, true, {});
  // Full: the third waits.
  std::future<unsigned long> third =
    std::async(std::launch::async, [&] { return module.ExecuteAsync(Noting(runs), true, true, {}); });
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // A synchronous request is not background work: it queues at once.
  std::future<bool> sync =
    std::async(std::launch::async, [&] { return module.ExecuteSync(Noting(runs), 0, false, true, {}); });
  release->Open();
  ASSERT_EQ(third.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(module.WaitForAsyncRequest(third.get(), 0));
  EXPECT_TRUE(sync.get());
  EXPECT_EQ(runs.load(), 4);

  // A job queueing more background work than the bound allows is not held back.
  std::atomic<int> nested{0};
  ASSERT_TRUE(module.ExecuteSync(
    [&](TGameDBSrv*, soci::session&) {
      for (int i = 0; i < 10; ++i) module.ExecuteAsync(Noting(nested), true, true, {});
    },
    0, false, true, {}));
  ASSERT_TRUE(module.WaitForAsyncRequest(0, 0));
  EXPECT_EQ(nested.load(), 10);

  // A producer held back when the module closes is released, its request dropped.
  std::shared_ptr<Gate> hold = fresh.Block();
  module.ExecuteAsync(Noting(runs), true, true, {});
  module.ExecuteAsync(Noting(runs), true, true, {});
  std::future<unsigned long> late =
    std::async(std::launch::async, [&] { return module.ExecuteAsync(Noting(runs), true, true, {}); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::thread closer([&] { module.RequestClose(); });
  hold->Open();
  ASSERT_EQ(late.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  closer.join();
  late.get();
}
