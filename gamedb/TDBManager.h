#pragma once

// The database module: the one way into a Firebird database. It owns a worker thread, the
// "DB thread", which holds one connection (a TGameDBSrv) and runs database jobs one at a
// time in the order they were requested, each inside a Firebird transaction of its own
// (or, for shareable jobs queued back to back, one transaction kept open with retaining
// commits; or, for grouped jobs queued back to back, one transaction and one commit: see
// ExecuteJob).
//
// A job is a function of the connection and its soci session, or an object
// (gamedb/DBJob.h) that also hears how the transaction holding its runs ended. It must be
// correct when run again from the start: throwing RollbackTransaction undoes its work and
// runs it again at once; throwing RefuseTransaction undoes it and gives the job up at once;
// a conflict with another transaction undoes it, pauses 100-499 ms and runs it again in a
// fresh transaction; a job runs at most RUN_COUNT_MAX times. The pause is spent in the
// queue, not on the DB thread: the requests behind the paused job run meanwhile, except that
// jobs that are not grouped keep their request order among themselves (one queued behind a
// paused one waits for it). A conflict on the last run gives the job up at once. Any other
// failure undoes its work, is logged and gives the job up. Failures never reach the caller
// as exceptions: the typed ExecuteSync returns the caller's default, and only the value of
// a run whose commit succeeded counts. Change memory only after ExecuteSync returned a
// result.
//
// A lost connection (the server went away, or the link broke or went silent) never hangs a
// caller. The request that was running when the loss showed ends as given up (ExecuteSync
// true, the typed form its default: nothing it did counts); every request queued behind it,
// and every request issued while the connection is down, ends at once as dropped
// (ExecuteSync false, WaitForAsyncRequest false, the typed form its default). Meanwhile the
// DB thread reconnects in the background, with a pause that grows from
// RECONNECT_PAUSE_MIN_MS to RECONNECT_PAUSE_MAX_MS between attempts, and requests are served
// again as soon as it is back, on the same connection object (its event registrations kept).
// First the new connection ends the attachments that lost connections left on the server,
// which the server keeps, with their open transactions and the rows they hold, when it heard
// nothing of the loss (a link that went silent); one it cannot end yet is tried again at the
// next reconnect, and whenever LostCommitsMayLand asks. The module keeps its attachments where
// its next start finds them (attachmentsFile): that start's first connection ends those the
// last run left, and AwaitLostAttachmentsEnded waits until none is left (gamedb/Attachments.h).
// Connected() is false during the outage. A link that goes silent (no reset, no answer) is
// found by a watch on the DB thread's calls: a call still waiting after STALL_CHECK_MS makes
// the watch look at the server over a connection of its own; when that fails as well, or the
// server no longer knows the call's attachment, or shows it idle at two looks in a row while
// the call waited on it all along (a link that a firewall froze: new connections pass, the
// old ones stay silent both ways), the waiting call is broken off (the idle attachment counted
// lost and ended first by the module's attachments) and the loss handled as above. A commit
// looks idle while the server writes it: one the server received and whose transaction it
// still lists is waited for up to its bound (its job's, else commitBoundMs); one whose
// transaction ended, or whose request the server's TCP never acknowledged, has a dead link
// (gamedb/LinkWatch.h). A call that waits on work under way at a live server (a commit it
// writes, another transaction's lock, a long statement) is left to wait, unless a request it
// runs has waited past its caller's bound (FJobOptions::boundMs). Closing the module during an outage takes at most a
// connect time-out and a pause. Connects give up on a server that takes the connection and never answers after
// `connectTimeout` (rounded up to whole seconds), so a close after a failed start does not wait
// for the client library's own time-out.
//
// Threads:
//  - ExecuteSync, ExecuteJob, ExecuteAsync, WaitForAsyncRequest, CancelTask and
//    HasCompletedAsyncRequest may be called from any thread. A job issued on the DB thread
//    itself (a job calling ExecuteSync on its own module) runs at once, inside the caller's
//    transaction; a job object, which would hear nothing of that transaction's end, is
//    refused there (ExecuteJob). A job must never wait for a request queued on its own
//    module: it could never start.
//  - Load, RequestClose and Unload are the owner's (the main thread's), one at a time.
//  - The connection, TriggerEvents and the connection's kept statements belong to the DB
//    thread: use them inside jobs only.
//  - No waiter hangs: a request that is cancelled, dropped when the DB thread ends, or issued
//    once the module is closed wakes its waiters with failure.
//
// Locks (in the order they may be taken): the queue mutex (the queue, the last and the
// current request ID, the closed mark), then a request's done mutex. A waiter never holds
// both; the DB thread holds neither while it runs a job. The status mutex of a start attempt
// and the thread-list mutex are taken alone, as are the mutexes of the attachments
// (gamedb/Attachments.h) and of the DB thread's watch and its probe (gamedb/LinkWatch.h).

