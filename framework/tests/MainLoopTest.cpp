/*
 * Drives the application's main loop, its deferred-call queue, its frame-time counters and the
 * whole Run sequence through a TestApp, whose preRunOnce and runOnce hooks supply the behaviour
 * under test. A typical test sets a state, installs a hook that returns 0 to go on or another
 * value to end the loop, and compares the result with frame counts, log messages or the recorded
 * state changes. Here state 6 is the running state, state 8 ends the loop, and state 9 is the one
 * Run leaves after the loop or a failed startup. Worker threads are used where a call or a state
 * change has to come from outside the main thread.
 */
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using duziv_sdl2::EFrameType;
using duziv_sdl2::TApplication;
using fwtest::ScopedEnv;
using fwtest::State;
using fwtest::TestApp;
using logs::EVerbosity;
using Clock = std::chrono::steady_clock;

namespace
{
// Differs from the 1 that StopWhen returns on success, so a condition that never holds fails the
// test's check of MainLoop's result instead of hanging it.
constexpr int kDeadlineExceeded = 99;

// A RunOnce that ends the loop with 1 once the condition holds, or with
// kDeadlineExceeded when it does not within the test deadline.
std::function<int()> StopWhen(std::function<bool()> condition)
{
  // The deadline counts from the call of StopWhen, not from the start of the loop.
  const auto deadline = Clock::now() + fwtest::kDeadline;
  return [condition = std::move(condition), deadline] {
    // The condition is tested before the deadline, so one that comes true late still ends the loop
    // with 1.
    if (condition()) return 1;
    return Clock::now() > deadline ? kDeadlineExceeded : 0;
  };
}

uint64_t Count(const TApplication& app, EFrameType type) { return app.FrameDurationSnapshot(type).count; }
}  // namespace

TEST(MainLoop, StateEightOnEntryRunsNoPass)
{
  TestApp app;
  app.setStatus(State(8));
  // The state is checked before the first pass: neither RunOnce nor a Total frame is counted.
  EXPECT_EQ(app.MainLoop(), 0);
  EXPECT_EQ(app.runOnceCalls.load(), 0);
  EXPECT_EQ(Count(app, EFrameType::Total), 0u);
}

TEST(MainLoop, ANonZeroRunOnceEndsTheLoopAfterItsPass)
{
  TestApp app;
  // With an interval of 0 a logic step does not have to wait for its time, so the frame counts
  // below can be exact.
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  app.runOnce = [] { return 5; };
  EXPECT_EQ(app.MainLoop(), 5);
  EXPECT_EQ(app.runOnceCalls.load(), 1);
  // The pass in which RunOnce returned 5 is still finished and measured, so each of these types
  // has one frame.
  EXPECT_EQ(Count(app, EFrameType::Total), 1u);
  EXPECT_EQ(Count(app, EFrameType::RunCycle), 1u);
  EXPECT_EQ(Count(app, EFrameType::DeferredMain), 1u);
  EXPECT_EQ(Count(app, EFrameType::Logic), 1u);
  EXPECT_EQ(Count(app, EFrameType::Overhead), 1u);
  // Queue 0 and queues 2 and 3, each with its task list.
  EXPECT_EQ(Count(app, EFrameType::Action), 2u);
  EXPECT_EQ(Count(app, EFrameType::Task), 2u);
}

TEST(MainLoop, TheLoopEndsAtStateEight)
{
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  app.runOnce = [&] {
    // The counter already includes the call in progress, so the third call raises the state. It
    // returns 0 like the others, which leaves the state as the only reason for the loop to end.
    if (app.runOnceCalls.load() == 3) app.setStatus(State(8));
    return 0;
  };
  EXPECT_EQ(app.MainLoop(), 0);
  EXPECT_EQ(app.runOnceCalls.load(), 3);
}

