// The main loop, deferred calls and frame statistics of TApplication.

#include "framework/TAppModule.h"
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"
#include "ground/MyUtilsTime.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

using logs::EVerbosity;
using logs::Logger;
using Clock = std::chrono::steady_clock;

namespace duziv_sdl2
{
namespace
{
// States are compared by order as well as by equality, so their numbers must keep this sequence.
constexpr TApplication::EApplicationState kStateRunning = TApplication::EApplicationState(6);
constexpr TApplication::EApplicationState kStateExitRequested = TApplication::EApplicationState(7);
constexpr TApplication::EApplicationState kStateTerminate = TApplication::EApplicationState(8);
// The "Slept longer" warning names this percentage: it fires past ten frame periods.
constexpr int kSleepWarningPercent = 1000;
// 1000 / 100 gives 10 periods: at 50 frames per second a period is 20 ms and the warning starts
// above 200 ms.
constexpr float kSleepWarningPeriods = kSleepWarningPercent / 100.0f;
constexpr int64_t kMicrosecondsPerSecond = 1000000;

// A duration as its whole microseconds in milliseconds, single precision.
float ToMs(Clock::duration duration)
{
  return float(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()) * 0.001f;
}

// Part milliseconds are cut off, so 9.9 ms counts as 9 and does not yet reach an interval of 10.
int64_t WholeMs(Clock::duration duration)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// A negative value wraps to a huge index, so the callers' single upper bound check rejects it too.
std::size_t IndexOf(EFrameType type) { return std::size_t(type._to_integral()); }
}  // namespace

// Each pass does its shared work under the application lock: deferred calls, state reports, module
// polls, RunOnce and the locked actions. It then releases the lock for parameter saving,
// profiling, the thread-safe actions and the sleep. A non-zero result of RunOnce ends the loop and
// is returned; an ending state returns 0.
int TApplication::MainLoop()
{
  const uint32_t rate = FrameRate();
  // A rate of 0 (CPU_FPS 0, negative or not a number) never sleeps.
  const bool sleeps = rate > 0;
  const float periodMs = sleeps ? 1000.0f / float(rate) : 0.0f;
  const float periodUs = 1000.0f * periodMs;
  const float warnMs = kSleepWarningPeriods * periodMs;

  const Clock::time_point loopStart = Clock::now();
  Clock::time_point lastLogic = loopStart;
  Clock::time_point lastReport = loopStart;
  Clock::time_point passStart = loopStart;

  EApplicationState state = status();
  if (state >= kStateTerminate) return 0;

  for (;;) {
    const Clock::time_point d = Clock::now();
    int result = 0;
    Clock::time_point f;
    Clock::time_point g;
    if (ShoudEnterMainLoop()) {
      // The mutex is recursive, so code called below may lock it again on this thread.
      std::unique_lock<std::recursive_mutex> lock(Lockable<std::recursive_mutex>::GetMutex());
      f = Clock::now();
      ExecuteDeferredMethods();
      // A change made on another thread is reported here even when its deferred report is
      // not queued yet, so a pass never acts on a state whose change was not reported.
      ReportStateChanges();
      const Clock::time_point deferredEnd = Clock::now();
      RecordFrame(EFrameType::DeferredMain, deferredEnd - f);
      // A throw from PreRunOnce is logged and costs only the rest of that call; the pass goes on
      // to the polls and RunOnce.
      try {
        PreRunOnce();
      } catch (const std::exception& e) {
        Logger::Log(LogApp, EVerbosity::Critical, "Unhandled STD Exception: %s", e.what());
      } catch (...) {
        Logger::Log(LogApp, EVerbosity::Critical, "Unknown Exception was thrown");
      }
      const Clock::time_point o = Clock::now();
      RecordFrame(EFrameType::Logic, o - deferredEnd);
      // The interval runs from start to start, because lastLogic takes the time before the polls.
      // With an interval of 10 ms, a cycle begun at 100 that takes 4 ms is due again at 110.
      // Passes in between still run deferred calls and actions.
      if (WholeMs(o - lastLogic) >= int64_t(mLogicIntervalMs)) {
        uint64_t dropGeneration;
        {
          // The generation and the pointers are read under one lock, so they describe the same
          // moment of the registry. Polling from the copy means this lock is not held while a
          // module runs.
          SharedScopedLock registryLock(mModules);
          dropGeneration = mModuleDropGeneration.load();
          mPollList.clear();
          for (const auto& entry : *mModules) mPollList.push_back(entry.second.module);
        }
        for (TAppModule* module : mPollList) {
          // A module that an earlier poll dropped (and perhaps deleted) is not touched.
          if (!ModuleStillRegistered(module, dropGeneration)) continue;
          // The loaded test comes first, so an unloaded module's poll time is left alone.
          if (module->mLoaded && MyUtils::IsTime(module->mLastPollTicks, module->mPollIntervalMs, /*update=*/true))
            module->Poll();
        }
        result = RunOnce();
        // Measured from before the polls, so the module polls count as part of the run cycle.
        RecordFrame(EFrameType::RunCycle, Clock::now() - o);
        lastLogic = o;
      }
      ExecuteActionsAndTasks(/*threadSafe=*/false);
      lock.unlock();
      g = Clock::now();
    } else {
      f = g = Clock::now();
    }

    // The state was read at the end of the previous pass, so an exit requested during this pass is
    // acted on in the next one.
    if (state == kStateExitRequested) ExitLoop();
    SaveParams();
    if (mProfilingPeriodMs != 0) {
      const Clock::time_point now = Clock::now();
      if (WholeMs(now - lastReport) >= mProfilingPeriodMs) {
        PrintProfilingReport(now);
        lastReport = now;
      }
    }
    // Counts the time before the locked work and after it. With the pass starting at 0, f at 2, g
    // at 10 and now at 11 ms, the overhead is 2 + 1 = 3 ms; the 8 ms between are recorded under
    // other types.
    RecordFrame(EFrameType::Overhead, (f - passStart) + (Clock::now() - g));
    ExecuteActionsAndTasks(/*threadSafe=*/true);
    // Only the running state is paced; in other states the next pass starts at once.
    if (state == kStateRunning && sleeps) SleepRestOfPass(d, periodUs, warnMs);

    const Clock::time_point t = Clock::now();
    RecordFrame(EFrameType::Total, t - passStart);
    state = status();
    if (result != 0) return result;
    passStart = t;
    // 9 ends the loop as well: a loop that no state can end would never return.
    if (state >= kStateTerminate) return 0;
  }
}

void TApplication::SleepRestOfPass(Clock::time_point passStart, float periodUs, float warnMs)
{
  // For a period of 20000 us with 12500 us used, 7500 us remain, which becomes 0 s and 7500000 ns.
  const float elapsedUs =
    float(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - passStart).count());
  const float remaining = std::floor(periodUs - elapsedUs);
  // Written as a negation so that a value that is not a number returns as well, along with an
  // overrun pass.
  if (!(remaining >= 1.0f)) return;
  const auto remainingUs = int64_t(remaining);
  timespec request{};
  // Whole seconds are split off because nanosleep rejects a nanosecond part of a full second or
  // more.
  request.tv_sec = time_t(remainingUs / kMicrosecondsPerSecond);
  request.tv_nsec = long((remainingUs % kMicrosecondsPerSecond) * 1000);
  const Clock::time_point before = Clock::now();
  // A signal may cut the sleep short (EINTR): that pass simply sleeps less.
  if (nanosleep(&request, nullptr) != 0 && errno != EINTR) {
    Logger::Log(LogApp, EVerbosity::Critical, "Nano sleep system call failed: %s!", std::strerror(errno));
    return;
  }
  const Clock::duration slept = Clock::now() - before;
  const float sleptMs = ToMs(slept);
  if (sleptMs > warnMs) {
    Logger::Log(LogApp, EVerbosity::Verbose,
                "Slept longer than %d%% of the CPU frame duration! (%.1f > %.1f, commanded %.1f)", kSleepWarningPercent,
                double(sleptMs), double(periodUs / 1000.0f), double(remaining / 1000.0f));
  }
  RecordFrame(EFrameType::Sleep, slept);
}