#include "framework/LangMessages.h"
#include "framework/TAppModule.h"
#include "gamedb/Attachments.h"
#include "gamedb/DBJob.h"
#include "gamedb/TGameDBSrv.h"
#include "ground/Lockable.h"
#include "ground/StopToken.h"
#include "ground/TestPoints.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

DECLARE_LOG_CATEGORY(LogDBManager, VeryVerbose);

// Transaction options of a job; without any: read-write, snapshot, fail at once on a lock
// conflict.
enum class ETransactionFlags : int32_t
{
  ReadCommitted = 0,  // read committed, no record version, wait on lock conflicts
  ReadOnly = 1,
  // With ReadCommitted: a row that another transaction still open has changed (or written) fails
  // the statement at once as a conflict, instead of being waited for. A read in such a
  // transaction that fails no statement saw no row that an open transaction holds: whatever
  // it did not find was not written by a transaction that may still commit.
  FailOnLock = 2,
};

// Thrown by a job to have its work rolled back and the job run again.
class RollbackTransaction : public std::runtime_error
{
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a job whose work is refused (an amount the payer cannot pay): its work is rolled
// back and the job ends as failed at once. A refusal is final: the job is never run again,
// which is for conflicts and lost connections only.
class RefuseTransaction : public std::runtime_error
{
 public:
  using std::runtime_error::runtime_error;
};

class TDBManager : public duziv_sdl2::TAppModule, public LanguageProvider
{
 public:
  using DBFunction = std::function<void(TGameDBSrv*, soci::session&)>;
  using TransactionOptions = std::set<ETransactionFlags>;

  // How ExecuteJob runs a job.
  struct FJobOptions
  {
    TransactionOptions transaction;
    // The longest wait for the job (0: none); a job not yet taken when it passes is
    // cancelled, and one taken runs on without its waiter.
    unsigned timeoutMs = 0;
    // The longest the job may keep its caller waiting (0: no bound), its turn in the queue
    // included. When it passes, a job not yet run (or waiting in the queue between two runs)
    // never runs (again), and one being run has its call broken off as on a lost connection,
    // so that it ends as a lost connection ends it: its commit in doubt when it was sent. The
    // wait ends once the job has: nothing of it runs after its caller stopped waiting. Not with
    // timeoutMs. Within the calling thread's deadline (ground/WaitDeadline.h) when it has one.
    unsigned boundMs = 0;
    // May run in one transaction with the shareable jobs queued next to it, each ending with
    // a retaining commit.
    bool shareable = false;
    // Runs inside a transaction; a job that does not runs on the connection alone and hears
    // of no transaction.
    bool transactional = true;
    // May share one transaction and one commit with the grouped jobs queued next to it (see
    // ExecuteJob); a grouped job is transactional and not shareable.
    bool grouped = false;
    // A grouped job that may run in, and end with a retaining commit of, a chain of grouped
    // jobs (see ExecuteJob).
    bool chainable = false;
  };

