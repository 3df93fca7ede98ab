// The game-round IDs on their own: each block stored before its first ID and the next one
// ahead of need, no ID handed out twice, nothing handed out when a block could not be stored,
// and the stop waiting for the refill in flight. How the wallet uses them over the real
// database (a GameStart's block, a refill behind a busy players' module, a RAM clear's
// reservation, a kill) is tested in RoundsAndTokensTest and DurabilityTest.
#include "wallet/accounts/rounds/GameroundIds.h"

#include "framework/AsyncTaskRunner.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using gamedb::testing::CategoryLog;
using gamedb::testing::Gate;
using gamedb::testing::SIGNAL_DEADLINE;

constexpr uint64_t Block = TGameroundIds::Block;
constexpr uint64_t RefillAt = TGameroundIds::RefillAt;

// GAMEROUND_ID as the database holds it: a store that succeeds replaces it, one made while
// the stores fail leaves it. Stores can be held until the test lets them go on.
class FStoredValue
{
 public:
  // The owner's store: a refill's, or (`own`) the one a take makes itself after the stop.
  TGameroundIds::FStoreEnd Store(bool own)
  {
    return [this, own](uint64_t end) {
      std::shared_ptr<Gate> held;
      std::shared_ptr<Gate> entered;
      {
        std::lock_guard<std::mutex> lock(mutex);
        (own ? ownAsked : refillAsked).push_back(end);
        if (failing) return false;
        held = hold;
        entered = holding;
      }
      if (held) {
        entered->Open();
        if (!held->Wait()) return false;
      }
      std::lock_guard<std::mutex> lock(mutex);
      value = end;
      return true;
    };
  }
  uint64_t Value() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
  // The ends the refills' stores were asked to store, and those of the takes' own stores.
  std::vector<uint64_t> RefillAsked() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return refillAsked;
  }
  std::vector<uint64_t> OwnAsked() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return ownAsked;
  }
  void Fail(bool on)
  {
    std::lock_guard<std::mutex> lock(mutex);
    failing = on;
  }
  // Holds the stores from now on until the returned gate opens.
  std::shared_ptr<Gate> Hold()
  {
    std::lock_guard<std::mutex> lock(mutex);
    hold = std::make_shared<Gate>();
    holding = std::make_shared<Gate>();
    return hold;
  }
  // Waits until a store is held; false at the deadline.
  bool WaitUntilHeld()
  {
    std::shared_ptr<Gate> entered;
    {
      std::lock_guard<std::mutex> lock(mutex);
      entered = holding;
    }
    return entered && entered->Wait();
  }

 private:
  mutable std::mutex mutex;  // guards the fields below; taken alone
  uint64_t value = 0;
  std::vector<uint64_t> refillAsked;
  std::vector<uint64_t> ownAsked;
  bool failing = false;
  std::shared_ptr<Gate> hold;
  std::shared_ptr<Gate> holding;
};

// Where the owner's refill tasks run.
enum class ERunner
{
  Inline,  // at once on the queuing thread: whatever a take started has ended when it returns
  Held,    // kept until the test runs or drops them
  Workers  // a task runner with two workers
};

class FTasks
{
 public:
  explicit FTasks(ERunner mode_) : mode(mode_)
  {
    if (mode != ERunner::Workers) return;
    runner = std::make_unique<AsyncTaskRunner>(LogNano);
    runner->SpawnWorkers(2);
  }
  ~FTasks() { DropAll(); }
  FTasks(const FTasks&) = delete;
  FTasks& operator=(const FTasks&) = delete;