TEST(MainLoop, LogicStepsComeAtTheLogicInterval)
{
  TestApp app;
  app.setStatus(State(6));
  ASSERT_EQ(app.LogicInterval(), 10u);
  // The loop takes a step's time between PreRunOnce and RunOnce, so the interval lies
  // between a step's PreRunOnce and the next step's RunOnce.
  struct Step
  {
    Clock::time_point preRunOnce;
    Clock::time_point runOnce;
  };
  std::vector<Step> steps;
  Clock::time_point lastPreRunOnce;
  const Clock::time_point start = Clock::now();
  // Overwritten on every call, so each recorded step holds the latest PreRunOnce before its
  // RunOnce.
  app.preRunOnce = [&] { lastPreRunOnce = Clock::now(); };
  app.runOnce = [&] {
    steps.push_back({lastPreRunOnce, Clock::now()});
    return steps.size() == 3 ? 1 : 0;
  };
  EXPECT_EQ(app.MainLoop(), 1);
  ASSERT_EQ(steps.size(), 3u);
  // The first step waits a full interval too. Only lower bounds are checked, because a busy
  // machine can stretch a wait but not shorten it.
  EXPECT_GE(steps[0].runOnce - start, std::chrono::milliseconds(10));
  EXPECT_GE(steps[1].runOnce - steps[0].preRunOnce, std::chrono::milliseconds(10));
  EXPECT_GE(steps[2].runOnce - steps[1].preRunOnce, std::chrono::milliseconds(10));
  // Passes go on between the logic steps.
  EXPECT_GT(Count(app, EFrameType::Total), 3u);
}

TEST(MainLoop, ARunningLoopSleepsAndARateOfZeroNever)
{
  struct Case
  {
    const char* cpuFps;
    bool sleeps;
  };
  // Zero, a negative number and text that is no number all turn sleeping off.
  for (const Case& c : {Case{"1000", true}, Case{"0", false}, Case{"-3", false}, Case{"junk", false}}) {
    SCOPED_TRACE(c.cpuFps);
    // Set before the application is built, so the value is in place whenever the application reads
    // it.
    ScopedEnv fps("CPU_FPS", c.cpuFps);
    TestApp app;
    app.SetLogicInterval(0);
    app.setStatus(State(6));
    app.runOnce = [&] { return app.runOnceCalls.load() == 20 ? 1 : 0; };
    EXPECT_EQ(app.MainLoop(), 1);
    // Compares only whether there was any sleep, as the number of sleeps in 20 steps depends on
    // timing.
    EXPECT_EQ(Count(app, EFrameType::Sleep) > 0, c.sleeps);
  }
}

TEST(MainLoop, OnlyTheRunningStateSleeps)
{
  TestApp app;
  app.SetLogicInterval(0);
  // State 4 does not end the loop, and RunOnce is still called 20 times, but no pass sleeps.
  app.setStatus(State(4));
  app.runOnce = [&] { return app.runOnceCalls.load() == 20 ? 1 : 0; };
  EXPECT_EQ(app.MainLoop(), 1);
  EXPECT_EQ(Count(app, EFrameType::Sleep), 0u);
}

TEST(MainLoop, APreRunOnceExceptionIsLoggedAndThePassGoesOn)
{
  fwtest::LogRecorder log(LogApp);
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  int pass = 0;
  app.preRunOnce = [&] {
    ++pass;
    // The first call throws a standard exception and the second an int, which covers both log
    // messages. The loop has to survive both to reach the third RunOnce.
    if (pass == 1) throw std::runtime_error("pre");
    if (pass == 2) throw 7;
  };
  app.runOnce = [&] { return app.runOnceCalls.load() == 3 ? 1 : 0; };
  EXPECT_EQ(app.MainLoop(), 1);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "Unhandled STD Exception: pre"), 1u);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "Unknown Exception was thrown"), 1u);
}

TEST(MainLoop, AnExceptionFromRunOnceLeavesTheLoop)
{
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  app.runOnce = []() -> int { throw std::runtime_error("boom"); };
  // Unlike one from PreRunOnce, an exception from RunOnce is not swallowed by MainLoop but reaches
  // its caller.
  EXPECT_THROW(app.MainLoop(), std::runtime_error);
  // The application lock was released on the way out.
  std::thread other([&] { ScopedLock lock(app); });
  // The join would hang if the lock were still held. Another thread has to try it, since a
  // recursive lock would let its owner in again.
  other.join();
}

