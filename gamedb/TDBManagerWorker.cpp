// The DB thread: connecting, taking requests in order and running each one inside its
// Firebird transaction with the re-run rules.
#include "gamedb/TDBManager.h"

#include "gamedb/Attachments.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/JobEnd.h"
#include "gamedb/LinkWatch.h"
#include "gamedb/NextJob.h"
#include "gamedb/Transactions.h"
#include "ground/ThreadName.h"

#include <ibase.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace
{
using Clock = std::chrono::steady_clock;
using gamedb::ClassifyCurrentException;
using gamedb::EFailureKind;
using gamedb::FFailure;
using gamedb::TellJob;
using logs::EVerbosity;

const char* const DB_THREAD_NAME = "DB thread";
// The savepoint each job of a group runs behind; each job's mark replaces the one before.
const char* const GROUP_JOB_SAVEPOINT = "GROUPED_JOB";

// The transaction parameter block for a job's options; `consistentReads`: see
// TDBManager::consistentReadCommitted.
std::vector<char> TransactionBlockFor(const TDBManager::TransactionOptions& options, bool consistentReads)
{
  return gamedb::TransactionBlock({/*readOnly=*/options.count(ETransactionFlags::ReadOnly) > 0,
                                   /*readCommitted=*/options.count(ETransactionFlags::ReadCommitted) > 0,
                                   /*failOnLock=*/options.count(ETransactionFlags::FailOnLock) > 0, consistentReads});
}

// Tells the owner how long a run that began at `start` took (TDBManager::onRunTimed), when it
// asked to hear it.
void ReportRunTime(const std::function<void(float)>& onRunTimed, Clock::time_point start)
{
  if (!onRunTimed) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  onRunTimed(static_cast<float>(micros) * 0.001f);
}
}  // namespace

// What the DB thread keeps while it serves one connection.
class TDBManager::FWorker
{
 public:
  FWorker(TDBManager& owner, TGameDBSrv& connection, FLinkWatch& linkWatch, std::function<void(float)> runTimed) :
      module(owner),
      srv(connection),
      watch(linkWatch),
      onRunTimed(std::move(runTimed))
  {
  }

  // Serves until abort is set; reconnects after a lost connection. The connection is
  // released (watched) on the way out.
  void Serve(const WorkThreadData& data)
  {
    assert(module.IsInDBThread());
    // Those the run before this start left (or an earlier Load's), before any job.
    EndLostAttachments();
    for (;;) {
      const FTaken taken = TakeNext(data);
      if (taken.what == ETaken::Stop) return;
      if (taken.what == ETaken::EndChain) {
        EndChain();
        continue;
      }
      const gamedb::FNextJob& next = taken.job;
      if (next.leaveChain) EndChain(EarliestDeadline(next));
      const FRunResult result = next.group.empty() ? Run(*next.request, next.retain) : Run(next.group, next.retain);
      if (result.connectionLost && !Reconnect(data)) return;
    }
  }

  // Releases the connection; a call on a silent link is broken off by the watch. A connection
  // detached is forgotten by the module's attachments; one that was not may still be listed,
  // and the next start ends it.
  void Release()
  {
    const FLinkWatch::FCall watched(watch, Backend(), srv.AttachmentId());
    module.ReleaseConnection(srv);
  }

 private:
  gamedb::FirebirdSessionBackend* Backend() const
  {
    return dynamic_cast<gamedb::FirebirdSessionBackend*>(srv.session.get_backend());
  }

  enum class ETaken
  {
    // A request is due: `job` runs it (with its group).
    Job,
    // The open chain is due to end, with nothing queued behind it.
    EndChain,
    // Abort was set.
    Stop,
  };
  struct FTaken
  {
    ETaken what = ETaken::Stop;
    gamedb::FNextJob job;
  };

  // Waits for the next request that is due and takes it (with its group), or until the open
  // chain is due to end with nothing queued behind it, or until abort is set.
  FTaken TakeNext(const WorkThreadData& data)
  {
    std::unique_lock<std::mutex> lock(module.queue.GetMutex());
    const gamedb::FQueuedRequests& queued = *module.queue;
    const auto ready = [&] { return data.abort.load() || gamedb::FirstDue(queued, Clock::now()) != queued.end(); };
    while (!ready()) {
      const std::optional<Clock::time_point> pauseEnd = gamedb::NextPauseEnd(queued, Clock::now());
      if (chainBegan && (!pauseEnd || ChainDue() <= *pauseEnd)) {
        // A chain open with nothing behind it ends when it is due, unless work comes first.
        if (!module.queueSignal.wait_until(lock, ChainDue(), ready)) return {ETaken::EndChain, {}};
        break;
      }
      if (pauseEnd)
        module.queueSignal.wait_until(lock, *pauseEnd, ready);
      else
        module.queueSignal.wait(lock, ready);
    }
    if (data.abort.load()) return {ETaken::Stop, {}};
    const Clock::time_point now = Clock::now();
    // Whose caller stopped waiting (its bound passed) never runs: it may be one its caller has
    // not found out about yet.
    if (DropPastTheirBound_AssumesLocked(lock, now)) {
      lock.unlock();
      module.NotifyQueueSpace();
      return TakeNext(data);
    }
    gamedb::FNextJob next = gamedb::ChooseNext(queued, gamedb::FirstDue(queued, now), now,
                                               {TransactionOpen(), groupedChain, ChainMayGrow(), optionsInForce});
    for (DBTransaction* member : Members(next)) {
      member->taken = true;
      member->running = true;
    }
    return {ETaken::Job, std::move(next)};
  }