  TGameroundIds::FQueueTask Queue()
  {
    return [this](std::function<void()> task, const std::string& queueName) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(queueName);
        if (mode == ERunner::Held) held.push_back(std::move(task));
      }
      changed.notify_all();
      if (mode == ERunner::Inline) task();
      if (mode == ERunner::Workers) runner->DoAsyncTask(std::move(task), queueName);
    };
  }
  // The queue names of the tasks queued so far.
  std::vector<std::string> Names() const
  {
    std::lock_guard<std::mutex> lock(mutex);
    return names;
  }
  // Waits until a task is held; false at the deadline.
  bool WaitForHeld()
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, SIGNAL_DEADLINE, [this] { return !held.empty(); });
  }
  // Runs the oldest held task on this thread.
  void RunNext()
  {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (held.empty()) return;
      task = std::move(held.front());
      held.pop_front();
    }
    task();
  }
  // Drops the held tasks unrun, as a runner that shut down drops its queue.
  void DropAll()
  {
    std::deque<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex);
    dropped.swap(held);
  }
  // The runner shuts down: the tasks queued later are dropped.
  void ShutDown()
  {
    if (runner) runner->ShutdownTaskWorkers();
  }

 private:
  const ERunner mode;
  std::unique_ptr<AsyncTaskRunner> runner;
  mutable std::mutex mutex;  // guards the fields below; taken alone
  std::condition_variable changed;
  std::vector<std::string> names;
  std::deque<std::function<void()>> held;
};

class GameroundIdsTest : public ::testing::Test
{
 protected:
  ~GameroundIdsTest() override { Finish(); }

  // A fresh owner, over a stored value of its own.
  void Start(ERunner mode)
  {
    Finish();
    stored = std::make_unique<FStoredValue>();
    tasks = std::make_unique<FTasks>(mode);
    ids = std::make_unique<TGameroundIds>(stored->Store(/*own=*/false), stored->Store(/*own=*/true), tasks->Queue());
  }
  // Held tasks are dropped first, which ends their refills: the owner's stop waits for them.
  void Finish()
  {
    if (tasks) tasks->DropAll();
    ids.reset();
    tasks.reset();
    stored.reset();
  }
  // A take that waits for its refill, on a thread of its own while the held refill runs here.
  uint64_t TakeRunningItsRefill()
  {
    auto taking = std::async(std::launch::async, [this] { return ids->Take(); });
    EXPECT_TRUE(tasks->WaitForHeld());
    tasks->RunNext();
    if (taking.wait_for(SIGNAL_DEADLINE) != std::future_status::ready) {
      ADD_FAILURE() << "the take did not end once its refill had run";
      tasks->DropAll();
    }
    return taking.get();
  }

  std::unique_ptr<FStoredValue> stored;
  std::unique_ptr<FTasks> tasks;
  std::unique_ptr<TGameroundIds> ids;
};
}  // namespace

// The IDs follow each other from the stored value, each below the value stored when it was
// handed out (refills run inline, so what a take started has ended when it returns); the next
// block is stored once fewer than RefillAt IDs are left, and a start from the stored value
// continues above every ID handed out.
TEST_F(GameroundIdsTest, EachBlockIsStoredBeforeItsFirstIdAndNoIdIsHandedOutTwice)
{
  struct FCase
  {
    const char* name;
    uint64_t stored;
    uint64_t takes;
    uint64_t first;
    std::vector<uint64_t> refills;  // the ends stored, in order
  };
  const std::vector<FCase> cases = {
    {"a stored 0 starts at 1", 0, 1, 1, {1 + Block}},
    {"RefillAt IDs left: no refill yet", 1, Block - RefillAt, 1, {1 + Block}},
    {"fewer left: the next block", 1, Block - RefillAt + 1, 1, {1 + Block, 1 + 2 * Block}},
    {"across two ends of blocks", 7, 2 * Block + 3, 7, {7 + Block, 7 + 2 * Block, 7 + 3 * Block}},
    {"a large stored value", 1000000000000, 3, 1000000000000, {1000000000000 + Block}},
  };
  for (const FCase& each : cases) {
    SCOPED_TRACE(each.name);
    Start(ERunner::Inline);
    ids->SetStored(each.stored);
    uint64_t last = 0;
    for (uint64_t i = 0; i < each.takes; ++i) {
      const uint64_t gid = ids->Take();
      ASSERT_EQ(gid, each.first + i);
      ASSERT_LT(gid, stored->Value());
      last = gid;
    }
    EXPECT_EQ(stored->RefillAsked(), each.refills);
    EXPECT_EQ(stored->OwnAsked(), std::vector<uint64_t>{});
    EXPECT_EQ(ids->Next(), last + 1);

    const uint64_t storedValue = stored->Value();
    TGameroundIds again(stored->Store(/*own=*/false), stored->Store(/*own=*/true), tasks->Queue());
    again.SetStored(storedValue);
    EXPECT_GT(again.Take(), last);
  }
}

