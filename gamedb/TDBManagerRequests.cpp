// The requests: a job made a request, queued for the DB thread (or run at once on it), waited
// for, given up past its bound, cancelled; and the request itself, which its waiters share.
#include "gamedb/TDBManager.h"
#include "ground/WaitDeadline.h"

#include <cassert>
#include <chrono>
#include <utility>

namespace
{
using Clock = std::chrono::steady_clock;

// Set by a thread for itself while it serves a module's jobs (SetDBThread); read without a lock,
// as only that thread sets or reads its own.
thread_local bool servingJobsHere = false;

// A function as a job: its runs, and nothing to hear of their transaction.
class FFunctionJob final : public gamedb::IDBJob
{
 public:
  explicit FFunctionJob(TDBManager::DBFunction job) : function(std::move(job)) {}
  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext&) override { function(&db, sql); }

 private:
  const TDBManager::DBFunction function;
};

// A job that passes TDBManager::JobPoints::Running before each of its runs; otherwise the job
// it wraps. Only where the test points are compiled in.
class FPointedJob final : public gamedb::IDBJob
{
 public:
  FPointedJob(std::shared_ptr<gamedb::IDBJob> wrapped, const TDBManager& owner, bool isQueued) :
      job(std::move(wrapped)),
      module(owner),
      queued(isQueued)
  {
  }
  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group) override
  {
    TEST_POINT(TDBManager::JobPoints::Running, TDBManager::FJobStep{module, queued});
    job->Run(db, sql, group);
  }
  void BeforeCommit(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group) override
  {
    job->BeforeCommit(db, sql, group);
  }
  bool Join(TGameDBSrv& db, gamedb::FGroupContext& group) override { return job->Join(db, group); }
  bool Undoable() const override { return job->Undoable(); }
  void Undone() override { job->Undone(); }
  void Committed() override { job->Committed(); }
  void RolledBack() override { job->RolledBack(); }
  void CommitInDoubt() override { job->CommitInDoubt(); }

 private:
  const std::shared_ptr<gamedb::IDBJob> job;
  const TDBManager& module;
  const bool queued;
};
}  // namespace

// ---- DBTransaction ------------------------------------------------------------------------

TDBManager::DBTransaction::DBTransaction(unsigned long id, std::shared_ptr<gamedb::IDBJob> requestJob,
                                         const FJobOptions& jobOptions) :
    ID(id),
    job(std::move(requestJob)),
    shareable(jobOptions.shareable && !jobOptions.grouped),
    transactional(jobOptions.transactional || jobOptions.grouped),
    options(jobOptions.transaction),
    groupable(jobOptions.grouped),
    chainable(jobOptions.grouped && jobOptions.chainable),
    // A bound of its own is also kept within the deadline of the work its caller does (a
    // request whose waits share one bound, ground/WaitDeadline.h).
    deadline(jobOptions.boundMs != 0 ? TWaitDeadline::Cap(Clock::now() + std::chrono::milliseconds(jobOptions.boundMs))
                                     : Clock::time_point::max())
{
}

TDBManager::DBTransaction::~DBTransaction() { Finish(ERequestOutcome::Dropped, /*committed=*/false); }

void TDBManager::DBTransaction::Finish(ERequestOutcome outcome, bool committed)
{
  {
    ScopedLock lock(done);
    if (done->done) return;
    done->done = true;
    done->outcome = outcome;
    done->committed = committed;
  }
  doneSignal.notify_all();
}

std::optional<TDBManager::DBTransaction::FDone> TDBManager::DBTransaction::Wait(unsigned timeoutMs)
{
  std::unique_lock<std::mutex> lock(done.GetMutex());
  const auto isDone = [this] { return done->done; };
  if (timeoutMs == 0)
    doneSignal.wait(lock, isDone);
  else if (!doneSignal.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), isDone))
    return std::nullopt;
  return *done;
}

std::optional<TDBManager::DBTransaction::FDone> TDBManager::DBTransaction::WaitUntil(Clock::time_point until)
{
  std::unique_lock<std::mutex> lock(done.GetMutex());
  if (!doneSignal.wait_until(lock, until, [this] { return done->done; })) return std::nullopt;
  return *done;
}

