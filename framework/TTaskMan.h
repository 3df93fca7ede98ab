#pragma once

// Timed tasks: functions that run after an interval, once, a set number of times or
// forever. Most run on the thread that calls ProcessTasks for their list (the main
// loop); a TAsyncTimedTaskHandler runs on a thread of its own that sleeps between runs.
//
// Registration only ever touches one pending list (or the asynchronous set), so it may
// happen from any thread, from inside a running task too; a task registered during a
// pass is first considered in the next pass of its list. ProcessTasks and
// CleanupAllTasks belong to one thread (the main thread).

#include "ground/Lockable.h"
#include "ground/Logger.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

DECLARE_LOG_CATEGORY(LogTasks, Verbose);

namespace duziv_sdl2
{
// The task lists. TimedTaskAll is not a list: ProcessTasks(TimedTaskAll) processes the
// four lists in order, and registration refuses it.
enum TimedTaskType : uint32_t
{
  TimedTaskNormal = 0,      // main loop, under the application lock
  TimedTaskDraw = 1,        // not processed by the programs
  TimedTaskThreadSafe = 2,  // main loop, outside the application lock
  TimedTaskList3 = 3,       // not processed by the programs
  TimedTaskAll = 4,
};

class TTimedTaskHandler : public Lockable<std::recursive_mutex>
{
 public:
  enum TTaskType : int32_t
  {
    Once = 0,
    NTimes = 1,
    Forever = 2,
    NTimesKeep = 3,  // N times, and a done task stays in its list
  };
  enum EState : int32_t
  {
    Disabled = 0,
    Enabled = 1,
    Done = 2,
    MarkedForRemoval = 3,
  };
  using Clock = std::chrono::system_clock;

  TTimedTaskHandler(uint32_t intervalMs, TTaskType kind, void* relatedObject, std::string name);
  ~TTimedTaskHandler() override = default;

  // The work of the task. On the main thread it gets the handler and its related object;
  // an asynchronous handler's thread passes an empty pointer and no object.
  virtual void execute(const std::shared_ptr<TTimedTaskHandler>& self, void* relatedObject) = 0;
  virtual void* GetRelatedObject() const { return mRelatedObject; }
  virtual void Remove();

  bool IsValid() const;
  bool IsEnabled() const;
  void Disable();
  void Enable();
  void EnableAndExecuteImmediate();
  uint32_t GetTimeRemainigToExecute() const;

  const std::string& GetName() const { return mName; }
  uint32_t GetInterval() const { return mIntervalMs; }
  TTaskType GetKind() const { return mKind; }
  int32_t GetState() const;
  uint64_t GetRunCount() const;

 protected:
  friend class TTaskMan;
  friend std::string getHandlerDescription(const std::shared_ptr<TTimedTaskHandler>& handler);

  // All under the handler lock.
  const uint32_t mIntervalMs;
  uint64_t mMaxCount = 1;
  const std::string mName;
  Clock::time_point mLastRun;
  uint64_t mRunCount = 0;
  const TTaskType mKind;
  int32_t mState = Enabled;
  void* const mRelatedObject;
  bool mRegistered = false;
};

class TtthLambda : public TTimedTaskHandler
{
 public:
  TtthLambda(std::function<void()> function, uint32_t intervalMs, TTaskType kind, std::string name);
  void execute(const std::shared_ptr<TTimedTaskHandler>& self, void* relatedObject) override;

 protected:
  std::function<void()> mFunction;
};

// Runs on a thread of its own, "async." and its name (not cut: the platform refuses a
// name over 15 characters and the thread keeps the name it inherited). The interval
// counts from the end of the previous run. What the task throws is logged at Error on
// "tasks" and counts as a run.
class TAsyncTimedTaskHandler : public TtthLambda
{
 public:
  TAsyncTimedTaskHandler(std::function<void()> function, uint32_t intervalMs, TTaskType kind, std::string name,
                         bool autoStart = true);
  // Stops and joins the thread, waiting for a run in progress.
  ~TAsyncTimedTaskHandler() override;

  void start();
  bool completed() const { return mCompleted.load(); }
  bool shouldAutoStart() const { return mAutoStart; }
  // Stops the thread and joins it (after a run in progress). From the task itself it
  // only asks the loop to end.
  void Remove() override;

 private:
  void Loop();
  void StopAndJoin();

  std::condition_variable mWakeUp;
  // The stop flag. Its mutex is the wait lock: held only while the loop looks at the flag or
  // waits, never during a run and never with another lock of the handler, so a task may stop
  // itself, register tasks, or be stopped by its owner at any moment.
  ThreadSafeProperty<bool, std::mutex> mStop{false};
  const bool mAutoStart;
  std::atomic<bool> mCompleted{false};
  // Guards mThread's start and join. Taken with no other lock held except, inside it, the
  // stop flag's; never taken by the handler's own thread.
  std::mutex mThreadMutex;
  std::thread mThread;  // last: joined before the fields above die
};

std::string getHandlerDescription(const std::shared_ptr<TTimedTaskHandler>& handler);

class TTaskMan
{
 public:
  static constexpr std::size_t ListCount = 4;
  // A main-thread run this long or longer is reported.
  static constexpr uint32_t SlowTaskWarningMs = 3;

  TTaskMan() = default;
  TTaskMan(const TTaskMan&) = delete;
  TTaskMan& operator=(const TTaskMan&) = delete;
  ~TTaskMan();

  template <class THandler, uint32_t List, class... Args>
  std::shared_ptr<TTimedTaskHandler> AddTimedTask(Args&&... args)
  {
    return AddTimedTaskInternal(std::make_shared<THandler>(std::forward<Args>(args)...), List);
  }
  // Empty when refused (an empty handler, or TimedTaskAll).
  std::shared_ptr<TTimedTaskHandler> AddTimedTaskInternal(const std::shared_ptr<TTimedTaskHandler>& handler,
                                                          uint32_t list);
  // Runs the function once after the delay: on a thread of its own for list 2, else in
  // the given list (with TimedTaskAll, never).
  std::shared_ptr<TTimedTaskHandler> Delay(std::function<void()> function, uint32_t delayMs, const std::string& name,
                                           uint32_t list);
  void ProcessTasks(uint32_t list);
  void CleanupAllTasks();

 private:
  using HandlerSet = std::set<std::shared_ptr<TTimedTaskHandler>>;

  void ProcessList(uint32_t list);

  // Touched only by the thread that processes the lists.
  std::array<HandlerSet, ListCount> mActive;
  // Registered, waiting for the next pass of their list.
  std::array<ThreadSafeProperty<HandlerSet, std::mutex>, ListCount> mPending;
  ThreadSafeProperty<std::set<std::shared_ptr<TAsyncTimedTaskHandler>>, std::recursive_mutex> mAsync;
};
}  // namespace duziv_sdl2
