/*
 * Exercises the timed task manager through real passes and real threads. Tasks on the normal list
 * run only when a test calls ProcessTasks, on the calling thread, so those tests count runs in
 * plain integers and know exactly which pass did what. Tasks on the thread-safe list run on a
 * thread of their own, so their tests pass results back through promises, gates and atomics, and
 * bound their waits with kDeadline or Eventually. Log output caught by a LogRecorder serves as
 * evidence where a handler's state doesn't tell enough.
 */
#include "framework/TTaskMan.h"

#include "ground/ThreadName.h"
#include "ground/tests/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>

using duziv_sdl2::getHandlerDescription;
using duziv_sdl2::TAsyncTimedTaskHandler;
using duziv_sdl2::TimedTaskNormal;
using duziv_sdl2::TimedTaskThreadSafe;
using duziv_sdl2::TTaskMan;
using duziv_sdl2::TTimedTaskHandler;
using duziv_sdl2::TtthLambda;
using fwtest::Eventually;
using fwtest::kDeadline;
using fwtest::LogRecorder;
using logs::EVerbosity;

namespace
{
// Long enough that a task with this interval doesn't come due by itself during a test, so any run
// must have been asked for.
constexpr uint32_t kHourMs = 3600 * 1000;

// Builds a handler without registering it, so a test can choose the list, register it twice, or
// register it from inside a running task.
std::shared_ptr<TTimedTaskHandler> Lambda(std::function<void()> f, uint32_t intervalMs,
                                          TTimedTaskHandler::TTaskType kind, const std::string& name)
{
  return std::make_shared<TtthLambda>(std::move(f), intervalMs, kind, name);
}
}  // namespace

TEST(TTaskMan, ATaskRegisteredDuringAPassRunsInTheNextPass)
{
  TTaskMan tasks;
  int laterRuns = 0;
  std::shared_ptr<TTimedTaskHandler> later;
  // Interval 0 makes this task due in every pass. It therefore runs again in the second pass, and
  // the check on `later` keeps it from registering a second handler then.
  auto first = tasks.AddTimedTask<TtthLambda, TimedTaskNormal>(
    [&] {
      if (!later) {
        later = Lambda([&] { ++laterRuns; }, 0, TTimedTaskHandler::Once, "later");
        tasks.AddTimedTaskInternal(later, TimedTaskNormal);
      }
    },
    0u, TTimedTaskHandler::Forever, std::string("first"));
  tasks.ProcessTasks(TimedTaskNormal);
  ASSERT_TRUE(later);
  EXPECT_EQ(laterRuns, 0);
  EXPECT_EQ(first->GetRunCount(), 1u);
  tasks.ProcessTasks(TimedTaskNormal);
  EXPECT_EQ(laterRuns, 1);
  // Another list's pass does not run it either.
  auto other = tasks.Delay([&] { ++laterRuns; }, 0, "other", 1);
  tasks.ProcessTasks(TimedTaskNormal);
  EXPECT_EQ(laterRuns, 1);
}

TEST(TTaskMan, SchedulesOnceNTimesAndForever)
{
  TTaskMan tasks;
  struct Case
  {
    TTimedTaskHandler::TTaskType kind;
    uint64_t runsAfterThreePasses;
    bool validAfter;
  };
  // No repeat count is set for the two NTimes kinds. They still run once and are then finished;
  // they differ in that NTimes becomes invalid while NTimesKeep stays valid.
  const Case cases[] = {
    {TTimedTaskHandler::Once, 1, false},
    {TTimedTaskHandler::NTimes, 1, false},
    {TTimedTaskHandler::Forever, 3, true},
    {TTimedTaskHandler::NTimesKeep, 1, true},
  };
  std::vector<std::shared_ptr<TTimedTaskHandler>> handlers;
  // Handlers are stored in the order of `cases`, so index i matches in both, and handlers[3] below
  // is the NTimesKeep one.
  for (const Case& c : cases)
    handlers.push_back(
      tasks.AddTimedTaskInternal(Lambda([] {}, 0, c.kind, "k" + std::to_string(c.kind)), TimedTaskNormal));
  for (int pass = 0; pass < 3; ++pass) tasks.ProcessTasks(TimedTaskNormal);
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    EXPECT_EQ(handlers[i]->GetRunCount(), cases[i].runsAfterThreePasses) << i;
    EXPECT_EQ(handlers[i]->IsValid(), cases[i].validAfter) << i;
  }
  // The kept one is done, stays done, and goes with Remove.
  EXPECT_EQ(handlers[3]->GetState(), TTimedTaskHandler::Done);
  handlers[3]->Enable();
  handlers[3]->Disable();
  EXPECT_EQ(handlers[3]->GetState(), TTimedTaskHandler::Done);
  handlers[3]->Remove();
  EXPECT_FALSE(handlers[3]->IsValid());
  // Removal is final: asking for an immediate run leaves the state at MarkedForRemoval instead of
  // bringing the handler back.
  handlers[3]->EnableAndExecuteImmediate();
  EXPECT_EQ(handlers[3]->GetState(), TTimedTaskHandler::MarkedForRemoval);
}