  // The first run and the re-runs of one job, together.
  static constexpr unsigned RUN_COUNT_MAX = 10;
  // Pause before re-running a job that met another transaction's lock, so that the other
  // one can finish; drawn from [MIN, MIN + SPREAD).
  static constexpr unsigned CONFLICT_PAUSE_MIN_MS = 100;
  static constexpr unsigned CONFLICT_PAUSE_SPREAD_MS = 400;
  static constexpr uint32_t DEFAULT_TRIES = 10;
  static constexpr uint32_t DEFAULT_CONNECT_TIMEOUT_MS = 2000;
  // Between two start attempts of Load.
  static constexpr unsigned START_RETRY_PAUSE_MS = 1000;
  // How often a start attempt that was given up is broken off while the close waits for its
  // thread: its connect can wait on a silent server without end (see BlockedWait.h).
  static constexpr unsigned ABANDONED_BREAK_OFF_MS = 100;
  // Between two reconnect attempts after the connection was lost: the first pause, doubled
  // after each failed attempt up to the longest, so a long outage costs the server little
  // and a short one little time.
  static constexpr unsigned RECONNECT_PAUSE_MIN_MS = 200;
  static constexpr unsigned RECONNECT_PAUSE_MAX_MS = 5000;
  static_assert(RECONNECT_PAUSE_MIN_MS > 0 && RECONNECT_PAUSE_MIN_MS <= RECONNECT_PAUSE_MAX_MS);
  // A call of the DB thread on its connection that has waited this long makes the watch look
  // whether the server still answers; also the interval of the looks that follow.
  static constexpr unsigned STALL_CHECK_MS = 2000;
  // Once the program is asked to quit, a call that waits is looked at this soon and this often
  // instead: the stop does not wait for the stall checks of a call on a dead link.
  static constexpr unsigned QUIT_LOOK_MS = 200;
  // How long the watch's own connection may take before the server counts as gone.
  static constexpr unsigned PROBE_CONNECT_TIMEOUT_S = 3;
  // The default of commitBoundMs. A RAM clear's commit of a few million rows took the server
  // 12-24 s with a 1 GB page cache and forced writes, a usual tuning of a site's server (it
  // then writes every page it kept dirty): minutes leave room for larger books.
  static constexpr uint32_t DEFAULT_COMMIT_BOUND_MS = 300000;
  // Less than two looks would take every slow commit for a dead link again.
  static constexpr uint32_t COMMIT_BOUND_MIN_MS = 3 * STALL_CHECK_MS;
  static_assert(DEFAULT_COMMIT_BOUND_MS >= COMMIT_BOUND_MIN_MS);
  // A chain of shareable (or chainable grouped) jobs linked by retaining commits is one
  // Firebird transaction, and its snapshot holds back the garbage collection of the whole
  // database while it is open. A chain therefore ends with a full commit after this many
  // jobs, or once it is `retainChainMs` old; a chain left open with nothing queued behind it
  // is committed then.
  static constexpr unsigned RETAIN_CHAIN_JOBS_MAX = 100;
  static constexpr uint32_t DEFAULT_RETAIN_CHAIN_MS = 250;
  // The most grouped jobs that share one commit. A job of a group waits for the jobs before
  // it and for their commit: the bound keeps that wait to a few milliseconds of work.
  static constexpr unsigned GROUP_JOBS_MAX = 64;
  static_assert(GROUP_JOBS_MAX >= 2);
  // While a start waits for lost attachments to end: how often it tries to end them (an
  // operator's end is seen within it), and how often each one left is reported again.
  static constexpr unsigned ATTACHMENT_LOOK_MS = 1000;
  static constexpr unsigned ATTACHMENT_REPORT_MS = 30000;
  static_assert(ATTACHMENT_LOOK_MS <= ATTACHMENT_REPORT_MS);

  enum class EWorkerStatus : int32_t
  {
    Failed = 0,
    Starting = 1,
    Connected = 2,
    Serving = 3,
  };

  // How a request ended, as its waiters learn it.
  enum class ERequestOutcome : int32_t
  {
    Pending = 0,
    Finished = 1,  // the DB thread ran it (its job succeeded or was given up)
    Dropped = 2,   // it never ran: cancelled, empty, or dropped when the DB thread ended
  };

  // One queued request, shared between the queue, the DB thread and any waiter.
  struct DBTransaction
  {
    struct FDone
    {
      bool done = false;
      ERequestOutcome outcome = ERequestOutcome::Pending;
      // The job's last run returned and its commit (if it had one) succeeded.
      bool committed = false;
    };

    DBTransaction(unsigned long id, std::shared_ptr<gamedb::IDBJob> requestJob, const FJobOptions& jobOptions);
    // Marks the request dropped if nobody finished it, and wakes every waiter.
    ~DBTransaction();
    DBTransaction(const DBTransaction&) = delete;
    DBTransaction& operator=(const DBTransaction&) = delete;

    // The first call wins; later ones change nothing. Wakes every waiter.
    void Finish(ERequestOutcome outcome, bool committed);
    // Waits for the end; nullopt when the time-out (0: none) passed first.
    std::optional<FDone> Wait(unsigned timeoutMs);
    std::optional<FDone> WaitUntil(std::chrono::steady_clock::time_point until);

