#pragma once

// The wallet server's progressive jackpot: the level list built from the jackpot database's
// parameters, its periodic refresh from that database, the reports of changed pots to the
// general streams, the contributions of finished game rounds and the win checks with the
// payment of wins.
//
// The wallet application object (Tekvarnano) owns one TNanoJackpot and supplies, through the
// constructor, what only it has: the wallet, through the jackpot's face of it (IJackpotWallet,
// wallet/accounts/JackpotWallet.h: the players, the payment of wins, the clear gate, the task
// runner's queues and the jackpot's records in the transaction store), the jackpot database
// module ("JackpotDBManager1"), its timed tasks, and through IJackpotHost the general event
// broadcast and the denomination, and the settings (JackpotSettings.h). It calls Stop before it
// closes the jackpot database module.
//
// Money: the jackpot database keeps the pots and decides wins. Contributions reach it in
// whole cents, computed exactly from the bet credits and the denomination's fraction. A
// contribution and its win check run as one database job; what it decided counts only when
// its transaction committed, and only then is a win marked in memory and paid. A job rolled
// back is run again later. Each job writes, first, a row of NANO_JACKPOT_CONTRIBUTIONS that
// names it, in its own transaction: that row is what "committed" means for a contribution, and
// its key refuses a second count of it. A contribution is kept in the transaction store before
// its round's end is answered, and removed once the jackpot database counted it, so one that
// a kill caught before its job committed is counted by the next start. A job whose commit went
// unanswered is a kind of the wallet's owner of work in doubt (wallet/accounts/doubt/
// CommitsInDoubt.h), judged by its row by that owner's one rule: committed (its row is there)
// is done, and only once no lost connection can commit anything more and no open transaction
// holds its row does a job without its row run again. A win is recorded in the transaction
// store before its job commits and removed by the store write of its payment, so a win the
// database decided is paid once across stops and crashes; a win recorded before a commit that
// nobody heard answered is kept by the owner the same way, judged by the row that commit wrote
// (see RunWork and SettleLeftWork).
//
// A win is paid to the account that played the round, never to another that has its name
// or number since: a win decided in this run knows the player object (a deleted one is
// gone), and a win read back from the store is paid to the player of its name only when the
// game database shows that player's bets in the won round (a deleted account's rows went
// with it, and round IDs never repeat). A win whose account is gone is paid to DEAD_PLAYERS.
// The work queued for the jackpot holds a queued pass of the wallet's clear gate, so a RAM
// clear waits for the payments queued before it (ClearGate.h), and a work that did not commit
// and runs again holds one until it has run again. A work or win in doubt holds none: a RAM
// clear asks the owner to settle it first, on the clear's own thread, and what follows its
// verdict (its wins paid, its run again) is done there, before the clear; while it may still
// land the clear clears nothing.
//
// Threads and locks:
//  - KeepContribution, Contribute: any thread (the GameEnd request's); the first writes the
//    kept contribution with a sync, the second only queues work.
//  - The database work of a contribution or a retried check runs on the jackpot DB thread,
//    waited for by a task of the wallet's task runner (queue JACKPOT_TASK_QUEUE, one at a time,
//    in order), which then pays wins; payment never runs on the DB thread, so no jackpot job
//    ever waits for a player's lock.
//  - The timed tasks "jackpot sync with DB" and "jackpot pot update" run in task list 2, the
//    retries ("JP check for " and the user name) in task list 0; they only queue work.
//  - What follows the verdict on work in doubt runs where the owner settles it (its settling
//    queue, or a RAM clear's thread), beside the jackpot's queue; Stop waits for it too.
//  - LoadJackpot: the main thread at start, a server thread later; one at a time.
//  - Lock order: the level list (reader-writer) before a level's values or history locks.
//    The list is never held while waiting for the DB thread except by LoadJackpot, which
//    first closes the module (so no queued job waits for the list), and no job takes the
//    list's lock.

#include "config/Parameters.h"
#include "framework/TTaskMan.h"
#include "ground/Lockable.h"
#include "ground/TestPoints.h"
#include "wallet/accounts/ClearGate.h"
#include "wallet/accounts/JackpotWallet.h"
#include "wallet/accounts/doubt/CommitsInDoubt.h"
#include "wallet/jackpot/JackpotSettings.h"
#include "wallet/jackpot/TekvarJackpot.h"
#include "wallet/records/CreditArray.h"

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