TEST(Defer, OnTheMainThreadOutsideTheDrainTheCallRunsAtOnce)
{
  TestApp app;
  int runs = 0;
  // The call runs inside Defer itself, so there is nothing left to wait for.
  EXPECT_TRUE(app.Defer([&] { ++runs; }, /*forceQueue=*/false, /*wait=*/true));
  EXPECT_EQ(runs, 1);
  // An empty function is also called at once, and its exception reaches the caller of Defer.
  EXPECT_THROW(app.Defer(std::function<void()>(), false, false), std::bad_function_call);
  // Forced into the queue: it waits for the next drain, and waiting is not attempted.
  EXPECT_TRUE(app.Defer([&] { ++runs; }, /*forceQueue=*/true, /*wait=*/true));
  // Defer has returned without running the call. Had it waited, the main thread would have blocked
  // on a queue that it drains itself.
  EXPECT_EQ(runs, 1);
  app.ExecuteDeferredMethods();
  EXPECT_EQ(runs, 2);
}

TEST(Defer, AWaitingWorkerReturnsOnlyAfterTheMainThreadRanTheCall)
{
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  // Starts as true so that the test also fails if the deferred call never runs.
  bool returnedBeforeItRan = true;
  std::thread::id ranOn;
  std::thread worker([&] {
    EXPECT_TRUE(app.Defer(
      [&] {
        ranOn = std::this_thread::get_id();
        // Read while the call runs on the main thread: the worker sets the flag only after Defer
        // has returned, so it must still be false here.
        returnedBeforeItRan = returned.load();
      },
      /*forceQueue=*/false, /*wait=*/true));
    returned.store(true);
  });
  // Keeps the loop passing, and so draining the queue, until the worker is back.
  app.runOnce = StopWhen([&] { return returned.load(); });
  EXPECT_EQ(app.MainLoop(), 1);
  worker.join();
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_FALSE(returnedBeforeItRan);
}

TEST(Defer, NestedCallsRunInTheSameDrainInOrder)
{
  TestApp app;
  std::vector<std::string> order;
  // The calls come from a worker because on the main thread, outside a drain, they would run at
  // once instead of being queued.
  std::thread worker([&] {
    app.Defer(
      [&] {
        order.push_back("outer");
        // On the main thread inside the drain: queued, run later in this drain.
        app.Defer([&] { order.push_back("inner"); }, false, false);
        order.push_back("outer end");
      },
      false, false);
    app.Defer([&] { order.push_back("second"); }, false, false);
  });
  // Neither call waits, so the worker can finish before any drain, and both calls are queued by
  // now.
  worker.join();
  app.ExecuteDeferredMethods();
  // "inner" is queued while "outer" runs and lands behind "second", which was already there. The
  // drain goes on until the queue is empty, so it still runs "inner".
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "outer end", "second", "inner"}));
  // A second drain adds nothing, so the four entries came from the first one.
  app.ExecuteDeferredMethods();
  EXPECT_EQ(order.size(), 4u);
}

TEST(Defer, AThrowingCallReleasesItsWaiterAndTheDrainGoesOn)
{
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  std::atomic<int> waitersBack{0};
  bool laterRan = false;
  std::thread worker([&] {
    // One worker's call throws a standard exception and the other's an int; both workers must come
    // back from their wait.
    app.Defer([] { throw std::runtime_error("deferred"); }, false, true);
    ++waitersBack;
  });
  std::thread second([&] {
    app.Defer([] { throw 3; }, false, true);
    ++waitersBack;
  });
  app.runOnce = StopWhen([&] { return waitersBack.load() == 2; });
  EXPECT_EQ(app.MainLoop(), 1);
  worker.join();
  second.join();
  // Forced into the queue, since otherwise it would run at once and prove nothing about later
  // drains.
  app.Defer([&] { laterRan = true; }, true, false);
  app.ExecuteDeferredMethods();
  EXPECT_TRUE(laterRan);
}