    const unsigned long ID;
    // Null for an empty request: dropped when its turn comes.
    const std::shared_ptr<gamedb::IDBJob> job;
    const bool shareable;
    const bool transactional;
    const TransactionOptions options;
    // May share one transaction and commit with the grouped requests queued next to it.
    const bool groupable;
    // See FJobOptions::chainable.
    const bool chainable;
    // When its caller's bound (FJobOptions::boundMs) passes; the end of time without one.
    const std::chrono::steady_clock::time_point deadline;
    // The DB thread's own: the runs spent so far, in groups and alone together (at most
    // RUN_COUNT_MAX), and whether a grouped request met a conflict (it then runs alone, after
    // the conflict pause).
    unsigned runsSpent = 0;
    bool runAlone = false;
    // A request that met a conflict waits for its pause in the queue, not on the DB thread:
    // the requests behind it run meanwhile (but for the ones not grouped behind one not
    // grouped, which keep their order). Not taken before this time.
    std::chrono::steady_clock::time_point runAfter;  // under the queue mutex
    // The DB thread took it: it runs, or waits in the queue between two runs, and is no
    // longer cancelled by a waiter that gives up.
    bool taken = false;  // under the queue mutex
    // Taken and not waiting in the queue between two runs: the DB thread runs it now.
    bool running = false;  // under the queue mutex
    std::condition_variable doneSignal;
    ThreadSafeProperty<FDone, std::mutex> done;
  };

  // Shared between Load and the worker of one start attempt.
  struct WorkThreadData
  {
    std::atomic<bool> abort{false};
    ThreadSafeProperty<EWorkerStatus, std::mutex> status{EWorkerStatus::Starting};
    std::condition_variable statusSignal;
    // The worker's thread ID (0 until it runs), to break off a connect it waits in.
    std::atomic<pid_t> threadId{0};
    // The program was asked to quit while Load waited for this attempt (under the status
    // mutex).
    bool quitRequested = false;
  };

  // Shared between the worker and one "DB task" thread (no persistent connection).
  struct SingleTaskData
  {
    std::shared_ptr<WorkThreadData> workerData;
    // The task's connection is made (a one-shot semaphore).
    std::mutex connectedMutex;  // guards connectedCount; taken alone
    std::condition_variable connectedSignal;
    unsigned connectedCount = 0;
    ThreadSafeProperty<bool, std::mutex> abandoned{false};
    std::shared_ptr<gamedb::IDBJob> job;
    // The job ran and was committed (0), threw (1), or did not run (-1).
    std::atomic<int> result{-1};
  };

  explicit TDBManager(bool ownedByApplication = true);
  // Ends the worker first: a module is never destroyed with a thread running.
  ~TDBManager() override;

  const logs::LogCategory& GetLogCategory() const override { return LogDBManager; }

  // Resolves the connection settings and starts the worker: 0 when it serves (with
  // `persistent` off, as soon as it is started); -1 when the last attempt timed out or
  // nothing could be started, or the program was asked to quit meanwhile (quitToken stopped,
  // which ends the start at once, whatever attempt it is at); -2 when the worker could not
  // connect.
  int Load(void* data) override;
  // Waits for every request issued so far, then stops the worker and joins every thread.
  // Requests issued afterwards are dropped. Safe to call again. During an outage it takes
  // seconds (the pending requests are dropped already).
  void RequestClose() override;
  int Unload() override;

  // Runs the job and waits for it, at most timeoutMs (0: without limit). True when the
  // worker finished it, given up or not; false when the wait timed out (a job not yet
  // taken is then cancelled) or the request was dropped. On the DB thread the job runs at
  // once and its exception reaches the caller.
  bool ExecuteSync(const DBFunction& function, unsigned timeoutMs, bool shareable, bool transactional,
                   const TransactionOptions& options);

  // The same for a job with a result: the value returned by the job's last run when that
  // run's commit succeeded, else `def` (also on a time-out or a dropped request).
  template <typename T, typename R>
  R ExecuteSync(const std::function<R(T*, soci::session&)>& function, R def, unsigned timeoutMs, bool shareable,
                bool transactional, const TransactionOptions& options);
  // The same with the job's options (neither grouped nor chainable): its bound among them.
  template <typename T, typename R>
  R ExecuteSync(const std::function<R(T*, soci::session&)>& function, R def, const FJobOptions& options);