TEST(TTaskMan, AThrowingOnceTaskRunsOnceAndIsLogged)
{
  LogRecorder log(LogTasks);
  TTaskMan tasks;
  int runs = 0;
  int otherRuns = 0;
  auto failing = tasks.Delay(
    [&] {
      ++runs;
      throw std::runtime_error("boom");
    },
    0, "failing", TimedTaskNormal);
  // Shares the list with the throwing task. Its three runs in three passes show that the exception
  // ends neither the pass it occurs in nor later ones.
  auto other =
    tasks.AddTimedTaskInternal(Lambda([&] { ++otherRuns; }, 0, TTimedTaskHandler::Forever, "other"), TimedTaskNormal);
  for (int pass = 0; pass < 3; ++pass) tasks.ProcessTasks(TimedTaskNormal);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(otherRuns, 3);
  EXPECT_FALSE(failing->IsValid());
  EXPECT_EQ(log.Count(EVerbosity::Error, "ExecuteConditional unhandled exception...failing"), 1u);
}

TEST(TTaskMan, ATaskIsDueOneIntervalAfterItWasMadeOrAtOnceWhenAskedTo)
{
  TTaskMan tasks;
  int runs = 0;
  auto periodic =
    tasks.AddTimedTaskInternal(Lambda([&] { ++runs; }, kHourMs, TTimedTaskHandler::Forever, "hourly"), TimedTaskNormal);
  tasks.ProcessTasks(TimedTaskNormal);
  EXPECT_EQ(runs, 0);
  // The interval counts from creation. The minute of slack means that anything above 3,540,000 ms
  // passes, so a slow machine doesn't fail the test.
  EXPECT_GT(periodic->GetTimeRemainigToExecute(), kHourMs - 60000);
  periodic->EnableAndExecuteImmediate();
  EXPECT_EQ(periodic->GetTimeRemainigToExecute(), 0u);
  tasks.ProcessTasks(TimedTaskNormal);
  EXPECT_EQ(runs, 1);
  // The forced run starts a new full interval, which is why the next pass leaves the count at 1.
  EXPECT_GT(periodic->GetTimeRemainigToExecute(), kHourMs - 60000);
  tasks.ProcessTasks(TimedTaskNormal);
  EXPECT_EQ(runs, 1);

  periodic->Disable();
  EXPECT_FALSE(periodic->IsEnabled());
  // Also lifts the Disable above, so no separate Enable is needed before the second run.
  periodic->EnableAndExecuteImmediate();
  tasks.ProcessTasks(TimedTaskNormal);
  EXPECT_EQ(runs, 2);
}