// ---- Requests -----------------------------------------------------------------------------

std::shared_ptr<gamedb::IDBJob> TDBManager::FunctionJob(DBFunction function)
{
  if (!function) return nullptr;
  return std::make_shared<FFunctionJob>(std::move(function));
}

TDBManager::FJobOptions TDBManager::PlainOptions(unsigned timeoutMs, bool shareable, bool transactional,
                                                 const TransactionOptions& options)
{
  FJobOptions plain;
  plain.transaction = options;
  plain.timeoutMs = timeoutMs;
  plain.shareable = shareable;
  plain.transactional = transactional;
  return plain;
}

std::shared_ptr<TDBManager::DBTransaction> TDBManager::Submit(std::shared_ptr<gamedb::IDBJob> job,
                                                              const FJobOptions& options, bool background)
{
  TEST_POINT(JobPoints::Submitting, FJobStep{*this, background});
  // Each run of the job passes its point from inside the job, where whether it was queued is
  // still known.
  if constexpr (test_points::Compiled) {
    if (job) job = std::make_shared<FPointedJob>(std::move(job), *this, background);
  }
  std::shared_ptr<DBTransaction> request;
  bool queued = false;
  const uint32_t queuedMax = background && !IsInDBThread() ? asyncQueueMax.load() : 0;
  {
    std::unique_lock<std::mutex> lock(queue.GetMutex());
    if (queuedMax != 0)
      queueSpaceSignal.wait(lock, [&] { return queue->size() < queuedMax || queueClosed || linkDown; });
    const unsigned long id = ++lastRequestID;
    request = std::make_shared<DBTransaction>(id, std::move(job), options);
    if (!queueClosed && !linkDown) {
      queue->emplace(id, request);
      queued = true;
    }
  }
  if (queued)
    queueSignal.notify_all();
  else
    request->Finish(ERequestOutcome::Dropped, /*committed=*/false);
  return request;
}

std::optional<TDBManager::DBTransaction::FDone> TDBManager::WaitFor(const std::shared_ptr<DBTransaction>& request,
                                                                    unsigned timeoutMs)
{
  if (request->deadline != Clock::time_point::max()) {
    if (std::optional<DBTransaction::FDone> end = request->WaitUntil(request->deadline)) return end;
    // After the done mutex is released: never both at once.
    GiveUp(request);
    return request->Wait(/*timeoutMs=*/0);
  }
  std::optional<DBTransaction::FDone> end = request->Wait(timeoutMs);
  if (!end) CancelTask(request->ID);  // after the done mutex is released: never both at once
  return end;
}

void TDBManager::GiveUp(const std::shared_ptr<DBTransaction>& request)
{
  ERequestOutcome outcome = ERequestOutcome::Dropped;
  {
    ScopedLock lock(queue);
    const auto found = queue->find(request->ID);
    if (found == queue->end() || found->second->running) return;
    if (found->second->taken) outcome = ERequestOutcome::Finished;
    queue->erase(found);
  }
  NotifyQueueSpace();
  Log(logs::EVerbosity::Warning, "A request waited on the database %s past its bound: given up, %s", server.c_str(),
      outcome == ERequestOutcome::Dropped ? "never run" : "not run again");
  request->Finish(outcome, /*committed=*/false);
}

void TDBManager::RunInline(gamedb::IDBJob& job)
{
  TGameDBSrv* srv = currentConnection.load();
  if (srv == nullptr) throw std::logic_error("DB thread without a connection");
  TEST_POINT(JobPoints::Submitting, FJobStep{*this, /*queued=*/false});
  TEST_POINT(JobPoints::Running, FJobStep{*this, /*queued=*/false});
  gamedb::FGroupContext context;
  job.Run(*srv, srv->session, context);
}

