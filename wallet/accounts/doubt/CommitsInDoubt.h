#pragma once

// The one owner of "in doubt". Whatever the wallet commits (a credit transfer, a player's
// deletion, the RAM clear, a pass of the player writes, a counter reset, a player's creation,
// a block of round numbers; the jackpot's work the same way) may lose its commit's answer with
// the link: its job hears CommitInDoubt, and nobody knows whether the commit happened, or may
// still land. Such work is settled here, by one rule, and nowhere else:
//
//  - committed once the database shows its rows (or the row that names it) committed;
//  - never committed only once its module said that no commit of a connection it lost can
//    still land (TDBManager::LostCommitsMayLand, which ends their attachments as it is asked),
//    by a read begun after that answer that does not find them;
//  - otherwise in doubt: its commit may still land (a commit the server still writes, or an
//    attachment that could not be ended), or the database could not be asked. It stays in
//    doubt, holds what it touches, and is asked about again.
//
// Each kind of work plugs in as an ICommitInDoubt: the module whose connection sent its
// commit, how its rows tell "committed" (Look, read in a transaction that fails a statement at
// once on a row an open transaction holds: such a row may still change), what follows each
// verdict (Follow), and what it holds meanwhile (the parties of a transfer, a deleted player).
// No kind asks the module or reads before the answer by itself.
//
// The owner keeps the work in doubt (Keep) and settles it on the task runner: at its module's
// reconnect, and on a timer whose pause doubles from PauseFirst to PauseMost while work stays
// in doubt. A caller that waits for its own work (a RAM clear, a counter reset, a player's
// creation, a pass of the player writes) judges it on its own thread instead (Await), follows
// the verdict itself, and leaves it to the owner when it stops waiting. What must outlive a
// stop is kept by its kind where the next start finds it (a transfer's pending record, the
// clear's store record, a pass's kept writes); that start ends the last run's attachments
// before anything else, and judges what it finds by the same rule (JudgeAtStart).
//
// Threads: every member may be called from any thread but a database module's DB thread (they
// wait for its jobs), except Keep, which a job calls on its DB thread from CommitInDoubt.
// Locks: the one mutex below, taken alone: held while works answer what they hold (which takes
// no lock), never while a module, the timer or a work's Look or Follow is called. The owner's
// settlings follow verdicts under a pass of the clear gate (`underPass`), so nothing is
// settled onto books a RAM clear is clearing.

#include "ground/StopToken.h"
#include "wallet/accounts/doubt/Verdict.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class TDBManager;
class TGameDBSrv;
class TSettlingTimer;
namespace soci
{
class session;
}

// One piece of work whose commit's answer was lost, as its kind tells the owner about it.
class ICommitInDoubt
{
 public:
  // What the database shows of its commit.
  enum class ESeen
  {
    // Its rows, or the row that names it, committed.
    Committed,
    // Not found: never committed, once no lost commit can land any more.
    NotSeen,
    // Rows that tell neither as they were recorded: left for the operator.
    Mismatch,
  };
  virtual ~ICommitInDoubt() = default;
  // The module whose connection sent the commit: the one asked whether it can still land, and
  // the one its rows are read through.
  virtual TDBManager& Module() const = 0;
  // Names it in the log: "RAM clear 1700000000123-45", "Transaction 12 (Bet of 30 from P to M)".
  virtual std::string Name() const = 0;
  // Inside the owner's read (read committed, read-only): what its rows say. A statement that
  // meets a row an open transaction holds throws a conflict, which the owner takes for "in doubt"
  // and names the holder of; any other throw fails the whole read (nothing is judged).
  virtual ESeen Look(TGameDBSrv& db, soci::session& sql) = 0;
  // What follows a verdict that no caller waits for (the owner's settling), with no lock of
  // the owner held and a pass of the clear gate taken: false when it could not follow now (a
  // store refused a write, the database went again); it stays in doubt and is asked again.
  virtual bool Follow(EVerdict verdict) = 0;
  // What it holds until it is settled: requests that would move money of the account (a
  // party, a player) or act in the round, or that would change the account's counters, wait for
  // it (HeldText names it in their 503 answer). Called under the owner's lock: reads what the
  // work was made with, takes no lock.
  virtual bool HoldsAccount(const std::string& account) const { return false; }
  virtual bool HoldsRound(uint64_t gid) const { return false; }
  virtual bool HoldsCounters(const std::string& account) const { return false; }
  virtual std::string HeldText() const { return Name() + " is being settled"; }
};