  // Takes the requests whose bound has passed and that are not run now out of the queue, each
  // ended as GiveUp ends it; true when there were any. `lock` holds the queue mutex.
  bool DropPastTheirBound_AssumesLocked([[maybe_unused]] const std::unique_lock<std::mutex>& lock,
                                        Clock::time_point now)
  {
    assert(lock.owns_lock() && lock.mutex() == &module.queue.GetMutex());
    bool dropped = false;
    for (auto it = module.queue->begin(); it != module.queue->end();) {
      DBTransaction& request = *it->second;
      if (request.deadline > now || request.running) {
        ++it;
        continue;
      }
      module.Log(EVerbosity::Warning, "A request waited on the database %s past its bound: given up, %s",
                 srv.server.c_str(), request.taken ? "not run again" : "never run");
      // The queue mutex comes before a request's done mutex.
      request.Finish(request.taken ? ERequestOutcome::Finished : ERequestOutcome::Dropped, /*committed=*/false);
      it = module.queue->erase(it);
      dropped = true;
    }
    return dropped;
  }

  // The requests a choice runs.
  static std::vector<DBTransaction*> Members(const gamedb::FNextJob& next)
  {
    std::vector<DBTransaction*> members;
    if (next.group.empty()) members.push_back(next.request.get());
    for (const std::shared_ptr<DBTransaction>& member : next.group) members.push_back(member.get());
    return members;
  }

  // The earliest bound of the requests a choice runs (see FJobOptions::boundMs).
  static Clock::time_point EarliestDeadline(const gamedb::FNextJob& next)
  {
    Clock::time_point earliest = Clock::time_point::max();
    for (const DBTransaction* member : Members(next)) earliest = std::min(earliest, member->deadline);
    return earliest;
  }

  // Runs a request alone and ends it, unless it waits in the queue for another run after a
  // conflict.
  FRunResult Run(DBTransaction& request, bool retain)
  {
    assert(module.IsInDBThread());
    FRunResult result;
    if (!request.job) {
      request.Finish(ERequestOutcome::Dropped, /*committed=*/false);
    } else {
      const Clock::time_point start = Clock::now();
      {
        const FLinkWatch::FCall watched(watch, Backend(), srv.AttachmentId(), request.deadline);
        result = request.transactional ? RunTransactional(request, retain) : RunPlain(request);
        // A job may have caught the failure itself: after any failure, look.
        if (!result.committed && !result.connectionLost && !srv.isConnected()) result.connectionLost = true;
      }
      ReportRunTime(onRunTimed, start);
      if (!result.deferred) request.Finish(ERequestOutcome::Finished, result.committed);
    }
    if (!result.deferred) {
      ScopedLock lock(module.queue);
      module.queue->erase(request.ID);
    }
    module.NotifyQueueSpace();
    NoteChain(request.groupable);
    return result;
  }

  // Runs a group and takes its ended requests out of the queue; a job that met a conflict
  // stays queued, to run alone.
  FRunResult Run(const std::vector<std::shared_ptr<DBTransaction>>& group, bool retain)
  {
    assert(module.IsInDBThread());
    FRunResult result;
    const Clock::time_point start = Clock::now();
    {
      Clock::time_point deadline = Clock::time_point::max();
      for (const std::shared_ptr<DBTransaction>& member : group) deadline = std::min(deadline, member->deadline);
      const FLinkWatch::FCall watched(watch, Backend(), srv.AttachmentId(), deadline);
      result = RunGroup(group, retain);
      if (!result.committed && !result.connectionLost && !srv.isConnected()) result.connectionLost = true;
    }
    ReportRunTime(onRunTimed, start);
    {
      ScopedLock lock(module.queue);
      for (const std::shared_ptr<DBTransaction>& member : group) {
        if (member->done.getCopy().done) module.queue->erase(member->ID);
      }
    }
    module.NotifyQueueSpace();
    NoteChain(/*grouped=*/true);
    return result;
  }