  // Runs the job object with the options and waits for it (at most options.timeoutMs): true
  // when its last run returned and its commit succeeded. The job runner tells the job how
  // the transaction holding its runs ended (see gamedb/DBJob.h) before this returns. On the
  // module's own DB thread it is refused (false, logged; an assertion where assertions are
  // on) and never runs: run inside the calling job's transaction, it would hear nothing of
  // that transaction's end.
  //
  // Group commit: a grouped job (not shareable, transactional) may share its Firebird
  // transaction and its commit with the grouped jobs queued next to it (same transaction
  // options, at most GROUP_JOBS_MAX together), each refused or committed on its own: each
  // job's runs are undone alone, every job's BeforeCommit runs before the one commit, and a
  // throwing BeforeCommit or a failed commit fails every job of the group. A group of
  // Undoable jobs first runs without savepoints, and its jobs may Join a pass to share their
  // work. A chainable job may end with a retaining commit of a chain whose snapshot it reads.
  // The whole contract: docs/durability.md ("The group commit").
  bool ExecuteJob(const std::shared_ptr<gamedb::IDBJob>& job, const FJobOptions& options);

  // Queues the job and returns its request ID (1, 2, ...).
  unsigned long ExecuteAsync(DBFunction function, bool shareable, bool transactional, TransactionOptions options);
  // ID 0 stands for the last ID issued. True when the request is finished (or its ID is
  // below every queued one); false when it is unknown, was dropped, was issued after the
  // close, or the time-out (0: none) passed, in which case a request not yet taken is
  // cancelled.
  bool WaitForAsyncRequest(unsigned long id, unsigned timeoutMs);
  // Removes a request the DB thread has not taken yet and wakes its waiters with failure.
  void CancelTask(unsigned long id);
  bool HasCompletedAsyncRequest(unsigned long id) const;

  bool IsInDBThread() const;
  // Whether the calling thread is serving some module's jobs now (any module's DB thread, or a
  // "DB task" thread while it runs its job): what callers that wait for jobs assert they are not.
  static bool OnADBThread();
  bool Connected() const { return connected.load(); }
  // Calls `call` once, on the DB thread, when the connection is back after the outage under
  // way (or the next one): right after the requests are served again, before any of them
  // runs. For work that has to wait until the database answers again (settling a commit
  // whose answer was lost); `call` must not wait for a request of this module. A close does not
  // drop it: it stays stored, uncalled, for the next reconnect after an outage, in a later
  // start of the module too (a caller that registers once until it is called relies on that);
  // only the module's destruction drops it. A start's first connection is no reconnect and
  // calls nothing.
  void WhenReconnected(std::function<void()> call);
  // Can what a lost connection of this module sent still commit? Ends, from the module's
  // connection, every attachment that a connection this module lost left on the server (in
  // this run, or in the run before this start) and answers: false once every one of them is
  // known ended (ended by the module, or no longer listed as that same attachment), true while
  // one may still be listed (it could not be ended: logged, with why), nullopt when the server
  // could not be asked. Whatever such a connection sent may be taken as never committed only
  // after a false, and only by what the database shows from then on. Queued as a job that
  // runs on the connection alone, and waited for (at most `boundMs`, see FJobOptions::boundMs;
  // 0: no bound; past it nullopt): callable from any thread but the module's DB thread (where
  // it answers nullopt).
  std::optional<bool> LostCommitsMayLand(unsigned boundMs = 0);
  // For a start, before it settles or writes anything: waits until every attachment of a
  // connection these modules lost (the last run's too) is known ended, trying to end them
  // every ATTACHMENT_LOOK_MS. Each one that cannot be ended is logged Critical with its number
  // and the statement that ends it, again every ATTACHMENT_REPORT_MS while it stays; one of
  // another user that this login cannot see (the last run logged in as another user), whose
  // end it could never tell, also with when to remove the module's attachmentsFile, once the
  // program is stopped, for the next start to go on. False when the stop came first. From any
  // thread but the modules' DB threads.
  static bool AwaitLostAttachmentsEnded(const std::vector<TDBManager*>& modules, const TStopToken& stop);
  // The requests queued and not yet ended, the one running included.
  std::size_t QueuedRequests() const;
  // On the DB thread: the events posted since the last call (Firebird events the
  // connection listens for).
  void TriggerEvents(std::map<std::string, unsigned long>& events) const;

  // Makes new, unconnected connection objects; used from the next start attempt on.
  void SetProvider(std::function<TGameDBSrv*()> newProvider);
  // Copies `alias` (when set) into the connection and connects it with the settings:
  // TGameDBSrv::Load's result, -1 for a null connection.
  int LoadProvider(TGameDBSrv* srv) const;
  // Copies the settings into the live connection; they take effect at its next connect.
  void UpdateConnectionChanges();