// A kind made of its parts, for work whose kind needs no class of its own (a counter reset, a
// player's creation, a block of round numbers).
class FWorkInDoubt final : public ICommitInDoubt
{
 public:
  // What the work holds meanwhile: nothing, the account's money work, or its counters.
  enum class EHeld
  {
    Nothing,
    Account,
    Counters,
  };
  struct FParts
  {
    TDBManager* module = nullptr;
    std::string name;
    std::function<ESeen(TGameDBSrv& db, soci::session& sql)> look;
    // What follows a verdict no caller waits for; empty: nothing follows (true).
    std::function<bool(EVerdict verdict)> follow;
    EHeld held = EHeld::Nothing;
    std::string heldAccount;
    std::string heldText;
  };
  explicit FWorkInDoubt(FParts made) : parts(std::move(made)) {}
  TDBManager& Module() const override { return *parts.module; }
  std::string Name() const override { return parts.name; }
  ESeen Look(TGameDBSrv& db, soci::session& sql) override { return parts.look(db, sql); }
  bool Follow(EVerdict verdict) override { return !parts.follow || parts.follow(verdict); }
  bool HoldsAccount(const std::string& account) const override
  {
    return parts.held == EHeld::Account && account == parts.heldAccount;
  }
  bool HoldsCounters(const std::string& account) const override
  {
    return parts.held != EHeld::Nothing && account == parts.heldAccount;
  }
  std::string HeldText() const override
  {
    return parts.heldText.empty() ? Name() + " is being settled" : parts.heldText;
  }

 private:
  const FParts parts;
};

class TCommitsInDoubt
{
 public:
  // Hands a settling to the task runner (it must not run it on the calling thread, which may be
  // a DB thread).
  using FQueueSettling = std::function<void(std::function<void()> settling)>;
  // Runs the work holding a pass of the clear gate: false, the work not run, when the gate is
  // sealed (the next start settles what is left).
  using FUnderPass = std::function<bool(const std::function<void()>& work)>;

  // While work stays in doubt it is asked about again after a pause that doubles from the first
  // to the longest, and starts again from the first once none is left: a look-up of a few rows
  // a second at first, and a line in the log at most every half a minute while the database
  // stays away.
  static constexpr std::chrono::milliseconds PauseFirst{1000};
  static constexpr std::chrono::milliseconds PauseMost{30000};
  // A caller waiting for its own work (Await) asks again sooner, as someone waits for the
  // answer: at first after a quarter of a second (the answer usually comes with the module's
  // reconnect, within a second of the loss), the pause doubling to two seconds. Each question
  // is one look at the server's attachments and a read of a few rows.
  static constexpr std::chrono::milliseconds AwaitPauseFirst{250};
  static constexpr std::chrono::milliseconds AwaitPauseMost{2000};
  static_assert(AwaitPauseFirst <= AwaitPauseMost && AwaitPauseMost <= PauseMost && PauseFirst <= PauseMost);

  // What the start's log says of `rows` (a phrase: "the rows of ...") that a read found held: by
  // a transaction the read met (`holder`), with the statement that ends it, or (holder <= 0) by a
  // connection of the module that was lost and is not known ended.
  static std::string HeldBy(long long holder, const std::string& rows);
  // The longest one question may take: the module's answer whether a lost commit can land, and
  // the read (TDBManager::FJobOptions::boundMs).
  static constexpr unsigned AskBoundMs = 15000;

  TCommitsInDoubt(FQueueSettling queue, FUnderPass underPass);
  // Stop().
  ~TCommitsInDoubt();
  TCommitsInDoubt(const TCommitsInDoubt&) = delete;
  TCommitsInDoubt& operator=(const TCommitsInDoubt&) = delete;

