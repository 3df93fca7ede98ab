// The DB thread: connecting, taking requests in order and running each one inside its
// Firebird transaction with the re-run rules; and the "DB task" threads of the mode
// without a persistent connection.
#include "gamedb/TDBManager.h"

#include "framework/TApplication.h"
#include "framework/TLogManager.h"
#include "gamedb/Attachments.h"
#include "gamedb/BlockedWait.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/NextJob.h"
#include "ground/ThreadName.h"

#include <ibase.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

namespace
{
using Clock = std::chrono::steady_clock;
using logs::EVerbosity;

const char* const DB_THREAD_NAME = "DB thread";
const char* const DB_TASK_THREAD_NAME = "DB task";
const char* const DB_WATCH_THREAD_NAME = "DB watch";
const char* const DB_PROBE_THREAD_NAME = "DB probe";
// Application log line type of the DB task's failure line.
constexpr unsigned LOG_LINE_NORMAL = 0;
// The savepoint each job of a group runs behind; each job's mark replaces the one before.
const char* const GROUP_JOB_SAVEPOINT = "GROUPED_JOB";

enum class EFailureKind
{
  ReRun,
  Refused,
  Conflict,
  SociError,
  SqlException,
  TaskException,
};

struct FFailure
{
  EFailureKind kind = EFailureKind::TaskException;
  std::string text;
  bool connectionLost = false;
};

// Call only inside a catch block.
FFailure ClassifyCurrentException()
{
  try {
    throw;
  } catch (const RollbackTransaction& e) {
    return {EFailureKind::ReRun, e.what(), false};
  } catch (const RefuseTransaction& e) {
    return {EFailureKind::Refused, e.what(), false};
  } catch (const soci::firebird_soci_error& e) {
    const bool lost = gamedb::IsConnectionLost(e);
    // A conflict is recognised by any of its codes anywhere in the status vector.
    if (gamedb::IsTransactionConflict(e)) return {EFailureKind::Conflict, gamedb::LoggableText(e), lost};
    const ISC_LONG sqlCode = gamedb::SqlCode(e.status_);
    if (sqlCode <= -901) return {EFailureKind::SociError, e.get_error_message(), lost};
    char text[4096];
    std::snprintf(text, sizeof text, "%d/%d: %s", static_cast<int>(sqlCode),
                  static_cast<int>(gamedb::PrimaryErrorCode(e.status_)), gamedb::LoggableText(e).c_str());
    return {EFailureKind::SqlException, text, lost};
  } catch (const soci::soci_error& e) {
    return {EFailureKind::SociError, gamedb::LoggableText(e), false};
  } catch (const std::exception& e) {
    return {EFailureKind::TaskException, gamedb::LoggableText(e), false};
  } catch (...) {
    return {EFailureKind::TaskException, "unknown exception type", false};
  }
}

// The transaction parameter block (without its version byte) for a job's options;
// `consistentReads`: see TDBManager::consistentReadCommitted.
std::vector<char> TransactionBlockFor(const TDBManager::TransactionOptions& options, bool consistentReads)
{
  const bool readOnly = options.count(ETransactionFlags::ReadOnly) > 0;
  const bool readCommitted = options.count(ETransactionFlags::ReadCommitted) > 0;
  const bool failOnLock = options.count(ETransactionFlags::FailOnLock) > 0;
  std::vector<char> block;
  block.push_back(readOnly ? isc_tpb_read : isc_tpb_write);
  if (readCommitted) {
    block.push_back(isc_tpb_read_committed);
    block.push_back(consistentReads ? isc_tpb_rec_version : isc_tpb_no_rec_version);
    block.push_back(failOnLock ? isc_tpb_nowait : isc_tpb_wait);
  } else {
    block.push_back(isc_tpb_concurrency);
    block.push_back(isc_tpb_nowait);
  }
  return block;
}

// Tells a job how the transaction that held its run ended (gamedb/DBJob.h): committed;
// rolled back, which is known once a rollback went through, and certain while the commit
// was never sent (the server can then only roll the run's work back, whatever becomes of the
// connection); else unknown (the commit was sent and no answer came back).
void TellJob(gamedb::IDBJob& job, bool committed, bool rolledBack, bool commitSent)
{
  if (committed)
    job.Committed();
  else if (rolledBack || !commitSent)
    job.RolledBack();
  else
    job.CommitInDoubt();
}

void ReportDatabaseFrame(Clock::time_point start)
{
  if (duziv_sdl2::pApp == nullptr) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  duziv_sdl2::pApp->PushNewFrame(duziv_sdl2::EFrameType::Database, static_cast<float>(micros) * 0.001f);
}
}  // namespace