  // --- Parameters held in the database, in English. ---
  Parameter GetSpecificParam(const std::string& client, const std::string& name);
  void SetSpecificParam(const std::string& client, const std::string& changeLog, const std::string& name,
                        const std::string& value, const std::string& caption, const std::string& description,
                        bool withoutChangeLog);
  std::string SetSpecificParamSync(const std::string& client, const std::string& changeLog, const std::string& name,
                                   const std::string& value, const std::string& caption, const std::string& description,
                                   bool withoutChangeLog);
  void DeleteSpecificParam(const std::string& client, const std::string& name);

  // --- LanguageProvider. ---
  void SetMessage(int id, const std::string& text) override;
  std::map<ELanguage, std::string> GetLanguages() override;
  void LoadMessages(TLangDescriptor& descriptor) override;

  // Start attempts of Load.
  uint32_t tries = DEFAULT_TRIES;
  // True: one connection kept by the DB thread. False: a "DB task" thread and connection
  // per request, without re-runs.
  std::atomic<bool> persistent{true};
  // How long Load waits for the worker to connect.
  std::atomic<uint32_t> connectTimeout{DEFAULT_CONNECT_TIMEOUT_MS};
  // The longest a chain of retaining commits stays open (see RETAIN_CHAIN_JOBS_MAX).
  std::atomic<uint32_t> retainChainMs{DEFAULT_RETAIN_CHAIN_MS};
  // How long the watch waits on a commit that the server may still be writing, for a job without
  // a bound of its own (FJobOptions::boundMs, which is the commit's bound when set): the server
  // received the commit's request and still lists its transaction, and shows nothing else of
  // it (see gamedb/LinkWatch.h). Past it the commit is judged as any other request: idle at two
  // looks, its link is taken for dead and the commit is in doubt. Read when a commit begins;
  // values below COMMIT_BOUND_MIN_MS count as that.
  std::atomic<uint32_t> commitBoundMs{DEFAULT_COMMIT_BOUND_MS};
  // Read committed transactions read the last committed version of a row that a transaction
  // still open holds, neither waiting on it nor failing on it, whatever they ask for: what
  // every read committed transaction does on Firebird 4 and later with ReadConsistency (their
  // default). For tests that show on this server what the program makes of such a server's
  // reads; the programs leave it off.
  std::atomic<bool> consistentReadCommitted{false};
  // Back-pressure on background work: ExecuteAsync waits while this many requests are
  // queued (0: no limit), so a producer faster than the database is slowed down instead of
  // piling up work that a crash loses. Never on the DB thread itself, whose own jobs are
  // what empties the queue. Waiters are released by the close and by a lost connection.
  std::atomic<uint32_t> asyncQueueMax{0};
  // What the points of a job hand their action: the module, and whether the job was queued by
  // ExecuteAsync, which nobody waits for.
  struct FJobStep
  {
    const TDBManager& module;
    bool queued;
  };
  // Where tests hear the module's jobs (count runs, put a fault of the caller's own code around
  // a job). Every module passes them: the action tells its module by FJobStep::module.
  struct JobPoints
  {
    // On the caller's thread, before its job is queued or run at once on the DB thread. What
    // the action throws leaves the call, and the job neither runs nor is queued.
    static constexpr test_points::FPointWith<FJobStep> Submitting{"db-job.submitting"};
    // Before each run of a job (a run again too), on the thread that runs it.
    static constexpr test_points::FPointWith<FJobStep> Running{"db-job.running"};
  };
  // Connection settings, filled by the owner before Load. user and password are credential
  // texts (see TGameDBSrv); empty ones are taken from the parameters "DBServer", "DBUser"
  // and "DBPass". alias, when set, replaces the connection's own.
  std::string server;
  std::string alias;
  std::string user;
  std::string password;
  // Where the module keeps the attachments of its run for its next start (a file of its own,
  // set before Load): empty keeps them in memory only, and a start then knows nothing of the
  // attachments an earlier run left.
  std::filesystem::path attachmentsFile;
  // The program's quit, handed by the owner before Load (the program hands its application's
  // quit token): once it is stopped, a start ends its attempts at once (Load), and the link
  // watch looks at a waiting call every QUIT_LOOK_MS. A module given none never sees a quit.
  std::optional<TStopToken> quitToken;
  // Hears how long each run of the DB thread took, in milliseconds: a request run alone or a
  // group, from the start of its work to the end of its transaction (the program hands its
  // application's profile of the database's time). Called on the DB thread, so it must be quick
  // and call nothing of the module; set before Load. A module given none times nothing.
  std::function<void(float durationMs)> onRunTimed;

