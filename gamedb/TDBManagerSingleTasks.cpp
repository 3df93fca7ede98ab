// The "DB task" threads of the mode without a persistent connection: the DB thread hands each
// request to a thread of its own, with a connection of its own, and runs it once.
#include "gamedb/TDBManager.h"

#include "framework/TLogManager.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/JobEnd.h"
#include "gamedb/Transactions.h"
#include "ground/ThreadName.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace
{
using gamedb::ClassifyCurrentException;
using gamedb::TellJob;
using logs::EVerbosity;

const char* const DB_TASK_THREAD_NAME = "DB task";
// Application log line type of the DB task's failure line.
constexpr unsigned LOG_LINE_NORMAL = 0;
}  // namespace

void TDBManager::ServeSingleTasks(const std::shared_ptr<WorkThreadData>& data, const FConnectionSettings& settings)
{
  for (;;) {
    std::shared_ptr<DBTransaction> request;
    {
      std::unique_lock<std::mutex> lock(queue.GetMutex());
      queueSignal.wait(lock, [&] { return data->abort.load() || !queue->empty(); });
      if (data->abort.load()) break;
      request = queue->begin()->second;
      request->taken = true;
      request->running = true;
    }
    bool ran = false;
    bool committed = false;
    bool allowed = false;
    if (request->job) {
      ScopedLock lock(liveDBTasks);
      allowed = *liveDBTasks < tries;
      if (allowed) ++*liveDBTasks;
    }
    if (allowed) {
      auto task = std::make_shared<SingleTaskData>();
      task->workerData = data;
      task->job = request->job;
      std::unique_lock<std::mutex> abandonedLock(task->abandoned.GetMutex());
      std::thread thread(&TDBManager::DBSingleTask, this, task, settings);
      bool connectedInTime = false;
      {
        std::unique_lock<std::mutex> lock(task->connectedMutex);
        connectedInTime = task->connectedSignal.wait_for(lock, std::chrono::milliseconds(connectTimeout.load()),
                                                         [&] { return task->connectedCount > 0; });
      }
      if (connectedInTime) {
        abandonedLock.unlock();
        thread.join();  // the request ends only when its job has
        ran = true;
        committed = task->result.load() == 0;
      } else {
        *task->abandoned = true;
        abandonedLock.unlock();
        KeepAbandonedThread(std::move(thread));
      }
    }
    request->Finish(ran ? ERequestOutcome::Finished : ERequestOutcome::Dropped, committed);
    ScopedLock lock(queue);
    queue->erase(request->ID);
  }
  CloseQueue();
}

int TDBManager::DBSingleTask(std::shared_ptr<SingleTaskData> task, FConnectionSettings settings)
{
  ythread::SetCurrentThreadName(DB_TASK_THREAD_NAME);
  int result = -1;
  try {
    std::unique_ptr<TGameDBSrv> srv(settings.provider ? settings.provider() : nullptr);
    if (ConnectWith(settings, srv.get()) == 0) {
      {
        std::lock_guard<std::mutex> lock(task->connectedMutex);
        ++task->connectedCount;
      }
      task->connectedSignal.notify_all();
      bool abandoned = false;
      {
        ScopedLock lock(task->abandoned);  // waits until the worker has decided
        abandoned = *task->abandoned;
      }
      if (abandoned || task->workerData->abort.load()) {
        connected = false;
      } else {
        gamedb::FirebirdSessionBackend& backend = gamedb::FirebirdBackendOf(srv->session);
        SetDBThread(std::this_thread::get_id());
        currentConnection.store(srv.get());
        bool commitSent = false;
        // A commit the server refused on a connection that still answers is a rollback; the
        // task's connection goes with it either way.
        bool rolledBack = false;
        try {
          backend.set_transaction_flags(gamedb::TransactionBlock());
          backend.begin();
          gamedb::FGroupContext context;
          task->job->Run(*srv, srv->session, context);
          task->job->BeforeCommit(*srv, srv->session, context);
          commitSent = true;
          srv->session.commit();
          result = 0;
        } catch (...) {
          rolledBack = !ClassifyCurrentException().connectionLost;
          duziv_sdl2::logman::WriteLog(LOG_LINE_NORMAL, 0, "Exception thrown executing DB task!");
          try {
            srv->session.rollback();
          } catch (const std::exception&) {
            // The connection goes with the task; the server ends the transaction with it.
          }
          result = 1;
        }
        TellJob(*task->job, /*committed=*/result == 0, rolledBack, commitSent);
        SetDBThread(std::thread::id());
        currentConnection.store(nullptr);
        connected = true;
      }
    }
  } catch (const std::exception& e) {
    Log(EVerbosity::Error, "DB task failed: %s", gamedb::LoggableText(e).c_str());
  }
  {
    ScopedLock lock(liveDBTasks);
    --*liveDBTasks;
  }
  task->result = result;
  return result;
}