TEST(Defer, AfterTheLoopEndedNothingWaitsForever)
{
  TestApp app;
  // Queued before the end: dropped, and its waiter released.
  std::atomic<bool> queuedReturned{false};
  bool queuedRan = false;
  std::thread early([&] {
    app.Defer([&] { queuedRan = true; }, false, true);
    queuedReturned.store(true);
  });
  // The early caller's call is queued before the queue closes.
  ASSERT_TRUE(fwtest::Eventually([&] { return app.DeferredQueueSize() == 1; }));
  // In state 8 MainLoop returns without a pass, so the queued call does not get run by the loop.
  app.setStatus(State(8));
  EXPECT_EQ(app.MainLoop(), 0);
  app.CloseDeferredQueue();
  // Returns only if the waiter was released; the call itself is dropped, so queuedRan stays false.
  early.join();
  EXPECT_TRUE(queuedReturned.load());
  EXPECT_FALSE(queuedRan);

  bool lateRan = false;
  // Once the queue is closed, Defer refuses a worker's call with false, even though the worker
  // asked to wait.
  std::thread late([&] { EXPECT_FALSE(app.Defer([&] { lateRan = true; }, false, /*wait=*/true)); });
  late.join();
  // Shows that the refused call was not kept in the queue either.
  app.ExecuteDeferredMethods();
  EXPECT_FALSE(lateRan);
  // On the main thread outside a drain a call still runs at once.
  EXPECT_TRUE(app.Defer([&] { lateRan = true; }, false, false));
  EXPECT_TRUE(lateRan);
}

TEST(FrameStatistics, QueriesOverSetsOfTypes)
{
  TestApp app;
  app.PushNewFrame(EFrameType::Logic, 2.0f);
  app.PushNewFrame(EFrameType::Logic, 4.0f);
  app.PushNewFrame(EFrameType::Task, 1.5f);
  // Frames may be pushed from another thread; the join makes sure this one is in before the
  // snapshot below.
  std::thread database([&] { app.PushNewFrame(EFrameType::Database, 8.0f); });
  database.join();

  const TApplication::FrameTypeSet logicAndTask{EFrameType::Logic, EFrameType::Task};
  const TApplication::FrameTypeSet withEmpty{EFrameType::Logic, EFrameType::Sleep};
  const TApplication::FrameTypeSet none;
  // Each type is evaluated alone and the results are added. The total is 2 + 4 + 1.5 = 7.5, the
  // average 3 + 1.5 = 4.5, and the maximum and the last are both 4 + 1.5 = 5.5.
  EXPECT_FLOAT_EQ(app.TotalFrameDuration(logicAndTask), 7.5f);
  EXPECT_FLOAT_EQ(app.AvgFrameDuration(logicAndTask), 4.5f);
  EXPECT_FLOAT_EQ(app.MaxFrameDuration(logicAndTask), 5.5f);
  EXPECT_FLOAT_EQ(app.LastFrameDuration(logicAndTask), 5.5f);
  // Sleep has no frames and adds 0, so the average is that of Logic, 3.
  EXPECT_FLOAT_EQ(app.AvgFrameDuration(withEmpty), 3.0f);
  EXPECT_FLOAT_EQ(app.TotalFrameDuration(none), 0.0f);
  EXPECT_FLOAT_EQ(app.AvgFrameDuration(none), 0.0f);

  const TApplication::FrameDurationData database8 = app.FrameDurationSnapshot(EFrameType::Database);
  EXPECT_EQ(database8.count, 1u);
  EXPECT_FLOAT_EQ(database8.totalMs, 8.0f);

  // Taken before the reset, so the time measured from here cannot be shorter than the time since
  // the reset.
  const Clock::time_point resetAt = Clock::now();
  app.ResetFrameTimes();
  const TApplication::FrameDurationData logic = app.FrameDurationSnapshot(EFrameType::Logic);
  EXPECT_EQ(logic.count, 0u);
  EXPECT_FLOAT_EQ(logic.totalMs, 0.0f);
  EXPECT_FLOAT_EQ(logic.maxMs, 0.0f);
  EXPECT_FLOAT_EQ(logic.lastMs, 0.0f);
  EXPECT_GE(app.ElapsedSinceReset(EFrameType::Logic), 0.0f);
  const float elapsedMs = app.ElapsedSinceReset(EFrameType::Logic);
  // No more than the time that really passed (a busy machine may stretch it).
  using FloatMs = std::chrono::duration<float, std::milli>;
  EXPECT_LE(elapsedMs, FloatMs(Clock::now() - resetAt).count() + 1.0f);
}