 private:
  // What one worker needs of the module's settings, copied when it starts.
  struct FConnectionSettings
  {
    std::function<TGameDBSrv*()> provider;
    std::string server;
    std::string alias;
    std::string user;
    std::string password;
    unsigned connectTimeoutS = 0;
    std::optional<TStopToken> quitToken{};
    std::function<void(float durationMs)> onRunTimed{};
  };
  struct FRunResult
  {
    bool committed = false;
    bool connectionLost = false;
    // The request met a conflict and stays queued for a later run (see runAfter).
    bool deferred = false;
  };
  class FWorker;
  class FLinkWatch;

  // `background`: an asynchronous request, held back while the queue is full.
  std::shared_ptr<DBTransaction> Submit(std::shared_ptr<gamedb::IDBJob> job, const FJobOptions& options,
                                        bool background);
  // A function as a job object (none for an empty function).
  static std::shared_ptr<gamedb::IDBJob> FunctionJob(DBFunction function);
  static FJobOptions PlainOptions(unsigned timeoutMs, bool shareable, bool transactional,
                                  const TransactionOptions& options);
  // Wraps a typed job so that it stores its result (shared: after a wait that timed out the
  // job may still run).
  template <typename T, typename R>
  static DBFunction StoringResult(const std::function<R(T*, soci::session&)>& function,
                                  const std::shared_ptr<std::optional<R>>& result);
  // A request left the queue: a producer held back may go on.
  void NotifyQueueSpace();
  // Waits for the request; on a time-out cancels it (when not yet taken). nullopt: timed out.
  // A request with a bound is waited for to its end (see FJobOptions::boundMs).
  std::optional<DBTransaction::FDone> WaitFor(const std::shared_ptr<DBTransaction>& request, unsigned timeoutMs);
  // The request's bound passed: when the DB thread does not run it now, it leaves the queue
  // and ends (dropped when it never ran, given up when it waits between two runs). One being
  // run is left to the watch, which breaks its call off.
  void GiveUp(const std::shared_ptr<DBTransaction>& request);
  // Runs the job on the calling (DB) thread, inside whatever transaction is open.
  void RunInline(gamedb::IDBJob& job);
  // Waits until every request issued so far has ended.
  void WaitForIssuedRequests();
  // Stops accepting requests and drops every queued one; their waiters learn failure.
  void CloseQueue();
  void DropQueued();
  // The worker found the connection lost: requests fail at once until EndOutage.
  void BeginOutage();
  void EndOutage();
  // The settings of Load, with the connect time-out taken from connectTimeout.
  FConnectionSettings CurrentSettings() const;
  // Joins them; a start attempt's connect still waiting is broken off first.
  void JoinAbandonedThreads();
  // `attempt`: the start attempt the thread runs (empty for a "DB task" thread).
  void KeepAbandonedThread(std::thread thread, std::shared_ptr<WorkThreadData> attempt = {});
  static int ConnectWith(const FConnectionSettings& settings, TGameDBSrv* srv);

  void DBWorkerThread(std::shared_ptr<WorkThreadData> data, FConnectionSettings settings);
  int DBSingleTask(std::shared_ptr<SingleTaskData> data, FConnectionSettings settings);
  void ServeSingleTasks(const std::shared_ptr<WorkThreadData>& data, const FConnectionSettings& settings);
  void SetDBThread(std::thread::id id);
  // Closes the connection (the DB thread's, or a start attempt's): one detached is forgotten
  // by the module's attachments, one that was not may still be listed (the next start ends
  // it).
  void ReleaseConnection(TGameDBSrv& srv);
  // On the DB thread, or on the watch's "DB probe" with a connection of its own: ends the lost
  // attachments (gamedb::TAttachments::EndLost), logging each one ended and each one left;
  // those left, each with why.
  std::vector<gamedb::TAttachments::FLost> EndLostAttachments(TGameDBSrv& srv);
  // The Critical lines of a start that waits for the lost attachments `left`: each with its
  // number and what ends the wait (the statement that ends it; for one this login cannot see,
  // also when to remove the module's file of attachments).
  void LogLeftAttachments(const std::vector<gamedb::TAttachments::FLost>& left) const;
  // The one line of how ending an attachment went, whoever ended it (the reconnect's or the
  // start's pass over the lost ones, the watch on a dead link); `leftBy` names what left it.
  void LogAttachmentEnd(long long attachment, const char* leftBy, bool ended, const std::string& problem) const;

