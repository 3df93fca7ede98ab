#include "gamedb/LinkWatch.h"

#include "gamedb/BlockedWait.h"
#include "gamedb/FirebirdErrors.h"
#include "gamedb/TGameDBSrv.h"
#include "ground/ThreadName.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace
{
using logs::EVerbosity;

const char* const DB_WATCH_THREAD_NAME = "DB watch";
const char* const DB_PROBE_THREAD_NAME = "DB probe";
// How often a call about to be broken off is looked at for the socket it waits on.
constexpr std::chrono::milliseconds SocketLookPause{10};
}  // namespace

using Clock = std::chrono::steady_clock;

TDBManager::FLinkWatch::FLinkWatch(TDBManager& owner, FConnectionSettings connectionSettings) :
    module(owner),
    settings(std::move(connectionSettings))
{
  thread = std::thread([this] { Watch(); });
}

TDBManager::FLinkWatch::~FLinkWatch()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  changed.notify_all();
  if (thread.joinable()) thread.join();
}

TDBManager::FLinkWatch::FCall::FCall(FLinkWatch& owner, gamedb::FirebirdSessionBackend* backend, long long attachment,
                                     Clock::time_point deadline) :
    watch(owner)
{
  if (backend == nullptr) return;
  Begin(backend, 0, attachment, deadline);
}

TDBManager::FLinkWatch::FCall::FCall(FLinkWatch& owner, pid_t connectingThread) : watch(owner)
{
  Begin(nullptr, connectingThread, 0, Clock::time_point::max());
}

TDBManager::FLinkWatch::FCall::~FCall()
{
  {
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.call = 0;
    watch.backend = nullptr;
    watch.connecting = 0;
    watch.attachment = 0;
    watch.commitTransaction = 0;
  }
  watch.changed.notify_all();
}

TDBManager::FLinkWatch::FCommit::FCommit(FLinkWatch& owner, long long transaction) : watch(owner)
{
  const Clock::time_point now = Clock::now();
  const std::chrono::milliseconds bound(std::max(watch.module.commitBoundMs.load(), COMMIT_BOUND_MIN_MS));
  std::lock_guard<std::mutex> lock(watch.mutex);
  if (watch.call == 0) return;
  watch.commitTransaction = transaction;
  watch.commitBoundEnd = watch.callDeadline != Clock::time_point::max() ? watch.callDeadline : now + bound;
  ++watch.callRequest;
}

TDBManager::FLinkWatch::FCommit::~FCommit()
{
  std::lock_guard<std::mutex> lock(watch.mutex);
  if (watch.commitTransaction == 0) return;
  watch.commitTransaction = 0;
  ++watch.callRequest;
}

void TDBManager::FLinkWatch::FCall::Begin(gamedb::FirebirdSessionBackend* backend, pid_t connectingThread,
                                          long long attachment, Clock::time_point deadline)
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
    watch.commitTransaction = 0;
    ++watch.callRequest;
  }
  watch.changed.notify_all();
}

// A connection of the watch's own to the server, made at once, on a thread of its own: its
// attach and its statements can meet the same endless wait as the DB thread's, and are broken
// off the same way when they outlast their limit. A server that answers with a refusal (no
// free connection, a login problem) still answers. Once connected, it asks the server how it
// shows attachment `attachmentId` (0: not asked) and whether it still lists the transaction
// `transactionId` of that attachment (0: not asked), both in one snapshot of the monitoring
// tables; a question the server does not answer (no rights to see it) counts as an attachment
// at work.
class TDBManager::FLinkWatch::FProbe
{
 public:
  using EServer = gamedb::FLinkLook::EServer;
  using ETransaction = gamedb::FLinkLook::ETransaction;

  FProbe(TDBManager& owner, const FConnectionSettings& connectionSettings, long long attachmentId,
         long long transactionId) :
      module(owner),
      thread([this, connectionSettings, attachmentId, transactionId] {
        Probe(connectionSettings, attachmentId, transactionId);
      })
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