  bool TransactionOpen() const
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    return backend != nullptr && backend->is_in_transaction();
  }

  Clock::time_point ChainDue() const { return *chainBegan + std::chrono::milliseconds(module.retainChainMs.load()); }

  // The open chain may take one more retaining commit.
  bool ChainMayGrow() const
  {
    return !chainBegan || (chainJobs + 1 < RETAIN_CHAIN_JOBS_MAX && Clock::now() < ChainDue());
  }

  // No chain is open any more (its transaction ended or went with the connection).
  void ForgetChain()
  {
    chainBegan.reset();
    chainJobs = 0;
    groupedChain = false;
  }

  // After each request: a transaction still open belongs to a chain (begun now when it is
  // new), one that ended ends the chain.
  void NoteChain(bool grouped)
  {
    if (!TransactionOpen()) {
      ForgetChain();
      return;
    }
    if (grouped) groupedChain = true;
    if (!chainBegan) {
      chainBegan = Clock::now();
      chainJobs = 0;
    }
    ++chainJobs;
  }

  // Commits a chain that nothing continued. Its jobs' work is permanent already (each ended
  // with a retaining commit), so a failure here loses nothing: the transaction is rolled back.
  // `deadline`: the bound of the requests that wait for it (see FJobOptions::boundMs).
  void EndChain(Clock::time_point deadline = Clock::time_point::max())
  {
    ForgetChain();
    if (!TransactionOpen()) return;
    const FLinkWatch::FCall watched(watch, Backend(), srv.AttachmentId(), deadline);
    try {
      bool sent = false;
      Commit(/*retain=*/false, PlainCommitNumber(), sent);
    } catch (const std::exception& e) {
      module.Log(EVerbosity::Warning, "Could not end the transaction: %s", gamedb::LoggableText(e).c_str());
      try {
        srv.session.rollback();
      } catch (const std::exception&) {
        // A broken connection shows at the next request, which reconnects.
      }
    }
  }

  // A job may run in a transaction left open by retaining commits whatever options it asked
  // for, except one that fails on what an open transaction holds: in the chain's snapshot it
  // would not see that, nor what committed since.
  bool NeedsOwnTransaction(const TransactionOptions& options) const
  {
    return options.count(ETransactionFlags::FailOnLock) != 0 && options != optionsInForce;
  }

  // Ends the open chain before a job that needs a transaction of its own. Throws what the
  // commit throws.
  void EndRetained()
  {
    if (!TransactionOpen()) return;
    ForgetChain();
    bool sent = false;
    Commit(/*retain=*/false, PlainCommitNumber(), sent);
  }

  // The server's number of the open transaction, which a commit's watch needs (asked before the
  // jobs' BeforeCommit, so that nothing is sent between those and the commit). Throws what the
  // server throws, and soci::soci_error without a connection.
  long long TransactionNumber()
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    if (backend == nullptr) throw soci::soci_error("Session is not connected.");
    return backend->transaction_number();
  }

  // What the watch of a plain commit of the open transaction (a chain's end) goes by: its number,
  // unless nothing ran in it since its last retaining commit or rollback (as when nothing
  // continued the chain). Such a commit writes nothing, so nothing of it can be in doubt: its
  // number is not asked, a round trip on the connection, and the watch knows it as the
  // attachment's only transaction. Throws as TransactionNumber.
  long long PlainCommitNumber()
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    if (backend != nullptr && backend->is_in_transaction() && !backend->may_hold_work())
      return FLinkWatch::FCommit::ONLY_TRANSACTION;
    return TransactionNumber();
  }

  // The number a job of the pass `context` read (its statements ran in the open transaction),
  // else the server's answer. Throws as TransactionNumber.
  long long TransactionNumberFor(const gamedb::FGroupContext& context)
  {
    const long long seen = context.TransactionNumberSeen();
    return seen != 0 ? seen : TransactionNumber();
  }

  // Commits the open transaction `transaction` (kept open with `retain`), watched as a commit:
  // the server may be writing it while it shows nothing of it (gamedb/LinkWatch.h). `sent` is
  // set once the commit's request may have gone. Throws what the server throws.
  void Commit(bool retain, long long transaction, bool& sent)
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    if (backend == nullptr) throw soci::soci_error("Session is not connected.");
    sent = true;
    const FLinkWatch::FCommit committing(watch, transaction);
    if (retain)
      backend->commit_retain();
    else
      srv.session.commit();
  }

  // Makes a transaction for a job's `options` the open one, when the open one is not (a run
  // alone and a group begin alike). A transaction left open by retaining commits is kept for
  // the job (the begin does nothing while it is open), unless the job needs its own.
  // Throws what the server throws, and soci::soci_error without a connection.
  void Begin(const TransactionOptions& options)
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    if (backend == nullptr) throw soci::soci_error("Session is not connected.");
    if (backend->is_in_transaction() && options == optionsInForce) return;
    if (NeedsOwnTransaction(options)) EndRetained();
    optionsInForce = options;
    backend->set_transaction_flags(TransactionBlockFor(options, module.consistentReadCommitted.load()));
    backend->begin();
  }

  // After a lost connection: fails what is queued (and what comes) until the connection is
  // back. False when abort was set first.
  bool Reconnect(const WorkThreadData& data)
  {
    assert(module.IsInDBThread());
    module.connected = false;
    module.BeginOutage();
    module.Log(EVerbosity::Error, "Connection to the database %s lost: requests fail until it is back",
               srv.server.c_str());
    module.attachments.ConnectionLost(srv.AttachmentId());
    Release();
    optionsInForce.clear();
    ForgetChain();
    unsigned pauseMs = RECONNECT_PAUSE_MIN_MS;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(module.queue.GetMutex());
        if (module.queueSignal.wait_for(lock, std::chrono::milliseconds(pauseMs), [&] { return data.abort.load(); }))
          return false;
      }
      bool reconnected = false;
      {
        const FLinkWatch::FCall connecting(watch, gettid());
        reconnected = srv.DBConnect({}, {}, {}, {}) == 0;
      }
      if (reconnected) reconnected = Adopt();
      if (reconnected) break;
      pauseMs = std::min(pauseMs * 2, RECONNECT_PAUSE_MAX_MS);
    }
    optionsInForce.clear();
    EndLostAttachments();
    module.EndOutage();
    module.connected = true;
    module.Log(EVerbosity::Info, "DB manager reconnected to %s!", srv.server.c_str());
    std::vector<std::function<void()>> calls;
    {
      ScopedLock lock(module.queue);
      calls.swap(module.reconnectCalls);
    }
    for (const std::function<void()>& call : calls) {
      try {
        call();
      } catch (const std::exception& e) {
        module.Log(EVerbosity::Error, "Work waiting for the reconnect failed: %s", gamedb::LoggableText(e).c_str());
      }
    }
    return true;
  }

  // A new connection is used only once the module's attachments keep it (see
  // gamedb/Attachments.h); else it is released, and the next attempt makes another.
  bool Adopt()
  {
    std::string problem;
    {
      const FLinkWatch::FCall watched(watch, Backend(), srv.AttachmentId());
      if (module.attachments.Adopt(srv, problem)) return true;
    }
    module.Log(EVerbosity::Critical, "The new connection to the database %s is not used: %s", srv.server.c_str(),
               problem.c_str());
    Release();
    return false;
  }

  // The server may still hold the attachments of lost connections, with their open
  // transactions and the rows those transactions changed: after a link that went silent the
  // server has heard nothing of a connection's end, and keeps it until its own network
  // time-outs find it dead (the locks it holds would fail every job that meets them
  // meanwhile, and a commit of it still on its way could land). Ended from the new connection
  // before any job runs on it; one that cannot be ended now (the link went again, or the
  // user may not end it) is tried again at the next reconnect, and whenever the module is
  // asked whether lost commits may land.
  void EndLostAttachments()
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    if (backend == nullptr || module.attachments.LostCount() == 0) return;
    const FLinkWatch::FCall watched(watch, backend, srv.AttachmentId());
    try {
      module.EndLostAttachments(srv);
    } catch (const std::exception& e) {
      // The connection failed: the next job finds it lost, and the next reconnect tries again.
      module.Log(EVerbosity::Warning, "Could not end the attachments that lost connections left: %s",
                 gamedb::LoggableText(e).c_str());
    }
  }

  FRunResult RunPlain(const DBTransaction& request)
  {
    gamedb::FGroupContext context;
    try {
      request.job->Run(srv, srv.session, context);
      return {true, false};
    } catch (const soci::firebird_soci_error& e) {
      const bool lost = gamedb::IsConnectionLost(e);
      if (lost) srv.DropCachedStatements();
      module.Log(EVerbosity::Error, "Error occured executing non-transaction task: %s",
                 gamedb::LoggableText(e).c_str());
      return {false, lost};
    } catch (const std::exception& e) {
      module.Log(EVerbosity::Error, "Error occured executing non-transaction task: %s",
                 gamedb::LoggableText(e).c_str());
    } catch (...) {
      module.Log(EVerbosity::Warning, "Unknown error occured executing non-transaction task");
    }
    return {false, false};
  }

  FRunResult RunTransactional(DBTransaction& request, bool retain)
  {
    soci::session& sql = srv.session;
    // A run again goes on in the transaction the failed run left, its work rolled back.
    bool firstRun = true;
    // The last statement of the latest run that returned: empty until one has.
    std::string sqlText;
    bool committed = false;
    bool lost = false;
    for (;;) {
      FFailure failure;
      // Each run has a context of its own: nothing of a failed run's is left to the next.
      gamedb::FGroupContext context;
      // Until the commit is sent the server can only roll the run's work back, whatever
      // becomes of the connection.
      bool commitSent = false;
      try {
        if (firstRun) {
          firstRun = false;
          Begin(request.options);
        }
        request.job->Run(srv, sql, context);
        sqlText = sql.get_last_query();
        const long long transaction = TransactionNumberFor(context);
        request.job->BeforeCommit(srv, sql, context);
        Commit(retain, transaction, commitSent);
        committed = true;
      } catch (...) {
        failure = ClassifyCurrentException();
      }
      ++request.runsSpent;
      if (committed) {
        TellJob(*request.job, /*committed=*/true, /*rolledBack=*/false, commitSent);
        break;
      }

      // Undo the failed run. A run that could not be undone is never repeated: its work
      // might still be in the transaction, and a repeat could apply it twice.
      if (TransactionOpen()) LogRollingBack(failure);
      // A snapshot kept by a retaining rollback still holds the other transaction's row as
      // uncommitted: every re-run would conflict again. The transaction of a conflict therefore
      // ends, and its run again (from the queue) begins a fresh one, which sees the row
      // committed. Work before the last retaining commit is already permanent.
      const bool conflict = failure.kind == EFailureKind::Conflict;
      const EUndone undone = RollBack(conflict ? EUndo::Full : EUndo::Retaining, lost);
      if (failure.connectionLost) DropConnection(lost);
      TellJob(*request.job, /*committed=*/false, undone == EUndone::RolledBack, commitSent);

      // Nothing runs again on a lost connection: the request ends, and the DB thread reconnects.
      const bool mayRunAgain = undone != EUndone::Failed && !lost && RunsLeft(request);
      LogFailure(failure, sqlText);
      if (conflict && mayRunAgain) {
        // Runs again after its pause from the queue; the DB thread serves the requests behind
        // it meanwhile (see TakeNext). Its transaction ended with the full rollback above.
        PauseInQueue(request);
        return {false, false, /*deferred=*/true};
      }
      // A conflict that no run follows gives the job up at once: a pause would only delay the
      // requests behind it.
      const bool again = mayRunAgain && failure.kind == EFailureKind::ReRun;
      if (!again) break;
    }

    // Ends a given-up request's transaction. A chainable job given up ends its chain too:
    // what failed it may have changed since the chain's snapshot, and its next run reads a
    // fresh one.
    if (!retain || (!committed && request.chainable)) RollBack(EUndo::Full, lost);
    return {committed, lost};
  }

  enum class EUndo
  {
    // All of the open transaction; it ends.
    Full,
    // What came since its last retaining commit; it stays open.
    Retaining,
  };
  enum class EUndone
  {
    NothingOpen,
    RolledBack,
    Failed,
  };

  // Undoes what the open transaction holds, when one is open. A transaction that could not
  // be rolled back must not stay for the next job to run and commit in: the connection goes
  // (the server rolls back what a dropped connection left, and the DB thread makes it again).
  EUndone RollBack(EUndo how, bool& lost)
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    if (backend == nullptr || !backend->is_in_transaction()) return EUndone::NothingOpen;
    try {
      if (how == EUndo::Full)
        srv.session.rollback();
      else
        backend->rollback_retain();
      return EUndone::RolledBack;
    } catch (const std::exception& e) {
      module.Log(EVerbosity::Error, "Could not roll back the transaction: %s", gamedb::LoggableText(e).c_str());
      DropConnection(lost);
      return EUndone::Failed;
    }
  }

  // The connection counts as lost: nothing more runs on it, its kept statements go, and the
  // DB thread makes it again.
  void DropConnection(bool& lost)
  {
    if (!lost) srv.DropCachedStatements();
    lost = true;
  }

  // The run budget: a job runs at most RUN_COUNT_MAX times, in groups and alone together.
  static bool RunsLeft(const DBTransaction& request) { return request.runsSpent < RUN_COUNT_MAX; }

  // A failed run whose work is undone (rolled back, to a savepoint or whole) says so here,
  // whatever undoes it.
  void LogRollingBack(const FFailure& failure)
  {
    module.Log(EVerbosity::Error, "Rolling back transaction due to exception: %s", failure.text.c_str());
  }

  // Logs a failed run of a job by its kind.
  void LogFailure(const FFailure& failure, const std::string& sqlText)
  {
    switch (failure.kind) {
      case EFailureKind::ReRun:
      case EFailureKind::Refused: break;
      case EFailureKind::Conflict:
        module.Log(EVerbosity::Warning, "Deadlock (%s)! Waiting...", failure.text.c_str());
        break;
      case EFailureKind::SociError: module.Log(EVerbosity::Warning, "SOCI error: %s", failure.text.c_str()); break;
      case EFailureKind::SqlException:
        module.Log(EVerbosity::Error, "SQL exception! %s (SQL is %s)!", failure.text.c_str(), sqlText.c_str());
        break;
      case EFailureKind::TaskException:
        module.Log(EVerbosity::Error, "Exception thrown executing DB task: %s (SQL is %s)!", failure.text.c_str(),
                   sqlText.c_str());
        break;
    }
  }

  // How long a job that met another transaction's lock waits in the queue before it runs
  // again, so that the other one can finish (see CONFLICT_PAUSE_MIN_MS).
  static std::chrono::milliseconds ConflictPause()
  {
    return std::chrono::milliseconds(random() % CONFLICT_PAUSE_SPREAD_MS + CONFLICT_PAUSE_MIN_MS);
  }

  // The request stays queued and is not taken again before its conflict pause ended.
  void PauseInQueue(DBTransaction& request)
  {
    ScopedLock lock(module.queue);
    request.runAfter = Clock::now() + ConflictPause();
    request.running = false;
  }

  // After a run of a grouped job that threw and whose work was undone: true when the job
  // runs again at once in its group; otherwise it has ended, or it waits to run alone.
  bool RunsAgainInGroup(DBTransaction& request, const FFailure& failure, const std::string& sqlText)
  {
    const bool mayRunAgain = RunsLeft(request);
    if (failure.kind == EFailureKind::ReRun && mayRunAgain) return true;
    if (failure.kind == EFailureKind::Conflict && mayRunAgain) {
      // This transaction's snapshot would meet the lock again: the job runs alone in a
      // fresh transaction once the group committed, after the pause.
      module.Log(EVerbosity::Warning, "Deadlock (%s)! Waiting...", failure.text.c_str());
      request.runAlone = true;
      PauseInQueue(request);
      return false;
    }
    LogFailure(failure, sqlText);
    request.Finish(ERequestOutcome::Finished, /*committed=*/false);
    return false;
  }

  // What one group's run keeps as it goes through its steps (RunGroup).
  struct FGroupRun
  {
    // Ran and kept: their work waits for the commit.
    std::vector<DBTransaction*> kept;
    // Jobs whose work the transaction may hold besides the kept ones (a run that broke it).
    std::vector<DBTransaction*> touched;
    // The transaction as a whole failed: everything in it is rolled back.
    bool broken = false;
    bool lost = false;
    // The pass without savepoints, and the pass behind them (whose jobs do their own work:
    // none joins it). The kept runs are those of the last pass that ran.
    gamedb::FGroupContext firstPass;
    gamedb::FGroupContext savepointPass;
    gamedb::FGroupContext* keptPass = &savepointPass;
    // The jobs still to run go behind savepoints (the first pass did not end the group).
    bool savepoints = true;
    bool committed = false;
    // Until the commit is sent the server can only roll the group's work back, whatever
    // becomes of the connection.
    bool commitSent = false;
    // The transaction is known to have been rolled back.
    bool rolledBack = false;
    std::string sqlText;
  };

  // How the group's first pass without savepoints ended.
  enum class EFirstPass
  {
    // Every job returned: their work waits for the commit.
    AllReturned,
    // A job threw; the transaction was rolled back and the jobs that had returned were told
    // Undone: the group runs again behind savepoints.
    Undone,
    // The transaction broke (the connection went, or the rollback failed).
    Broken,
  };

  // Announces the group's jobs to its first pass (see ExecuteJob): the jobs that joined it.
  std::set<const DBTransaction*> JoinFirstPass(const std::vector<std::shared_ptr<DBTransaction>>& group,
                                               gamedb::FGroupContext& context)
  {
    std::set<const DBTransaction*> joined;
    for (const std::shared_ptr<DBTransaction>& request : group) {
      bool joins = false;
      try {
        joins = request->job->Join(srv, context);
      } catch (...) {
        module.Log(EVerbosity::Error, "A grouped job could not join its group: %s",
                   ClassifyCurrentException().text.c_str());
      }
      if (!joins) break;
      joined.insert(request.get());
    }
    return joined;
  }

  // Runs the group's jobs one after another with no savepoint (see ExecuteJob), in the run's
  // first pass, once they were asked to join it. The run keeps the jobs whose run returned,
  // unless the pass was undone; when the transaction broke, the job whose run broke it is
  // among the run's touched ones (its request is left to end with the transaction).
  EFirstPass RunWithoutSavepoints(const std::vector<std::shared_ptr<DBTransaction>>& group, FGroupRun& run)
  {
    soci::session& sql = srv.session;
    gamedb::FGroupContext& context = run.firstPass;
    const std::set<const DBTransaction*> joined = JoinFirstPass(group, context);
    std::vector<DBTransaction*>& kept = run.kept;
    DBTransaction* failed = nullptr;
    FFailure failure;
    // The failure came from work the job did for the whole pass.
    bool groupWork = false;
    for (const std::shared_ptr<DBTransaction>& request : group) {
      context.runningJoined = joined.count(request.get()) != 0;
      context.sharedWorkRunning = false;
      try {
        request->job->Run(srv, sql, context);
        run.sqlText = sql.get_last_query();
        kept.push_back(request.get());
      } catch (...) {
        failure = ClassifyCurrentException();
        failed = request.get();
        groupWork = context.sharedWorkRunning;
        break;
      }
    }
    context.runningJoined = false;
    context.sharedWorkRunning = false;
    if (failed == nullptr) return EFirstPass::AllReturned;

    // The failed run counts as that job's own; the returned runs, undone for its sake, do not.
    // A failure of the pass's shared work counts as nobody's: every job runs again behind its
    // savepoint doing its own work, where the one it belongs to meets it.
    if (!groupWork) ++failed->runsSpent;
    LogRollingBack(failure);
    // A full rollback, not a retaining one: the pass that follows gets a fresh snapshot, which
    // a job that met a lock needs. For every job this stands for the savepoint undo it would
    // have had: the jobs hear Undone, not RolledBack.
    const bool undone = !failure.connectionLost && RollBack(EUndo::Full, run.lost) != EUndone::Failed;
    if (!undone) {
      // As when a savepoint undo fails: the transaction's end decides for all of it.
      run.lost = true;
      LogFailure(failure, run.sqlText);
      run.touched.push_back(failed);
      return EFirstPass::Broken;
    }
    if (!groupWork) RunsAgainInGroup(*failed, failure, run.sqlText);
    for (DBTransaction* request : kept) {
      try {
        request->job->Undone();
      } catch (...) {
        // Its caller's outside state may now be half undone: the job must not run again.
        const FFailure undoFailure = ClassifyCurrentException();
        module.Log(EVerbosity::Critical, "A grouped job could not undo its run: %s", undoFailure.text.c_str());
        request->Finish(ERequestOutcome::Finished, /*committed=*/false);
      }
    }
    kept.clear();
    return EFirstPass::Undone;
  }

  // Runs a group (see ExecuteJob) in one transaction, each job refused or booked on its own:
  // begun, a first pass without savepoints where every job can undo what it leaves outside,
  // the jobs left run behind savepoints of their own, one commit. Ends every request of it
  // except a job that met a conflict (marked to run alone), which stays queued; when the
  // transaction broke, the jobs not reached yet end as dropped. Every job whose run the
  // transaction held hears how it ended before its request ends. `committed`: the group's
  // commit succeeded.
  FRunResult RunGroup(const std::vector<std::shared_ptr<DBTransaction>>& group, bool retain)
  {
    FGroupRun run;
    BeginGroup(group, run);
    RunFirstPass(group, run);
    if (!run.broken && run.savepoints) RunBehindSavepoints(group, run);
    CommitGroup(group, run, retain);
    EndGroup(group, run);
    return {run.committed, run.lost};
  }

  void BreakOff(FGroupRun& run, const FFailure& failure)
  {
    run.broken = true;
    run.lost = run.lost || failure.connectionLost;
    LogRollingBack(failure);
    LogFailure(failure, run.sqlText);
  }

  void BeginGroup(const std::vector<std::shared_ptr<DBTransaction>>& group, FGroupRun& run)
  {
    try {
      Begin(group.front()->options);
    } catch (...) {
      BreakOff(run, ClassifyCurrentException());
    }
  }

  // Without savepoints, when every job's caller can undo what a run leaves outside.
  void RunFirstPass(const std::vector<std::shared_ptr<DBTransaction>>& group, FGroupRun& run)
  {
    if (run.broken || !std::all_of(group.begin(), group.end(), [](const std::shared_ptr<DBTransaction>& request) {
          return request->job->Undoable();
        }))
      return;
    switch (RunWithoutSavepoints(group, run)) {
      case EFirstPass::AllReturned:
        run.savepoints = false;
        run.keptPass = &run.firstPass;
        break;
      case EFirstPass::Undone: BeginGroup(group, run); break;
      case EFirstPass::Broken:
        run.broken = true;
        run.keptPass = &run.firstPass;
        break;
    }
  }

  void RunBehindSavepoints(const std::vector<std::shared_ptr<DBTransaction>>& group, FGroupRun& run)
  {
    soci::session& sql = srv.session;
    gamedb::FirebirdSessionBackend* backend = Backend();
    for (const std::shared_ptr<DBTransaction>& request : group) {
      if (run.broken) break;
      // Ended or waiting to run alone after the first pass.
      if (request->runAlone || request->done.getCopy().done) continue;
      for (;;) {
        try {
          backend->savepoint(GROUP_JOB_SAVEPOINT);
        } catch (...) {
          BreakOff(run, ClassifyCurrentException());
          break;
        }
        FFailure failure;
        bool ran = false;
        try {
          request->job->Run(srv, sql, run.savepointPass);
          run.sqlText = sql.get_last_query();
          ran = true;
        } catch (...) {
          failure = ClassifyCurrentException();
        }
        ++request->runsSpent;
        if (ran) {
          run.kept.push_back(request.get());
          break;
        }
        LogRollingBack(failure);
        // Undoes this job's run alone: the jobs before it keep their work.
        bool undone = !failure.connectionLost;
        if (undone) {
          try {
            backend->rollback_to_savepoint(GROUP_JOB_SAVEPOINT);
          } catch (const std::exception& e) {
            undone = false;
            module.Log(EVerbosity::Error, "Could not roll back the transaction: %s", gamedb::LoggableText(e).c_str());
          }
        }
        if (!undone) {
          // Its work may still be in the transaction: the whole of it goes.
          run.lost = run.lost || failure.connectionLost;
          run.broken = true;
          LogFailure(failure, run.sqlText);
          run.touched.push_back(request.get());
          break;
        }
        if (!RunsAgainInGroup(*request, failure, run.sqlText)) break;
      }
    }
  }

  void CommitGroup(const std::vector<std::shared_ptr<DBTransaction>>& group, FGroupRun& run, bool retain)
  {
    if (run.broken || run.kept.empty()) return;
    try {
      const long long transaction = TransactionNumberFor(*run.keptPass);
      for (DBTransaction* request : run.kept) request->job->BeforeCommit(srv, srv.session, *run.keptPass);
      // A job given up (or left to run alone) may have failed on what changed since the
      // chain's snapshot: the chain ends here.
      Commit(retain && run.kept.size() == group.size(), transaction, run.commitSent);
      run.committed = true;
    } catch (...) {
      BreakOff(run, ClassifyCurrentException());
    }
  }

  void EndGroup(const std::vector<std::shared_ptr<DBTransaction>>& group, FGroupRun& run)
  {
    // A transaction on a connection known to be lost is not asked to roll back: the server
    // ends it with the connection.
    if (!run.committed && !run.lost) run.rolledBack = RollBack(EUndo::Full, run.lost) == EUndone::RolledBack;
    if (run.lost) srv.DropCachedStatements();
    // Told before any request of the group ends, so that every caller finds its job settled.
    for (const std::vector<DBTransaction*>* jobs : {&run.kept, &run.touched}) {
      for (DBTransaction* request : *jobs) TellJob(*request->job, run.committed, run.rolledBack, run.commitSent);
    }
    for (DBTransaction* request : run.kept) request->Finish(ERequestOutcome::Finished, run.committed);
    for (DBTransaction* request : run.touched) request->Finish(ERequestOutcome::Finished, /*committed=*/false);
    if (run.broken) {
      // The jobs the group never reached end as dropped rather than stay queued: what broke
      // this transaction could break the next one the same way, without end. (Finish does
      // nothing to the jobs that ended already.)
      for (const std::shared_ptr<DBTransaction>& request : group) {
        if (!request->runAlone) request->Finish(ERequestOutcome::Dropped, /*committed=*/false);
      }
    }
  }

  TDBManager& module;
  TGameDBSrv& srv;
  FLinkWatch& watch;
  // See TDBManager::onRunTimed (empty: nobody asked).
  const std::function<void(float)> onRunTimed;
  // The options of the transaction begun last.
  TransactionOptions optionsInForce;
  // When the open chain of retaining commits began, and how many requests ran in it; empty
  // while no transaction is open.
  std::optional<Clock::time_point> chainBegan;
  unsigned chainJobs = 0;
  // A grouped job's retaining commit is in the open chain: see ExecuteJob for what may still
  // run in it.
  bool groupedChain = false;
};