// With false the caller holds the application lock, as MainLoop does; with true the work runs
// after the lock is released.
void TApplication::ExecuteActionsAndTasks(bool threadSafe)
{
  const Clock::time_point start = Clock::now();
  if (threadSafe) {
    ExecuteActions(ActionMain);
    ExecuteActions(ActionWorkerPool);
  } else {
    ExecuteActions(ActionMainLocked);
  }
  const Clock::time_point actionsEnd = Clock::now();
  RecordFrame(EFrameType::Action, actionsEnd - start);
  ProcessTasks(threadSafe ? TimedTaskThreadSafe : TimedTaskNormal);
  RecordFrame(EFrameType::Task, Clock::now() - actionsEnd);
}

// Runs the function at once on the main thread, unless queuing is forced or a drain is under way;
// otherwise it is queued. False means the queue is closed and the function will not run. MainLoop
// needs the application lock to reach the drain, so a caller must not wait while holding it. A
// finished wait does not prove the call ran, since closing the queue releases waiters too.
bool TApplication::Defer(const std::function<void()>& function, bool forceQueue, bool wait)
{
  const bool onMainThread = IsMainThread();
  if (!forceQueue && onMainThread && !mDeferredExecution.load()) {
    function();
    return true;
  }
  // Shared by the queue and the waiter, so it lives until both are done with it.
  auto member = std::make_shared<DeferredQueueMember>(function);
  {
    ScopedLock lock(mDeferredQueue);
    // Checked under the lock that guards the push, so no call can enter after CloseDeferredQueue
    // has emptied the queue.
    if (mDeferredQueue->closed) return false;
    mDeferredQueue->calls.push(member);
  }
  // The main thread runs the queue: waiting there for a queued call would never end.
  if (wait && !onMainThread) member->Acquire();
  return true;
}