  // How the server shows the attachment, and the transaction when asked.
  std::pair<EServer, ETransaction> Look()
  {
    std::unique_lock<std::mutex> lock(mutex);
    WaitBreakingOff(lock, [this] { return looked; });
    return {found, transaction};
  }
  // After a look that found the attachment idle: its connection counts as lost, and the
  // module's attachments end it (with whatever else lost they hold) through the probe's
  // connection, so that it is known ended, or kept for their next try.
  gamedb::EAttachmentEnd End(std::string& problem)
  {
    std::unique_lock<std::mutex> lock(mutex);
    WaitBreakingOff(lock, [this] { return looked; });
    if (found != EServer::Idle) {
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

  void Probe(const FConnectionSettings& connectionSettings, long long attachmentId, long long transactionId)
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
      EServer answers = EServer::Silent;
      ETransaction committed = ETransaction::Unknown;
      if (server.Load(connectionSettings.server, connectionSettings.user, connectionSettings.password) == 0) {
        std::tie(answers, committed) = LookAt(server, attachmentId, transactionId);
      } else if (!server.LastConnectUnanswered()) {
        answers = EServer::AtWork;
      }
      std::unique_lock<std::mutex> lock(mutex);
      found = answers;
      transaction = committed;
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

  static std::pair<EServer, ETransaction> LookAt(TGameDBSrv& server, long long attachmentId, long long transactionId)
  {
    if (attachmentId == 0) return {EServer::AtWork, ETransaction::Unknown};
    try {
      int state = -1;
      soci::indicator shown = soci::i_null;
      long long transactions = 0;
      server.session
        << "SELECT A.MON$STATE, (SELECT COUNT(*) FROM MON$TRANSACTIONS T WHERE (T.MON$TRANSACTION_ID = ? "
           "OR CAST(? AS BIGINT) < 0) AND T.MON$ATTACHMENT_ID = A.MON$ATTACHMENT_ID) FROM MON$ATTACHMENTS A WHERE "
           "A.MON$ATTACHMENT_ID = ?",
        soci::use(transactionId), soci::use(transactionId), soci::use(attachmentId), soci::into(state, shown),
        soci::into(transactions);
      const bool listed = server.session.got_data();
      server.session.commit();
      if (!listed) return {EServer::AttachmentGone, ETransaction::Unknown};
      const ETransaction seen = transactionId == 0 ? ETransaction::Unknown
                                : transactions > 0 ? ETransaction::Listed
                                                   : ETransaction::Gone;
      if (shown == soci::i_ok && state == 0) return {EServer::Idle, seen};
      return {EServer::AtWork, seen};
    } catch (const std::exception&) {
      // Not known: the call is left alone.
    }
    return {EServer::AtWork, ETransaction::Unknown};
  }

  TDBManager& module;
  // Guards the fields below; the probe's thread holds it only between its calls.
  std::mutex mutex;
  std::condition_variable changed;
  pid_t probeThread = 0;
  bool looked = false;
  EServer found = EServer::Silent;
  ETransaction transaction = ETransaction::Unknown;
  ECommand command = ECommand::None;
  bool endAnswered = false;
  gamedb::EAttachmentEnd end = gamedb::EAttachmentEnd::Listed;
  std::string endProblem;
  bool finished = false;
  std::thread thread;  // last: started once the fields above exist
};

void TDBManager::FLinkWatch::Watch()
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

void TDBManager::FLinkWatch::WatchCall(std::unique_lock<std::mutex>& lock, uint64_t watched)
{
  using gamedb::ELinkVerdict;
  using gamedb::FLinkLook;
  const long long watchedAttachment = attachment;
  const auto ended = [&] { return stopping || call != watched; };
  // A call is given at least one stall check of its own before a request's bound breaks it off.
  const Clock::time_point boundEnd = std::max(callDeadline, callStart + std::chrono::milliseconds(STALL_CHECK_MS));
  Clock::time_point nextLook = callStart + std::chrono::milliseconds(STALL_CHECK_MS);
  // The last look at the request the call waits on, and the processor time the call's thread
  // had used, waiting on its socket, before it.
  std::optional<FLinkLook> lastLook;
  uint64_t lastLookRequest = 0;
  std::optional<std::chrono::nanoseconds> lastLookWaited;
  // The program was asked to quit: looks come every QUIT_LOOK_MS.
  bool quitting = false;
  for (;;) {
    const Clock::time_point due = std::min(nextLook, boundEnd);
    // Until the program is asked to quit, the wait is cut into looks at its state.
    const Clock::time_point wake =
      quitting ? due : std::min(due, Clock::now() + std::chrono::milliseconds(QUIT_LOOK_MS));
    if (changed.wait_until(lock, wake, ended)) return;
    if (!quitting && settings.quitToken && settings.quitToken->StopRequested()) {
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
    const FWaitedOn waitedOn = WaitedOn_AssumesLocked(lock);
    const std::optional<std::chrono::nanoseconds> waitedBefore = CallerWaitingOnTheServer_AssumesLocked(lock);
    // The probe connects, asks and ends while the mutex is let go.
    lock.unlock();
    auto probe = std::make_unique<FProbe>(module, settings, watchedAttachment, waitedOn.transaction);
    FLinkLook look;
    std::tie(look.server, look.transaction) = probe->Look();
    lock.lock();
    if (ended()) {
      lock.unlock();
      probe.reset();
      lock.lock();
      return;
    }
    const std::optional<std::chrono::nanoseconds> waitedAfter = CallerWaitingOnTheServer_AssumesLocked(lock);
    const std::optional<bool> unacknowledged =
      waitedAfter ? gamedb::WaitsWithSentUnacknowledged(callThread) : std::optional<bool>();
    if (unacknowledged) look.sent = *unacknowledged ? FLinkLook::ESent::Unacknowledged : FLinkLook::ESent::Acknowledged;
    gamedb::FLinkSeen seen;
    seen.kind = waitedOn.kind;
    seen.commitBoundPassed = waitedOn.commitBoundPassed;
    // Looks at another request of the call (a commit begun or ended since) do not count.
    if (lastLookRequest == waitedOn.request && WaitedOn_AssumesLocked(lock).request == waitedOn.request)
      seen.previous = lastLook;
    seen.current = look;
    seen.waitedThroughout = lastLookWaited && waitedAfter && *waitedAfter == *lastLookWaited;
    const ELinkVerdict verdict = gamedb::JudgeLink(seen);
    lastLook = look;
    lastLookRequest = waitedOn.request;
    lastLookWaited = waitedBefore;
    lock.unlock();
    std::string problem;
    const gamedb::EAttachmentEnd end =
      gamedb::IsDeadLink(verdict) ? probe->End(problem) : gamedb::EAttachmentEnd::Listed;
    probe.reset();
    lock.lock();
    if (ended()) return;
    if (verdict == ELinkVerdict::LookAgain) {
      if (watchedAttachment != 0) LogLook(look, waitedOn, watchedAttachment);
      nextLook = Clock::now() + lookAgain;
      continue;
    }
    // Under the mutex: the DB thread cannot end the call and release the connection
    // meanwhile.
    LogBreakingOff(verdict, waitedOn, watchedAttachment, end, problem);
    BreakOff(lock, watched, lookAgain);
    return;
  }
}

TDBManager::FLinkWatch::FWaitedOn TDBManager::FLinkWatch::WaitedOn_AssumesLocked(
  [[maybe_unused]] const std::unique_lock<std::mutex>& lock) const
{
  assert(lock.owns_lock() && lock.mutex() == &mutex);
  FWaitedOn waitedOn;
  waitedOn.request = callRequest;
  if (commitTransaction == 0) return waitedOn;
  waitedOn.kind = gamedb::ECallKind::Commit;
  waitedOn.transaction = commitTransaction;
  waitedOn.commitBoundPassed = Clock::now() >= commitBoundEnd;
  return waitedOn;
}

std::string TDBManager::FLinkWatch::TransactionName(long long transaction)
{
  if (transaction == FCommit::ONLY_TRANSACTION) return "its only transaction";
  return "transaction " + std::to_string(transaction);
}

void TDBManager::FLinkWatch::LogLook(const gamedb::FLinkLook& look, const FWaitedOn& waitedOn,
                                     long long watchedAttachment) const
{
  using EServer = gamedb::FLinkLook::EServer;
  using ETransaction = gamedb::FLinkLook::ETransaction;
  if (look.server != EServer::Idle) {
    module.Log(EVerbosity::Verbose, "Looked at attachment %lld on the database %s: at work, left alone",
               watchedAttachment, settings.server.c_str());
    return;
  }
  if (waitedOn.kind != gamedb::ECallKind::Commit) {
    module.Log(EVerbosity::Verbose, "Looked at attachment %lld on the database %s: idle", watchedAttachment,
               settings.server.c_str());
    return;
  }
  const char* const transaction = look.transaction == ETransaction::Listed ? "still listed"
                                  : look.transaction == ETransaction::Gone ? "no longer listed"
                                                                           : "not known";
  const char* const sent = look.sent == gamedb::FLinkLook::ESent::Acknowledged     ? "acknowledged"
                           : look.sent == gamedb::FLinkLook::ESent::Unacknowledged ? "not acknowledged"
                                                                                   : "not known";
  module.Log(
    EVerbosity::Verbose, "Looked at attachment %lld on the database %s: idle, committing %s (%s; its request %s)",
    watchedAttachment, settings.server.c_str(), TransactionName(waitedOn.transaction).c_str(), transaction, sent);
}

void TDBManager::FLinkWatch::LogBreakingOff(gamedb::ELinkVerdict verdict, const FWaitedOn& waitedOn,
                                            long long watchedAttachment, gamedb::EAttachmentEnd end,
                                            const std::string& problem) const
{
  using gamedb::ELinkVerdict;
  const char* const server = settings.server.c_str();
  if (gamedb::IsDeadLink(verdict))
    module.LogAttachmentEnd(watchedAttachment, "a dead link", end != gamedb::EAttachmentEnd::Listed, problem);
  switch (verdict) {
    case ELinkVerdict::LookAgain: assert(false); break;
    case ELinkVerdict::ServerSilent:
      module.Log(EVerbosity::Error, "The database %s stopped answering: breaking off the waiting call", server);
      break;
    case ELinkVerdict::AttachmentGone:
      module.Log(EVerbosity::Error,
                 "The database %s no longer knows attachment %lld: breaking off the call waiting on it", server,
                 watchedAttachment);
      break;
    case ELinkVerdict::IdleAtTwoLooks:
      if (waitedOn.kind == gamedb::ECallKind::Commit)
        module.Log(EVerbosity::Error,
                   "The database %s shows attachment %lld idle while its commit waited past its bound: the link is "
                   "dead; breaking off the call",
                   server, watchedAttachment);
      else
        module.Log(EVerbosity::Error,
                   "The database %s shows attachment %lld idle while a call waits on it: the link is dead; breaking "
                   "off the call",
                   server, watchedAttachment);
      break;
    case ELinkVerdict::NeverReceived:
      module.Log(EVerbosity::Error,
                 "The database %s never acknowledged what attachment %lld sent: the link is dead; breaking off the "
                 "call",
                 server, watchedAttachment);
      break;
    case ELinkVerdict::AnswerLost:
      module.Log(EVerbosity::Error,
                 "The database %s ended %s, which attachment %lld committed, and no answer came: the link is dead; "
                 "breaking off the call",
                 server, TransactionName(waitedOn.transaction).c_str(), watchedAttachment);
      break;
  }
}

void TDBManager::FLinkWatch::BreakOff(std::unique_lock<std::mutex>& lock, uint64_t watched,
                                      std::chrono::milliseconds pause)
{
  const auto ended = [&] { return stopping || call != watched; };
  // A call waiting on the server is released by shutting down the socket it waits on: the
  // library sees the connection broken and fails the call on its own thread, where it closes its
  // descriptor once the call is over. The library's abort closes that descriptor from this
  // thread instead, under the wait: the number is then free while the call may still use it, and
  // a socket the program opens next (a client's connection the server accepts) takes it, to be
  // waited on, read and closed by the database thread. So the abort is only for a call that is
  // not found waiting on its socket within a pause (it may be between two waits).
  std::optional<gamedb::FSocketWaitedOn> waitedOn;
  const Clock::time_point lookUntil = Clock::now() + pause;
  while (!waitedOn.emplace(callThread) && Clock::now() < lookUntil)
    if (changed.wait_for(lock, SocketLookPause, ended)) return;
  if (!*waitedOn) backend->abort_connection();
  // The socket held is the one waited on whatever its number has become: shut down again after
  // each pause until the call ends (a wait the first shutdown did not reach).
  waitedOn->ShutDown();
  while (!changed.wait_for(lock, pause, ended)) waitedOn->ShutDown();
}

std::optional<std::chrono::nanoseconds> TDBManager::FLinkWatch::CallerWaitingOnTheServer_AssumesLocked(
  [[maybe_unused]] const std::unique_lock<std::mutex>& lock) const
{
  assert(lock.owns_lock() && lock.mutex() == &mutex);
  if (!callClockKnown) return std::nullopt;
  timespec used{};
  if (clock_gettime(callClock, &used) != 0 || !gamedb::WaitsOnSocket(callThread)) return std::nullopt;
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void TDBManager::FLinkWatch::WatchConnecting(std::unique_lock<std::mutex>& lock, uint64_t watched)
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