// Watches the DB thread's calls on its connection, from a thread of its own ("DB watch"). A
// call still waiting after STALL_CHECK_MS may be stuck on a link that went silent: the watch
// then looks at the server over a connection of its own, every STALL_CHECK_MS while the call
// waits, and breaks the waiting call off (the connection's socket is closed, so the call fails
// as a lost connection) when:
//  - the server does not answer the look;
//  - the server answers but no longer knows the call's attachment: it ended its side of the
//    connection, and the end never reached the waiting call;
//  - the server shows the attachment idle at two looks in a row while the call's thread waited
//    on its socket all along, using no processor time in between: the link is dead (a router
//    or firewall between them lost the connection's state and drops all that comes on it, while
//    new connections pass). Nothing of the call is under way at the server, so no answer will
//    ever come. Its connection counts as lost, and the module's attachments end it first
//    (through the watch's connection: the user may end its own), so that whatever it sent can
//    no longer land; when it cannot be ended, the call is broken off all the same, and the
//    attachments keep it for their next try.
// What the server shows (measured on Firebird 3.0.11): an attachment is at work
// (MON$ATTACHMENTS.MON$STATE 1, its transaction's MON$STATE 1) while a request of it runs there: a
// statement waiting on another transaction's lock, a long statement, a commit whose commit trigger
// runs (which shows no statement in MON$STATEMENTS). Such a call is left alone, and looked at
// again: once it ends and its answer is lost in a dead link, the attachment shows idle. A commit
// without a trigger running that the server is still writing shows nothing of it: the attachment 0,
// its transaction still listed with 0, no statement, its MON$IO_STATS unchanged (a commit of
// 900,000 rows, 3 s at the server, looked at five times). A commit the server takes longer than two
// looks to write is thus taken for a dead link: its attachment is ended and the call broken off,
// and the commit is in doubt, settled as any other once its attachment is known ended (a commit of
// the wallet's takes milliseconds).
// (A statement that waited on a lock when the link died stays at work even once the lock is
// released; only a caller's bound ends a wait on it.) An attachment shows idle (0, its open
// transaction's 0, its statements' 0) with nothing under way: between two calls, and after a call
// whose request or whose answer the link lost. A job may leave the server idle between its round
// trips while it works on its own: the two idle looks count only when the call's thread waited on
// the server across both, which its processor time shows. A call is also broken off once a request
// it runs has waited past the bound its caller set (FJobOptions::boundMs), whatever the server
// shows, though never before it has run STALL_CHECK_MS itself. Once the program is asked to quit,
// the looks come every QUIT_LOOK_MS, so that its stop waits for no stall check; a call broken off
// then is in doubt as any other.
class TDBManager::FLinkWatch
{
 public:
  FLinkWatch(TDBManager& owner, FConnectionSettings connectionSettings) :
      module(owner),
      settings(std::move(connectionSettings))
  {
    thread = std::thread([this] { Watch(); });
  }
  // Stops and joins the thread: first line, before the fields it reads go.
  ~FLinkWatch()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
  FLinkWatch(const FLinkWatch&) = delete;
  FLinkWatch& operator=(const FLinkWatch&) = delete;

  // One watched call: from construction to destruction, on the DB thread. Without a backend
  // (no connection) nothing is watched. `attachment` is the server's number of the
  // connection's attachment (0: unknown); `deadline`, the earliest bound of the requests the
  // call runs.
  class FCall
  {
   public:
    FCall(FLinkWatch& owner, gamedb::FirebirdSessionBackend* backend, long long attachment,
          Clock::time_point deadline = Clock::time_point::max()) :
        watch(owner)
    {
      if (backend == nullptr) return;
      Begin(backend, 0, attachment, deadline);
    }
    // An attachment being made by the thread `connectingThread` (the calling one), which has
    // no handle to break it off with until it returns.
    FCall(FLinkWatch& owner, pid_t connectingThread) : watch(owner)
    {
      Begin(nullptr, connectingThread, 0, Clock::time_point::max());
    }
    // The watch never touches the backend after this returns.
    ~FCall()
    {
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.call = 0;
        watch.backend = nullptr;
        watch.connecting = 0;
        watch.attachment = 0;
      }
      watch.changed.notify_all();
    }
    FCall(const FCall&) = delete;
    FCall& operator=(const FCall&) = delete;

