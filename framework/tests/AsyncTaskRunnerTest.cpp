/*
 * Checks how AsyncTaskRunner orders tasks, hands them to worker threads and drains them. Tasks
 * sharing a name run one at a time in the order queued, while unnamed tasks and other names may
 * overtake a blocked name; a dedicated task gets a worker of its own. Gates hold tasks at known
 * points, so the overlaps under test are forced rather than left to timing. Waits are measured
 * against kDeadline, which turns a stall into a failed expectation.
 */
#include "framework/AsyncTaskRunner.h"

#include "ground/ThreadName.h"
#include "ground/tests/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

DECLARE_LOG_CATEGORY(LogRunnerTest, VeryVerbose);
DEFINE_LOG_CATEGORY(LogRunnerTest, "runner-test", Normal);

using fwtest::Gate;
using fwtest::kDeadline;

namespace
{
// Records what ran, in order.
class Journal
{
 public:
  void Add(const std::string& what)
  {
    std::lock_guard lock(mMutex);
    mEntries.push_back(what);
  }
  std::vector<std::string> Entries()
  {
    // Returns a copy made under the lock, so the caller can compare it while workers may still be
    // adding.
    std::lock_guard lock(mMutex);
    return mEntries;
  }

 private:
  std::mutex mMutex;
  std::vector<std::string> mEntries;
};

// Runs the call on its own thread and tells whether it ended within kDeadline. The future from
// std::async joins in its destructor, so that thread no longer uses the caller's captures once
// this returns.
template <typename F>
bool FinishesInTime(F&& call)
{
  auto done = std::async(std::launch::async, std::forward<F>(call));
  return done.wait_for(kDeadline) == std::future_status::ready;
}
}  // namespace

TEST(AsyncTaskRunner, AnEmptyFunctionQueuesNothing)
{
  AsyncTaskRunner runner(LogRunnerTest);
  runner.DoAsyncTask(nullptr);
  // An empty function is dropped before the dedicated flag matters: no one-shot worker is started
  // for it either.
  runner.DoAsyncTask(nullptr, "X", /*dedicated=*/true);
  EXPECT_EQ(runner.WorkerCount(), 0u);
  // With no worker at all, a queued task would make these wait forever.
  EXPECT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue(""); }));
  EXPECT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue("X"); }));
}

TEST(AsyncTaskRunner, TasksOfOneNameRunOneAtATimeInOrderWhileOtherNamesRunAlongside)
{
  AsyncTaskRunner runner(LogRunnerTest);
  // Far more workers than tasks, so that X running singly cannot be put down to a lack of threads.
  runner.SpawnWorkers(8);
  Journal journal;
  Gate dStarted;
  std::atomic<int> runningX{0};
  std::atomic<int> mostX{0};
  auto taskX = [&](const std::string& name, bool waitForD) {
    return [&, name, waitForD] {
      const int now = ++runningX;
      // If B started while A was still running, the count would reach 2 and stay recorded here.
      mostX = std::max(mostX.load(), now);
      // A waits until D runs: D must be able to start while A is still running.
      if (waitForD) {
        EXPECT_TRUE(dStarted.Wait());
      }
      journal.Add(name);
      --runningX;
    };
  };
  // A sits first in X and cannot pass its wait until D, queued after it under Y, has opened the
  // gate.
  runner.DoAsyncTask(taskX("A", true), "X");
  runner.DoAsyncTask([&] { dStarted.Open(); }, "Y");
  runner.DoAsyncTask(taskX("B", false), "X");
  runner.DoAsyncTask(taskX("C", false), "X");
  // Flushing X is enough for D as well, since A only gets past its gate once D has run.
  ASSERT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue("X"); }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(mostX.load(), 1);
}

TEST(AsyncTaskRunner, AnUnnamedTaskPassesABlockedNamedQueue)
{
  AsyncTaskRunner runner(LogRunnerTest);
  // One worker is held by the blocked task, so the single free one has to pass over the second X
  // task to reach the unnamed one.
  runner.SpawnWorkers(2);
  Gate release;
  Gate firstStarted;
  Gate unnamedRan;
  std::atomic<bool> secondRan{false};
  runner.DoAsyncTask(
    [&] {
      firstStarted.Open();
      EXPECT_TRUE(release.Wait());
    },
    "X");
  ASSERT_TRUE(firstStarted.Wait());
  runner.DoAsyncTask([&] { secondRan = true; }, "X");
  runner.DoAsyncTask([&] { unnamedRan.Open(); });
  EXPECT_TRUE(unnamedRan.Wait());
  // Not a matter of timing: the second task cannot start while the first still waits for release.
  EXPECT_FALSE(secondRan.load());
  release.Open();
  ASSERT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue("X"); }));
  EXPECT_TRUE(secondRan.load());
}