TEST(TTaskMan, RegistrationRefusesListFourAndRegistersAHandlerOnce)
{
  LogRecorder log(LogTasks);
  TTaskMan tasks;
  int runs = 0;
  auto handler = Lambda([&] { ++runs; }, 1000, TTimedTaskHandler::Once, "single");
  // A refused registration returns null and leaves the handler free to be registered later, as the
  // third call does.
  EXPECT_EQ(tasks.AddTimedTaskInternal(handler, duziv_sdl2::TimedTaskAll), nullptr);
  EXPECT_EQ(tasks.AddTimedTaskInternal(nullptr, TimedTaskNormal), nullptr);
  EXPECT_EQ(tasks.AddTimedTaskInternal(handler, TimedTaskNormal), handler);
  EXPECT_EQ(tasks.AddTimedTaskInternal(handler, TimedTaskNormal), handler);
  EXPECT_EQ(tasks.AddTimedTaskInternal(handler, TimedTaskThreadSafe), handler);
  // Exactly one message for three accepted calls: repeats return the same handler, even when they
  // name another list, without registering it again. The double space before "once" is part of the
  // text.
  EXPECT_THAT(log.Messages(EVerbosity::Debug),
              testing::ElementsAre("Registered normal task 'single': 1000ms, execute  once"));

  // Delay hands back its handler even though the list is refused, so a non-null result doesn't
  // prove that the task will run.
  auto never = tasks.Delay([&] { ++runs; }, 0, "never", duziv_sdl2::TimedTaskAll);
  ASSERT_TRUE(never);
  tasks.ProcessTasks(duziv_sdl2::TimedTaskAll);
  // A pass over TimedTaskAll reaches the normal list as well, so the handler runs there. Being a
  // Once task, it can't take the count past 1.
  handler->EnableAndExecuteImmediate();
  tasks.ProcessTasks(duziv_sdl2::TimedTaskAll);
  EXPECT_EQ(runs, 1);  // the registered handler only
}

TEST(TTaskMan, DescriptionsOfEachSchedule)
{
  struct Case
  {
    uint32_t intervalMs;
    TTimedTaskHandler::TTaskType kind;
    const char* text;
  };
  // The last row uses a value outside the enumeration: the text then simply stops after "execute
  // ".
  const Case cases[] = {
    {1000, TTimedTaskHandler::Once, "1000ms, execute  once"},
    {20000, TTimedTaskHandler::Forever, "20000ms, execute forever"},
    {5, TTimedTaskHandler::NTimes, "5ms, execute 0 times"},
    {0, TTimedTaskHandler::NTimesKeep, "0ms, execute 0 times without removing it"},
    {7, static_cast<TTimedTaskHandler::TTaskType>(9), "7ms, execute "},
  };
  for (const Case& c : cases) EXPECT_EQ(getHandlerDescription(Lambda({}, c.intervalMs, c.kind, "d")), c.text);
}

TEST(TTaskMan, ASlowRunIsReported)
{
  LogRecorder log(LogTasks);
  TTaskMan tasks;
  // Spins for 4 ms on the steady clock, so a change of the system time can't shorten the run.
  tasks.Delay(
    [] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(4);
      while (std::chrono::steady_clock::now() < until) {
      }
    },
    0, "slow", TimedTaskNormal);
  tasks.Delay([] {}, 0, "quick", TimedTaskNormal);
  tasks.ProcessTasks(TimedTaskNormal);
  const auto warnings = log.Messages(EVerbosity::Warning);
  ASSERT_EQ(warnings.size(), 1u);
  // The measured time varies between runs, so it is matched only as digits.
  EXPECT_THAT(warnings[0], testing::MatchesRegex("TTaskMan:: task slow took very long! \\([0-9]+ ms\\)"));
}

