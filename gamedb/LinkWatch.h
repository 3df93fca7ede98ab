#pragma once

// The DB thread's link watch (TDBManager::FLinkWatch), private to the database module: only
// the DB thread's code (TDBManagerWorker.cpp) includes it.

#include "gamedb/Attachments.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/LinkVerdict.h"
#include "gamedb/TDBManager.h"

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

// Watches the DB thread's calls on its connection, from a thread of its own ("DB watch"). A
// call still waiting after STALL_CHECK_MS may be stuck on a link that went silent: the watch
// then looks at the server over a connection of its own, every STALL_CHECK_MS while the call
// waits, and at the call's socket, and judges what it saw (gamedb/LinkVerdict.h, JudgeLink). It
// breaks the waiting call off (the connection's socket is closed, so the call fails as a lost
// connection) when:
//  - the server does not answer the look;
//  - the server answers but no longer knows the call's attachment: it ended its side of the
//    connection, and the end never reached the waiting call;
//  - the link is dead (a router or firewall between them lost the connection's state and drops
//    all that comes on it, while new connections pass): nothing of the call is under way at
//    the server, so no answer will ever come. Its connection counts as lost, and the module's
//    attachments end it first (through the watch's connection: the user may end its own), so
//    that whatever it sent can no longer land; when it cannot be ended, the call is broken off
//    all the same, and the attachments keep it for their next try.
// The link is dead when, at two looks in a row, the server shows the attachment idle while the
// call's thread waited on its socket all along (using no processor time in between), and:
//  - what the call sent is not acknowledged by the server's TCP at either look (a live link
//    acknowledges within a round trip): it never reached the server;
//  - the call runs a request (a statement, a prepare, a fetch, a begin, a rollback): the server
//    shows such a request at work for as long as it runs;
//  - the call runs a commit (FCommit) whose transaction the server no longer lists at either
//    look: it ended at the server, committed or not, and its answer was lost (its rows say how);
//  - the call runs a commit that has waited past its bound (its job's, FJobOptions::boundMs,
//    else the module's commitBoundMs) and is judged as a request.
// A commit the server received and whose transaction it still lists may be at work, and is
// waited for within its bound: a plain commit shows nothing of itself while the server writes
// it (measured on Firebird 3.0.11): the attachment 0, its transaction still listed with 0, no
// statement, its MON$IO_STATS unchanged; one of a few million rows took 12-24 s with a 1 GB page
// cache and forced writes, and a one-row commit waited 7.45 s behind another job's large batch.
// What the server shows at work (MON$ATTACHMENTS.MON$STATE 1, its transaction's MON$STATE 1): a
// request of the attachment that runs there: a statement waiting on another transaction's lock,
// a long statement, a commit whose commit trigger runs (which shows no statement in
// MON$STATEMENTS). Such a call is left alone, and looked at again: once it ends and its answer
// is lost in a dead link, the attachment shows idle. (A statement that waited on a lock when the
// link died stays at work even once the lock is released; only a caller's bound ends a wait on
// it.) An attachment shows idle (0, its open transaction's 0, its statements' 0) with nothing
// under way: between two calls, and after a call whose request or whose answer the link lost. A
// job may leave the server idle between its round trips while it works on its own: the two
// idle looks count only when the call's thread waited on the server across both, which its
// processor time shows; and only looks at one request of the call count together (a commit
// begun or ended between them starts the count again). A call is also broken off once a request
// it runs has waited past the bound its caller set (FJobOptions::boundMs), whatever the server
// shows, though never before it has run STALL_CHECK_MS itself. Once the program is asked to quit
// (the module's quitToken, handed by its owner), the looks come every QUIT_LOOK_MS, so that its
// stop waits for no stall check; a call broken off then is in doubt as any other.
class TDBManager::FLinkWatch
{
 public:
  using Clock = std::chrono::steady_clock;