  // One judgement now, by the rule above: per module, the module is asked whether a lost commit
  // can land, then the works' rows are read in one read begun after that answer. A verdict per
  // work, in their order; `asked` (when given) false when a module could not be asked.
  struct FJudged
  {
    EVerdict verdict = EVerdict::InDoubt;
    // InDoubt for a row that an open transaction holds: that transaction's number (-1: held, not
    // named; 0: not held).
    long long holder = 0;
  };
  std::vector<FJudged> Judge(const std::vector<ICommitInDoubt*>& works, bool* asked = nullptr);
  // For a start, which must not go on while what it settles may still change: judges until no
  // work is in doubt, waiting between the tries (the pause doubling to PauseMost, each wait logged
  // with what holds the rows). Empty when the database could not be asked or `stop` came.
  std::vector<FJudged> JudgeAtStart(const std::vector<ICommitInDoubt*>& works, const TStopToken& stop);

  // Keeps the work in doubt: it holds what it touches and is settled by the owner, unless
  // `awaited`: then its caller judges it (Await) and follows the verdict itself. On a DB thread
  // too (from the job's CommitInDoubt, so that its holds stand before the next job runs).
  void Keep(std::shared_ptr<ICommitInDoubt> work, bool awaited);
  // The caller's own work, kept awaited: judged on the calling thread until it is decided,
  // `until` (or the calling thread's deadline, ground/WaitDeadline.h, when that is earlier: a
  // question under way ends by it too) has passed, or the owner stops; the pause between the tries doubles from
  // AwaitPauseFirst to AwaitPauseMost, each try logged while the pause grows and then at most
  // every PauseMost.
  // Decided, it leaves the owner and the caller follows the verdict; InDoubt, the owner settles it
  // from now on (it keeps its holds, and Follow hears the verdict).
  EVerdict Await(const std::shared_ptr<ICommitInDoubt>& work,
                 std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // One settling of what the owner keeps (not awaited): judged, followed under a pass, and what
  // was settled forgotten; true when nothing is left in doubt. Asked again later while
  // something is (logged). What the task runner runs; RAM clear calls it on its own thread
  // before it clears.
  bool SettleKept();

  // The work kept (awaited or not) that holds the account or the round (never round 0); null
  // when none does. The oldest kept when several do.
  std::shared_ptr<ICommitInDoubt> HoldingAccount(const std::string& account) const;
  std::shared_ptr<ICommitInDoubt> HoldingRound(uint64_t gid) const;
  std::shared_ptr<ICommitInDoubt> HoldingCounters(const std::string& account) const;
  std::size_t Count() const;
  // The work leaves the owner unsettled, as its kind stops before the owner does (what it left
  // kept is settled by the next start). A settling under way may still judge it and call its
  // Follow.
  void Drop(const ICommitInDoubt& work) { Forget(&work); }

  // The stop: an Await under way returns InDoubt at once (so does every later one, asking
  // nothing), a judgement under way asks no module more (its question under way ends within
  // its bound) and a settling under way follows no verdict more, and the settlings asked again
  // on the timer end (its thread joined). Kept work stays kept, for its holds; the next start
  // settles it. Later calls do nothing.
  void Stop();
  bool Stopped() const { return stopping.StopRequested(); }

 private:
  struct FEntry
  {
    std::shared_ptr<ICommitInDoubt> work;
    // Its caller judges it.
    bool awaited = false;
    // A settling of the owner judges or follows it now.
    bool settling = false;
  };
  // The settling again after the next pause (logged with what is left); at the reconnect of
  // every module that has work left.
  void AskAgainLater(std::size_t left);
  // SettleKept's work under the pass: what no settling holds now is taken, judged and followed,
  // the settled forgotten and the rest left free for the next settling, also when a follow or
  // the judgement throws. What is left in doubt (not awaited).
  std::size_t SettleTaken();
  void AskAtReconnect();
  void Forget(const ICommitInDoubt* work);

  const FQueueSettling queue;
  const FUnderPass underPass;
  TStopToken stopping;
  mutable std::mutex mutex;  // guards the fields below; taken alone
  std::vector<FEntry> entries;
  // Modules asked to settle at their next reconnect (at most one ask each at a time).
  std::set<TDBManager*> askedAtReconnect;
  // Hands a settling to the task runner after its pause (SettlingTimer.h); stopped by Stop.
  std::unique_ptr<TSettlingTimer> timer;
};