class Gameround;
class IJackpotWallet;
class PlayerView;
class TDBManager;
class TGameDBSrv;

// The money value of one credit as the exact fraction the wallet's money parameters give:
// `money` units of money for `credits` credits (BILL_CURRENCY_TO_CREDIT and
// BILL_CREDIT_TO_CURRENCY). A fraction with a part at or below 0 is unusable.
struct JackpotDenomination
{
  int64_t money = 1;
  int64_t credits = 1;

  // The largest number of credits a fraction is searched with: money parameters are small
  // whole numbers, so their quotient as a double is matched exactly well before this.
  static constexpr int64_t CREDITS_SEARCHED_MAX = 1000000;

  bool Usable() const { return money > 0 && credits > 0; }
  double Value() const { return static_cast<double>(money) / static_cast<double>(credits); }
  // The fraction whose quotient is the double (money per credit, as the application keeps
  // it), or an unusable one when none with at most CREDITS_SEARCHED_MAX credits gives it.
  static JackpotDenomination FromValue(double moneyPerCredit);
};

// What the jackpot needs of the wallet application object.
class IJackpotHost
{
 public:
  virtual ~IJackpotHost() = default;
  // Sends the event to every general ("all") stream (Tekvarnano::BroadcastEvent).
  virtual void BroadcastEvent(const std::string& event, const Json::Value& context) = 0;
  virtual JackpotDenomination Denomination() const = 0;
};

class TNanoJackpot : public IJackpotContributions
{
 public:
  // What runs on the jackpot's task queue (JackpotParts.h: known to the jackpot's own files
  // only; FContribution hands one on).
  struct FWork;
  // A win as the transaction store records it until it is paid, and a finished round's
  // contribution as it keeps it until the jackpot database counted it (JackpotParts.h).
  struct FWinRecord;
  struct FKeptContribution;
  // The levels the jackpot database knows ("LEVEL1" to "LEVEL4").
  static constexpr uint32_t LEVEL_COUNT_MAX = 4;
  static constexpr uint32_t SYNC_INTERVAL_MS = 20000;
  static constexpr uint32_t POT_UPDATE_INTERVAL_MS = 2500;
  // Finished phases kept per level.
  static constexpr uint32_t HISTORY_LENGTH = 20;
  // Start attempts of the jackpot database module per load.
  static constexpr uint32_t CONNECT_TRIES = 3;
  // A check the database asks to repeat, or a job that did not commit, runs again this much
  // later.
  static constexpr uint32_t RETRY_DELAY_MS = 1000;
  // Jobs that did not commit are given up after this many runs: a jackpot database that
  // stays unreachable this long has also stopped the contributions of new rounds.
  static constexpr unsigned FAILED_JOB_RUN_COUNT_MAX = 30;
  // Payments of a win that failed are tried again, RETRY_DELAY_MS apart, up to this many
  // times in all before the win is reported unpaid.
  static constexpr unsigned PAYMENT_TRY_COUNT_MAX = 10;
  // The rows of NANO_JACKPOT_CONTRIBUTIONS that one job deletes at most, and how often the
  // store's deletions of their records are synced (only then may a row go).
  static constexpr std::size_t ROWS_DELETED_PER_JOB_MAX = 64;
  static constexpr uint32_t ROW_DELETE_SYNC_INTERVAL_MS = 1000;
  // The wallet task runner's queue that runs the jackpot's database work in order.
  static constexpr const char* JACKPOT_TASK_QUEUE = "jackpot";

  // The steps of a work where tests act (ground/TestPoints.h).
  struct Points
  {
    // On the jackpot's queue, a work's job committed (its wins recorded committed), nothing
    // after its commit done yet: its kept contribution is still in the store. A throw stands
    // for a stop there.
    static constexpr test_points::FPoint Committed{"jackpot.committed"};
  };

  // J_GAMBLE2's results as the wallet reads them.
  static constexpr int64_t CHECK_AGAIN = 1;
  static constexpr int64_t CHECK_WON = 2;

  // The outcome of one win check inside its job.
  struct FCheckResult
  {
    int64_t result = 0;
    int64_t wonCents = 0;
    std::string caption;
    // A won check: the store key of the win's record, which stays until the win is paid.
    std::string winKey;
  };

