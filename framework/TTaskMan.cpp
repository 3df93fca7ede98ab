/*
 * Runs functions once their interval has passed, either inside a processing pass or on a thread
 * belonging to one asynchronous handler. A registered handler waits in its list's pending set; the
 * next pass moves it to the active set, runs it if it is enabled and due, and drops it once it is
 * finished or marked. An asynchronous handler goes into a separate set, loops on its own thread,
 * and is dropped by a pass over list 2 after that loop has ended. The handler's recursive lock
 * guards its state on both paths and is taken before a list's lock, never inside one.
 */
#include "framework/TTaskMan.h"

#include "ground/ThreadName.h"

#include <exception>
#include <vector>

DEFINE_LOG_CATEGORY(LogTasks, "tasks", Normal);

namespace duziv_sdl2
{
namespace
{
using logs::EVerbosity;
using logs::Logger;

// Indexed by list number, so the order must follow TimedTaskType. Used for log text only.
const char* const ListDisplayNames[TTaskMan::ListCount] = {"normal", "draw", "thread safe", ""};

// The asynchronous handler whose loop runs on this thread, if any: how a task recognises a
// call from its own run without reading the handler's thread object, which its owner may be
// joining at that moment.
thread_local const TAsyncTimedTaskHandler* tRunningAsyncHandler = nullptr;

// Negative once due has passed, and cut toward zero: 1500 us ahead gives 1, 900 us ahead gives 0.
int64_t MsUntil(TTimedTaskHandler::Clock::time_point due, TTimedTaskHandler::Clock::time_point now)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
}
}  // namespace

// ---- TTimedTaskHandler ---------------------------------------------------------------------

TTimedTaskHandler::TTimedTaskHandler(uint32_t intervalMs, TTaskType kind, void* relatedObject, std::string name) :
    mIntervalMs(intervalMs),
    mName(std::move(name)),
    mLastRun(Clock::now()),
    mKind(kind),
    mRelatedObject(relatedObject)
{
}

// Only marks the handler. A marked handler is no longer eligible to run, and the pass that next
// visits it erases it; when a task removes itself, that is the same pass.
void TTimedTaskHandler::Remove()
{
  ScopedLock lock(*this);
  mState = MarkedForRemoval;
}

// A Done handler still counts as valid, which matters for NTimesKeep tasks that stay in their list
// after the last run.
bool TTimedTaskHandler::IsValid() const
{
  ScopedLock lock(*this);
  return mState < MarkedForRemoval;
}

bool TTimedTaskHandler::IsEnabled() const
{
  ScopedLock lock(*this);
  return mState == Enabled;
}

void TTimedTaskHandler::Disable()
{
  ScopedLock lock(*this);
  if (mState == Disabled || mState == Enabled) mState = Disabled;
}

// Restarts the interval from now, even if the handler was already enabled. Done and
// MarkedForRemoval are final: neither this method nor Disable leads out of them.
void TTimedTaskHandler::Enable()
{
  ScopedLock lock(*this);
  if (mState != Disabled && mState != Enabled) return;
  mLastRun = Clock::now();
  mState = Enabled;
}

void TTimedTaskHandler::EnableAndExecuteImmediate()
{
  ScopedLock lock(*this);
  if (mState != Disabled && mState != Enabled) return;
  mState = Enabled;
  // The earliest time point serves as a mark for "due at once"; ProcessList and
  // GetTimeRemainigToExecute both test for it.
  mLastRun = Clock::time_point::min();
}

uint32_t TTimedTaskHandler::GetTimeRemainigToExecute() const
{
  ScopedLock lock(*this);
  // Must come before the subtraction below: the distance from the earliest time point to now does
  // not fit the clock's range.
  if (mLastRun == Clock::time_point::min()) return 0;
  const int64_t ms = MsUntil(mLastRun + std::chrono::milliseconds(mIntervalMs), Clock::now());
  return ms > 0 ? uint32_t(ms) : 0;
}

int32_t TTimedTaskHandler::GetState() const
{
  ScopedLock lock(*this);
  return mState;
}

uint64_t TTimedTaskHandler::GetRunCount() const
{
  ScopedLock lock(*this);
  return mRunCount;
}