TEST(TTaskMan, DelayOnListTwoRunsOnItsOwnThreadAndIsReaped)
{
  LogRecorder log(LogTasks);
  TTaskMan tasks;
  std::promise<std::string> ranOn;
  auto handler = tasks.Delay([&] { ranOn.set_value(ythread::GetCurrentThreadName()); }, 20, "x", TimedTaskThreadSafe);
  ASSERT_TRUE(std::dynamic_pointer_cast<TAsyncTimedTaskHandler>(handler));
  auto name = ranOn.get_future();
  ASSERT_EQ(name.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(name.get(), "async.x");
  // The promise is fulfilled inside the run, before the handler has finished. Without this wait
  // the next pass could come too early to reap it.
  ASSERT_TRUE(Eventually([&] { return !handler->IsValid(); }));
  tasks.ProcessTasks(TimedTaskThreadSafe);
  EXPECT_EQ(log.Count(EVerbosity::Verbose, "Removing task: x"), 1u);
  tasks.ProcessTasks(TimedTaskThreadSafe);
  EXPECT_EQ(log.Count(EVerbosity::Verbose, "Removing task: x"), 1u);
}

TEST(TTaskMan, AsyncThreadNamesAreNotCut)
{
  TTaskMan tasks;
  // A new thread starts with its creator's name. For "async.1234567890", 16 characters, the rename
  // is refused and the task reports this name instead.
  ythread::SetCurrentThreadName("tasks-test");
  struct Case
  {
    const char* task;
    const char* thread;
  };
  // "async." and 9 characters is 15, the platform's most; one more is refused.
  const Case cases[] = {{"123456789", "async.123456789"}, {"1234567890", "tasks-test"}};
  for (const Case& c : cases) {
    std::promise<std::string> ranOn;
    tasks.Delay([&] { ranOn.set_value(ythread::GetCurrentThreadName()); }, 0, c.task, TimedTaskThreadSafe);
    auto name = ranOn.get_future();
    ASSERT_EQ(name.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(name.get(), c.thread);
  }
}

TEST(TTaskMan, CleanupAllTasksStopsAWaitingAsyncTaskAtOnce)
{
  TTaskMan tasks;
  std::atomic<int> runs{0};
  // Only a weak pointer is kept, so it expires once the manager and the task's thread have let go
  // of the handler.
  std::weak_ptr<TTimedTaskHandler> watched = tasks.AddTimedTask<TAsyncTimedTaskHandler, TimedTaskThreadSafe>(
    [&] { ++runs; }, kHourMs, TTimedTaskHandler::Forever, std::string("hourly"));
  ASSERT_FALSE(watched.expired());
  auto cleaned = std::async(std::launch::async, [&] { tasks.CleanupAllTasks(); });
  ASSERT_EQ(cleaned.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(runs.load(), 0);
}

TEST(TTaskMan, AThrowingAsyncTaskIsLoggedAndCountsAsRun)
{
  LogRecorder log(LogTasks);
  TTaskMan tasks;
  std::atomic<int> runs{0};
  auto handler = tasks.Delay(
    [&] {
      ++runs;
      throw std::runtime_error("no route");
    },
    0, "reconnect", TimedTaskThreadSafe);
  // The handler turns invalid although its only run threw, so a failed run uses up a one-time task
  // just as a successful one does.
  ASSERT_TRUE(Eventually([&] { return !handler->IsValid(); }));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(log.Count(EVerbosity::Error, "Unhandled exception in async task 'reconnect': no route"), 1u);
}

TEST(TTaskMan, ADisabledAsyncTaskEndsWithoutRunningAndCannotBeEnabledAgain)
{
  TTaskMan tasks;
  fwtest::Gate ran;
  // With interval 0, an automatically started thread could run the task before Disable is called.
  // Starting by hand fixes the order.
  auto handler = std::make_shared<TAsyncTimedTaskHandler>([&] { ran.Open(); }, 0, TTimedTaskHandler::Forever, "pinger",
                                                          /*autoStart=*/false);
  EXPECT_FALSE(handler->shouldAutoStart());
  tasks.AddTimedTaskInternal(handler, TimedTaskThreadSafe);
  handler->Disable();
  handler->start();  // the loop looks at the state before each wait
  ASSERT_TRUE(Eventually([&] { return handler->completed(); }));
  EXPECT_FALSE(ran.IsOpen());
  handler->Enable();
  EXPECT_FALSE(handler->IsValid());
  handler->start();  // one thread in a handler's life
  EXPECT_FALSE(ran.IsOpen());
}

TEST(TTaskMan, RemovingAnAsyncTaskWakesAndJoinsIt)
{
  TTaskMan tasks;
  std::atomic<int> runs{0};
  // The thread sits in an hour-long wait, so Remove can return within the deadline only by waking
  // it. The zero count shows that being woken doesn't run the task.
  auto handler = tasks.AddTimedTask<TAsyncTimedTaskHandler, TimedTaskThreadSafe>(
    [&] { ++runs; }, kHourMs, TTimedTaskHandler::Forever, std::string("hourly"));
  auto removed = std::async(std::launch::async, [&] { handler->Remove(); });
  ASSERT_EQ(removed.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(handler->IsValid());
  EXPECT_EQ(runs.load(), 0);
}

TEST(TTaskMan, AnAsyncTaskThatRemovesItselfEndsAndItsOwnerCanGo)
{
  TTaskMan tasks;
  std::atomic<int> runs{0};
  std::shared_ptr<TTimedTaskHandler> handler;
  std::mutex handlerMutex;  // guards handler until the task has read it
  {
    // The thread starts inside AddTimedTask and may run the task before the result is assigned.
    // Holding the mutex across the assignment makes the task wait until `handler` is set.
    std::lock_guard<std::mutex> lock(handlerMutex);
    handler = tasks.AddTimedTask<TAsyncTimedTaskHandler, TimedTaskThreadSafe>(
      [&] {
        ++runs;
        std::lock_guard<std::mutex> readLock(handlerMutex);
        handler->Remove();
      },
      0, TTimedTaskHandler::Forever, std::string("once"));
  }
  auto* async = dynamic_cast<TAsyncTimedTaskHandler*>(handler.get());
  ASSERT_NE(async, nullptr);
  ASSERT_TRUE(Eventually([&] { return async->completed(); }));
  EXPECT_EQ(runs.load(), 1);
  auto cleaned = std::async(std::launch::async, [&] { tasks.CleanupAllTasks(); });
  ASSERT_EQ(cleaned.wait_for(kDeadline), std::future_status::ready);
}

TEST(TTaskMan, AnAsyncTaskThatRemovesItselfWhileItsOwnerRemovesItEnds)
{
  // Whichever of the two calls comes first, both return and the task runs once: the task's
  // own call never waits for anything its owner holds while joining it.
  TTaskMan tasks;
  fwtest::Gate running;
  fwtest::Gate ownerRemoving;
  std::atomic<int> runs{0};
  std::shared_ptr<TTimedTaskHandler> handler;
  handler = std::make_shared<TAsyncTimedTaskHandler>(
    [&] {
      ++runs;
      running.Open();
      // Keeps the task inside its run until the owner is about to call Remove, so that the two
      // calls really compete.
      ownerRemoving.Wait();
      handler->Remove();
    },
    0, TTimedTaskHandler::Forever, "self-removing", /*autoStart=*/false);
  tasks.AddTimedTaskInternal(handler, TimedTaskThreadSafe);
  auto* async = dynamic_cast<TAsyncTimedTaskHandler*>(handler.get());
  ASSERT_NE(async, nullptr);
  async->start();  // after `handler` is set, which the task reads
  ASSERT_TRUE(running.Wait());
  auto removed = std::async(std::launch::async, [&] {
    ownerRemoving.Open();
    handler->Remove();
  });
  ASSERT_EQ(removed.wait_for(kDeadline), std::future_status::ready);
  // Checked without polling: the owner's Remove joins the thread, so the task must have ended by
  // the time it returns.
  EXPECT_TRUE(async->completed());
  EXPECT_FALSE(handler->IsValid());
  EXPECT_EQ(runs.load(), 1);
}

TEST(TTaskMan, AnAsyncTaskRegistersAnotherFromItsRunAndItsOwnerStopsBoth)
{
  TTaskMan tasks;
  std::promise<void> innerRan;
  auto outer = tasks.AddTimedTask<TAsyncTimedTaskHandler, TimedTaskThreadSafe>(
    [&] { tasks.Delay([&] { innerRan.set_value(); }, 0, "inner", TimedTaskThreadSafe); }, 0, TTimedTaskHandler::Once,
    std::string("outer"));
  ASSERT_EQ(innerRan.get_future().wait_for(kDeadline), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] {
    // `inner` may signal before `outer` has returned from Delay, so this call can meet `outer`
    // still running or already finished. It has to return in both cases.
    outer->Remove();
    tasks.CleanupAllTasks();
  });
  ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(outer->IsValid());
}