TEST(FrameStatistics, TypeNames)
{
  const std::vector<std::string> names = {"RunCycle", "Draw",         "Logic", "Action",   "Task",
                                          "Overhead", "DeferredMain", "Sleep", "Database", "Total"};
  EXPECT_EQ(EFrameType::_names(), names);
  // The values run from 0 in the order of the names, so inserting or moving a type shows up here.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(EFrameType::_values()[i]._to_integral(), int32_t(i));
}

TEST(FrameStatistics, ProfilingReportListsTheTypesWithFramesAndResets)
{
  // Declared before the application, so the directory and the variable outlive it.
  fwtest::TempDir logs;
  ScopedEnv logDir("OLD_GAMES_DIR", logs.Path().c_str());
  fwtest::LogRecorder log(LogApp);
  TestApp app;
  ASSERT_EQ(app.Init({"profiling=30"}), 0);
  app.setStatus(State(6));
  const std::string header = "======================= PROFILING =======================";
  // Waits for a second header, because by then the first report has been logged in full and can be
  // read to its closing line.
  app.runOnce = StopWhen([&] { return log.Count(EVerbosity::Info, header) >= 2; });
  EXPECT_EQ(app.MainLoop(), 1);

  const std::vector<std::string> info = log.Messages(EVerbosity::Info);
  std::size_t start = 0;
  while (start < info.size() && info[start] != header) ++start;
  ASSERT_LT(start + 2, info.size());
  // rfind with position 0 matches only at the start of the line, so this is a prefix test; the
  // rate after it varies.
  EXPECT_EQ(info[start + 1].rfind("Main loop runnning at ", 0), 0u) << info[start + 1];
  std::vector<std::string> types;
  std::size_t line = start + 2;
  // Collects the part before the colon of each line, up to the closing row of equals signs.
  for (; line < info.size() && info[line].rfind("=====", 0) != 0; ++line)
    types.push_back(info[line].substr(0, info[line].find(':')));
  ASSERT_LT(line, info.size());
  EXPECT_EQ(info[line], "=========================================================");
  // Draw and Database had no frames; Total is the report's own line.
  EXPECT_EQ(types,
            (std::vector<std::string>{"RunCycle", "Logic", "Action", "Task", "Overhead", "DeferredMain", "Sleep"}));
  app.Destroy();
}

TEST(Run, RunsTheMainLoopBetweenStartupAndOnExitMainLoop)
{
  TestApp app;
  app.SetLogicInterval(0);
  // Already at state 4, the program counts as ready, so Run goes on to state 6 without passing
  // through state 1.
  app.setStatus(State(4));
  std::vector<State> seenInRunOnce;
  app.runOnce = [&] {
    seenInRunOnce.push_back(app.status());
    return 3;
  };
  EXPECT_EQ(app.Run(), 3);
  EXPECT_EQ(seenInRunOnce, std::vector<State>{State(6)});
  EXPECT_EQ(app.status(), State(9));
  // The list includes the state 4 set by the test itself; Run adds 6 before the loop and 9 after
  // it.
  EXPECT_EQ(app.StateChanges(), (std::vector<State>{State(4), State(6), State(9)}));
}

TEST(Run, KeepsStartingUntilTheProgramIsReady)
{
  TestApp app;
  app.SetLogicInterval(0);
  app.runOnce = [] { return 1; };
  std::thread ready([&] {
    // Waiting for state 1, which Run sets, fixes the order of the recorded states. Run keeps
    // starting until this thread raises state 4.
    app.waitForStatus(State(1));
    app.setStatus(State(4));
  });
  EXPECT_EQ(app.Run(), 1);
  ready.join();
  EXPECT_EQ(app.StateChanges(), (std::vector<State>{State(1), State(4), State(6), State(9)}));
}