TtthLambda::TtthLambda(std::function<void()> function, uint32_t intervalMs, TTaskType kind, std::string name) :
    TTimedTaskHandler(intervalMs, kind, nullptr, std::move(name)),
    mFunction(std::move(function))
{
}

void TtthLambda::execute(const std::shared_ptr<TTimedTaskHandler>&, void*)
{
  // An empty function is skipped instead of throwing std::bad_function_call; the caller still
  // counts it as a run.
  if (mFunction) mFunction();
}

// ---- TAsyncTimedTaskHandler ----------------------------------------------------------------

TAsyncTimedTaskHandler::TAsyncTimedTaskHandler(std::function<void()> function, uint32_t intervalMs, TTaskType kind,
                                               std::string name, bool autoStart) :
    TtthLambda(std::move(function), intervalMs, kind, std::move(name)),
    mAutoStart(autoStart)
{
}

TAsyncTimedTaskHandler::~TAsyncTimedTaskHandler() { StopAndJoin(); }

void TAsyncTimedTaskHandler::start()
{
  std::lock_guard lock(mThreadMutex);
  // A thread whose loop has ended stays joinable until it is joined; after the join, mCompleted is
  // what prevents a second start.
  if (mThread.joinable() || mCompleted.load()) return;  // one thread in a handler's life
  mThread = std::thread([this] { Loop(); });
}

void TAsyncTimedTaskHandler::Remove()
{
  if (tRunningAsyncHandler == this) {
    // From the task itself: joining would wait for this very call. Ask the loop to end
    // after this run.
    ScopedLock lock(mStop);
    *mStop = true;
    return;
  }
  StopAndJoin();
}

void TAsyncTimedTaskHandler::StopAndJoin()
{
  // Two threads may stop the handler at once: the second waits here, then finds nothing left to
  // join.
  std::lock_guard threadLock(mThreadMutex);
  if (!mThread.joinable()) return;
  {
    // Setting the flag under the wait lock keeps it from slipping between the loop's test and its
    // sleep, where the wake-up would be lost. The lock is released before the join because the
    // loop needs it to leave its wait.
    ScopedLock lock(mStop);
    *mStop = true;
  }
  mWakeUp.notify_all();
  mThread.join();  // after a run in progress
}

void TAsyncTimedTaskHandler::Loop()
{
  tRunningAsyncHandler = this;
  ythread::SetCurrentThreadNameUncut("async." + mName);
  for (;;) {
    {
      ScopedLock lock(*this);
      // State and registration are looked at only here, before the wait. A handler started before
      // it is registered therefore ends at once, and so does a disabled one; both are then marked
      // for removal and cannot be started again.
      if (mState != Enabled || !mRegistered) break;
    }
    {
      std::unique_lock wait(mStop.GetMutex());
      // Taken anew each round, after the previous run: with a 100 ms interval and a 30 ms run,
      // starts are about 130 ms apart.
      const auto steadyDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mIntervalMs);
      const auto wallDeadline = Clock::now() + std::chrono::milliseconds(mIntervalMs);
      // Both clocks must have passed the deadline: a wall clock set back does not make the
      // run early, and a steady clock alone does not either.
      while (!*mStop && (std::chrono::steady_clock::now() < steadyDeadline || Clock::now() < wallDeadline)) {
        // Sleeps on whichever deadline is still open. If the wall clock is set back 5 s during a
        // 100 ms wait, the steady deadline passes first and the loop then sleeps about 5 s more
        // for the wall deadline.
        if (std::chrono::steady_clock::now() < steadyDeadline)
          mWakeUp.wait_until(wait, steadyDeadline);
        else
          mWakeUp.wait_until(wait, wallDeadline);
      }
      if (*mStop) break;
    }
    try {
      execute(nullptr, nullptr);
    } catch (const std::exception& e) {
      Logger::Log(LogTasks, EVerbosity::Error, "Unhandled exception in async task '%s': %s", mName.c_str(), e.what());
    } catch (...) {
      Logger::Log(LogTasks, EVerbosity::Error, "Unhandled unknown exception in async task '%s'", mName.c_str());
    }
    // Forever tasks are not counted on this path, so their GetRunCount stays 0; ProcessList does
    // count them.
    if (mKind != Forever) {
      ScopedLock lock(*this);
      ++mRunCount;
      // Only an Enabled handler becomes Done, so a state set meanwhile by Disable is kept. The
      // check at the top of the loop then ends the thread.
      if (mRunCount >= mMaxCount && mState == Enabled) mState = Done;
    }
  }
  {
    ScopedLock lock(*this);
    mState = MarkedForRemoval;
  }
  // Set after the final state, because a pass may drop the handler as soon as it sees this. The
  // destructor's join still waits for the rest of this function.
  mCompleted.exchange(true);
  tRunningAsyncHandler = nullptr;
}

