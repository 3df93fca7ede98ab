#include "gamedb/TDBManager.h"

#include "config/TParamMan.h"
#include "framework/TApplication.h"
#include "gamedb/BlockedWait.h"
#include "ground/ThreadName.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

DEFINE_LOG_CATEGORY(LogDBManager, "DB manager", Normal);

namespace
{
using Clock = std::chrono::steady_clock;

constexpr auto STATE_EXIT_REQUESTED = duziv_sdl2::TApplication::EApplicationState(7);
// How often the start's quit watch looks whether it is still wanted; also the longest its
// end waits for it.
constexpr std::chrono::milliseconds QUIT_WATCH_SLICE{50};

// Calls `onQuit` once, from a thread of its own, as soon as the program is asked to quit
// (at once when it was asked already) while the watch lives. Without an application
// object (a module in a test) it watches nothing.
class FQuitWatch
{
 public:
  explicit FQuitWatch(std::function<void()> quit) : onQuit(std::move(quit))
  {
    if (duziv_sdl2::pApp != nullptr) thread = std::thread([this] { Watch(); });
  }
  // Stops and joins the thread: first, before onQuit goes.
  ~FQuitWatch()
  {
    done.store(true);
    if (thread.joinable()) thread.join();
  }
  FQuitWatch(const FQuitWatch&) = delete;
  FQuitWatch& operator=(const FQuitWatch&) = delete;

 private:
  void Watch()
  {
    ythread::SetCurrentThreadName("DB quit watch");
    while (!done.load()) {
      if (duziv_sdl2::pApp->waitForStatusFor(STATE_EXIT_REQUESTED, QUIT_WATCH_SLICE)) {
        onQuit();
        return;
      }
    }
  }