// Many takers at once, the refills running behind them on the task runner: every ID is handed
// out once, in one run of numbers, and the refills go one after another under one queue name.
TEST_F(GameroundIdsTest, ConcurrentTakesGetDistinctIdsWhileTheRefillsRunBehind)
{
  Start(ERunner::Workers);
  ids->SetStored(1);
  constexpr int ThreadCount = 8;
  constexpr uint64_t TakesEach = 3 * Block / ThreadCount;
  std::vector<std::vector<uint64_t>> taken(ThreadCount);
  std::atomic<int> uncovered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < ThreadCount; ++t)
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < TakesEach; ++i) {
        const uint64_t gid = ids->Take();
        if (gid == 0 || gid >= stored->Value()) ++uncovered;
        taken[t].push_back(gid);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(uncovered.load(), 0);
  std::vector<uint64_t> all;
  for (const auto& each : taken) all.insert(all.end(), each.begin(), each.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), ThreadCount * TakesEach);
  for (uint64_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], i + 1);

  const std::vector<std::string> names = tasks->Names();
  ASSERT_FALSE(names.empty());
  EXPECT_FALSE(names.front().empty());
  EXPECT_EQ(std::count(names.begin(), names.end(), names.front()), static_cast<long>(names.size()));
  const std::vector<uint64_t> refills = stored->RefillAsked();
  EXPECT_TRUE(std::is_sorted(refills.begin(), refills.end()));
}

// A block that could not be stored hands out nothing: the take answers 0 and the ID stays for
// the next take, which tries again. A refill that fails while the block lasts leaves the IDs
// of the block to be handed out, and the next take starts another.
TEST_F(GameroundIdsTest, AFailedStoreHandsOutNothingAndTheNextTakeTriesAgain)
{
  CategoryLog log(LogNano);
  Start(ERunner::Inline);
  ids->SetStored(1);
  stored->Fail(true);
  EXPECT_EQ(ids->Take(), 0u);
  EXPECT_EQ(ids->Next(), 1u);
  EXPECT_EQ(log.Starting("Game round IDs up to 1001 could not be reserved!").size(), 1u);
  EXPECT_EQ(log.Starting("Game round IDs from 1 could not be reserved!").size(), 1u);
  stored->Fail(false);
  EXPECT_EQ(ids->Take(), 1u);
  EXPECT_EQ(stored->Value(), 1 + Block);

  for (uint64_t gid = 2; gid <= Block - RefillAt; ++gid) ASSERT_EQ(ids->Take(), gid);
  stored->Fail(true);
  // The refill each of these takes starts fails; their IDs are covered all the same.
  EXPECT_EQ(ids->Take(), Block - RefillAt + 1);
  EXPECT_EQ(ids->Take(), Block - RefillAt + 2);
  EXPECT_EQ(stored->Value(), 1 + Block);
  EXPECT_EQ(log.Starting("Game round IDs up to 2001 could not be reserved!").size(), 2u);
  stored->Fail(false);
  EXPECT_EQ(ids->Take(), Block - RefillAt + 3);
  EXPECT_EQ(stored->Value(), 1 + 2 * Block);
  EXPECT_EQ(stored->RefillAsked(),
            (std::vector<uint64_t>{1 + Block, 1 + Block, 1 + 2 * Block, 1 + 2 * Block, 1 + 2 * Block}));
}