   private:
    void Begin(gamedb::FirebirdSessionBackend* backend, pid_t connectingThread, long long attachment,
               Clock::time_point deadline)
    {
      clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
      const bool timed = pthread_getcpuclockid(pthread_self(), &clock) == 0;
      {
        std::lock_guard<std::mutex> lock(watch.mutex);
        watch.call = ++watch.lastCall;
        watch.backend = backend;
        watch.attachment = attachment;
        watch.connecting = connectingThread;
        watch.callThread = gettid();
        watch.callClock = clock;
        watch.callClockKnown = timed;
        watch.callStart = Clock::now();
        watch.callDeadline = deadline;
      }
      watch.changed.notify_all();
    }

    FLinkWatch& watch;
  };

 private:
  enum class EProbe
  {
    // The server answers; the watched attachment is at work there, or was not asked about.
    Answers,
    Silent,
    // The server answers, but the watched attachment is not among its attachments.
    AttachmentGone,
    // The server answers and shows the watched attachment idle: nothing of it under way there.
    Idle,
  };

  // A connection of the watch's own to the server, made at once, on a thread of its own: its
  // attach and its statements can meet the same endless wait as the DB thread's, and are broken
  // off the same way when they outlast their limit. A server that answers with a refusal (no
  // free connection, a login problem) still answers. Once connected, it asks the server how it
  // shows attachment `attachmentId` (0: not asked); a question the server does not answer (no
  // rights to see it) counts as an attachment at work.
  class FProbe
  {
   public:
    FProbe(TDBManager& owner, const FConnectionSettings& connectionSettings, long long attachmentId) :
        module(owner),
        thread([this, connectionSettings, attachmentId] { Probe(connectionSettings, attachmentId); })
    {
    }
    // Lets the probe's thread go and joins it (its disconnect is broken off like its calls).
    ~FProbe()
    {
      std::unique_lock<std::mutex> lock(mutex);
      command = ECommand::LetGo;
      changed.notify_all();
      WaitBreakingOff(lock, [this] { return finished; });
      lock.unlock();
      thread.join();
    }
    FProbe(const FProbe&) = delete;
    FProbe& operator=(const FProbe&) = delete;

    // How the server shows the attachment.
    EProbe Look()
    {
      std::unique_lock<std::mutex> lock(mutex);
      WaitBreakingOff(lock, [this] { return looked; });
      return found;
    }
    // After a look that found the attachment idle: its connection counts as lost, and the
    // module's attachments end it (with whatever else lost they hold) through the probe's
    // connection, so that it is known ended, or kept for their next try.
    gamedb::EAttachmentEnd End(std::string& problem)
    {
      std::unique_lock<std::mutex> lock(mutex);
      WaitBreakingOff(lock, [this] { return looked; });
      if (found != EProbe::Idle) {
        problem = "the probe found it at work";
        return gamedb::EAttachmentEnd::Listed;
      }
      command = ECommand::End;
      changed.notify_all();
      WaitBreakingOff(lock, [this] { return endAnswered; });
      problem = endProblem;
      return end;
    }

   private:
    enum class ECommand
    {
      None,
      End,
      LetGo,
    };

    template <typename Done>
    void WaitBreakingOff(std::unique_lock<std::mutex>& lock, Done done)
    {
      auto limit = std::chrono::seconds(PROBE_CONNECT_TIMEOUT_S) + std::chrono::milliseconds(STALL_CHECK_MS);
      while (!changed.wait_for(lock, limit, done)) {
        if (probeThread != 0) gamedb::BreakOffSocketWait(probeThread);
        limit = std::chrono::milliseconds(STALL_CHECK_MS);
      }
    }

    void Probe(const FConnectionSettings& connectionSettings, long long attachmentId)
    {
      ythread::SetCurrentThreadName(DB_PROBE_THREAD_NAME);
      {
        std::lock_guard<std::mutex> lock(mutex);
        probeThread = gettid();
      }
      {
        TGameDBSrv server;
        if (!connectionSettings.alias.empty()) server.alias = connectionSettings.alias;
        server.connectTimeoutS = PROBE_CONNECT_TIMEOUT_S;
        EProbe answers = EProbe::Silent;
        if (server.Load(connectionSettings.server, connectionSettings.user, connectionSettings.password) == 0) {
          answers = LookAt(server, attachmentId);
        } else if (!server.LastConnectUnanswered()) {
          answers = EProbe::Answers;
        }
        std::unique_lock<std::mutex> lock(mutex);
        found = answers;
        looked = true;
        changed.notify_all();
        changed.wait(lock, [this] { return command != ECommand::None; });
        if (command == ECommand::End) {
          lock.unlock();
          std::string problem;
          gamedb::EAttachmentEnd result = gamedb::EAttachmentEnd::Listed;
          // Not yet kept (a call of the connect itself): nothing of it can be in doubt.
          if (!module.attachments.ConnectionLost(attachmentId)) {
            problem = "the module keeps no such connection";
          } else {
            try {
              result = gamedb::EAttachmentEnd::Ended;
              for (const gamedb::TAttachments::FLost& listed : module.EndLostAttachments(server))
                if (listed.attachment.id == attachmentId) {
                  result = gamedb::EAttachmentEnd::Listed;
                  problem = listed.problem;
                }
            } catch (const std::exception& e) {
              result = gamedb::EAttachmentEnd::Listed;
              problem = gamedb::LoggableText(e);
            }
          }
          lock.lock();
          end = result;
          endProblem = problem;
          endAnswered = true;
          changed.notify_all();
          changed.wait(lock, [this] { return command == ECommand::LetGo; });
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      changed.notify_all();
    }

    static EProbe LookAt(TGameDBSrv& server, long long attachmentId)
    {
      if (attachmentId == 0) return EProbe::Answers;
      try {
        int state = -1;
        soci::indicator shown = soci::i_null;
        server.session << "SELECT MON$STATE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?", soci::use(attachmentId),
          soci::into(state, shown);
        const bool listed = server.session.got_data();
        server.session.commit();
        if (!listed) return EProbe::AttachmentGone;
        if (shown == soci::i_ok && state == 0) return EProbe::Idle;
      } catch (const std::exception&) {
        // Not known: the call is left alone.
      }
      return EProbe::Answers;
    }

    TDBManager& module;
    // Guards the fields below; the probe's thread holds it only between its calls.
    std::mutex mutex;
    std::condition_variable changed;
    pid_t probeThread = 0;
    bool looked = false;
    EProbe found = EProbe::Silent;
    ECommand command = ECommand::None;
    bool endAnswered = false;
    gamedb::EAttachmentEnd end = gamedb::EAttachmentEnd::Listed;
    std::string endProblem;
    bool finished = false;
    std::thread thread;  // last: started once the fields above exist
  };

  void Watch()
  {
    ythread::SetCurrentThreadName(DB_WATCH_THREAD_NAME);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || call != 0; });
      if (stopping) return;
      const uint64_t watched = call;
      if (connecting != 0) {
        WatchConnecting(lock, watched);
        continue;
      }
      WatchCall(lock, watched);
    }
  }

  void WatchCall(std::unique_lock<std::mutex>& lock, uint64_t watched)
  {
    const long long watchedAttachment = attachment;
    const auto ended = [&] { return stopping || call != watched; };
    // A call is given at least one stall check of its own before a request's bound breaks it off.
    const Clock::time_point boundEnd = std::max(callDeadline, callStart + std::chrono::milliseconds(STALL_CHECK_MS));
    Clock::time_point nextLook = callStart + std::chrono::milliseconds(STALL_CHECK_MS);
    // The processor time the call's thread had used, waiting on its socket, before the last
    // look that found the attachment idle.
    std::optional<std::chrono::nanoseconds> idleSince;
    // The program was asked to quit: looks come every QUIT_LOOK_MS.
    bool quitting = false;
    for (;;) {
      const Clock::time_point due = std::min(nextLook, boundEnd);
      // Until the program is asked to quit, the wait is cut into looks at its state.
      const Clock::time_point wake =
        quitting ? due : std::min(due, Clock::now() + std::chrono::milliseconds(QUIT_LOOK_MS));
      if (changed.wait_until(lock, wake, ended)) return;
      if (!quitting && QuitRequested()) {
        quitting = true;
        nextLook = std::min(nextLook, std::max(Clock::now(), callStart + std::chrono::milliseconds(QUIT_LOOK_MS)));
      }
      if (Clock::now() < std::min(nextLook, boundEnd)) continue;
      const std::chrono::milliseconds lookAgain(quitting ? QUIT_LOOK_MS : STALL_CHECK_MS);
      if (Clock::now() >= boundEnd) {
        module.Log(EVerbosity::Error, "The database %s kept a request waiting past its bound: breaking off the call",
                   settings.server.c_str());
        BreakOff(lock, watched, lookAgain);
        return;
      }
      const std::optional<std::chrono::nanoseconds> waitedBefore = CallerWaitingOnTheServer_AssumesLocked();
      // The probe connects, asks and ends while the mutex is let go.
      lock.unlock();
      auto probe = std::make_unique<FProbe>(module, settings, watchedAttachment);
      const EProbe found = probe->Look();
      lock.lock();
      if (ended()) {
        lock.unlock();
        probe.reset();
        lock.lock();
        return;
      }
      const std::optional<std::chrono::nanoseconds> waitedAfter = CallerWaitingOnTheServer_AssumesLocked();
      const bool dead = found == EProbe::Idle && idleSince && waitedAfter && *waitedAfter == *idleSince;
      if (found == EProbe::Idle && !dead) idleSince = waitedBefore;
      if (found != EProbe::Idle) idleSince.reset();
      lock.unlock();
      std::string problem;
      const gamedb::EAttachmentEnd end = dead ? probe->End(problem) : gamedb::EAttachmentEnd::Listed;
      probe.reset();
      lock.lock();
      if (ended()) return;
      if (found == EProbe::Answers || (found == EProbe::Idle && !dead)) {
        if (watchedAttachment != 0)
          module.Log(EVerbosity::Verbose, "Looked at attachment %lld on the database %s: %s", watchedAttachment,
                     settings.server.c_str(), found == EProbe::Idle ? "idle" : "at work, left alone");
        nextLook = Clock::now() + lookAgain;
        continue;
      }
      // Under the mutex: the DB thread cannot end the call and release the connection
      // meanwhile.
      if (dead && end == gamedb::EAttachmentEnd::Listed)
        module.Log(EVerbosity::Error,
                   "The database %s shows attachment %lld idle while a call waits on it: the link is dead; breaking "
                   "off the call, though the attachment could not be ended: %s",
                   settings.server.c_str(), watchedAttachment, problem.c_str());
      else if (dead)
        module.Log(EVerbosity::Error,
                   "The database %s shows attachment %lld idle while a call waits on it: the link is dead; ended the "
                   "attachment, breaking off the call",
                   settings.server.c_str(), watchedAttachment);
      else if (found == EProbe::AttachmentGone)
        module.Log(EVerbosity::Error,
                   "The database %s no longer knows attachment %lld: breaking off the call waiting on it",
                   settings.server.c_str(), watchedAttachment);
      else
        module.Log(EVerbosity::Error, "The database %s stopped answering: breaking off the waiting call",
                   settings.server.c_str());
      BreakOff(lock, watched, lookAgain);
      return;
    }
  }

  // The program (when there is one) was asked to quit.
  static bool QuitRequested() { return duziv_sdl2::pApp != nullptr && duziv_sdl2::pApp->QuitToken().StopRequested(); }

  // Breaks the watched call off; returns once it has ended (or the watch stops). Under the
  // mutex: the DB thread cannot end the call and release the connection meanwhile.
  void BreakOff(std::unique_lock<std::mutex>& lock, uint64_t watched, std::chrono::milliseconds pause)
  {
    backend->abort_connection();
    // The library's abort can leave a wait already under way untouched (seen during a
    // commit on a silent link): the socket that wait polls is then shut down under it, after
    // each pause.
    while (!changed.wait_for(lock, pause, [&] { return stopping || call != watched; }))
      gamedb::BreakOffSocketWait(callThread);
  }

  // The processor time the watched call's thread has used so far, when it waits on a socket
  // now (as the client library waits for the server's answer); nullopt when it does not. The
  // time does not grow while the thread waits: the same time at two readings means it waited
  // all along in between.
  std::optional<std::chrono::nanoseconds> CallerWaitingOnTheServer_AssumesLocked() const
  {
    if (!callClockKnown) return std::nullopt;
    timespec used{};
    if (clock_gettime(callClock, &used) != 0 || !gamedb::WaitsOnSocket(callThread)) return std::nullopt;
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }

  // An attachment still being made once its connect time-out is well over waits on an answer
  // the client library would wait for without end (the link went silent after the server took
  // the connection): its socket is shut down, so the attach fails and is tried again.
  void WatchConnecting(std::unique_lock<std::mutex>& lock, uint64_t watched)
  {
    Clock::time_point nextLook =
      callStart + std::chrono::seconds(settings.connectTimeoutS) + std::chrono::milliseconds(STALL_CHECK_MS);
    bool told = false;
    while (!changed.wait_until(lock, nextLook, [&] { return stopping || call != watched; })) {
      if (!told)
        module.Log(EVerbosity::Error, "The database %s did not finish a connection attempt: breaking it off",
                   settings.server.c_str());
      told = true;
      // Under the mutex: the DB thread cannot end the call (and wait on anything else) meanwhile.
      gamedb::BreakOffSocketWait(connecting);
      nextLook = Clock::now() + std::chrono::milliseconds(STALL_CHECK_MS);
    }
  }

  TDBManager& module;
  const FConnectionSettings settings;
  // Guards the fields below. The DB thread holds it only to begin or end a call; the watch
  // holds it while it breaks a call off, never while it connects.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  uint64_t lastCall = 0;
  uint64_t call = 0;  // the call being watched; 0 none
  gamedb::FirebirdSessionBackend* backend = nullptr;
  pid_t connecting = 0;      // the thread of an attachment being made; 0 none
  long long attachment = 0;  // the server's number of the watched call's attachment; 0 unknown
  pid_t callThread = 0;      // the thread that made the call being watched
  // That thread's processor-time clock (known: pthread_getcpuclockid gave it).
  clockid_t callClock = CLOCK_THREAD_CPUTIME_ID;
  bool callClockKnown = false;
  Clock::time_point callStart;
  Clock::time_point callDeadline = Clock::time_point::max();
  std::thread thread;  // last: started once the fields above exist
};