void TDBManager::DBWorkerThread(std::shared_ptr<WorkThreadData> data, FConnectionSettings settings)
{
  ythread::SetCurrentThreadName(DB_THREAD_NAME);
  data->threadId = gettid();
  if (!persistent.load()) {
    ServeSingleTasks(data, settings);
    return;
  }

  std::unique_ptr<TGameDBSrv> srv;
  bool madeConnection = false;
  try {
    srv.reset(settings.provider ? settings.provider() : nullptr);
    madeConnection = ConnectWith(settings, srv.get()) == 0;
    // Kept before any job can commit on it (gamedb/Attachments.h).
    std::string problem;
    if (madeConnection && !attachments.Adopt(*srv, problem)) {
      Log(EVerbosity::Critical, "The connection to the database %s is not used: %s", settings.server.c_str(),
          problem.c_str());
      ReleaseConnection(*srv);
      madeConnection = false;
    }
  } catch (const std::exception& e) {
    Log(EVerbosity::Error, "Error making the DB connection: %s", gamedb::LoggableText(e).c_str());
  }
  {
    ScopedLock lock(data->status);
    // An attempt that Load gave up on is no longer the module's.
    if (!data->abort.load()) connected = madeConnection;
    *data->status = madeConnection ? EWorkerStatus::Connected : EWorkerStatus::Failed;
  }
  data->statusSignal.notify_all();
  if (!madeConnection) return;
  {
    std::unique_lock<std::mutex> lock(data->status.GetMutex());
    data->statusSignal.wait(lock, [&] { return *data->status != EWorkerStatus::Connected || data->abort.load(); });
    if (*data->status != EWorkerStatus::Serving || data->abort.load()) {
      ReleaseConnection(*srv);
      return;
    }
  }

  SetDBThread(std::this_thread::get_id());
  currentConnection.store(srv.get());
  {
    FLinkWatch watch(*this, settings);
    FWorker serving(*this, *srv, watch, settings.onRunTimed);
    try {
      serving.Serve(*data);
    } catch (const std::exception& e) {
      Log(EVerbosity::Critical, "DB thread stopped serving: %s", gamedb::LoggableText(e).c_str());
    } catch (...) {
      Log(EVerbosity::Critical, "DB thread stopped serving: unknown exception type");
    }
    SetDBThread(std::thread::id());
    currentConnection.store(nullptr);
    // Nothing serves the queue from now on: what is in it, or comes, is dropped.
    CloseQueue();
    // A close during an outage ends it here, the closed queue dropping what comes from now
    // on: left on, it would drop every request of the next start, which has a connection.
    EndOutage();
    serving.Release();
  }
  srv.reset();
  connected = false;
}

void TDBManager::ReleaseConnection(TGameDBSrv& srv)
{
  const long long id = srv.AttachmentId();
  if (srv.DBDisconnect() == 0)
    attachments.Detached(id);
  else
    attachments.ConnectionLost(id);
}