  TNanoJackpot(IJackpotWallet& wallet, IJackpotHost& host, TDBManager& database, duziv_sdl2::TTaskMan& tasks,
               const FJackpotSettings& settings);
  // Stop().
  ~TNanoJackpot() override;
  TNanoJackpot(const TNanoJackpot&) = delete;
  TNanoJackpot& operator=(const TNanoJackpot&) = delete;

  // ---- Loading and synchronisation --------------------------------------------------
  // (Re)builds the levels from the jackpot database and restarts both timed tasks; false when
  // no level is configured or the database cannot be opened. An hour and minute parameter
  // that cannot be read throws std::invalid_argument or std::out_of_range ("stoi"); the list
  // is then left empty and unlocked.
  bool LoadJackpot();
  // One level's setup from its parameters; queues the creation of its phase row when every
  // parameter up to the window could be read.
  ekvar::jackpot::JackpotLevelInfo LoadLevel(uint32_t id) const;
  // A parameter of the jackpot database; null when it is not connected or the read did not
  // run.
  Parameter GetJackpotParam(const std::string& name) const;
  // Queues the refresh of every level's values and history; with wait, returns once it ran.
  void RefreshJackpotFromDB(bool wait);
  // The pot update task's run: "jackpot" for levels whose values changed, "jackpot-winnable"
  // for levels whose winnability changed.
  void UpdatePots();

  // ---- Contributions and wins -------------------------------------------------------
  // A finished round's contribution between KeepContribution and Contribute; empty when no
  // level took the round's bets.
  struct FContribution
  {
    std::shared_ptr<FWork> work;
  };
  // A finished round's bets (credits) feed every level that takes them (in memory at once).
  // The contribution to the levels that took them is kept in the transaction store, with a
  // sync, where the next start finds it: call before the round's end is answered. `player` is
  // the account that played the round under `username` (empty: none; a win then goes to
  // DEAD_PLAYERS); the caller may hold it. A store that refuses the write, or a jackpot
  // database without NANO_JACKPOT_CONTRIBUTIONS (or not known to have it: see
  // ContributionsTable), leaves it unkept (logged).
  FContribution KeepContribution(const credit::CreditArray& bets, const std::string& username, uint64_t gid,
                                 const std::weak_ptr<PlayerView>& player);
  // Queues the kept contribution's database work and win check: call after the answer.
  void Contribute(FContribution contribution);
  // The wallet's rounds contribute here (JackpotWallet.h): kept now, counted by the work
  // returned, which the wallet makes the round's end's afterAnswer.
  std::function<void()> KeepJackpotContribution(const credit::CreditArray& bets,
                                                const std::shared_ptr<PlayerView>& player, uint64_t gid) override;
  // Both at once.
  void Contribute(const credit::CreditArray& bets, const std::string& username, uint64_t gid,
                  const std::weak_ptr<PlayerView>& player);
  // The same with the round's Bet transactions, its player (the players map's, as it is
  // now) and its ID (takes the round lock). The caller holds no player.
  void ContributeRound(const Gameround& round);
  // One win check on the DB thread, inside the caller's job; the result is acted on only
  // after the job committed.
  static FCheckResult CheckJackpotFor(TGameDBSrv* srv, const ekvar::jackpot::JackpotLevel& level,
                                      const std::string& username, uint64_t gid);

  // Start-up: settles what a stop left, each logged Critical. The contributions kept and not
  // yet known counted (a kill came before their job committed, or their commit went
  // unanswered) are counted once: done when the jackpot database has their row, run again
  // when it has not and no lost connection can commit anything more, and asked again later
  // meanwhile. The wins the store records as won and not paid (a stop or a crash came between
  // the win and its payment, or every try to pay failed) are paid once; one recorded before its
  // commit is paid when the jackpot database has what that commit wrote, forgotten when it has
  // not and no lost connection can commit anything more, and asked again later meanwhile. Call
  // once the levels are loaded (the jackpot database module serves) and before the server
  // serves requests; what is in doubt is handed to the owner of work in doubt, which settles
  // it (by the same rule) once the server serves, the rest runs on the jackpot's queue. A
  // contribution finds no level when
  // the levels could not be loaded, nor a way to settle it when the jackpot database has no
  // NANO_JACKPOT_CONTRIBUTIONS: it is kept for the next start.
  void SettleLeftWork();