  // The module's attachments: the connection in use and the lost ones not yet seen ended.
  gamedb::TAttachments attachments;

  std::shared_ptr<WorkThreadData> workerData;
  // The worker's connection while it serves (or a DB task's while it runs), else null.
  std::atomic<TGameDBSrv*> currentConnection{nullptr};
  // The "DB thread": started by Load, joined by RequestClose.
  std::thread worker;
  ThreadSafeProperty<std::thread::id, std::recursive_mutex> dbThreadIdentity;
  std::atomic<bool> connected{false};
  unsigned long lastRequestID = 0;  // under the queue mutex
  std::condition_variable queueSignal;
  // Wakes producers held back by asyncQueueMax; paired with the queue mutex.
  std::condition_variable queueSpaceSignal;
  // Queued requests by ID, lowest first. Its mutex also guards lastRequestID and
  // queueClosed.
  ThreadSafeProperty<std::map<unsigned long, std::shared_ptr<DBTransaction>>, std::mutex> queue;
  std::function<TGameDBSrv*()> provider;
  ThreadSafeProperty<unsigned int, std::recursive_mutex> liveDBTasks{0u};
  // Set once the module closed (or could not start): new requests are dropped at once.
  bool queueClosed = false;  // under the queue mutex
  // The lowest ID that the close dropped unrun (or issued after it).
  unsigned long firstDroppedID = 0;  // under the queue mutex
  // The connection is lost and not yet back: requests are dropped as they come.
  bool linkDown = false;  // under the queue mutex
  // The lowest ID the current outage dropped (or will drop).
  unsigned long outageFirstID = 0;  // under the queue mutex
  // The IDs earlier outages dropped, as closed ranges in ID order.
  std::vector<std::pair<unsigned long, unsigned long>> droppedInOutages;  // under the queue mutex
  // What WhenReconnected was given, for the end of the outage.
  std::vector<std::function<void()>> reconnectCalls;  // under the queue mutex
  // Start attempts that Load gave up on and "DB task" threads the worker stopped waiting
  // for: they end by themselves once their connect returns, and are joined at close.
  struct FAbandoned
  {
    std::thread thread;
    std::shared_ptr<WorkThreadData> attempt;
  };
  std::mutex abandonedMutex;  // guards abandonedThreads; taken alone
  std::vector<FAbandoned> abandonedThreads;
};

template <typename T, typename R>
R TDBManager::ExecuteSync(const std::function<R(T*, soci::session&)>& function, R def, unsigned timeoutMs,
                          bool shareable, bool transactional, const TransactionOptions& options)
{
  return ExecuteSync(function, std::move(def), PlainOptions(timeoutMs, shareable, transactional, options));
}

template <typename T, typename R>
R TDBManager::ExecuteSync(const std::function<R(T*, soci::session&)>& function, R def, const FJobOptions& options)
{
  auto result = std::make_shared<std::optional<R>>();
  const std::shared_ptr<gamedb::IDBJob> job = FunctionJob(StoringResult(function, result));
  if (IsInDBThread()) {
    RunInline(*job);
    return result->has_value() ? std::move(**result) : std::move(def);
  }
  FJobOptions jobOptions = options;
  jobOptions.grouped = false;
  jobOptions.chainable = false;
  const std::optional<DBTransaction::FDone> end =
    WaitFor(Submit(job, jobOptions, /*background=*/false), jobOptions.timeoutMs);
  // Read only after the DB thread finished with the request: its done mutex orders the write.
  if (end && end->outcome == ERequestOutcome::Finished && end->committed && result->has_value())
    return std::move(**result);
  return def;
}

template <typename T, typename R>
TDBManager::DBFunction TDBManager::StoringResult(const std::function<R(T*, soci::session&)>& function,
                                                 const std::shared_ptr<std::optional<R>>& result)
{
  return [function, result](TGameDBSrv* srv, soci::session& sql) {
    T* typed = dynamic_cast<T*>(srv);
    if (typed == nullptr) throw std::runtime_error("Provider is not of this type!");
    *result = function(typed, sql);
  };
}