bool TDBManager::ExecuteSync(const DBFunction& function, unsigned timeoutMs, bool shareable, bool transactional,
                             const TransactionOptions& options)
{
  const std::shared_ptr<gamedb::IDBJob> job = FunctionJob(function);
  if (IsInDBThread()) {
    if (job) RunInline(*job);
    return true;
  }
  const std::optional<DBTransaction::FDone> end =
    WaitFor(Submit(job, PlainOptions(timeoutMs, shareable, transactional, options), /*background=*/false), timeoutMs);
  return end && end->outcome == ERequestOutcome::Finished;
}

bool TDBManager::ExecuteJob(const std::shared_ptr<gamedb::IDBJob>& job, const FJobOptions& options)
{
  if (IsInDBThread()) {
    // A job object hears how the transaction holding its runs ended, and a job run inside
    // the calling job's transaction never would: a transfer would move money and book
    // nothing. Only a fault of the calling code issues one here.
    Log(logs::EVerbosity::Error, "DB manager %s refused a job object issued on its own DB thread!", Name().c_str());
    assert(!"a job object issued on its module's own DB thread");
    return false;
  }
  const std::optional<DBTransaction::FDone> end =
    WaitFor(Submit(job, options, /*background=*/false), options.timeoutMs);
  return end && end->outcome == ERequestOutcome::Finished && end->committed;
}

unsigned long TDBManager::ExecuteAsync(DBFunction function, bool shareable, bool transactional,
                                       TransactionOptions options)
{
  return Submit(FunctionJob(std::move(function)), PlainOptions(0, shareable, transactional, options),
                /*background=*/true)
    ->ID;
}

void TDBManager::NotifyQueueSpace()
{
  if (asyncQueueMax.load() != 0) queueSpaceSignal.notify_all();
}

bool TDBManager::WaitForAsyncRequest(unsigned long id, unsigned timeoutMs)
{
  std::shared_ptr<DBTransaction> request;
  {
    ScopedLock lock(queue);
    if (id == 0) {
      if (lastRequestID == 0) return false;
      id = lastRequestID;
    }
    // Dropped at the close, or issued after it: never run.
    if (queueClosed && id >= firstDroppedID) return false;
    // Dropped while the connection was down.
    if (linkDown && id >= outageFirstID) return false;
    for (const auto& [first, last] : droppedInOutages) {
      if (id >= first && id <= last) return false;
    }
    if (queue->empty() || queue->begin()->first > id) return true;
    const auto found = queue->find(id);
    if (found == queue->end()) return false;
    request = found->second;
  }
  const std::optional<DBTransaction::FDone> end = WaitFor(request, timeoutMs);
  return end && end->outcome == ERequestOutcome::Finished;
}

void TDBManager::CancelTask(unsigned long id)
{
  std::shared_ptr<DBTransaction> cancelled;
  {
    ScopedLock lock(queue);
    const auto found = queue->find(id);
    // Already run, or being run (a request paused between two runs too).
    if (found == queue->end() || found->second->taken) return;
    cancelled = std::move(found->second);
    queue->erase(found);
  }
  NotifyQueueSpace();
  cancelled->Finish(ERequestOutcome::Dropped, /*committed=*/false);
}

std::size_t TDBManager::QueuedRequests() const
{
  ScopedLock lock(queue);
  return queue->size();
}

bool TDBManager::HasCompletedAsyncRequest(unsigned long id) const
{
  ScopedLock lock(queue);
  return queue->empty() || queue->begin()->first > id;
}

bool TDBManager::IsInDBThread() const
{
  ScopedLock lock(dbThreadIdentity);
  return *dbThreadIdentity != std::thread::id() && *dbThreadIdentity == std::this_thread::get_id();
}

bool TDBManager::OnADBThread() { return servingJobsHere; }

void TDBManager::SetDBThread(std::thread::id id)
{
  // Only the serving thread names itself, and unnames itself once it stops.
  assert(id == std::thread::id() || id == std::this_thread::get_id());
  ScopedLock lock(dbThreadIdentity);
  *dbThreadIdentity = id;
  servingJobsHere = id != std::thread::id();
}

void TDBManager::TriggerEvents(std::map<std::string, unsigned long>& events) const
{
  if (TGameDBSrv* srv = currentConnection.load()) srv->TriggerEvents(events);
}