// What the DB thread keeps while it serves one connection.
class TDBManager::FWorker
{
 public:
  FWorker(TDBManager& owner, TGameDBSrv& connection, FLinkWatch& linkWatch) :
      module(owner),
      srv(connection),
      watch(linkWatch)
  {
  }

  // Serves until abort is set; reconnects after a lost connection. The connection is
  // released (watched) on the way out.
  void Serve(const WorkThreadData& data)
  {
    // Those the run before this start left (or an earlier Load's), before any job.
    EndLostAttachments();
    for (;;) {
      bool endChain = false;
      const std::optional<gamedb::FNextJob> next = TakeNext(data, endChain);
      if (!next && !endChain) return;
      if (endChain) {
        EndChain();
        continue;
      }
      if (next->leaveChain) EndChain(EarliestDeadline(*next));
      const FRunResult result =
        next->group.empty() ? Run(*next->request, next->retain) : Run(next->group, next->retain);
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

  // Waits for the next request that is due and takes it (with its group), or until the open
  // chain is due to end with nothing queued behind it (`endChain`). nullopt without
  // `endChain`: abort was set.
  std::optional<gamedb::FNextJob> TakeNext(const WorkThreadData& data, bool& endChain)
  {
    std::unique_lock<std::mutex> lock(module.queue.GetMutex());
    const gamedb::FQueuedRequests& queued = *module.queue;
    const auto ready = [&] { return data.abort.load() || gamedb::FirstDue(queued, Clock::now()) != queued.end(); };
    while (!ready()) {
      const std::optional<Clock::time_point> pauseEnd = gamedb::NextPauseEnd(queued, Clock::now());
      if (chainBegan && (!pauseEnd || ChainDue() <= *pauseEnd)) {
        // A chain open with nothing behind it ends when it is due, unless work comes first.
        endChain = !module.queueSignal.wait_until(lock, ChainDue(), ready);
        break;
      }
      if (pauseEnd)
        module.queueSignal.wait_until(lock, *pauseEnd, ready);
      else
        module.queueSignal.wait(lock, ready);
    }
    if (data.abort.load()) {
      endChain = false;
      return std::nullopt;
    }
    if (endChain) return std::nullopt;
    const Clock::time_point now = Clock::now();
    // Whose caller stopped waiting (its bound passed) never runs: it may be one its caller has
    // not found out about yet.
    if (DropPastTheirBound_AssumesLocked(now)) {
      lock.unlock();
      module.NotifyQueueSpace();
      return TakeNext(data, endChain);
    }
    gamedb::FNextJob next = gamedb::ChooseNext(queued, gamedb::FirstDue(queued, now), now,
                                               {TransactionOpen(), groupedChain, ChainMayGrow(), optionsInForce});
    for (DBTransaction* member : Members(next)) {
      member->taken = true;
      member->running = true;
    }
    return next;
  }

  // Takes the requests whose bound has passed and that are not run now out of the queue, each
  // ended as GiveUp ends it; true when there were any.
  bool DropPastTheirBound_AssumesLocked(Clock::time_point now)
  {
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
      ReportDatabaseFrame(start);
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
    FRunResult result;
    const Clock::time_point start = Clock::now();
    {
      Clock::time_point deadline = Clock::time_point::max();
      for (const std::shared_ptr<DBTransaction>& member : group) deadline = std::min(deadline, member->deadline);
      const FLinkWatch::FCall watched(watch, Backend(), srv.AttachmentId(), deadline);
      result = RunGroup(group, retain);
      if (!result.committed && !result.connectionLost && !srv.isConnected()) result.connectionLost = true;
    }
    ReportDatabaseFrame(start);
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
      srv.session.commit();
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

  // Ends a transaction left open by retaining commits (whose work is permanent already).
  // Throws what the commit throws.
  void EndRetained()
  {
    if (!TransactionOpen()) return;
    ForgetChain();
    srv.session.commit();
  }

  // After a lost connection: fails what is queued (and what comes) until the connection is
  // back. False when abort was set first.
  bool Reconnect(const WorkThreadData& data)
  {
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
    auto* backend = dynamic_cast<gamedb::FirebirdSessionBackend*>(sql.get_backend());
    bool needBegin = backend == nullptr || !backend->is_in_transaction() || request.options != optionsInForce;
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
        if (backend == nullptr) throw soci::soci_error("Session is not connected.");
        if (needBegin) {
          needBegin = false;
          if (NeedsOwnTransaction(request.options)) EndRetained();
          optionsInForce = request.options;
          backend->set_transaction_flags(TransactionBlockFor(request.options, module.consistentReadCommitted.load()));
          // Does nothing while a retained transaction is open: the job then runs in it.
          backend->begin();
        }
        request.job->Run(srv, sql, context);
        sqlText = sql.get_last_query();
        request.job->BeforeCommit(srv, sql, context);
        commitSent = true;
        if (retain)
          backend->commit_retain();
        else
          sql.commit();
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
      if (backend != nullptr && backend->is_in_transaction())
        module.Log(EVerbosity::Error, "Rolling back transaction due to exception: %s", failure.text.c_str());
      // A snapshot kept by a retaining rollback still holds the other transaction's row as
      // uncommitted: every re-run would conflict again. A fresh transaction sees it
      // committed. Work before the last retaining commit is already permanent.
      const bool conflict = failure.kind == EFailureKind::Conflict;
      if (conflict) needBegin = true;
      const EUndone undone = RollBack(conflict ? EUndo::Full : EUndo::Retaining, lost);
      if (failure.connectionLost) DropConnection(lost);
      TellJob(*request.job, /*committed=*/false, undone == EUndone::RolledBack, commitSent);

      // Nothing runs again on a lost connection: the request ends, and the worker reconnects.
      const bool mayRunAgain = undone != EUndone::Failed && !lost && RunsLeft(request);
      LogFailure(failure, sqlText);
      if (conflict && mayRunAgain) {
        // Runs again after its pause from the queue; the DB thread serves the requests behind
        // it meanwhile (see Serve). Its transaction ended with the full rollback above.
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
  // (the server rolls back what a dropped connection left, and the worker makes it again).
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
  // worker makes it again.
  void DropConnection(bool& lost)
  {
    if (!lost) srv.DropCachedStatements();
    lost = true;
  }

  // The run budget: a job runs at most RUN_COUNT_MAX times, in groups and alone together.
  static bool RunsLeft(const DBTransaction& request) { return request.runsSpent < RUN_COUNT_MAX; }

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

  // After a run of a grouped job that threw and whose work was undone: true when the job
  // runs again at once in its group; otherwise it has ended, or it waits to run alone.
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

  // Runs the group's jobs one after another with no savepoint (see ExecuteJob). `kept`
  // receives the jobs whose run returned, unless the pass was undone; when the transaction
  // broke, `touched` receives the job whose run broke it (its request is left to end with
  // the transaction).
  EFirstPass RunWithoutSavepoints(const std::vector<std::shared_ptr<DBTransaction>>& group,
                                  gamedb::FGroupContext& context, const std::set<const DBTransaction*>& joined,
                                  std::vector<DBTransaction*>& kept, std::vector<DBTransaction*>& touched,
                                  std::string& sqlText, bool& lost)
  {
    soci::session& sql = srv.session;
    DBTransaction* failed = nullptr;
    FFailure failure;
    // The failure came from work the job did for the whole pass.
    bool groupWork = false;
    for (const std::shared_ptr<DBTransaction>& request : group) {
      context.runningJoined = joined.count(request.get()) != 0;
      context.sharedWorkRunning = false;
      try {
        request->job->Run(srv, sql, context);
        sqlText = sql.get_last_query();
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
    module.Log(EVerbosity::Error, "Rolling back transaction due to exception: %s", failure.text.c_str());
    // A full rollback, not a retaining one: the pass that follows gets a fresh snapshot, which
    // a job that met a lock needs. For every job this stands for the savepoint undo it would
    // have had: the jobs hear Undone, not RolledBack.
    const bool undone = !failure.connectionLost && RollBack(EUndo::Full, lost) != EUndone::Failed;
    if (!undone) {
      // As when a savepoint undo fails: the transaction's end decides for all of it.
      lost = true;
      LogFailure(failure, sqlText);
      touched.push_back(failed);
      return EFirstPass::Broken;
    }
    if (!groupWork) RunsAgainInGroup(*failed, failure, sqlText);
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
    module.Log(EVerbosity::Error, "Rolling back transaction due to exception: %s", failure.text.c_str());
    LogFailure(failure, run.sqlText);
  }

  void BeginGroup(const std::vector<std::shared_ptr<DBTransaction>>& group, FGroupRun& run)
  {
    gamedb::FirebirdSessionBackend* backend = Backend();
    try {
      if (backend == nullptr) throw soci::soci_error("Session is not connected.");
      const TransactionOptions& options = group.front()->options;
      if (!backend->is_in_transaction() || options != optionsInForce) {
        if (NeedsOwnTransaction(options)) EndRetained();
        optionsInForce = options;
        backend->set_transaction_flags(TransactionBlockFor(options, module.consistentReadCommitted.load()));
        // Does nothing while a retained transaction is open: the group then runs in it.
        backend->begin();
      }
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
    const std::set<const DBTransaction*> joined = JoinFirstPass(group, run.firstPass);
    switch (RunWithoutSavepoints(group, run.firstPass, joined, run.kept, run.touched, run.sqlText, run.lost)) {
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
        module.Log(EVerbosity::Error, "Rolling back transaction due to exception: %s", failure.text.c_str());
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
      for (DBTransaction* request : run.kept) request->job->BeforeCommit(srv, srv.session, *run.keptPass);
      run.commitSent = true;
      // A job given up (or left to run alone) may have failed on what changed since the
      // chain's snapshot: the chain ends here.
      if (retain && run.kept.size() == group.size())
        Backend()->commit_retain();
      else
        srv.session.commit();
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
    FWorker serving(*this, *srv, watch);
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
          backend.set_transaction_flags({isc_tpb_write, isc_tpb_concurrency, isc_tpb_nowait});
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
