#include "framework/AsyncTaskRunner.h"

#include "ground/ThreadName.h"

#include <exception>
#include <future>
#include <vector>

AsyncTaskRunner::FAsyncWorker::FAsyncWorker(FTaskGraph& graph, uint64_t workerID, std::string workerSpecialization,
                                            bool workerPersistent) :
    id(workerID),
    specialization(std::move(workerSpecialization)),
    persistent(workerPersistent)
{
  // The thread names itself before it looks at the queue, so every task it runs sees
  // the name.
  mThread = std::thread([this, &graph] {
    ythread::SetCurrentThreadName("worker_" + std::to_string(id));
    graph.Worker(*this);
  });
}

AsyncTaskRunner::FAsyncWorker::~FAsyncWorker()
{
  if (mThread.joinable()) mThread.join();
}

// ---- FTaskGraph ----------------------------------------------------------------------------

AsyncTaskRunner::FTaskGraph::~FTaskGraph()
{
  // The runner has shut down and joined every worker: what is left can never run, and
  // dropping it releases any queue waiter.
  std::list<AsyncTask> left;
  {
    ScopedLock lock(*this);
    left.swap(mQueue);
  }
}

bool AsyncTaskRunner::FTaskGraph::PopTask_AssumesLocked(const FAsyncWorker& worker, AsyncTask& task)
{
  // Names of tasks passed over in this scan: a later task of such a name must not be
  // taken before it, or a dedicated task (bound to its own worker) would be overtaken by
  // the next task of its queue.
  std::vector<const std::string*> passedOver;
  auto isPassedOver = [&](const std::string& name) {
    for (const std::string* each : passedOver)
      if (*each == name) return true;
    return false;
  };
  for (auto it = mQueue.begin(); it != mQueue.end(); ++it) {
    const bool named = !it->queueName.empty();
    const bool mayTake = (worker.specialization.empty() || it->queueName == worker.specialization) &&
                         (it->boundWorkerID == 0 || it->boundWorkerID == worker.id) &&
                         (worker.persistent || it->boundWorkerID == worker.id) &&
                         !(named && (mNamesInProgress.count(it->queueName) || isPassedOver(it->queueName)));
    if (!mayTake) {
      if (named) passedOver.push_back(&it->queueName);
      continue;
    }
    if (named) mNamesInProgress.emplace(it->queueName, std::this_thread::get_id());
    task = std::move(*it);
    mQueue.erase(it);
    return true;
  }
  return false;
}

void AsyncTaskRunner::FTaskGraph::RunTask(const FAsyncWorker& worker, AsyncTask& task) noexcept
{
  // Nothing a task throws may end the worker, let alone the process.
  try {
    task.function();
  } catch (const std::exception& e) {
    logs::Logger::Log(*mLogCategory, logs::EVerbosity::Error,
                      "Unhandled exception in asynchronous task (queue '%s', worker_%lu): %s", task.queueName.c_str(),
                      static_cast<unsigned long>(worker.id), e.what());
  } catch (...) {
    logs::Logger::Log(*mLogCategory, logs::EVerbosity::Error,
                      "Unhandled unknown exception in asynchronous task (queue '%s', worker_%lu)",
                      task.queueName.c_str(), static_cast<unsigned long>(worker.id));
  }
}

void AsyncTaskRunner::FTaskGraph::WakeForTask_AssumesLocked(bool others)
{
  if (mGeneralWaiting > mGeneralWakesPending) {
    ++mGeneralWakesPending;
    mGeneralWorkAvailable.notify_one();
  }
  if (others && mOthersWaiting > 0) mOtherWorkAvailable.notify_all();
}

void AsyncTaskRunner::FTaskGraph::WaitForWork_AssumesLocked(std::unique_lock<std::mutex>& lock,
                                                            const FAsyncWorker& worker)
{
  if (worker.IsGeneral()) {
    ++mGeneralWaiting;
    mGeneralWorkAvailable.wait(lock);
    --mGeneralWaiting;
    // A spurious wake-up may take the count of another: then one more is sent later,
    // never one fewer.
    if (mGeneralWakesPending > 0) --mGeneralWakesPending;
  } else {
    ++mOthersWaiting;
    mOtherWorkAvailable.wait(lock);
    --mOthersWaiting;
  }
}