void TApplication::ExecuteDeferredMethods()
{
  // While this is set, Defer on the main thread queues instead of nesting; such a call still runs
  // in this drain, after those already waiting.
  mDeferredExecution.store(true);
  for (;;) {
    std::shared_ptr<DeferredQueueMember> member;
    {
      // The lock covers only the removal, so a deferred function can call Defer itself.
      ScopedLock lock(mDeferredQueue);
      if (mDeferredQueue->calls.empty()) break;
      member = std::move(mDeferredQueue->calls.front());
      mDeferredQueue->calls.pop();
    }
    if (member->function) {
      try {
        member->function();
      } catch (...) {
        // Whatever it was, the call is over: its waiter is released and the drain goes on.
        logman::WriteLog(0, 0, "TApplication: ExecuteDefreredMethods unhandled exception");
      }
    }
    member->Release();
  }
  mDeferredExecution.store(false);
}

void TApplication::CloseDeferredQueue()
{
  std::queue<std::shared_ptr<DeferredQueueMember>> dropped;
  {
    ScopedLock lock(mDeferredQueue);
    mDeferredQueue->closed = true;
    dropped.swap(mDeferredQueue->calls);
  }
  // The dropped calls never run, but their waiters must still be released or they would block
  // forever.
  if (!dropped.empty())
    Logger::Log(LogApp, EVerbosity::Warning, "%zu deferred calls dropped: the main loop has ended", dropped.size());
  for (; !dropped.empty(); dropped.pop()) dropped.front()->Release();
}

std::size_t TApplication::DeferredQueueSize() const
{
  ScopedLock lock(mDeferredQueue);
  return mDeferredQueue->calls.size();
}

void TApplication::RecordFrame(EFrameType type, Clock::duration duration) { PushNewFrame(type, ToMs(duration)); }

void TApplication::PushNewFrame(EFrameType type, float durationMs)
{
  const std::size_t index = IndexOf(type);
  if (index >= FrameTypeCount) return;
  FrameDurationDataInternal& stats = mFrameStats[index];
  ScopedLock lock(stats);
  stats.totalMs += durationMs;
  if (durationMs > stats.maxMs) stats.maxMs = durationMs;
  ++stats.count;
  stats.lastMs = durationMs;
}