  // Ends the jackpot's work: no new work is taken, the work already queued runs to its end
  // (retries it would need are given up and logged; a kept contribution among them stays kept
  // for the next start), a verdict being followed is followed to its end, what is in doubt
  // leaves the owner of work in doubt unsettled (the store keeps it for the next start), the
  // timed tasks and pending retries are removed. Call on the thread
  // that processes the task lists (or once it stopped), before the wallet's task runner and
  // the database modules close. Safe to call again.
  void Stop();
  // Waits until the work queued so far has run. Not from a task of the jackpot's queue.
  void WaitForWork();

  // ---- Operator requests ------------------------------------------------------------
  // How an operator's request ended, in the jackpot's terms; the HTTP interface words each
  // for its resource (wallet/http/JackpotHttp.cpp).
  enum class EAdmin
  {
    Done,                   // `caption`: the jackpot database's answer, where it gave one
    NoSuchLevel,            // nothing changed
    IncrementsOutOfBounds,  // see INCREMENT_SUM_MAX; nothing changed
    LevelWon,               // a won level is switched neither on nor off
    NotSaved,               // the level's setup was not written, none of it
    Unavailable,            // the jackpot database did not run the request: nothing changed
    Refused,                // the jackpot database refused it: its `result` and `caption`
    SetupUnreadable,        // the stored setup could not be read: the jackpot has no levels now
  };
  struct FAdminResult
  {
    FAdminResult(EAdmin outcome_ = EAdmin::Done, int64_t result_ = 0, std::string caption_ = {}) :
        outcome(outcome_),
        result(result_),
        caption(std::move(caption_))
    {
    }
    EAdmin outcome;
    // The jackpot database's answer: its result (0: done) and its caption.
    int64_t result;
    std::string caption;
  };
  // The sum of a level's two increments must stay below 0.04 as single precision reads it,
  // so a sum of exactly 0.04 is refused.
  static constexpr double INCREMENT_SUM_MAX = 0.039999999105930328;
  // Increments are stored as hundredths of a percent.
  static constexpr double INCREMENT_PARAM_SCALE = 10000.0;

  // Every level's ToJSON in ID order.
  Json::Value LevelsJSON() const;
  // Points the jackpot at another database (its name kept) and reloads the levels.
  // Done or SetupUnreadable; Unavailable, nothing changed, when it would move the jackpot to
  // another address while work or a win is in doubt on the current database.
  FAdminResult Reconfigure(const std::string& newAddress, const std::string& user, const std::string& pass);
  // Stores a level's increments and limits in the jackpot database and reloads the levels.
  // Done (without a caption), NoSuchLevel, IncrementsOutOfBounds, NotSaved or SetupUnreadable.
  FAdminResult ConfigureLevel(uint32_t id, double potIncrement, double backPotIncrement, uint64_t minPot,
                              uint64_t maxPot, uint64_t minBet);
  // Switches a level on or off in the jackpot database; a won level is refused. Done,
  // NoSuchLevel, LevelWon, Unavailable or Refused.
  FAdminResult ToggleLevel(uint32_t id, bool enabled);
  // Sets a level's pot in the jackpot database and takes the level's new values. Done,
  // NoSuchLevel, Unavailable or Refused.
  FAdminResult SetLevelValue(uint32_t id, uint64_t potCents);

  // ---- Money conversions (exact, truncated toward zero) --------------------------------
  // Whole cents of `credits` credits; nullopt when the fraction is unusable or the result
  // does not fit.
  static std::optional<int64_t> CreditsToCents(int64_t credits, const JackpotDenomination& denomination);
  // Whole credits of `cents`; nullopt as above and for negative cents.
  static std::optional<uint64_t> CentsToCredits(int64_t cents, const JackpotDenomination& denomination);

  // ---- State --------------------------------------------------------------------------
  // The settings given at the making, with the database a later Reconfigure set.
  FJackpotSettings Settings() const { return settings.getCopy(); }

  // Index = level ID. Changed only by LoadJackpot.
  ThreadSafeProperty<std::vector<std::shared_ptr<ekvar::jackpot::JackpotLevel>>, std::shared_mutex> levels;