// While the program is not yet ready, the start-up loop waits between its passes without
// the application lock instead of spinning with it: the thread that raises the state takes
// the lock as any other.
TEST(Run, TheStartupLoopWaitsBetweenPassesOutsideTheLock)
{
  constexpr int kPassesMeasured = 50;
  TestApp app;
  app.SetLogicInterval(0);
  app.runOnce = [] { return 1; };
  std::atomic<int> passes{0};
  timespec cpuStart{};
  timespec cpuEnd{};
  Clock::time_point wallStart;
  Clock::time_point wallEnd;
  fwtest::Gate measured;
  // Serves as a counter of start-up passes. The samples are taken at the first and the 51st call,
  // so exactly 50 intervals between calls lie between them.
  app.AddTimedTask<duziv_sdl2::TtthLambda, duziv_sdl2::TimedTaskThreadSafe>(
    [&] {
      const int pass = ++passes;
      if (pass == 1) {
        // This clock counts the CPU time of the calling thread only, so both samples have to come
        // from within the task and not from the test's other thread.
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuStart);
        wallStart = Clock::now();
      } else if (pass == 1 + kPassesMeasured) {
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpuEnd);
        wallEnd = Clock::now();
        measured.Open();
      }
    },
    0u, duziv_sdl2::TTimedTaskHandler::Forever, std::string("count passes"));
  std::thread ready([&] {
    ASSERT_TRUE(measured.Wait());
    // Taking the lock here also shows that the start-up loop gives it up between passes.
    ScopedLock lock(app);
    app.setStatus(State(4));
  });
  EXPECT_EQ(app.Run(), 1);
  ready.join();
  // The nanosecond difference may be negative and still adds up: from 1 s 900000000 ns to 2 s
  // 100000000 ns is 1000000000 - 800000000 = 200000000 ns.
  const auto cpuNs = (cpuEnd.tv_sec - cpuStart.tv_sec) * 1000000000LL + (cpuEnd.tv_nsec - cpuStart.tv_nsec);
  const auto wallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(wallEnd - wallStart).count();
  // Waiting passes use a small part of the time they take; spinning ones all of it.
  EXPECT_LT(cpuNs, wallNs / 2) << "cpu " << cpuNs << " ns over " << wallNs << " ns";
}

TEST(Run, AnExceptionEscapingTheMainLoopGivesSix)
{
  fwtest::LogRecorder log(LogApp);
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(4));
  app.runOnce = []() -> int { throw std::runtime_error("loop failure"); };
  // Run catches what MainLoop lets through, logs it and returns 6, and the state still reaches 9.
  EXPECT_EQ(app.Run(), 6);
  EXPECT_EQ(log.Count(EVerbosity::Error, "Uncaught exception in main loop: loop failure"), 1u);
  EXPECT_EQ(app.status(), State(9));
}

// Fails in Startup, before the main loop can begin.
class FailingStartupApp : public TestApp
{
 public:
  void Startup() override { throw std::runtime_error("no database"); }
};

TEST(Run, AStartupFailureNeverExitsCleanly)
{
  fwtest::LogRecorder log(LogApp);
  FailingStartupApp app;
  app.setStatus(State(4));
  EXPECT_EQ(app.Run(), TApplication::StartupFailureResult);
  // Pins the number itself, since the check above would pass with any value of the constant.
  EXPECT_EQ(app.StartupFailureResult, -4);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "Error starting up: no database"), 1u);
  EXPECT_EQ(app.runOnceCalls.load(), 0);
  // State 6 is missing because the loop was not entered; the failure leads through 7 and 8 to 9.
  EXPECT_EQ(app.StateChanges(), (std::vector<State>{State(4), State(7), State(8), State(9)}));
}

// Reports failure by a return value instead of an exception, and one step earlier than Startup.
class FailingPreStartupApp : public TestApp
{
 public:
  int PreStartup() override { return 12; }
};

TEST(Run, APreStartupFailureIsReturned)
{
  fwtest::LogRecorder log(LogApp);
  FailingPreStartupApp app;
  // The code from PreStartup is passed on unchanged, and Run stops so early that the state is
  // still 0.
  EXPECT_EQ(app.Run(), 12);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "Error on PreStartup!"), 1u);
  EXPECT_EQ(app.status(), State(0));
}