std::string getHandlerDescription(const std::shared_ptr<TTimedTaskHandler>& handler)
{
  // AddTimedTaskInternal calls this with the handler already locked, which works because the mutex
  // is recursive.
  ScopedLock lock(*handler);
  std::string text = std::to_string(handler->mIntervalMs) + "ms, execute ";
  switch (handler->mKind) {
    case TTimedTaskHandler::Once: text += " once"; break;
    case TTimedTaskHandler::NTimes: text += std::to_string(handler->mRunCount) + " times"; break;
    case TTimedTaskHandler::Forever: text += "forever"; break;
    case TTimedTaskHandler::NTimesKeep:
      text += std::to_string(handler->mRunCount) + " times without removing it";
      break;
  }
  return text;
}

// ---- TTaskMan ------------------------------------------------------------------------------

TTaskMan::~TTaskMan() { CleanupAllTasks(); }

std::shared_ptr<TTimedTaskHandler> TTaskMan::AddTimedTaskInternal(const std::shared_ptr<TTimedTaskHandler>& handler,
                                                                  uint32_t list)
{
  if (!handler || list >= ListCount) return nullptr;
  // Started once the handler's lock is let go: its loop takes that lock after each run, and
  // whoever stops it holds the thread's mutex while joining.
  std::shared_ptr<TAsyncTimedTaskHandler> toStart;
  {
    ScopedLock handlerLock(*handler);
    // Checked under the handler's lock, so two threads cannot both insert it. Leaving a list does
    // not clear the flag; only CleanupAllTasks does, so a finished handler is returned here
    // without being queued again.
    if (handler->mRegistered) return handler;
    // The handler's type decides, not the list: an asynchronous handler goes to mAsync whichever
    // valid list was given.
    if (auto async = std::dynamic_pointer_cast<TAsyncTimedTaskHandler>(handler)) {
      {
        ScopedLock lock(mAsync);
        mAsync->insert(async);
        handler->mRegistered = true;
      }
      if (async->shouldAutoStart()) toStart = async;
      Logger::Log(LogTasks, EVerbosity::Debug, "Registered async task '%s': %s", handler->mName.c_str(),
                  getHandlerDescription(handler).c_str());
    } else {
      {
        ScopedLock lock(mPending[list]);
        mPending[list]->insert(handler);
        handler->mRegistered = true;
      }
      Logger::Log(LogTasks, EVerbosity::Debug, "Registered %s task '%s': %s", ListDisplayNames[list],
                  handler->mName.c_str(), getHandlerDescription(handler).c_str());
    }
  }
  if (toStart) toStart->start();
  return handler;
}

std::shared_ptr<TTimedTaskHandler> TTaskMan::Delay(std::function<void()> function, uint32_t delayMs,
                                                   const std::string& name, uint32_t list)
{
  if (list == TimedTaskThreadSafe)
    return AddTimedTaskInternal(
      std::make_shared<TAsyncTimedTaskHandler>(std::move(function), delayMs, TTimedTaskHandler::Once, name, true),
      list);
  auto handler = std::make_shared<TtthLambda>(std::move(function), delayMs, TTimedTaskHandler::Once, name);
  AddTimedTaskInternal(handler, list);
  return handler;
}

void TTaskMan::ProcessTasks(uint32_t list)
{
  if (list == TimedTaskAll) {
    for (uint32_t each = 0; each < ListCount; ++each) ProcessList(each);
    return;
  }
  if (list < ListCount) ProcessList(list);
}

