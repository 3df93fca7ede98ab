#pragma once

// A pool of named workers running submitted functions. Tasks with one non-empty queue
// name run one at a time in submission order; tasks with different names, or none, run
// side by side on as many workers as are free. A dedicated task gets a worker of its own
// that ends after it. At shutdown the workers run every task they can still take.
//
// A task that throws is logged at Error on the runner's category and its worker goes on:
// one failing task never ends the process.
//
// Lock order: the worker-map lock before the graph lock. A worker holds only the graph
// lock, and never while a task runs.

#include "ground/Lockable.h"
#include "ground/Logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class AsyncTaskRunner
{
 public:
  using TaskFunction = std::function<void()>;

  struct AsyncTask
  {
    TaskFunction function;
    std::string queueName;       // empty: no queue
    uint64_t boundWorkerID = 0;  // 0: any worker
  };

  class FAsyncWorker;

  class FTaskGraph : public Lockable<std::mutex>
  {
   public:
    explicit FTaskGraph(const logs::LogCategory& logCategory) : mLogCategory(&logCategory) {}
    ~FTaskGraph() override;

    // Blocks until the tasks queued before the call under that name have run, and the one
    // of that name a worker is running, if any (for the empty name: until a worker reaches
    // the end of the queue as it stands). Returns at once when no such task is queued or
    // running, or once the runner has shut down. Must not be called from a task of the
    // queue it waits for while others of that name are queued (it would wait behind
    // itself); the task the caller itself runs is not waited for.
    void EnsureTasksCompleted(const std::string& queueName);

    void Worker(FAsyncWorker& worker);

   private:
    friend class AsyncTaskRunner;
    bool PopTask_AssumesLocked(const FAsyncWorker& worker, AsyncTask& task);
    void RunTask(const FAsyncWorker& worker, AsyncTask& task) noexcept;

    // Wakes waiting workers for work that was queued or a name that came free, under the
    // graph lock. General pool workers can take any unnamed task, so one of them is woken
    // per new task, and only while fewer wake-ups are on their way than general workers
    // wait. Specialized and one-shot workers each wait for particular tasks: all of them
    // are woken, so the one that can take the task is never passed over.
    void WakeForTask_AssumesLocked(bool others);
    void WaitForWork_AssumesLocked(std::unique_lock<std::mutex>& lock, const FAsyncWorker& worker);

    const logs::LogCategory* mLogCategory;
    // All below under the graph lock.
    std::condition_variable mGeneralWorkAvailable;
    std::condition_variable mOtherWorkAvailable;
    std::size_t mGeneralWaiting = 0;
    std::size_t mGeneralWakesPending = 0;
    std::size_t mOthersWaiting = 0;
    // The names of the tasks being run, each with the thread that runs it.
    std::map<std::string, std::thread::id> mNamesInProgress;
    std::list<AsyncTask> mQueue;
    bool mShutdown = false;
  };

  class FAsyncWorker
  {
   public:
    FAsyncWorker(FTaskGraph& graph, uint64_t id, std::string specialization, bool persistent);
    FAsyncWorker(const FAsyncWorker&) = delete;
    FAsyncWorker& operator=(const FAsyncWorker&) = delete;
    // Joins the thread: only once its loop can end.
    ~FAsyncWorker();

    const uint64_t id;
    const std::string specialization;  // empty: a general worker
    const bool persistent;             // false: one-shot, ends after its one task
    std::atomic<bool> ended{false};
    bool IsGeneral() const { return persistent && specialization.empty(); }

   private:
    std::thread mThread;  // last: started once the fields above are set
  };

  // Failures of tasks are logged on this category.
  explicit AsyncTaskRunner(const logs::LogCategory& logCategory);
  AsyncTaskRunner(const AsyncTaskRunner&) = delete;
  AsyncTaskRunner& operator=(const AsyncTaskRunner&) = delete;
  virtual ~AsyncTaskRunner();

  // An empty function is ignored. After shutdown a task that is not dedicated is dropped.
  void DoAsyncTask(TaskFunction function, const std::string& queueName = {}, bool dedicated = false);
  void SpawnWorkers(std::size_t count);
  void SpawnSpecializedWorkers(const std::string& specialization, std::size_t count);
  void FlushAsyncTaskQueue(const std::string& queueName);
  // Lets every worker finish the work it can still take, joins them all, and drops what
  // no worker could take (a queue wait for those returns).
  void ShutdownTaskWorkers();

  FTaskGraph& TaskGraph() { return mGraph; }
  // Workers in the map, one-shot workers whose task has run but not yet reaped included.
  std::size_t WorkerCount() const;

 private:
  // Joins and removes one-shot workers whose task has run, so a long-running program
  // does not collect ended threads.
  void ReapEndedWorkers_AssumesLocked();

  uint64_t mNextWorkerID = 0;  // under the worker-map lock
  FTaskGraph mGraph;
  // Worker id to worker: the worker-map lock, taken before the graph lock.
  ThreadSafeProperty<std::map<uint64_t, std::unique_ptr<FAsyncWorker>>, std::mutex> mWorkers;
};
