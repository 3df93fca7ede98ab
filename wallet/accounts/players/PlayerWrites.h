#pragma once

// The players' database writes that no request waits for: the changes of their meters and
// their last activity. A request changes the player in memory at once and leaves the
// database write here; one thread of this object ("player writes") writes everything that
// has gathered in one job on the players' module, the next pass taking what came meanwhile.
// So the work behind a busy wallet is a pass or two, however many requests made it, instead
// of one job per request that the module works through minutes after the load has gone.
//
//  - Counter changes of one counter are added up while they wait (changes of one sign only,
//    so a refused decrease is refused as it would have been alone) and written in the order
//    they came. What waits is bounded while the passes write: a caller that would go beyond
//    PendingCounterChangesMax waits for the pass that takes it (back-pressure), at most
//    RoomWaitMs, except on the players' DB thread itself, which the passes need. A caller
//    holds its player's lock and has changed the player in memory already, so it never waits
//    longer: while no pass can make room (one is in doubt, the passes fail, the stop comes)
//    or once a wait ran out, the change is kept beyond the bound (logged once), exact meters
//    being worth more than the memory, until a pass takes what waits.
//  - Last activity is written at most once per LastActivityIntervalMs per player, the
//    last one at most that long after the player's last request, and at once at session end.
//  - Passes start at most every GatherMs while changes keep coming (a change after a quiet
//    time goes at once): a meter that many rounds change meanwhile is written once, and
//    every write of a row leaves a record version the database server collects later with
//    writes of its own, on the disk the bets' commits wait for.
//  - A pass that does not commit leaves its work waiting and is tried again after
//    RetryPauseMs (a lost connection comes back by itself).
//  - Each pass names itself in the database with its writes (its name, this run's tag and
//    its number, written by `names.write` in the pass's own transaction), so a pass whose
//    commit's answer was lost is never written again before the rule of work in doubt has
//    settled it (`names.settle`): committed, its work is done; never committed, it waits for
//    the next pass as a failed one does. Meanwhile, and when the stop comes before the
//    verdict, no other pass runs (one would name itself over it): what comes gathers.
//  - The stop's last pass that did not commit, and whose commit was never sent (it met a
//    conflict, or the connection was down), leaves its work to the next start: it is handed
//    to the keeper, which keeps it where that start finds it and writes it (WriteKept) before
//    the players are loaded. A pass still in doubt at the stop is kept with its name: the
//    next start writes it only once the rule says it never committed.
//
// Order with the players' other jobs: Flush() returns true once everything that waited when
// it was called is committed; the wallet calls it before every synchronous job on the
// players' module (a reset, a deletion, a creation, a RAM clear must not be overtaken by an
// older increase, which would land on the reset meters or on a new player of the name). It
// waits within its bound for a pass in doubt to be settled and for a failed pass's work to be
// written again; false when the bound passed first (the caller refuses its work then).
//
// Life: the thread starts with the first write; StopWaiting() (the stop's first step, before
// the request workers are joined) ends every caller's wait; Stop() (or the destructor) makes
// a last pass over everything and joins it. The job runner must outlive that.
//
// Threads: every member may be called from any thread. Locks: the one mutex below, taken
// after any wallet lock the caller holds and never held while a job runs.