void TTaskMan::ProcessList(uint32_t list)
{
  if (list == TimedTaskThreadSafe) {
    // Destroyed outside the lock: a handler's destructor joins its (ended) thread.
    std::vector<std::shared_ptr<TAsyncTimedTaskHandler>> finished;
    {
      ScopedLock lock(mAsync);
      for (auto it = mAsync->begin(); it != mAsync->end();) {
        // Neither completed() nor GetName() takes the handler's lock. Taking it here would reverse
        // the order used by registration and could deadlock.
        if ((*it)->completed()) {
          Logger::Log(LogTasks, EVerbosity::Verbose, "Removing task: %s", (*it)->GetName().c_str());
          // This copy keeps the erase below from destroying the handler while mAsync is locked.
          finished.push_back(*it);
          it = mAsync->erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // The pending lock is held only for the swap, so a running task can register others. They land
  // in the emptied pending set and leave the iteration over the active set undisturbed.
  HandlerSet arrived;
  {
    ScopedLock lock(mPending[list]);
    arrived.swap(*mPending[list]);
  }
  HandlerSet& active = mActive[list];
  active.insert(arrived.begin(), arrived.end());

  // One time serves the whole pass, so a slow task does not make later ones due within it.
  const auto now = TTimedTaskHandler::Clock::now();
  for (auto it = active.begin(); it != active.end();) {
    // Declared before the lock so that it outlives it: after the erase below this may be the last
    // reference, and the mutex must be unlocked before the handler dies.
    const std::shared_ptr<TTimedTaskHandler> handler = *it;
    // Held during the run as well: other threads calling Remove or Disable wait for it to end,
    // while the task itself may call them.
    ScopedLock handlerLock(*handler);
    const bool eligible = handler->mState == TTimedTaskHandler::Enabled &&
                          (handler->mKind == TTimedTaskHandler::Forever || handler->mRunCount < handler->mMaxCount);
    const bool due = handler->mLastRun == TTimedTaskHandler::Clock::time_point::min() ||
                     handler->mLastRun + std::chrono::milliseconds(handler->mIntervalMs) <= now;
    if (eligible && due) {
      // Set before the run, so a task's own EnableAndExecuteImmediate is not overwritten. Missed
      // intervals are not made up: with 100 ms, a run in a pass at 1130 makes the next due at
      // 1230.
      handler->mLastRun = now;
      const auto started = std::chrono::steady_clock::now();
      try {
        handler->execute(handler, handler->mRelatedObject);
      } catch (...) {
        Logger::Log(LogTasks, EVerbosity::Error, "ExecuteConditional unhandled exception...%s", handler->mName.c_str());
      }
      const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Whole milliseconds are compared, so 2.9 ms counts as 2 and is not reported.
      if (tookMs.count() >= SlowTaskWarningMs)
        Logger::Log(LogTasks, EVerbosity::Warning, "TTaskMan:: task %s took very long! (%u ms)", handler->mName.c_str(),
                    unsigned(tookMs.count()));
      ++handler->mRunCount;
      if (handler->mKind != TTimedTaskHandler::Forever && handler->mRunCount >= handler->mMaxCount &&
          handler->mState == TTimedTaskHandler::Enabled)
        handler->mState = TTimedTaskHandler::Done;
    }
    bool leaves = handler->mState == TTimedTaskHandler::MarkedForRemoval;
    // A finished NTimesKeep handler stays in the active set as Done; the other finished kinds are
    // marked, so IsValid turns false for whoever still holds them.
    if (handler->mState == TTimedTaskHandler::Done && handler->mKind != TTimedTaskHandler::NTimesKeep) {
      handler->mState = TTimedTaskHandler::MarkedForRemoval;
      leaves = true;
    }
    it = leaves ? active.erase(it) : std::next(it);
  }
}

void TTaskMan::CleanupAllTasks()
{
  for (HandlerSet& active : mActive) {
    for (const auto& handler : active) {
      ScopedLock lock(*handler);
      handler->mRegistered = false;
    }
    active.clear();
  }
  // Dropped outside the set's lock: destroying a handler joins its thread, whose task
  // may be registering another asynchronous task right now.
  std::set<std::shared_ptr<TAsyncTimedTaskHandler>> async;
  {
    ScopedLock lock(mAsync);
    async.swap(*mAsync);
  }
  // Tells loops to end at their next check. Handlers held by nobody else are joined when the local
  // set is destroyed on return; one still held elsewhere may finish its current wait and run
  // first.
  for (const auto& handler : async) {
    ScopedLock lock(*handler);
    handler->mRegistered = false;
  }
}
}  // namespace duziv_sdl2