TEST(AsyncTaskRunner, ADedicatedTaskRunsOnTheNextWorkerWhileThePoolIsBusy)
{
  AsyncTaskRunner runner(LogRunnerTest);
  runner.SpawnWorkers(8);
  Gate release;
  std::atomic<int> busy{0};
  Gate allBusy;
  for (int i = 0; i < 8; ++i)
    runner.DoAsyncTask([&] {
      // Only the eighth arrival opens the gate, which proves that all eight pool workers are held
      // at once.
      if (++busy == 8) allBusy.Open();
      EXPECT_TRUE(release.Wait());
    });
  ASSERT_TRUE(allBusy.Wait());

  std::promise<std::string> first;
  runner.DoAsyncTask([&] { first.set_value(ythread::GetCurrentThreadName()); }, "", /*dedicated=*/true);
  auto firstName = first.get_future();
  ASSERT_EQ(firstName.wait_for(kDeadline), std::future_status::ready);
  // The pool took worker_1 to worker_8, so the one-shot worker gets the next number.
  EXPECT_EQ(firstName.get(), "worker_9");

  std::promise<std::string> second;
  runner.DoAsyncTask([&] { second.set_value(ythread::GetCurrentThreadName()); }, "", /*dedicated=*/true);
  auto secondName = second.get_future();
  ASSERT_EQ(secondName.wait_for(kDeadline), std::future_status::ready);
  // Numbers are not reused: the first one-shot task has already delivered its result, yet the
  // second gets 10.
  EXPECT_EQ(secondName.get(), "worker_10");
  release.Open();

  // Ended one-shot workers are joined and dropped when workers are next added.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  // A one-shot worker may still be winding down after setting its promise, so the clean-up is
  // repeated until the count is back to 8 or time runs out.
  do {
    runner.SpawnWorkers(0);
    std::this_thread::yield();
  } while (runner.WorkerCount() > 8 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(runner.WorkerCount(), 8u);
}

TEST(AsyncTaskRunner, AFlushWaitsForTheTaskOfItsNameThatRunsAndForWhatIsQueuedAfterIt)
{
  AsyncTaskRunner runner(LogRunnerTest);
  runner.SpawnWorkers(2);
  Gate started;
  Gate release;
  std::atomic<bool> finished{false};
  runner.DoAsyncTask(
    [&] {
      started.Open();
      EXPECT_TRUE(release.Wait());
      finished = true;
    },
    "X");
  ASSERT_TRUE(started.Wait());
  // X runs and none is queued: the flush waits for it. Another name, and the empty queue,
  // wait for nothing.
  EXPECT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue("Y"); }));
  EXPECT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue(""); }));
  auto sawFinished = std::async(std::launch::async, [&] {
    runner.FlushAsyncTaskQueue("X");
    return finished.load();
  });
  // A flush that returned early would have seen the task unfinished; one that waits is
  // released only by the gate. The pause gives an early return its chance to show and
  // decides nothing else.
  sawFinished.wait_for(std::chrono::milliseconds(200));
  release.Open();
  ASSERT_EQ(sawFinished.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(sawFinished.get());

  std::atomic<int> ran{0};
  Gate holdAgain;
  runner.DoAsyncTask([&] { EXPECT_TRUE(holdAgain.Wait()); }, "X");
  runner.DoAsyncTask([&] { ++ran; }, "X");
  runner.DoAsyncTask([&] { ++ran; }, "X");
  // The gate opens right after this, so the flush may begin before or after the first task ends.
  // Either way it must not return until both counting tasks have run.
  auto flushed = std::async(std::launch::async, [&] { runner.FlushAsyncTaskQueue("X"); });
  holdAgain.Open();
  ASSERT_EQ(flushed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(ran.load(), 2);
}

TEST(AsyncTaskRunner, ATaskThatFlushesItsOwnNameDoesNotWaitForItself)
{
  AsyncTaskRunner runner(LogRunnerTest);
  runner.SpawnWorkers(2);
  std::promise<void> flushed;
  std::future<void> done = flushed.get_future();
  runner.DoAsyncTask(
    [&] {
      // Called from inside the running X task: if the flush counted that task as pending, it would
      // wait for its own end.
      runner.FlushAsyncTaskQueue("X");
      flushed.set_value();
    },
    "X");
  EXPECT_EQ(done.wait_for(kDeadline), std::future_status::ready);
}

TEST(AsyncTaskRunner, ShutdownDrainsTheQueueAndLaterTasksNeverRun)
{
  AsyncTaskRunner runner(LogRunnerTest);
  std::atomic<int> ran{0};
  // Queued before any worker exists: the 25 odd numbers go under "odd" and the 25 even ones to the
  // unnamed queue. None may be lost when workers arrive later and are shut down straight away.
  for (int i = 0; i < 50; ++i) runner.DoAsyncTask([&] { ++ran; }, i % 2 ? "odd" : "");
  runner.SpawnWorkers(3);
  ASSERT_TRUE(FinishesInTime([&] { runner.ShutdownTaskWorkers(); }));
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(runner.WorkerCount(), 0u);
  runner.DoAsyncTask([&] { ++ran; });
  // No workers are left, so a task still waiting in the unnamed queue would keep this flush from
  // ever returning.
  EXPECT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue(""); }));
  EXPECT_EQ(ran.load(), 50);
}