  FLinkWatch(TDBManager& owner, FConnectionSettings connectionSettings);
  // Stops and joins the thread: first line, before the fields it reads go.
  ~FLinkWatch();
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
          Clock::time_point deadline = Clock::time_point::max());
    // An attachment being made by the thread `connectingThread` (the calling one), which has
    // no handle to break it off with until it returns.
    FCall(FLinkWatch& owner, pid_t connectingThread);
    // The watch never touches the backend after this returns.
    ~FCall();
    FCall(const FCall&) = delete;
    FCall& operator=(const FCall&) = delete;

   private:
    void Begin(gamedb::FirebirdSessionBackend* backend, pid_t connectingThread, long long attachment,
               Clock::time_point deadline);

    FLinkWatch& watch;
  };

  // A commit of the watched call: from construction, right before the commit's request is sent,
  // to destruction, once the commit returned or threw; on the DB thread, inside an FCall.
  // `transaction`: the server's number of the transaction it commits (0: unknown, the commit is
  // watched as any request), or ONLY_TRANSACTION for a plain commit whose number was not asked:
  // the attachment has no other transaction, so whether the server still lists one of it tells
  // the same. Its bound: the call's deadline when it has one, else the module's commitBoundMs
  // from now. Nothing without a watched call.
  class FCommit
  {
   public:
    static constexpr long long ONLY_TRANSACTION = -1;

    FCommit(FLinkWatch& owner, long long transaction);
    ~FCommit();
    FCommit(const FCommit&) = delete;
    FCommit& operator=(const FCommit&) = delete;

   private:
    FLinkWatch& watch;
  };

 private:
  // A connection of the watch's own to the server (LinkWatch.cpp).
  class FProbe;

  // What the call waits on at a look, as the DB thread last said (under the mutex).
  struct FWaitedOn
  {
    gamedb::ECallKind kind = gamedb::ECallKind::Request;
    // The commit's transaction (0: none, or unknown; FCommit::ONLY_TRANSACTION).
    long long transaction = 0;
    // Changes whenever a commit begins or ends: looks at different requests never count
    // together.
    uint64_t request = 0;
    bool commitBoundPassed = false;
  };

  void Watch();
  // How the lines name a commit's transaction (FWaitedOn::transaction).
  static std::string TransactionName(long long transaction);
  void WatchCall(std::unique_lock<std::mutex>& lock, uint64_t watched);
  FWaitedOn WaitedOn_AssumesLocked(const std::unique_lock<std::mutex>& lock) const;
  // Logs (verbose) a look that broke nothing off.
  void LogLook(const gamedb::FLinkLook& look, const FWaitedOn& waitedOn, long long watchedAttachment) const;
  // Logs a verdict that breaks the call off, and how its attachment's end went (for a dead link).
  void LogBreakingOff(gamedb::ELinkVerdict verdict, const FWaitedOn& waitedOn, long long watchedAttachment,
                      gamedb::EAttachmentEnd end, const std::string& problem) const;
  // Breaks the watched call off; returns once it has ended (or the watch stops). Under the
  // mutex: the DB thread cannot end the call and release the connection meanwhile.
  void BreakOff(std::unique_lock<std::mutex>& lock, uint64_t watched, std::chrono::milliseconds pause);
  // The processor time the watched call's thread has used so far, when it waits on a socket
  // now (as the client library waits for the server's answer); nullopt when it does not. The
  // time does not grow while the thread waits: the same time at two readings means it waited
  // all along in between. `lock` holds the watch's mutex.
  std::optional<std::chrono::nanoseconds> CallerWaitingOnTheServer_AssumesLocked(
    const std::unique_lock<std::mutex>& lock) const;
  // An attachment still being made once its connect time-out is well over waits on an answer
  // the client library would wait for without end (the link went silent after the server took
  // the connection): its socket is shut down, so the attach fails and is tried again.
  void WatchConnecting(std::unique_lock<std::mutex>& lock, uint64_t watched);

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
  // The call's commit under way (FCommit): its transaction (0: none) and its bound's end.
  long long commitTransaction = 0;
  Clock::time_point commitBoundEnd = Clock::time_point::max();
  uint64_t callRequest = 0;  // see FWaitedOn::request
  std::thread thread;        // last: started once the fields above exist
};