#include "wallet/accounts/base/WalletJobs.h"
#include "wallet/accounts/doubt/Verdict.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TPlayerWrites
{
 public:
  // Counter changes that may wait; beyond it callers wait for a pass. A pass over this many
  // takes well under a second.
  static constexpr std::size_t PendingCounterChangesMax = 20000;
  // The longest a caller waits for room under that bound.
  static constexpr unsigned RoomWaitMs = 2000;
  // A player's last activity is written at most this often; also how stale the stored value
  // may be while the player plays.
  static constexpr unsigned LastActivityIntervalMs = 1000;
  // After a pass that did not commit.
  static constexpr unsigned RetryPauseMs = 500;
  // The shortest time between the starts of two passes, unless a flush, the stop or callers
  // held back by the bound want the next one sooner.
  static constexpr unsigned GatherMs = 200;

  // Runs one job on the players' module and tells how it ended: Committed, NeverCommitted, or
  // InDoubt when its commit's answer was lost.
  using JobRunner = std::function<EVerdict(const WalletDBJob&)>;
  // Whether the calling thread is the players' DB thread (which must never wait here).
  using ThreadTest = std::function<bool()>;
  // Keeps the text of the work the stop's last pass could not write for the next start (see
  // WriteKept); false when it could not.
  using Keeper = std::function<bool(const std::string& kept)>;
  // How a pass names itself in the database: `write` inside the pass's job (throws when the
  // name was not written: the job runs again), and `settle` for a pass whose commit's answer was
  // lost, by the rule of work in doubt: Committed, NeverCommitted (it can no longer land), or
  // InDoubt when the wait for the verdict ended (the stop). Without them a pass in doubt is
  // held until the stop, which keeps it for the next start.
  struct FPassNames
  {
    std::function<void(TGameDBSrv& db, const std::string& passName)> write;
    std::function<EVerdict(const std::string& passName)> settle;
  };

  TPlayerWrites(JobRunner runJob, ThreadTest onPlayersThread,
                std::size_t pendingCounterChangesMax = PendingCounterChangesMax,
                unsigned lastActivityIntervalMs = LastActivityIntervalMs, unsigned gatherMs = GatherMs,
                Keeper keeper = {}, FPassNames passNames = {});

  // Inside a job on the players' module: writes what a keeper was given, as a pass writes it.
  // False (nothing written) for a text that is not such work.
  static bool WriteKept(TGameDBSrv& db, const std::string& kept);
  // The name of the pass a kept text was in doubt as (empty: it was never sent, or is no such
  // text): the next start writes it only once that pass proves never committed.
  static std::string KeptPassName(const std::string& kept);
  // Stop().
  ~TPlayerWrites();
  TPlayerWrites(const TPlayerWrites&) = delete;
  TPlayerWrites& operator=(const TPlayerWrites&) = delete;

  // Adds the change to every counter of the set, for the player's database rows.
  void AddCounterChanges(const std::string& username, const std::set<int>& ids, long delta);
  // The player was active now; written within the interval (with writeNow, at the next pass).
  void NoteActivity(const std::string& username, const std::string& macAddress, bool writeNow);
  // A noted activity still unwritten goes at the next pass (the session ended).
  void WriteActivityNow(const std::string& username);
  // Waits until everything that waited when called (last activity included, due or not) is
  // committed, a pass in doubt settled and a failed pass's work written again meanwhile;
  // false when that took longer than `bound` or the calling thread's deadline
  // (ground/WaitDeadline.h), or the stop came. On the players' DB thread it returns false at
  // once.
  bool Flush(std::chrono::milliseconds bound);
  // The stop comes: no caller waits here any more (callers waiting return, later ones do not
  // wait), so that the request workers can end while a pass is in doubt.
  void StopWaiting();
  // A last pass over everything, then the thread ends. Later writes are dropped (logged).
  void Stop();

  // What waits now, and the passes run so far (tests, the load driver).
  std::size_t PendingCounterChanges() const;
  uint64_t Passes() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct FActivity
  {
    std::string macAddress;
    bool dirty = false;
    bool writeNow = false;
    // When it was last written (default: never). Not the clock's zero: a steady clock counts
    // from the boot, so a machine up for less than an interval would hold a first activity
    // back.
    Clock::time_point written = Clock::time_point::min();
  };
  // Changes of one counter in the order they came, neighbours of one sign added up.
  using FCounterChanges = std::map<std::pair<std::string, int>, std::vector<long>>;
  struct FBatch
  {
    FCounterChanges counters;
    std::vector<std::pair<std::string, std::string>> activity;  // user name, address key
  };

  void Run();
  void StartThread_AssumesLocked();
  // Something waits to be written, due or not.
  bool Waiting_AssumesLocked() const;
  // Something is due now.
  bool HasWork_AssumesLocked(Clock::time_point now) const;
  // The next time an activity falls due; max() when none waits.
  Clock::time_point NextDue_AssumesLocked() const;
  FBatch TakeBatch_AssumesLocked(Clock::time_point now, bool everything);
  void PutBack_AssumesLocked(FBatch&& batch);
  static void Append(std::vector<long>& changes, long delta);
  EVerdict Write(const FBatch& batch, const std::string& passName);
  static void WriteBatch(TGameDBSrv& db, const FBatch& batch);
  static std::string KeptText(const FBatch& batch, const std::string& passName);
  static bool ParseKept(const std::string& kept, FBatch& batch);
  // The stop's last pass did not write `batch` (`end`; `passName` when it is in doubt): kept
  // for the next start, or logged as dropped when it cannot be kept.
  void LeaveForTheNextStart(const FBatch& batch, EVerdict end, const std::string& passName) const;
  // This run's name of pass `pass`.
  std::string PassName(uint64_t pass) const;

  const JobRunner runJob;
  const ThreadTest onPlayersThread;
  const Keeper keep;
  const FPassNames names;
  // Names this run's passes apart from every other run's.
  const std::string runTag;
  const std::size_t pendingMax;
  const std::chrono::milliseconds activityInterval;
  const std::chrono::milliseconds gather;

  mutable std::mutex mutex;  // guards everything below; taken alone
  std::condition_variable changed;
  FCounterChanges counters;
  std::size_t counterChangeCount = 0;
  std::map<std::string, FActivity> activity;
  bool stopping = false;
  bool stopped = false;
  // StopWaiting() was called.
  bool noWaiting = false;
  // A caller's wait for room ran out: callers keep their changes beyond the bound without
  // waiting until a pass takes what waits.
  bool beyondBound = false;
  // Flush asked for the activity that is not due yet.
  bool everythingWanted = false;
  uint64_t passesStarted = 0;
  uint64_t passesEnded = 0;
  uint64_t lastFailedPass = 0;
  bool passRunning = false;
  // A pass whose commit's answer was lost, from then until its verdict: flushes do not wait
  // for it.
  bool passInDoubt = false;
  std::thread thread;  // last: joined before the fields above go
};