// All types share one reset time but are locked one by one, so a duration recorded meanwhile may
// fall on either side of the reset.
void TApplication::ResetFrameTimes()
{
  const Clock::time_point now = Clock::now();
  for (FrameDurationDataInternal& stats : mFrameStats) {
    ScopedLock lock(stats);
    stats.totalMs = 0;
    stats.maxMs = 0;
    stats.count = 0;
    stats.lastMs = 0;
    stats.resetTime = now;
  }
}

TApplication::FrameDurationData TApplication::FrameDurationSnapshot(EFrameType type) const
{
  const std::size_t index = IndexOf(type);
  if (index >= FrameTypeCount) return {};
  const FrameDurationDataInternal& stats = mFrameStats[index];
  SharedScopedLock lock(stats);
  // Copies only the plain data part, and the copy is complete before the lock is released.
  return static_cast<const FrameDurationData&>(stats);
}

float TApplication::ElapsedSinceReset(EFrameType type) const
{
  const FrameDurationData stats = FrameDurationSnapshot(type);
  return ToMs(Clock::now() - stats.resetTime);
}

float TApplication::LastFrameDuration(const FrameTypeSet& types) const
{
  float sum = 0;
  for (EFrameType type : types) sum += FrameDurationSnapshot(type).lastMs;
  return sum;
}

// Adds the averages of the types: 10 ms over 5 samples and 30 ms over 10 give 2 + 3 = 5 ms. A type
// without samples adds nothing.
float TApplication::AvgFrameDuration(const FrameTypeSet& types) const
{
  float sum = 0;
  for (EFrameType type : types) {
    const FrameDurationData stats = FrameDurationSnapshot(type);
    if (stats.count != 0) sum += stats.totalMs / float(stats.count);
  }
  return sum;
}

float TApplication::TotalFrameDuration(const FrameTypeSet& types) const
{
  float sum = 0;
  for (EFrameType type : types) sum += FrameDurationSnapshot(type).totalMs;
  return sum;
}

// The maxima may come from different passes, so their sum can exceed what one pass ever took.
float TApplication::MaxFrameDuration(const FrameTypeSet& types) const
{
  float sum = 0;
  for (EFrameType type : types) sum += FrameDurationSnapshot(type).maxMs;
  return sum;
}

// For 250 passes totalling 4900 ms within 5000 ms, it reports 50 loops per second, an average of
// 19.6 ms and a loss of 2%.
void TApplication::PrintProfilingReport(Clock::time_point now)
{
  Logger::Log(LogApp, EVerbosity::Info, "======================= PROFILING =======================");
  const FrameDurationData total = FrameDurationSnapshot(EFrameType::Total);
  const float totalMs = total.totalMs;
  const float elapsedMs = ToMs(now - total.resetTime);
  // No pass or no time yet gives 0 rather than a division by zero.
  const float loopsPerSecond = elapsedMs > 0 ? float(total.count) * 1000.0f / elapsedMs : 0.0f;
  const float averageMs = total.count != 0 ? totalMs / float(total.count) : 0.0f;
  const float lossPercent = elapsedMs > 0 ? (elapsedMs - totalMs) * 100.0f / elapsedMs : 0.0f;
  Logger::Log(LogApp, EVerbosity::Info,
              "Main loop runnning at %.0f LPS with an average loop duration of %.03fms (time loss is %.01f%%)",
              double(loopsPerSecond), double(averageMs), double(lossPercent));
  for (EFrameType type : EFrameType::_values()) {
    // Total is what the other types are measured against, and the summary line already covers it.
    if (type == EFrameType::Total) continue;
    const FrameDurationData stats = FrameDurationSnapshot(type);
    if (stats.count == 0) continue;
    const float relative = totalMs > 0 ? stats.totalMs * 100.0f / totalMs : 0.0f;
    Logger::Log(LogApp, EVerbosity::Info, "%s: total %.02fms | avg %.02fms | max %.02fms | relative %.02f%%",
                type._to_string(), double(stats.totalMs), double(stats.totalMs / float(stats.count)),
                double(stats.maxMs), double(relative));
  }
  // Starting from zero makes the next report cover only its own period.
  ResetFrameTimes();
  Logger::Log(LogApp, EVerbosity::Info, "=========================================================");
}
}  // namespace duziv_sdl2