TEST(AsyncTaskRunner, ASpecializedWorkerTakesOnlyItsOwnQueue)
{
  AsyncTaskRunner runner(LogRunnerTest);
  runner.SpawnSpecializedWorkers("S", 1);
  std::promise<void> sRan;
  runner.DoAsyncTask([&] { sRan.set_value(); }, "S");
  ASSERT_EQ(sRan.get_future().wait_for(kDeadline), std::future_status::ready);
  // With workers of other queues waiting too, a task of S still reaches the S worker.
  AsyncTaskRunner mixed(LogRunnerTest);
  mixed.SpawnSpecializedWorkers("T", 3);
  mixed.SpawnSpecializedWorkers("S", 1);
  std::promise<std::string> sWorker;
  mixed.DoAsyncTask([&] { sWorker.set_value(ythread::GetCurrentThreadName()); }, "S");
  auto sWorkerName = sWorker.get_future();
  ASSERT_EQ(sWorkerName.wait_for(kDeadline), std::future_status::ready);
  // Numbering runs across the specialised groups of one runner: T took 1 to 3, so the S worker is
  // the fourth.
  EXPECT_EQ(sWorkerName.get(), "worker_4");
  mixed.ShutdownTaskWorkers();

  Journal journal;
  // The only worker here serves S, so these first two tasks have nobody to run them although they
  // are queued ahead of the S task.
  runner.DoAsyncTask([&] { journal.Add("unnamed"); });
  runner.DoAsyncTask([&] { journal.Add("T"); }, "T");
  runner.DoAsyncTask([&] { journal.Add("S"); }, "S");
  ASSERT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue("S"); }));
  // Shutdown must not wait for tasks that no worker may take: the unnamed and T tasks never run.
  ASSERT_TRUE(FinishesInTime([&] { runner.ShutdownTaskWorkers(); }));
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"S"});
}

TEST(AsyncTaskRunner, AThrowingTaskIsLoggedAndItsWorkerLivesOn)
{
  std::vector<logs::LogEntry> errors;
  std::mutex errorsMutex;
  auto handle = LogRunnerTest.Subscribers.bind([&](const logs::LogEntry& e) {
    // The subscriber is called on the worker thread while the vector belongs to the test thread,
    // so both sides take the lock.
    std::lock_guard lock(errorsMutex);
    errors.push_back(e);
  });
  AsyncTaskRunner runner(LogRunnerTest);
  // With one worker the three tasks run strictly in turn. When the last one reports, both errors
  // have been logged, and its name worker_1 shows that the same thread survived them.
  runner.SpawnWorkers(1);
  // Keeps the expected error lines out of the test output; the captured text is thrown away.
  testing::internal::CaptureStdout();
  runner.DoAsyncTask([] { throw std::runtime_error("disk full"); }, "files");
  // An int is no std::exception, so there is no text to log and the "unknown exception" wording is
  // used.
  runner.DoAsyncTask([] { throw 17; });
  std::promise<std::string> after;
  runner.DoAsyncTask([&] { after.set_value(ythread::GetCurrentThreadName()); }, "files");
  auto afterName = after.get_future();
  ASSERT_EQ(afterName.wait_for(kDeadline), std::future_status::ready);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(afterName.get(), "worker_1");
  std::lock_guard lock(errorsMutex);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].Level, logs::EVerbosity::Error);
  EXPECT_EQ(errors[0].Message, "Unhandled exception in asynchronous task (queue 'files', worker_1): disk full");
  EXPECT_EQ(errors[1].Message, "Unhandled unknown exception in asynchronous task (queue '', worker_1)");
}

TEST(AsyncTaskRunner, ADedicatedNamedTaskWaitsForItsNameAndIsNotPassedOver)
{
  AsyncTaskRunner runner(LogRunnerTest);
  // Idle pool workers around: the wake-up when the name comes free must reach the
  // dedicated worker, not only a pool worker that may not take its task.
  runner.SpawnWorkers(8);
  Gate started;
  Gate release;
  Journal journal;
  runner.DoAsyncTask(
    [&] {
      started.Open();
      EXPECT_TRUE(release.Wait());
      journal.Add("pooled");
    },
    "X");
  ASSERT_TRUE(started.Wait());
  // Having its own worker does not free a task from its name's order: it must wait until the
  // pooled X task has ended.
  runner.DoAsyncTask([&] { journal.Add("dedicated"); }, "X", /*dedicated=*/true);
  release.Open();
  ASSERT_TRUE(FinishesInTime([&] { runner.FlushAsyncTaskQueue("X"); }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"pooled", "dedicated"}));
}