  // The handlers of the two timed tasks (empty before a successful load).
  std::shared_ptr<duziv_sdl2::TTimedTaskHandler> SyncTask() const;
  std::shared_ptr<duziv_sdl2::TTimedTaskHandler> PotTask() const;
  // The retry tasks registered and not yet run.
  std::vector<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>> PendingRetries() const;
  // The jackpot database has NANO_JACKPOT_CONTRIBUTIONS (asked at each load, and again by the
  // work that needs the answer while the database could not give it): contributions are kept,
  // and settled when their commit went unanswered.
  bool ContributionsCounted() const { return contributionsTable.load() == EContributionsTable::There; }
  // Works whose commit went unanswered and that are not settled yet, kept contributions
  // waiting for a settling at the start among them.
  std::size_t WorkInDoubt() const;

 private:
  using LevelList = std::vector<std::shared_ptr<ekvar::jackpot::JackpotLevel>>;
  struct FLifetime;
  // What the jackpot database said of NANO_JACKPOT_CONTRIBUTIONS when last asked.
  enum class EContributionsTable
  {
    Unknown,  // not asked yet, or the database could not say
    There,
    Missing,
  };

  void RemoveTimedTasks();
  // LoadJackpot for a request: a setup that cannot be read is answered, not thrown.
  FAdminResult ReloadForRequest();
  // Hands work to the jackpot task queue; false when the jackpot is stopping.
  bool QueueWork(const std::shared_ptr<FWork>& work);
  // On the task queue, with the clear gate's pass the work was queued with (if any), or where
  // a verdict on it is followed (no pass given: the thread holds one): runs the work's job on
  // the DB thread and acts on what committed; a Payment is paid.
  void RunWork(const std::shared_ptr<FWork>& work, const TClearGate::QueuedPass& pass);
  // RunWork's steps (JackpotWork.cpp): the work's job run on the DB thread, then what the end
  // of its commit asks for. A commit nobody heard answered is kept by the owner of work in doubt;
  // a run that did not commit runs again later (up to FAILED_JOB_RUN_COUNT_MAX runs); a
  // committed one lets its kept record and its row go, and its checks are acted on.
  struct FRun;
  FRun RunJob(const std::shared_ptr<FWork>& work);
  void KeepInDoubt(const std::shared_ptr<FWork>& work, const FRun& run);
  void RunAgainLater(const std::shared_ptr<FWork>& work, const TClearGate::QueuedPass& pass);
  void OnCommitted(const std::shared_ptr<FWork>& work, const FRun& run, const TClearGate::QueuedPass& pass);
  // A work whose commit went unanswered (or kept across a stop), or a win recorded before
  // such a commit (a Payment with winInDoubt), as the owner of work in doubt keeps it
  // (JackpotSettling.cpp): judged by the row its commit wrote, followed here.
  class FInDoubt;
  // Hands it to the owner, which settles it from now on; nothing when the jackpot is stopping
  // (what the store keeps of it is settled by the next start).
  void KeepWithOwner(const std::shared_ptr<FWork>& work);
  // What follows the owner's verdict, on the thread that settles it, holding a pass of the
  // clear gate: a work counted by the database has its wins paid, one never committed runs
  // again now; a win committed is paid now, one never committed forgotten. False when it could
  // not follow now (the store refused a write): it stays in doubt.
  bool FollowWork(const std::shared_ptr<FWork>& work, EVerdict verdict);
  bool FollowWin(const std::shared_ptr<FWork>& payment, EVerdict verdict);
  // On the jackpot's queue: the work, to be run again later, takes a queued pass of the clear
  // gate through the pass of the run that hands it on (`running`, if any), so a RAM clear
  // closed meanwhile waits for it too. Nothing when it holds one already.
  void HoldClearGate(FWork& work, const TClearGate::QueuedPass& running);
  // Queues the payment of a win recorded as committed and not paid (its record's key). From
  // the run of a work (`running`: its pass, when it has one) the payment holds the clear gate
  // through that pass, as the work did: a RAM clear that waited for the work waits for the
  // payment too, so the win lands before the clear, not on the books it left.
  void PayLeftWin(const std::string& key, const FWinRecord& record, const TClearGate::QueuedPass& running);
  // The same paid on this thread, which holds a pass (what follows a verdict).
  void PayLeftWinNow(const std::string& key, const FWinRecord& record);
  // The payment of such a win (logged); null when it cannot be paid in credits (logged).
  std::shared_ptr<FWork> LeftWinPayment(const std::string& key, const FWinRecord& record) const;
  // SettleLeftWork's steps (JackpotSettling.cpp). The contributions kept at the stop, by name:
  // their store keys and records; the wins read back from the store, key and record.
  using FKeptByName = std::map<std::string, std::pair<std::string, FKeptContribution>>;
  using FWinsRead = std::vector<std::pair<std::string, FWinRecord>>;
  // The wins the store records: those committed are paid, those recorded before a commit
  // nobody heard answered are settled alone unless a kept contribution's transaction wrote
  // them; those are returned by the contribution's name, to be settled with it.
  std::map<std::string, FWinsRead> SettleLeftWins(const FKeptByName& kept);
  // Whether the store records a win written before a commit nobody heard answered, not yet
  // settled.
  bool WinsInDoubt() const;
  // A new work's name (its row of NANO_JACKPOT_CONTRIBUTIONS): this run's tag and a number.
  std::string NewWorkId();
  // Whether NANO_JACKPOT_CONTRIBUTIONS is there; on a load, with the module serving, and by
  // ContributionsTable. Waits for the jackpot database: never on a round's end.
  EContributionsTable AskForContributionsTable();
  // The answer known, or asked again while the database could not say: a failed ask at a load
  // leaves contributions unkept only until the next work that needs the answer gets it (a
  // contribution's or check's run, the settling of a work or a win in doubt, the start's
  // settling). From the jackpot's queue or the start; never on a round's end.
  EContributionsTable ContributionsTable();
  // The rows of the works whose store records are gone for good are deleted by the jobs
  // that follow: the store's deletions synced now and then, the rows a job takes along.
  std::vector<std::string> TakeRowsToDelete();
  void ReturnRowsToDelete(std::vector<std::string> ids);
  void RowDeletable(const std::string& id, bool afterStoreSync);
  // At the stop: what is left of them, in a job of its own.
  void DeleteRowsLeft();
  void OnCheckResult(const std::shared_ptr<ekvar::jackpot::JackpotLevel>& level, const FWork& work,
                     const FCheckResult& check, bool retried, const TClearGate::QueuedPass& pass);
  // Pays a won amount (a Payment's work) as a Bonus, within the clear gate's pass of the
  // running work; the win's record (winKey) goes in the same store write as the payment's
  // record. A failed payment (an exception included) is tried again later; the record stays
  // until a payment succeeds. A payment that finds a RAM clear on its way is made after it.
  void PayWin(const std::shared_ptr<FWork>& payment, unsigned tryNumber, const TClearGate::QueuedPass& running);
  // PayWin's ways to try again later (JackpotPayment.cpp). Something under way first (a RAM
  // clear, the deletion of the winner): the try is not counted, and `told` says it once. A
  // payment that failed: up to PAYMENT_TRY_COUNT_MAX tries in all, holding the clear gate.
  void WaitToPay(const std::shared_ptr<FWork>& payment, unsigned tryNumber, const char* what, bool& told);
  void PayAgainLater(const std::shared_ptr<FWork>& payment, unsigned tryNumber);
  // Queues the work again `delayMs` later, by a one-shot task in list 0 that holds it (with a
  // payment's queued pass) until it runs or the jackpot stops; false (nothing registered) when
  // stopping.
  bool ScheduleRetry(const std::string& name, const std::shared_ptr<FWork>& work, uint32_t delayMs = RETRY_DELAY_MS);
  void CheckRetryEnded();

  IJackpotWallet& wallet;
  IJackpotHost& host;
  TDBManager& database;
  duziv_sdl2::TTaskMan& tasks;
  // Its level count fixed; its database changed only by Reconfigure, read whole by each load.
  ThreadSafeProperty<FJackpotSettings, std::mutex> settings;

  // One reload at a time; taken before the level list.
  std::mutex loadMutex;
  // Guards both task handlers; taken alone.
  mutable std::mutex taskMutex;
  std::shared_ptr<duziv_sdl2::TTimedTaskHandler> syncTask;
  std::shared_ptr<duziv_sdl2::TTimedTaskHandler> potTask;
  // Shared with queued work and retry tasks, which may outlive a stopped jackpot.
  std::shared_ptr<FLifetime> lifetime;
  // See ContributionsCounted.
  std::atomic<EContributionsTable> contributionsTable{EContributionsTable::Unknown};
  // A failed ask was logged (since the load, or the last ask that got an answer): the asks
  // again that fail too say nothing more.
  std::atomic<bool> tableAskFailureLogged{false};
  // This run's part of the works' names, drawn at random, and the number of the last one.
  const std::string runTag;
  std::atomic<uint64_t> lastWorkNumber{0};
};