  const std::function<void()> onQuit;
  std::atomic<bool> done{false};
  std::thread thread;  // last: started once the fields above exist
};

// Pauses, ended at once when the program is asked to quit: true then.
bool QuitDuring(std::chrono::milliseconds pause)
{
  if (duziv_sdl2::pApp != nullptr) return duziv_sdl2::pApp->waitForStatusFor(STATE_EXIT_REQUESTED, pause);
  std::this_thread::sleep_for(pause);
  return false;
}

// The parameter domains a missing connection setting is looked up in: cache, global, group
// and own address.
constexpr int SETTING_DOMAIN_MASK = 15;

std::string SettingFromParameter(const char* name)
{
  duziv_sdl2::TParamMan* manager = duziv_sdl2::AppParamMan();
  if (manager == nullptr) return {};
  const std::shared_ptr<duziv_sdl2::TAppParam> param = manager->GetParam(name, SETTING_DOMAIN_MASK);
  return param ? param->AsString() : std::string();
}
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
    deadline(jobOptions.boundMs != 0 ? Clock::now() + std::chrono::milliseconds(jobOptions.boundMs)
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

// ---- Module -------------------------------------------------------------------------------

TDBManager::TDBManager(bool ownedByApplication) :
    TAppModule(ownedByApplication),
    provider([] { return new TGameDBSrv(); })
{
}

TDBManager::~TDBManager() { TDBManager::RequestClose(); }

int TDBManager::Load(void* argument)
{
  if (worker.joinable()) {
    Log(logs::EVerbosity::Warning, "DB manager %s is already loaded!", Name().c_str());
    return -1;
  }
  TAppModule::Load(argument);
  if (server.empty()) server = SettingFromParameter("DBServer");
  if (user.empty()) user = SettingFromParameter("DBUser");
  if (password.empty()) password = SettingFromParameter("DBPass");
  if (tries == 0) {
    // Nothing will ever serve what was queued before: its waiters learn it now.
    CloseQueue();
    return -1;
  }
  std::string unread;
  if (!attachments.Open(attachmentsFile, unread)) {
    // Without them, nothing the last run's connections sent could be known to have ended.
    Log(logs::EVerbosity::Critical,
        "DB manager %s cannot know the attachments its last run left on the database: %s. Remove the file once no "
        "connection of that run is left on the database.",
        Name().c_str(), unread.c_str());
    CloseQueue();
    return -2;
  }

  {
    ScopedLock lock(queue);
    queueClosed = false;
  }
  const FConnectionSettings settings = CurrentSettings();
  int result = -1;
  for (uint32_t attempt = 0; attempt < tries; ++attempt) {
    // A quit signal ends the start whatever attempt it is at: the program's stop does not
    // wait for a database that does not answer.
    if (QuitDuring(std::chrono::milliseconds(attempt > 0 ? START_RETRY_PAUSE_MS : 0))) {
      result = -1;
      break;
    }
    currentConnection.store(nullptr);
    workerData = std::make_shared<WorkThreadData>();
    worker = std::thread(&TDBManager::DBWorkerThread, this, workerData, settings);
    if (!persistent.load()) return 0;

    const std::shared_ptr<WorkThreadData> data = workerData;
    // Ends the wait below at once; the attempt is then given up.
    const FQuitWatch quit([data] {
      {
        ScopedLock lock(data->status);
        data->quitRequested = true;
      }
      data->statusSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(data->status.GetMutex());
    data->statusSignal.wait_for(lock, std::chrono::milliseconds(connectTimeout.load()),
                                [&data] { return *data->status != EWorkerStatus::Starting || data->quitRequested; });
    const EWorkerStatus status = *data->status;
    const bool quitting = data->quitRequested;
    if (status == EWorkerStatus::Starting || quitting) {
      // Set under the status mutex: a worker that connects later sees it before it waits.
      data->abort = true;
      lock.unlock();
      // Not detached: it ends once its connect returns (or is broken off), and is joined at
      // close.
      KeepAbandonedThread(std::move(worker), data);
      Log(logs::EVerbosity::Warning, "Cannot load DB manager in try %u/%u!", attempt, tries);
      result = -1;
      if (quitting) break;
    } else if (status == EWorkerStatus::Connected) {
      *workerData->status = EWorkerStatus::Serving;
      lock.unlock();
      Log(logs::EVerbosity::Info, "DB manager connected to %s!", server.c_str());
      workerData->statusSignal.notify_all();
      return 0;
    } else {
      lock.unlock();
      worker.join();
      result = -2;
    }
  }
  workerData.reset();
  // Nothing will serve what was queued for this start: its waiters must not wait forever.
  CloseQueue();
  return result;
}

void TDBManager::RequestClose()
{
  if (worker.joinable() && workerData) {
    if (IsInDBThread()) {
      // A job cannot wait for its own thread to end.
      Log(logs::EVerbosity::Error, "DB manager %s cannot be closed from its own DB thread!", Name().c_str());
      return;
    }
    WaitForIssuedRequests();
    {
      ScopedLock lock(queue);
      workerData->abort = true;
    }
    queueSignal.notify_all();
    worker.join();
    workerData.reset();
  }
  CloseQueue();
  JoinAbandonedThreads();
}

int TDBManager::Unload()
{
  RequestClose();
  TAppModule::Unload();
  return 0;
}

void TDBManager::WaitForIssuedRequests()
{
  unsigned long last = 0;
  {
    ScopedLock lock(queue);
    last = lastRequestID;
  }
  // Requests run in ID order, so once the highest queued one issued so far has ended every
  // lower one has too, unless that one was cancelled: then look again.
  for (;;) {
    std::shared_ptr<DBTransaction> highest;
    {
      ScopedLock lock(queue);
      auto it = queue->upper_bound(last);
      if (it == queue->begin()) return;
      highest = std::prev(it)->second;
    }
    highest->Wait(/*timeoutMs=*/0);
  }
}

void TDBManager::CloseQueue()
{
  {
    ScopedLock lock(queue);
    if (!queueClosed) {
      queueClosed = true;
      firstDroppedID = queue->empty() ? lastRequestID + 1 : queue->begin()->first;
    }
  }
  DropQueued();
}

void TDBManager::DropQueued()
{
  std::map<unsigned long, std::shared_ptr<DBTransaction>> dropped;
  {
    ScopedLock lock(queue);
    dropped.swap(*queue);
  }
  // Held-back producers see the close or the outage and go on (their requests are dropped).
  queueSpaceSignal.notify_all();
  for (auto& [id, request] : dropped) request->Finish(ERequestOutcome::Dropped, /*committed=*/false);
}

void TDBManager::BeginOutage()
{
  {
    ScopedLock lock(queue);
    linkDown = true;
    outageFirstID = queue->empty() ? lastRequestID + 1 : queue->begin()->first;
  }
  DropQueued();
}

void TDBManager::WhenReconnected(std::function<void()> call)
{
  ScopedLock lock(queue);
  reconnectCalls.push_back(std::move(call));
}

std::vector<gamedb::TAttachments::FLost> TDBManager::EndLostAttachments(TGameDBSrv& srv)
{
  // The module's connection is the DB thread's alone.
  assert(IsInDBThread() || &srv != currentConnection.load());
  const gamedb::TAttachments::FEnding ending = attachments.EndLost(srv);
  for (const gamedb::TAttachments::FLost& ended : ending.ended)
    LogAttachmentEnd(ended.attachment.id, ended.lastRun ? "a connection of the last run" : "a lost connection",
                     /*ended=*/true, {});
  // Once for each reason: a wait that asks again and again says it in its own lines.
  for (const gamedb::TAttachments::FLost& listed : ending.listed)
    if (listed.newProblem)
      LogAttachmentEnd(listed.attachment.id, listed.lastRun ? "a connection of the last run" : "a lost connection",
                       /*ended=*/false, listed.problem);
  return ending.listed;
}

void TDBManager::LogAttachmentEnd(long long attachment, const char* leftBy, bool ended,
                                  const std::string& problem) const
{
  if (ended)
    Log(logs::EVerbosity::Warning, "Ended attachment %lld that %s left on the database %s", attachment, leftBy,
        server.c_str());
  else
    Log(logs::EVerbosity::Warning, "Could not end attachment %lld that %s left: %s", attachment, leftBy,
        problem.c_str());
}

std::optional<bool> TDBManager::LostCommitsMayLand(unsigned boundMs)
{
  if (IsInDBThread()) {
    // Its job could never run while the calling one waits for it.
    Log(logs::EVerbosity::Error, "DB manager %s was asked about lost commits on its own DB thread!", Name().c_str());
    assert(!"LostCommitsMayLand on its module's own DB thread");
    return std::nullopt;
  }
  const auto answer = std::make_shared<std::optional<bool>>();
  FJobOptions options = PlainOptions(/*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/false, {});
  options.boundMs = boundMs;
  // Read only when the job ended: past the bound it may be broken off, its answer unset.
  const bool ran = ExecuteSync<TGameDBSrv, bool>(
    [this, answer](TGameDBSrv* srv, soci::session&) {
      *answer = !EndLostAttachments(*srv).empty();
      return true;
    },
    /*def=*/false, options);
  if (!ran) return std::nullopt;
  return *answer;
}

void TDBManager::LogLeftAttachments(const std::vector<gamedb::TAttachments::FLost>& left) const
{
  // What an operator runs to see whether any of them is still listed.
  std::string ids;
  for (const gamedb::TAttachments::FLost& one : left)
    ids += (ids.empty() ? "" : ", ") + std::to_string(one.attachment.id);
  const std::string check =
    "SELECT MON$ATTACHMENT_ID, MON$USER FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID IN (" + ids + ")";
  const std::filesystem::path file = attachments.File();
  for (const gamedb::TAttachments::FLost& one : left) {
    const char* const leftBy = one.lastRun ? "a connection of the last run" : "a lost connection";
    const std::string ending = gamedb::EndingStatement(one.attachment.id);
    if (!one.unseen) {
      Log(logs::EVerbosity::Critical,
          "Attachment %lld (user %s, attached %s), left by %s, could not be ended (%s): a commit of it may still "
          "land, so the start settles and writes nothing until it is. End it as SYSDBA with: %s",
          one.attachment.id, one.attachment.user.c_str(), one.attachment.since.c_str(), leftBy, one.problem.c_str(),
          ending.c_str());
      continue;
    }
    // Ended or not, this login cannot see it: the start knows it ended only once the list that
    // names it is gone, which the operator removes once nothing it names is listed.
    const std::string goOn =
      file.empty() ? "then stop the program, and once " + check + " (as SYSDBA) finds none, start the program again"
                   : "then stop the program, and once " + check + " (as SYSDBA) finds none, remove the file " +
                       file.string() + " and start the program again";
    Log(logs::EVerbosity::Critical,
        "Attachment %lld (user %s, attached %s), left by %s, cannot be seen by this login (%s): a commit of it may "
        "still land, so the start settles and writes nothing until it is known ended, which this login cannot "
        "tell. As SYSDBA, end it with: %s; %s",
        one.attachment.id, one.attachment.user.c_str(), one.attachment.since.c_str(), leftBy, one.problem.c_str(),
        ending.c_str(), goOn.c_str());
  }
}

bool TDBManager::AwaitLostAttachmentsEnded(const std::vector<TDBManager*>& modules, const TStopToken& stop)
{
  std::optional<Clock::time_point> reported;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const bool report = !reported || now - *reported >= std::chrono::milliseconds(ATTACHMENT_REPORT_MS);
    bool left = false;
    for (TDBManager* module : modules) {
      const auto listed = std::make_shared<std::optional<std::vector<gamedb::TAttachments::FLost>>>();
      module->ExecuteSync(
        [module, listed](TGameDBSrv* srv, soci::session&) { *listed = module->EndLostAttachments(*srv); },
        /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/false, {});
      if (*listed && (*listed)->empty()) continue;
      left = true;
      if (!report) continue;
      if (!*listed)
        module->Log(logs::EVerbosity::Critical,
                    "The database %s could not be asked whether the attachments of lost connections have ended: "
                    "the start waits until it can be",
                    module->server.c_str());
      else
        module->LogLeftAttachments(**listed);
    }
    if (!left) return true;
    if (report) reported = now;
    if (stop.WaitFor(std::chrono::milliseconds(ATTACHMENT_LOOK_MS))) return false;
  }
}

void TDBManager::EndOutage()
{
  ScopedLock lock(queue);
  if (!linkDown) return;
  linkDown = false;
  if (lastRequestID >= outageFirstID) droppedInOutages.emplace_back(outageFirstID, lastRequestID);
}

TDBManager::FConnectionSettings TDBManager::CurrentSettings() const
{
  constexpr unsigned MS_PER_S = 1000;
  const unsigned timeoutS = std::max(1u, (connectTimeout.load() + MS_PER_S - 1) / MS_PER_S);
  return FConnectionSettings{provider, server, alias, user, password, timeoutS, quitToken};
}

void TDBManager::KeepAbandonedThread(std::thread thread, std::shared_ptr<WorkThreadData> attempt)
{
  std::lock_guard<std::mutex> lock(abandonedMutex);
  abandonedThreads.push_back({std::move(thread), std::move(attempt)});
}

void TDBManager::JoinAbandonedThreads()
{
  std::vector<FAbandoned> threads;
  {
    std::lock_guard<std::mutex> lock(abandonedMutex);
    threads.swap(abandonedThreads);
  }
  for (FAbandoned& abandoned : threads) {
    if (const std::shared_ptr<WorkThreadData>& attempt = abandoned.attempt) {
      // Its connect may wait on a server that took the connection and never answers: broken
      // off, it fails at once, and the attempt ends (its status leaves Starting).
      std::unique_lock<std::mutex> lock(attempt->status.GetMutex());
      while (!attempt->statusSignal.wait_for(lock, std::chrono::milliseconds(ABANDONED_BREAK_OFF_MS),
                                             [&] { return *attempt->status != EWorkerStatus::Starting; })) {
        if (const pid_t thread = attempt->threadId.load()) gamedb::BreakOffSocketWait(thread);
      }
    }
    if (abandoned.thread.joinable()) abandoned.thread.join();
  }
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

void TDBManager::SetDBThread(std::thread::id id)
{
  ScopedLock lock(dbThreadIdentity);
  *dbThreadIdentity = id;
}

void TDBManager::TriggerEvents(std::map<std::string, unsigned long>& events) const
{
  if (TGameDBSrv* srv = currentConnection.load()) srv->TriggerEvents(events);
}

// ---- Connection settings ------------------------------------------------------------------

void TDBManager::SetProvider(std::function<TGameDBSrv*()> newProvider) { provider = std::move(newProvider); }

int TDBManager::ConnectWith(const FConnectionSettings& settings, TGameDBSrv* srv)
{
  if (srv == nullptr) return -1;
  if (!settings.alias.empty()) srv->alias = settings.alias;
  srv->connectTimeoutS = settings.connectTimeoutS;
  return srv->Load(settings.server, settings.user, settings.password);
}

int TDBManager::LoadProvider(TGameDBSrv* srv) const { return ConnectWith(CurrentSettings(), srv); }

void TDBManager::UpdateConnectionChanges()
{
  if (!persistent.load()) return;
  const FConnectionSettings settings{{}, server, alias, user, password};
  ExecuteSync(
    [settings](TGameDBSrv* srv, soci::session&) {
      srv->server = settings.server;
      srv->user = settings.user;
      srv->password = settings.password;
      if (!settings.alias.empty()) srv->alias = settings.alias;
    },
    /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/false, {});
}