void AsyncTaskRunner::FTaskGraph::Worker(FAsyncWorker& worker)
{
  std::unique_lock lock(GetMutex());
  for (;;) {
    AsyncTask task;
    bool taken = PopTask_AssumesLocked(worker, task);
    while (!taken && !mShutdown) {
      WaitForWork_AssumesLocked(lock, worker);
      taken = PopTask_AssumesLocked(worker, task);
    }
    if (!taken) break;

    lock.unlock();
    RunTask(worker, task);
    // Destroyed without the lock: what the function holds may submit tasks as it dies.
    task.function = nullptr;
    lock.lock();

    if (!task.queueName.empty()) {
      mNamesInProgress.erase(task.queueName);
      // The next task of that name may be taken now.
      WakeForTask_AssumesLocked(/*others=*/true);
    }
    if (!worker.persistent) break;
  }
  worker.ended.store(true);
}

void AsyncTaskRunner::FTaskGraph::EnsureTasksCompleted(const std::string& queueName)
{
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> waited = done->get_future();
  {
    ScopedLock lock(*this);
    if (mShutdown) return;
    if (queueName.empty()) {
      if (mQueue.empty()) return;
    } else {
      // A task of the name that another thread runs counts as much as a queued one: a flush
      // that returned while it ran would let its caller read what it is still writing.
      const auto running = mNamesInProgress.find(queueName);
      bool waitFor = running != mNamesInProgress.end() && running->second != std::this_thread::get_id();
      for (const AsyncTask& task : mQueue)
        if (task.queueName == queueName) waitFor = true;
      if (!waitFor) return;
    }
    mQueue.push_back(AsyncTask{[done] { done->set_value(); }, queueName, 0});
    WakeForTask_AssumesLocked(/*others=*/!queueName.empty());
  }
  done.reset();
  try {
    waited.get();
  } catch (const std::future_error&) {
    // The marker was dropped unrun at shutdown: nothing more will run.
  }
}

// ---- AsyncTaskRunner ----------------------------------------------------------------------

AsyncTaskRunner::AsyncTaskRunner(const logs::LogCategory& logCategory) : mGraph(logCategory) {}

AsyncTaskRunner::~AsyncTaskRunner() { ShutdownTaskWorkers(); }

void AsyncTaskRunner::DoAsyncTask(TaskFunction function, const std::string& queueName, bool dedicated)
{
  if (!function) return;
  if (!dedicated) {
    {
      ScopedLock lock(mGraph);
      if (mGraph.mShutdown) return;  // no worker would ever take it
      mGraph.mQueue.push_back(AsyncTask{std::move(function), queueName, 0});
      mGraph.WakeForTask_AssumesLocked(/*others=*/!queueName.empty());
    }
    return;
  }
  ScopedLock workersLock(mWorkers);
  ReapEndedWorkers_AssumesLocked();
  const uint64_t id = ++mNextWorkerID;
  {
    ScopedLock graphLock(mGraph);
    mGraph.mQueue.push_back(AsyncTask{std::move(function), queueName, id});
  }
  // The new worker looks at the queue before it first waits: no wake-up needed.
  (*mWorkers)[id] = std::make_unique<FAsyncWorker>(mGraph, id, queueName, /*persistent=*/false);
}

void AsyncTaskRunner::SpawnWorkers(std::size_t count) { SpawnSpecializedWorkers(std::string(), count); }

void AsyncTaskRunner::SpawnSpecializedWorkers(const std::string& specialization, std::size_t count)
{
  ScopedLock lock(mWorkers);
  ReapEndedWorkers_AssumesLocked();
  for (std::size_t i = 0; i < count; ++i) {
    const uint64_t id = ++mNextWorkerID;
    (*mWorkers)[id] = std::make_unique<FAsyncWorker>(mGraph, id, specialization, /*persistent=*/true);
  }
}

void AsyncTaskRunner::FlushAsyncTaskQueue(const std::string& queueName) { mGraph.EnsureTasksCompleted(queueName); }

void AsyncTaskRunner::ShutdownTaskWorkers()
{
  {
    ScopedLock lock(mGraph);
    mGraph.mShutdown = true;
    mGraph.mGeneralWorkAvailable.notify_all();
    mGraph.mOtherWorkAvailable.notify_all();
  }
  {
    ScopedLock lock(mWorkers);
    mWorkers->clear();  // each worker joins as it is destroyed
  }
  // No worker is left to take what remains: drop it, which also wakes queue waiters.
  std::list<AsyncTask> left;
  {
    ScopedLock lock(mGraph);
    left.swap(mGraph.mQueue);
  }
}

std::size_t AsyncTaskRunner::WorkerCount() const
{
  ScopedLock lock(mWorkers);
  return mWorkers->size();
}

void AsyncTaskRunner::ReapEndedWorkers_AssumesLocked()
{
  for (auto it = mWorkers->begin(); it != mWorkers->end();) {
    if (!it->second->persistent && it->second->ended.load())
      it = mWorkers->erase(it);  // joins a thread that has left its loop
    else
      ++it;
  }
}