// A refill whose task the runner drops (it has shut down) ends at once: the take waiting for
// it answers 0 instead of hanging, and the stop has nothing to wait for.
TEST_F(GameroundIdsTest, ARefillTheRunnerDropsEndsAtOnce)
{
  CategoryLog log(LogNano);
  Start(ERunner::Workers);
  ids->SetStored(1);
  tasks->ShutDown();
  auto taking = std::async(std::launch::async, [this] { return ids->Take(); });
  ASSERT_EQ(taking.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(taking.get(), 0u);
  EXPECT_EQ(stored->RefillAsked(), std::vector<uint64_t>{});
  EXPECT_EQ(log.Starting("Game round IDs from 1 could not be reserved!").size(), 1u);
  auto stopping = std::async(std::launch::async, [this] { ids->StopRefill(); });
  EXPECT_EQ(stopping.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
}

// The stop waits for the refill in flight, which commits its block; after it no refill
// starts, and a take past the block stores its own block first (nothing when it fails).
TEST_F(GameroundIdsTest, TheStopWaitsForTheRefillInFlightAndNoneStartsAfter)
{
  Start(ERunner::Workers);
  ids->SetStored(1);
  ASSERT_EQ(ids->Take(), 1u);
  const std::shared_ptr<Gate> release = stored->Hold();
  for (uint64_t gid = 2; gid <= Block - RefillAt + 1; ++gid) ASSERT_EQ(ids->Take(), gid);
  ASSERT_TRUE(stored->WaitUntilHeld());
  auto stopping = std::async(std::launch::async, [this] {
    ids->StopRefill();
    return stored->Value();
  });
  release->Open();
  ASSERT_EQ(stopping.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(stopping.get(), 1 + 2 * Block);

  for (uint64_t gid = Block - RefillAt + 2; gid <= 2 * Block; ++gid) ASSERT_EQ(ids->Take(), gid);
  EXPECT_EQ(stored->RefillAsked(), (std::vector<uint64_t>{1 + Block, 1 + 2 * Block}));
  stored->Fail(true);
  EXPECT_EQ(ids->Take(), 0u);
  stored->Fail(false);
  EXPECT_EQ(ids->Take(), 1 + 2 * Block);
  EXPECT_EQ(stored->Value(), 1 + 3 * Block);
  EXPECT_EQ(stored->OwnAsked(), (std::vector<uint64_t>{1 + 3 * Block, 1 + 3 * Block}));
  EXPECT_EQ(stored->RefillAsked().size(), 2u);
}

// A refill still queued when the stop comes is waited for until the runner drops it, and
// stores nothing.
TEST_F(GameroundIdsTest, ARefillQueuedAtTheStopEndsWhenItIsDropped)
{
  Start(ERunner::Held);
  ids->SetStored(1);
  ASSERT_EQ(TakeRunningItsRefill(), 1u);
  for (uint64_t gid = 2; gid <= Block - RefillAt + 1; ++gid) ASSERT_EQ(ids->Take(), gid);
  ASSERT_TRUE(tasks->WaitForHeld());
  auto stopping = std::async(std::launch::async, [this] { ids->StopRefill(); });
  tasks->DropAll();
  EXPECT_EQ(stopping.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(stored->RefillAsked(), std::vector<uint64_t>{1 + Block});
  EXPECT_EQ(stored->Value(), 1 + Block);
}

// A number in use (a restored round's) is never handed out again: the IDs continue above it,
// and a number beyond the stored block has its own block stored before it is handed out.
TEST_F(GameroundIdsTest, IdsContinueAboveARaisedNumber)
{
  struct FCase
  {
    const char* name;
    uint64_t used;
    uint64_t next;
    std::vector<uint64_t> refills;
  };
  const std::vector<FCase> cases = {
    {"below the next ID", 0, 2, {1 + Block}},
    {"the ID handed out last", 1, 2, {1 + Block}},
    {"within the block, past the refill point", 700, 701, {1 + Block, 1 + 2 * Block}},
    {"the block's last ID", Block, Block + 1, {1 + Block, 1 + 2 * Block}},
    {"beyond the block", 5 * Block, 5 * Block + 1, {1 + Block, 5 * Block + 1 + Block}},
  };
  for (const FCase& each : cases) {
    SCOPED_TRACE(each.name);
    Start(ERunner::Inline);
    ids->SetStored(1);
    ASSERT_EQ(ids->Take(), 1u);
    ids->RaiseNext(each.used);
    EXPECT_EQ(ids->Next(), each.next);
    EXPECT_EQ(stored->Value(), 1 + Block);
    EXPECT_EQ(ids->Take(), each.next);
    EXPECT_LT(each.next, stored->Value());
    EXPECT_EQ(stored->RefillAsked(), each.refills);
  }
}
