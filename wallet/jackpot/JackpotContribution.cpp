// Contributions of finished rounds to the jackpot levels, the win checks with their retries,
// and the payment of wins.
#include "wallet/jackpot/TNanoJackpot.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/TDBManager.h"
#include "ground/Timing.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <ibase.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <utility>

using ekvar::jackpot::JackpotLevel;
using logs::EVerbosity;
using logs::Logger;

namespace
{
// The credit type in which wins are paid.
constexpr credit::CreditType PAYOUT_CREDIT_TYPE = credit::CreditType(2);
constexpr int64_t CENTS_PER_MONEY_UNIT = 100;

}  // namespace

// A win as the store records it until it is paid (key "jackpot-win:" and the win's phase).
struct TNanoJackpot::FWinRecord
{
  std::string level;
  uint32_t levelId = 0;
  std::string player;
  uint64_t gid = 0;
  int64_t cents = 0;
  // The phase row the win wrote in the jackpot database; empty when none was found.
  std::string phase;
  // The row of NANO_JACKPOT_CONTRIBUTIONS that the win's transaction wrote; empty when none.
  std::string contribution;
  // The jackpot database's commit of the win is known to have happened.
  bool committed = false;

  std::string ToText() const
  {
    Json::Value json(Json::objectValue);
    json["level"] = level;
    json["level-id"] = Json::UInt(levelId);
    json["player"] = player;
    json["gid"] = Json::UInt64(gid);
    json["cents"] = Json::Int64(cents);
    json["phase"] = phase;
    if (!contribution.empty()) json["contribution"] = contribution;
    json["committed"] = committed;
    return writeJSON(json);
  }
  static bool FromText(const std::string& text, FWinRecord& record)
  {
    Json::Value json;
    if (!readJSON(text, json) || !json.isObject()) return false;
    try {
      record.level = json["level"].asString();
      record.levelId = json["level-id"].asUInt();
      record.player = json["player"].asString();
      record.gid = json["gid"].asUInt64();
      record.cents = json["cents"].asInt64();
      record.phase = json["phase"].asString();
      record.contribution = json.get("contribution", "").asString();
      record.committed = json["committed"].asBool();
    } catch (const std::exception&) {
      return false;
    }
    return !record.level.empty() && !record.player.empty();
  }
};

namespace
{
using FWinRecord = TNanoJackpot::FWinRecord;

// A finished round's contribution as the store keeps it until the jackpot database counted it
// (key "jackpot-contribution:" and the contribution's name).
struct FKeptContribution
{
  std::string id;
  std::string player;
  uint64_t gid = 0;
  int64_t cents = 0;
  // The levels that took it, by name and ID.
  std::vector<std::pair<std::string, uint32_t>> levels;

  std::string ToText() const
  {
    Json::Value json(Json::objectValue);
    json["id"] = id;
    json["player"] = player;
    json["gid"] = Json::UInt64(gid);
    json["cents"] = Json::Int64(cents);
    Json::Value named(Json::arrayValue);
    for (const auto& [name, levelId] : levels) {
      Json::Value level(Json::objectValue);
      level["name"] = name;
      level["id"] = Json::UInt(levelId);
      named.append(level);
    }
    json["levels"] = named;
    return writeJSON(json);
  }
  static bool FromText(const std::string& text, FKeptContribution& record)
  {
    Json::Value json;
    if (!readJSON(text, json) || !json.isObject()) return false;
    try {
      record.id = json["id"].asString();
      record.player = json["player"].asString();
      record.gid = json["gid"].asUInt64();
      record.cents = json["cents"].asInt64();
      record.levels.clear();
      const Json::Value& named = json["levels"];
      if (!named.isArray()) return false;
      for (const Json::Value& level : named) record.levels.emplace_back(level["name"].asString(), level["id"].asUInt());
    } catch (const std::exception&) {
      return false;
    }
    return !record.id.empty() && !record.levels.empty() && record.cents > 0;
  }
};

// Sixteen hex digits drawn at random: a run's part of its works' names, so that no two runs
// (nor two wallets sharing a jackpot database) name a work alike.
std::string RandomTag()
{
  std::random_device device;
  const uint64_t drawn = (static_cast<uint64_t>(device()) << 32) ^ device();
  char text[17];
  std::snprintf(text, sizeof text, "%016" PRIx64, drawn);
  return text;
}

// The first step of a work's job: the row that names it. False when the database counted the
// work already (its row is there, committed): the job then counts nothing. A row that a
// transaction still open holds (the work's earlier run on a lost connection, whose commit may
// still land) refuses the job: it is tried again later, when that transaction has ended.
bool MarkCounted(soci::session& sql, const std::string& id)
{
  std::string bound = id;
  try {
    sql << "INSERT INTO NANO_JACKPOT_CONTRIBUTIONS (CONTRIBUTION_ID) VALUES (?)", soci::use(bound);
    return true;
  } catch (const soci::firebird_soci_error& e) {
    // The key is taken whether the other row is committed or still held: only a read tells.
    if (!gamedb::HasErrorCode(e.status_, {isc_unique_key_violation, isc_no_dup})) throw;
  }
  long long seen = 0;
  sql << "SELECT COUNT(*) FROM NANO_JACKPOT_CONTRIBUTIONS WHERE CONTRIBUTION_ID = ?", soci::use(bound),
    soci::into(seen);
  if (seen == 0)
    throw RefuseTransaction("jackpot work " + id + " is held by a transaction of the jackpot database still open");
  return false;
}

// The rows of works whose records are gone for good.
void DeleteRows(soci::session& sql, const std::vector<std::string>& ids)
{
  if (ids.empty()) return;
  std::string id;
  soci::statement erase =
    (sql.prepare << "DELETE FROM NANO_JACKPOT_CONTRIBUTIONS WHERE CONTRIBUTION_ID = ?", soci::use(id));
  for (const std::string& each : ids) {
    id = each;
    erase.execute(true);
  }
}

// The phase row that J_GAMBLE2 wrote for a win in this very transaction (its record version
// is the transaction's number); empty when there is none (a jackpot database whose
// procedures write no phase rows) or the database cannot say.
std::string PhaseOfWin(soci::session& sql, const std::string& level)
{
  std::string phase;
  soci::indicator indicator = soci::i_null;
  const std::string prefix = level + "_";
  try {
    sql << "SELECT FIRST 1 JACKPOT_ID FROM JACKPOT_PHASE_DATA WHERE RDB$RECORD_VERSION = CURRENT_TRANSACTION AND "
           "STATUS = 'COMPLETED' AND JACKPOT_ID STARTING WITH ?",
      soci::use(prefix), soci::into(phase, indicator);
    if (!sql.got_data() || indicator != soci::i_ok) return {};
  } catch (const soci::soci_error&) {
    // A failed statement leaves the transaction as it was.
    return {};
  }
  return phase;
}

// Whether the account named `name` now is the one that played round `gid`: the game database
// holds its bets of that round. A deleted account's rows went with it, and an account given
// its name or number since never bet in that round (round IDs never repeat, and an earlier
// account's rounds are closed when its name is given again). Nullopt when the database could
// not be asked.
std::optional<bool> PlayedRound(TNanoWallet& wallet, const std::string& name, uint64_t gid)
{
  long long bets = 0;
  const bool asked = wallet.RunDBJobSync(
    EWalletDB::Players,
    [&](TGameDBSrv&, soci::session& sql) {
      std::string player = name;
      std::string kind = (+ENanoTransactionType::Bet)._to_string();
      long long game = static_cast<long long>(gid);
      bets = 0;
      sql << "SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE GAME_ID=? AND FROM_IP=? AND CLIENT_IP=?", soci::use(game),
        soci::use(player), soci::use(kind), soci::into(bets);
    },
    /*readOnly=*/true);
  if (!asked) return std::nullopt;
  return bets > 0;
}

// Removes the records of wins whose run never committed, in one write with a sync: the work
// that recorded them runs again under the same name, and a record that outlived that run (a
// stop or a power loss after its commit) would be taken for one of its wins. False when the
// store refused the write.
bool RemoveWinsNeverCommitted(rocksdb::DB* store, const std::vector<std::string>& keys)
{
  if (!store || keys.empty()) return true;
  rocksdb::WriteBatch batch;
  for (const std::string& key : keys) batch.Delete(key);
  rocksdb::WriteOptions sync;
  sync.sync = true;
  const rocksdb::Status removed = store->Write(sync, &batch);
  if (removed.ok()) return true;
  for (const std::string& key : keys)
    Logger::Log(LogNano, EVerbosity::Critical, "Jackpot win %s, which was never committed, could not be removed: %s",
                key.c_str(), removed.ToString().c_str());
  return false;
}

// Records the wins as committed, each with a sync.
void RecordWinsCommitted(rocksdb::DB* store, const std::map<std::string, std::string>& wins)
{
  rocksdb::WriteOptions sync;
  sync.sync = true;
  for (const auto& [key, text] : wins)
    if (!store->Put(sync, key, text).ok())
      Logger::Log(LogNano, EVerbosity::Critical, "Jackpot win %s could not be recorded: %s", key.c_str(), text.c_str());
}

// A contribution's or check's job (see gamedb/DBJob.h) with the wins its run recorded: told
// of its commit, the job marks them committed; of a rollback, it removes them (with a sync,
// before the work may run again); of a commit whose answer was lost, it keeps them for the
// settling.
class FWinRecordingJob final : public gamedb::IDBJob
{
 public:
  // Does the job's database work and adds, for each win it recorded, its key and the text of
  // its record once committed.
  using RunFunction = std::function<void(TGameDBSrv&, soci::session&, std::map<std::string, std::string>& armed)>;
  // How the transaction that held the job's last run ended.
  enum class EEnd
  {
    NotRun,
    Committed,
    RolledBack,
    InDoubt,
  };

  FWinRecordingJob(rocksdb::DB* winStore, RunFunction work) : store(winStore), run(std::move(work)) {}

  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext&) override { run(db, sql, armed); }
  void Committed() override
  {
    if (store) RecordWinsCommitted(store, armed);
    armed.clear();
    end = EEnd::Committed;
  }
  void RolledBack() override
  {
    std::vector<std::string> keys;
    for (const auto& [key, text] : armed) keys.push_back(key);
    // The job may run again at once, or its work later: the records go before that.
    RemoveWinsNeverCommitted(store, keys);
    armed.clear();
    end = EEnd::RolledBack;
  }
  void CommitInDoubt() override { end = EEnd::InDoubt; }
  // After the job: how it ended, and the wins of a run whose commit's outcome is unknown.
  EEnd End() const { return end; }
  const std::map<std::string, std::string>& InDoubt() const { return armed; }

 private:
  rocksdb::DB* const store;
  const RunFunction run;
  // Key to the record's text once committed, for the wins of the run awaiting its commit.
  std::map<std::string, std::string> armed;
  EEnd end = EEnd::NotRun;
};

// What the jackpot database says of a commit nobody heard answered.
enum class EVerdict
{
  Committed,
  NeverCommitted,
  // Not there yet, and a lost connection may still commit it.
  MayStillLand,
  // Not there yet, and the server could not say whether a lost connection may still commit it.
  LandingUnknown,
  // The database could not be asked.
  NotAsked,
};

// Why a commit is still in doubt, for the log.
const char* DoubtReason(EVerdict verdict)
{
  switch (verdict) {
    case EVerdict::MayStillLand: return "a connection the jackpot database module lost may still commit it";
    case EVerdict::LandingUnknown:
      return "the server could not say whether a connection the jackpot database module lost may still commit it";
    default: return "the jackpot database could not be asked";
  }
}
}  // namespace

// What runs on the jackpot task queue.
struct TNanoJackpot::FWork
{
  enum class EKind
  {
    Contribution,  // each level: the bet, then the win check
    Check,         // a win check the database asked to repeat
    Payment,       // a won amount whose payment failed before
  };

  EKind kind = EKind::Contribution;
  LevelList levels;  // in ID order; one level for Check and Payment
  std::string username;
  uint64_t gid = 0;
  int64_t betCents = 0;   // Contribution
  uint64_t credits = 0;   // Payment
  unsigned payTries = 0;  // Payment: tries made so far
  std::string levelName;  // Payment: the won level
  uint32_t levelId = 0;
  std::string winKey;       // Payment: the win's record in the store
  unsigned failedRuns = 0;  // database runs that did not commit
  // The account that won, when this run knows it: the player that played the round, held
  // weakly (expired, or deleted: the account is gone). Unset for a win read back from the
  // store: the player of its name is the winner only when the database shows that player's
  // bets in the won round.
  std::optional<std::weak_ptr<NanoPlayer>> winner;
  // The clear gate's pass from when the work was queued until its run (and, for a work that
  // waits to be settled or to run again, from the run that left it so: HoldClearGate); empty
  // when it was queued while a RAM clear was on its way (it then takes a pass when it pays).
  TClearGate::QueuedPass pass;
  // Payment: it found a RAM clear on its way and waits for it to end.
  bool waitedForClear = false;
  // Payment: it found its player's deletion in doubt and waits for its settling.
  bool waitedForDeletion = false;

  // The work's row of NANO_JACKPOT_CONTRIBUTIONS (Contribution, Check): what "committed" means
  // for it; empty when the jackpot database has no such table.
  std::string id;
  // A contribution kept in the store: its key; empty when it is not kept.
  std::string keptKey;
  // Its commit went unanswered, or it was kept across a stop: it is settled before it may run
  // again.
  bool inDoubt = false;
  // The checks of the run whose commit went unanswered (none for a work kept across a stop),
  // and the wins that run (or one before a stop) recorded, as they read once committed.
  std::vector<FCheckResult> checksInDoubt;
  std::vector<std::pair<std::string, FWinRecord>> winsInDoubt;
  // The pause before it is asked about again (0: not asked yet).
  uint32_t settlePauseMs = 0;
  // Payment: its win was recorded before a commit nobody heard answered; paid only once that
  // commit proves done.
  bool winInDoubt = false;
  FWinRecord winRecord;
};

struct TNanoJackpot::FLifetime
{
  // Guards everything below. Taken alone: never held while waiting for a database job, a
  // player or a task handler.
  std::mutex mutex;
  std::condition_variable idle;
  bool stopping = false;
  // Work items handed to the task queue and not yet ended (run, or dropped unrun by a runner
  // that shut down). Stop waits for them: a queued contribution is still recorded.
  unsigned pending = 0;
  // Retry tasks not yet run, each with the work it queues when it runs (and so with a
  // payment's queued pass, which Stop gives up).
  std::map<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>, std::shared_ptr<FWork>> retries;
  // Checks the database asked to repeat whose retries have not ended yet; while there are
  // any, the periodic synchronisation stays disabled.
  unsigned checksAwaited = 0;
  // Works in doubt not yet settled (TNanoJackpot::WorkInDoubt).
  std::size_t inDoubt = 0;
  // The rows of NANO_JACKPOT_CONTRIBUTIONS whose works are done: those whose kept records'
  // deletions the store has not synced yet, and those that may go.
  std::vector<std::string> rowsUnsynced;
  std::vector<std::string> rowsDeletable;
  std::chrono::steady_clock::time_point lastRowSync;
};

namespace
{
// One pending work item: released once when its task has run, or when the task is destroyed
// unrun (a runner that shut down drops its queue), so no waiter of the jackpot hangs.
template <typename Lifetime>
class FPendingTicket
{
 public:
  // `onDropped` runs when the ticket ends without its task having run.
  FPendingTicket(std::shared_ptr<Lifetime> lifetime, std::function<void()> onDropped) :
      life(std::move(lifetime)),
      dropped(std::move(onDropped))
  {
  }
  ~FPendingTicket()
  {
    if (!released.load() && dropped) dropped();
    Release();
  }
  FPendingTicket(const FPendingTicket&) = delete;
  FPendingTicket& operator=(const FPendingTicket&) = delete;

  void Release()
  {
    if (released.exchange(true)) return;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(life->mutex);
      assert(life->pending > 0);
      idle = --life->pending == 0;
    }
    if (idle) life->idle.notify_all();
  }

 private:
  std::shared_ptr<Lifetime> life;
  std::function<void()> dropped;
  std::atomic<bool> released{false};
};
}  // namespace

TNanoJackpot::TNanoJackpot(TNanoWallet& walletAccounts, IJackpotHost& jackpotHost, TDBManager& jackpotDatabase,
                           duziv_sdl2::TTaskMan& taskManager) :
    wallet(walletAccounts),
    host(jackpotHost),
    database(jackpotDatabase),
    tasks(taskManager),
    lifetime(std::make_shared<FLifetime>()),
    runTag(RandomTag())
{
}

TNanoJackpot::~TNanoJackpot() { Stop(); }

void TNanoJackpot::Stop()
{
  std::map<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>, std::shared_ptr<FWork>> retries;
  {
    std::unique_lock<std::mutex> lock(lifetime->mutex);
    lifetime->stopping = true;
    // Queued work still runs to its end: its contributions reach the database and its wins
    // are paid while the modules are open.
    lifetime->idle.wait(lock, [this] { return lifetime->pending == 0; });
    retries.swap(lifetime->retries);
  }
  for (const auto& [retry, work] : retries) retry->Remove();
  RemoveTimedTasks();
  DeleteRowsLeft();
  // The works of the retries given up go here, with the queued passes their payments held. A
  // kept contribution among them stays in the store for the next start, as do the wins
  // recorded before a commit nobody heard answered.
}

std::size_t TNanoJackpot::WorkInDoubt() const
{
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  return lifetime->inDoubt;
}

std::string TNanoJackpot::NewWorkId() { return runTag + "-" + std::to_string(++lastWorkNumber); }

TNanoJackpot::EContributionsTable TNanoJackpot::AskForContributionsTable()
{
  const std::optional<long long> tables = database.ExecuteSync<TGameDBSrv, std::optional<long long>>(
    [](TGameDBSrv*, soci::session& sql) -> std::optional<long long> {
      long long count = 0;
      sql << "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'NANO_JACKPOT_CONTRIBUTIONS'",
        soci::into(count);
      return count;
    },
    std::nullopt, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {ETransactionFlags::ReadOnly});
  const EContributionsTable found = !tables       ? EContributionsTable::Unknown
                                    : *tables > 0 ? EContributionsTable::There
                                                  : EContributionsTable::Missing;
  contributionsTable = found;
  if (!tables) {
    // Asked again by each work that needs the answer: said once, not at every ask.
    if (!tableAskFailureLogged.exchange(true))
      Logger::Log(LogNano, EVerbosity::Error,
                  "The jackpot database could not say whether it has the NANO_JACKPOT_CONTRIBUTIONS table: jackpot "
                  "contributions are not kept until it can say");
    return found;
  }
  if (tableAskFailureLogged.exchange(false) && found == EContributionsTable::There)
    Logger::Log(LogNano, EVerbosity::Info,
                "The jackpot database has the NANO_JACKPOT_CONTRIBUTIONS table: jackpot contributions are kept again");
  if (found == EContributionsTable::Missing)
    // The programs' user may not change structure: the table comes from our SQL.
    Logger::Log(LogNano, EVerbosity::Warning,
                "The jackpot database has no NANO_JACKPOT_CONTRIBUTIONS table: a contribution whose round's end was "
                "answered is lost by a stop before the jackpot database counted it, and one whose commit went "
                "unanswered is not counted again (scripts/create-databases.sh adds the table)");
  return found;
}

TNanoJackpot::EContributionsTable TNanoJackpot::ContributionsTable()
{
  const EContributionsTable known = contributionsTable.load();
  return known == EContributionsTable::Unknown ? AskForContributionsTable() : known;
}

void TNanoJackpot::RowDeletable(const std::string& id, bool afterStoreSync)
{
  if (id.empty()) return;
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  (afterStoreSync ? lifetime->rowsUnsynced : lifetime->rowsDeletable).push_back(id);
}

std::vector<std::string> TNanoJackpot::TakeRowsToDelete()
{
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> unsynced;
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (!lifetime->rowsUnsynced.empty() &&
        (now - lifetime->lastRowSync >= std::chrono::milliseconds(ROW_DELETE_SYNC_INTERVAL_MS) ||
         lifetime->rowsUnsynced.size() >= ROWS_DELETED_PER_JOB_MAX)) {
      unsynced.swap(lifetime->rowsUnsynced);
      lifetime->lastRowSync = now;
    }
  }
  // A row may go only once no store record names its work any more, also after a power loss:
  // the deletions of the records are synced first.
  rocksdb::DB* const store = wallet.TransactionStore();
  const bool synced = !unsynced.empty() && store && store->SyncWAL().ok();
  std::vector<std::string> taken;
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  std::vector<std::string>& to = synced ? lifetime->rowsDeletable : lifetime->rowsUnsynced;
  to.insert(to.end(), unsynced.begin(), unsynced.end());
  std::vector<std::string>& deletable = lifetime->rowsDeletable;
  const std::size_t count = std::min(deletable.size(), ROWS_DELETED_PER_JOB_MAX);
  taken.assign(deletable.end() - static_cast<std::ptrdiff_t>(count), deletable.end());
  deletable.resize(deletable.size() - count);
  return taken;
}

void TNanoJackpot::ReturnRowsToDelete(std::vector<std::string> ids)
{
  if (ids.empty()) return;
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  lifetime->rowsDeletable.insert(lifetime->rowsDeletable.end(), ids.begin(), ids.end());
}

void TNanoJackpot::DeleteRowsLeft()
{
  std::vector<std::string> unsynced;
  std::vector<std::string> deletable;
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    unsynced.swap(lifetime->rowsUnsynced);
    deletable.swap(lifetime->rowsDeletable);
  }
  rocksdb::DB* const store = wallet.TransactionStore();
  if (!unsynced.empty() && store && store->SyncWAL().ok())
    deletable.insert(deletable.end(), unsynced.begin(), unsynced.end());
  // What is not deleted now stays: a row whose work no record names is never asked about.
  if (deletable.empty() || !database.Connected()) return;
  database.ExecuteSync([&deletable](TGameDBSrv*, soci::session& sql) { DeleteRows(sql, deletable); },
                       /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
}

void TNanoJackpot::WaitForWork()
{
  std::unique_lock<std::mutex> lock(lifetime->mutex);
  lifetime->idle.wait(lock, [this] { return lifetime->pending == 0; });
}

// ---- Money conversions ------------------------------------------------------------------

JackpotDenomination JackpotDenomination::FromValue(double moneyPerCredit)
{
  const JackpotDenomination unusable{0, 0};
  if (!std::isfinite(moneyPerCredit) || moneyPerCredit <= 0 ||
      moneyPerCredit > static_cast<double>(std::numeric_limits<int32_t>::max()))
    return unusable;
  // Continued fraction convergents p/q of the value; the first whose quotient is the very
  // same double is the fraction the application divided.
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  double rest = moneyPerCredit;
  for (int step = 0; step < 64; ++step) {
    const double whole = std::floor(rest);
    if (whole > static_cast<double>(std::numeric_limits<int32_t>::max())) break;
    const int64_t a = static_cast<int64_t>(whole);
    const int64_t p2 = a * p1 + p0;
    const int64_t q2 = a * q1 + q0;
    if (q2 > CREDITS_SEARCHED_MAX) break;
    if (static_cast<double>(p2) / static_cast<double>(q2) == moneyPerCredit) return {p2, q2};
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const double fraction = rest - whole;
    if (fraction <= 0) break;
    rest = 1.0 / fraction;
  }
  return unusable;
}

std::optional<int64_t> TNanoJackpot::CreditsToCents(int64_t credits, const JackpotDenomination& denomination)
{
  if (!denomination.Usable() || credits < 0) return std::nullopt;
  const __int128 cents =
    static_cast<__int128>(credits) * denomination.money * CENTS_PER_MONEY_UNIT / denomination.credits;
  if (cents > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(cents);
}

std::optional<uint64_t> TNanoJackpot::CentsToCredits(int64_t cents, const JackpotDenomination& denomination)
{
  if (!denomination.Usable() || cents < 0) return std::nullopt;
  const __int128 credits = static_cast<__int128>(cents) * denomination.credits /
                           (static_cast<__int128>(denomination.money) * CENTS_PER_MONEY_UNIT);
  if (credits > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(credits);
}

// ---- Contribution ---------------------------------------------------------------------

void TNanoJackpot::ContributeRound(const Gameround& round)
{
  credit::CreditArray bets;
  {
    ScopedLock lock(round);
    for (const auto& [trid, transaction] : round.transactions) {
      if (transaction && transaction->type == +ENanoTransactionType::Bet) bets += transaction->amount;
    }
  }
  Contribute(bets, round.player, round.gid, wallet.FindPlayer(round.player));
}

TNanoJackpot::FContribution TNanoJackpot::KeepContribution(const credit::CreditArray& bets, const std::string& username,
                                                           uint64_t gid, const std::weak_ptr<NanoPlayer>& player)
{
  SharedScopedLock lock(levels);
  if (levels->empty() || !database.Connected()) return {};
  const long credits = bets.Total();
  if (credits <= 0) return {};
  const JackpotDenomination denomination = host.Denomination();
  const std::optional<int64_t> cents = CreditsToCents(credits, denomination);
  if (!cents) {
    Logger::Log(LogNano, EVerbosity::Error,
                "Jackpot contribution of %ld credits by %s refused: denomination %ld/%ld cannot convert it!", credits,
                username.c_str(), static_cast<long>(denomination.money), static_cast<long>(denomination.credits));
    return {};
  }
  // Money, for the pots kept in memory.
  const double amount =
    static_cast<double>(credits) * static_cast<double>(denomination.money) / static_cast<double>(denomination.credits);

  auto work = std::make_shared<FWork>();
  for (const std::shared_ptr<JackpotLevel>& level : *levels) {
    if (level->Bet(amount, username)) work->levels.push_back(level);
  }
  if (work->levels.empty()) return {};
  work->kind = FWork::EKind::Contribution;
  work->username = username;
  work->gid = gid;
  work->betCents = *cents;
  work->winner = player;
  // From now on a RAM clear waits for it.
  work->pass = wallet.clearGate.PassForQueue();
  // Not asked again here: the round's end does not wait for the jackpot database.
  if (!ContributionsCounted()) return {work};
  work->id = NewWorkId();
  rocksdb::DB* const store = wallet.TransactionStore();
  if (!store) return {work};
  FKeptContribution kept;
  kept.id = work->id;
  kept.player = username;
  kept.gid = gid;
  kept.cents = *cents;
  for (const std::shared_ptr<JackpotLevel>& level : work->levels) kept.levels.emplace_back(level->Name(), level->id);
  rocksdb::WriteOptions sync;
  sync.sync = true;
  const std::string key = journal::JackpotContributionPrefix + work->id;
  const rocksdb::Status written = store->Put(sync, key, kept.ToText());
  if (written.ok())
    work->keptKey = key;
  else
    Logger::Log(LogNano, EVerbosity::Error,
                "Jackpot contribution of %ld cents by %s in game round %lu could not be kept (%s): a stop before the "
                "jackpot database counts it loses it",
                static_cast<long>(*cents), username.c_str(), static_cast<unsigned long>(gid),
                written.ToString().c_str());
  return {work};
}

void TNanoJackpot::Contribute(FContribution contribution)
{
  const std::shared_ptr<FWork> work = std::move(contribution.work);
  if (!work || QueueWork(work)) return;
  Logger::Log(LogNano, work->keptKey.empty() ? EVerbosity::Error : EVerbosity::Warning,
              "Jackpot contribution of %ld cents by %s in game round %lu comes during the stop: %s",
              static_cast<long>(work->betCents), work->username.c_str(), static_cast<unsigned long>(work->gid),
              work->keptKey.empty() ? "it is lost" : "it is kept for the next start");
}

void TNanoJackpot::Contribute(const credit::CreditArray& bets, const std::string& username, uint64_t gid,
                              const std::weak_ptr<NanoPlayer>& player)
{
  Contribute(KeepContribution(bets, username, gid, player));
}

TNanoJackpot::FCheckResult TNanoJackpot::CheckJackpotFor(TGameDBSrv* srv, const JackpotLevel& level,
                                                         const std::string& username, uint64_t /*gid*/)
{
  FCheckResult check;
  check.result = srv->jGamble2(level.Name(), username, /*number=*/0, /*chance=*/1.0, check.wonCents, check.caption);
  return check;
}

// ---- The jackpot task queue ---------------------------------------------------------------

bool TNanoJackpot::QueueWork(const std::shared_ptr<FWork>& work)
{
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (lifetime->stopping) return false;
    ++lifetime->pending;
  }
  // Taken when queued: a RAM clear closed from now on starts only once this work has run, so
  // a win it pays lands before the clear, not on the books it cleared.
  if (!work->pass) work->pass = wallet.clearGate.PassForQueue();
  // A runner that shut down drops its queue: the operator still learns what was lost.
  auto ticket = std::make_shared<FPendingTicket<FLifetime>>(lifetime, [work] {
    Logger::Log(LogNano, work->kind == FWork::EKind::Payment ? EVerbosity::Critical : EVerbosity::Error,
                "Jackpot work for player %s in game round %lu was dropped unrun (%ld cents bet, %lu credits won)!",
                work->username.c_str(), static_cast<unsigned long>(work->gid), static_cast<long>(work->betCents),
                static_cast<unsigned long>(work->credits));
  });
  wallet.TaskRunner().DoAsyncTask(
    [this, work, ticket] {
      {
        // This run's pass: the work queued again later (a retry) takes a pass of its own.
        const TClearGate::QueuedPass pass = std::move(work->pass);
        try {
          RunWork(work, pass);
        } catch (const std::exception& e) {
          Logger::Log(LogNano, EVerbosity::Error, "Jackpot work for player %s failed: %s", work->username.c_str(),
                      e.what());
        }
      }
      // Last: once released, Stop may return and the jackpot be gone.
      ticket->Release();
    },
    JACKPOT_TASK_QUEUE);
  return true;
}

void TNanoJackpot::RunWork(const std::shared_ptr<FWork>& work, const TClearGate::QueuedPass& pass)
{
  if (work->kind == FWork::EKind::Payment) {
    if (!work->winInDoubt)
      PayWin(work, work->payTries + 1, pass);
    else if (SettleWinInDoubt(work, pass))
      PayLeftWin(work->winKey, work->winRecord);
    return;
  }
  // Made while the jackpot database could not say whether it has the table: asked again now,
  // and once it is there the work is counted by its row (and the next contributions kept).
  if (work->id.empty() && ContributionsTable() == EContributionsTable::There) work->id = NewWorkId();
  if (work->inDoubt && !SettleWorkInDoubt(work, pass)) return;

  // A win is recorded in the store before its commit when the next start can ask the jackpot
  // database whether that commit happened (by the work's row, or the win's phase row), and only
  // after the commit otherwise; told of the commit, the job marks it committed, of a rollback
  // it removes it, and of a commit whose answer was lost it leaves it to the settling.
  rocksdb::DB* const store = wallet.TransactionStore();
  using Checks = std::vector<FCheckResult>;
  const auto ran = std::make_shared<Checks>();
  const auto countedBefore = std::make_shared<bool>(false);
  const std::vector<std::string> deleting = work->id.empty() ? std::vector<std::string>{} : TakeRowsToDelete();
  // Runs again from the start after a rollback: the bets and checks of a run that did not
  // commit never happened.
  const auto job = std::make_shared<FWinRecordingJob>(
    store, [work, ran, countedBefore, deleting, store](TGameDBSrv& db, soci::session& sql,
                                                       std::map<std::string, std::string>& armed) {
      ran->clear();
      *countedBefore = !work->id.empty() && !MarkCounted(sql, work->id);
      DeleteRows(sql, deleting);
      if (*countedBefore) return;
      for (const std::shared_ptr<JackpotLevel>& level : work->levels) {
        if (work->kind == FWork::EKind::Contribution) {
          // Its result does not matter: the check runs all the same.
          std::string caption;
          db.jBet(level->Name(), work->username, work->betCents, caption);
        }
        FCheckResult check = CheckJackpotFor(&db, *level, work->username, work->gid);
        if (check.result == CHECK_WON && store) {
          FWinRecord record;
          record.level = level->Name();
          record.levelId = level->id;
          record.player = work->username;
          record.gid = work->gid;
          record.cents = check.wonCents;
          record.phase = PhaseOfWin(sql, record.level);
          record.contribution = work->id;
          check.winKey = journal::JackpotWinPrefix +
                         (record.phase.empty() ? record.level + "-" + std::to_string(work->gid) + "-" + work->username +
                                                   "-" + std::to_string(ytime::GetSystemTimeMsec())
                                               : record.phase);
          if (!record.phase.empty() || !record.contribution.empty()) {
            rocksdb::WriteOptions sync;
            sync.sync = true;
            if (!store->Put(sync, check.winKey, record.ToText()).ok())
              throw RollbackTransaction("the jackpot win could not be recorded");
          }
          record.committed = true;
          armed[check.winKey] = record.ToText();
        }
        ran->push_back(check);
      }
    });
  TDBManager::FJobOptions options;
  options.shareable = true;
  const bool committed = database.ExecuteJob(job, options);
  const bool retried = work->kind == FWork::EKind::Check;
  const char* const what = work->kind == FWork::EKind::Contribution ? "contribution" : "check";
  if (!committed) ReturnRowsToDelete(deleting);

  if (!committed && job->End() == FWinRecordingJob::EEnd::InDoubt) {
    // Its commit was sent and nobody heard how it ended: run again now, it could count twice.
    work->inDoubt = true;
    work->checksInDoubt = *ran;
    // (The wins of an earlier run found never committed went before this run.)
    work->winsInDoubt.clear();
    for (const auto& [key, text] : job->InDoubt()) {
      FWinRecord record;
      if (FWinRecord::FromText(text, record)) work->winsInDoubt.emplace_back(key, record);
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot win %s: the jackpot database could not say whether it was committed (%s); it is kept "
                  "until the database can say",
                  key.c_str(), text.c_str());
    }
    if (work->id.empty()) {
      // Nothing tells whether it was counted: running it again could count it twice.
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot %s of %ld cents by %s in game round %lu: the jackpot database could not say whether it "
                  "was committed, and has no NANO_JACKPOT_CONTRIBUTIONS table to tell it later; it is not run again",
                  what, static_cast<long>(work->betCents), work->username.c_str(),
                  static_cast<unsigned long>(work->gid));
      if (retried) CheckRetryEnded();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(lifetime->mutex);
      ++lifetime->inDoubt;
    }
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s %s of %ld cents by %s in game round %lu: the jackpot database could not say whether it "
                "was committed; it is settled once it can",
                what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid));
    SettleAgainLater(work, what, pass);
    return;
  }

  if (!committed) {
    // Nothing of it reached the database: run it again later, before a RAM clear closed
    // meanwhile (after it, its bet would feed the pots the clear reset).
    ++work->failedRuns;
    if (work->failedRuns < FAILED_JOB_RUN_COUNT_MAX) {
      HoldClearGate(*work, pass);
      if (ScheduleRetry("JP check for " + work->username, work)) {
        Logger::Log(LogNano, EVerbosity::Warning, "Jackpot database work for player %s did not complete, retrying.",
                    work->username.c_str());
        return;
      }
      work->pass = {};
    }
    // Too many runs failed, or the jackpot is stopping: the operator gets all it takes to
    // record it by hand, unless the next start counts it.
    Logger::Log(LogNano, EVerbosity::Error,
                "Jackpot %s of %ld cents by %s in game round %lu could not be recorded and is given up!%s", what,
                static_cast<long>(work->betCents), work->username.c_str(), static_cast<unsigned long>(work->gid),
                work->keptKey.empty() ? "" : " It is kept, and counted by the next start.");
    if (retried) CheckRetryEnded();
    return;
  }

  // Counted: its record goes, and then its row.
  TEST_POINT(Points::Committed);
  if (!work->keptKey.empty() && store) store->Delete(rocksdb::WriteOptions(), work->keptKey);
  RowDeletable(work->id, /*afterStoreSync=*/!work->keptKey.empty());
  if (*countedBefore) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s %s of %ld cents by %s in game round %lu was counted by the jackpot database already: it "
                "is not counted again",
                what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid));
    if (retried) CheckRetryEnded();
    return;
  }
  for (std::size_t i = 0; i < work->levels.size() && i < ran->size(); ++i)
    OnCheckResult(work->levels[i], *work, (*ran)[i], retried, pass);
}

namespace
{
// Whether the row is there, committed, in a transaction of its own (never a chain's older
// snapshot); a row that a transaction still open holds counts as not there. Nullopt when the
// database could not be asked.
std::optional<bool> RowCommitted(TDBManager& database, const std::string& query, const std::string& key)
{
  const std::optional<long long> rows = database.ExecuteSync<TGameDBSrv, std::optional<long long>>(
    [query, key](TGameDBSrv*, soci::session& sql) -> std::optional<long long> {
      std::string bound = key;
      long long count = 0;
      try {
        sql << query, soci::use(bound), soci::into(count);
      } catch (const soci::firebird_soci_error& e) {
        if (!gamedb::IsTransactionConflict(e)) throw;
        count = 0;
      }
      return count;
    },
    std::nullopt, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true,
    {ETransactionFlags::ReadCommitted, ETransactionFlags::ReadOnly, ETransactionFlags::FailOnLock});
  if (!rows) return std::nullopt;
  return *rows > 0;
}

const char* const CONTRIBUTION_ROW_QUERY = "SELECT COUNT(*) FROM NANO_JACKPOT_CONTRIBUTIONS WHERE CONTRIBUTION_ID = ?";
const char* const PHASE_ROW_QUERY = "SELECT COUNT(*) FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID = ?";

// What became of a commit whose answer was lost, by the row it wrote: committed as soon as the
// row is seen; never committed only once no connection the module lost can commit anything
// more (asked before the row is read again: a commit that landed before then shows).
EVerdict CommitVerdict(TDBManager& database, const std::string& query, const std::string& key,
                       const std::function<std::optional<bool>()>& lostCommitsMayLand)
{
  const std::optional<bool> seen = RowCommitted(database, query, key);
  if (!seen) return EVerdict::NotAsked;
  if (*seen) return EVerdict::Committed;
  const std::optional<bool> mayLand = lostCommitsMayLand();
  if (!mayLand) return EVerdict::LandingUnknown;
  if (*mayLand) return EVerdict::MayStillLand;
  const std::optional<bool> seenNow = RowCommitted(database, query, key);
  if (!seenNow) return EVerdict::NotAsked;
  return *seenNow ? EVerdict::Committed : EVerdict::NeverCommitted;
}
}  // namespace

std::optional<bool> TNanoJackpot::LostCommitsMayLand() const { return database.LostCommitsMayLand(); }

bool TNanoJackpot::SettleWorkInDoubt(const std::shared_ptr<FWork>& work, const TClearGate::QueuedPass& pass)
{
  const char* const what = work->kind == FWork::EKind::Contribution ? "contribution" : "check";
  // Only its row in NANO_JACKPOT_CONTRIBUTIONS can tell. A start that could not learn whether
  // the table is there queues what the stop kept all the same: asked again here.
  const EContributionsTable table = ContributionsTable();
  if (table == EContributionsTable::Missing) {
    {
      std::lock_guard<std::mutex> lock(lifetime->mutex);
      if (lifetime->inDoubt > 0) --lifetime->inDoubt;
    }
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s %s of %ld cents by %s in game round %lu cannot be settled now (the jackpot database has "
                "no NANO_JACKPOT_CONTRIBUTIONS table to tell whether it was counted): %s",
                what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid),
                work->keptKey.empty() ? "it is not run again" : "it is kept for the next start");
    if (work->kind == FWork::EKind::Check) CheckRetryEnded();
    return false;
  }
  const EVerdict verdict =
    table == EContributionsTable::There
      ? CommitVerdict(database, CONTRIBUTION_ROW_QUERY, work->id, [this] { return LostCommitsMayLand(); })
      : EVerdict::NotAsked;
  if (verdict != EVerdict::Committed && verdict != EVerdict::NeverCommitted) {
    Logger::Log(LogNano, EVerbosity::Warning,
                "Jackpot %s %s of %ld cents by %s in game round %lu is still in doubt: %s", what, work->id.c_str(),
                static_cast<long>(work->betCents), work->username.c_str(), static_cast<unsigned long>(work->gid),
                DoubtReason(verdict));
    SettleAgainLater(work, what, pass);
    return false;
  }
  rocksdb::DB* const store = wallet.TransactionStore();
  if (verdict == EVerdict::NeverCommitted) {
    // The wins that run recorded never happened. They go before it runs again: its row then
    // says only whether the run again committed, and a record of the run before, still there
    // after a stop, would be taken for one of its wins.
    std::vector<std::string> keys;
    for (const auto& [key, record] : work->winsInDoubt) keys.push_back(key);
    if (!RemoveWinsNeverCommitted(store, keys)) {
      SettleAgainLater(work, what, pass);
      return false;
    }
    work->winsInDoubt.clear();
  }
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (lifetime->inDoubt > 0) --lifetime->inDoubt;
  }
  work->inDoubt = false;
  work->settlePauseMs = 0;
  std::vector<FCheckResult> checks;
  std::vector<std::pair<std::string, FWinRecord>> wins;
  checks.swap(work->checksInDoubt);
  wins.swap(work->winsInDoubt);
  if (verdict == EVerdict::NeverCommitted) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s %s of %ld cents by %s in game round %lu was never committed in the jackpot database: it "
                "runs again",
                what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
                static_cast<unsigned long>(work->gid));
    return true;
  }

  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s %s of %ld cents by %s in game round %lu was committed in the jackpot database: it is not "
              "run again",
              what, work->id.c_str(), static_cast<long>(work->betCents), work->username.c_str(),
              static_cast<unsigned long>(work->gid));
  // Its wins are recorded as committed before anything lets its row go.
  std::map<std::string, std::string> committedWins;
  for (auto& [key, record] : wins) {
    record.committed = true;
    committedWins[key] = record.ToText();
  }
  if (store) {
    RecordWinsCommitted(store, committedWins);
    if (!work->keptKey.empty()) store->Delete(rocksdb::WriteOptions(), work->keptKey);
  }
  RowDeletable(work->id, /*afterStoreSync=*/true);
  const bool retried = work->kind == FWork::EKind::Check;
  if (!checks.empty()) {
    // The run's own checks: each acted on as after a commit (its wins paid).
    for (std::size_t i = 0; i < work->levels.size() && i < checks.size(); ++i)
      OnCheckResult(work->levels[i], *work, checks[i], retried, pass);
    return false;
  }
  // Kept across a stop: the checks are not known, the wins it recorded are.
  if (retried) CheckRetryEnded();
  for (const auto& [key, record] : wins) PayLeftWin(key, record);
  return false;
}

bool TNanoJackpot::SettleWinInDoubt(const std::shared_ptr<FWork>& payment, const TClearGate::QueuedPass& pass)
{
  FWinRecord& record = payment->winRecord;
  const std::string& key = payment->winKey;
  // Asked by the row its commit wrote: its phase row, or else its work's row.
  const bool byPhase = !record.phase.empty();
  const EContributionsTable table =
    byPhase || record.contribution.empty() ? contributionsTable.load() : ContributionsTable();
  if (!byPhase && (record.contribution.empty() || table == EContributionsTable::Missing)) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot win %s cannot be settled now (the jackpot database cannot say whether it was won); it is "
                "kept for the next start",
                key.c_str());
    return false;
  }
  // The database that could not say whether it has the table is asked again at the next try.
  const EVerdict verdict =
    !byPhase && table != EContributionsTable::There
      ? EVerdict::NotAsked
      : CommitVerdict(database, byPhase ? PHASE_ROW_QUERY : CONTRIBUTION_ROW_QUERY,
                      byPhase ? record.phase : record.contribution, [this] { return LostCommitsMayLand(); });
  switch (verdict) {
    case EVerdict::NotAsked:
    case EVerdict::MayStillLand:
    case EVerdict::LandingUnknown:
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot win %s is not in the jackpot database yet, and cannot be settled now (%s); it is kept and "
                  "asked about again",
                  key.c_str(), DoubtReason(verdict));
      SettleAgainLater(payment, "win", pass);
      return false;
    case EVerdict::NeverCommitted: {
      rocksdb::WriteOptions sync;
      sync.sync = true;
      if (rocksdb::DB* const store = wallet.TransactionStore()) store->Delete(sync, key);
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot %s for %s in game round %lu was never committed in the jackpot database: its record is "
                  "removed, nothing is paid",
                  record.level.c_str(), record.player.c_str(), static_cast<unsigned long>(record.gid));
      return false;
    }
    case EVerdict::Committed: break;
  }
  record.committed = true;
  if (rocksdb::DB* const store = wallet.TransactionStore()) RecordWinsCommitted(store, {{key, record.ToText()}});
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s won by %s (game round %lu) was committed in the jackpot database", record.level.c_str(),
              record.player.c_str(), static_cast<unsigned long>(record.gid));
  return true;
}

void TNanoJackpot::SettleAgainLater(const std::shared_ptr<FWork>& work, const char* what,
                                    const TClearGate::QueuedPass& running)
{
  work->settlePauseMs =
    work->settlePauseMs == 0 ? RETRY_DELAY_MS : std::min(work->settlePauseMs * 2, SETTLE_PAUSE_MAX_MS);
  // Until it is settled, a RAM clear waits for it, as it waited for the run that left it in
  // doubt: the commit may still land, and its win or bet would land on the books the clear
  // left (a win paid to DEAD_PLAYERS, a bet in a reset pot).
  HoldClearGate(*work, running);
  if (ScheduleRetry("JP settling for " + work->username, work, work->settlePauseMs)) return;
  work->pass = {};
  Logger::Log(LogNano, EVerbosity::Warning,
              "Jackpot %s for %s in game round %lu is not settled before the stop: the next start settles it", what,
              work->username.c_str(), static_cast<unsigned long>(work->gid));
}

void TNanoJackpot::HoldClearGate(FWork& work, const TClearGate::QueuedPass& running)
{
  if (work.pass) return;
  // Through the run's pass a queued pass is had even while a clear waits for that run.
  const TClearGate::Pass entered = running ? running.Enter() : TClearGate::Pass();
  work.pass = wallet.clearGate.PassForQueue();
}

void TNanoJackpot::OnCheckResult(const std::shared_ptr<JackpotLevel>& level, const FWork& work,
                                 const FCheckResult& check, bool retried, const TClearGate::QueuedPass& pass)
{
  const std::string& username = work.username;
  const uint64_t gid = work.gid;
  if (check.result == CHECK_AGAIN) {
    if (!retried) {
      std::lock_guard<std::mutex> lock(lifetime->mutex);
      ++lifetime->checksAwaited;
    }
    if (auto sync = SyncTask()) sync->Disable();
    auto again = std::make_shared<FWork>();
    again->kind = FWork::EKind::Check;
    again->levels = {level};
    again->username = username;
    again->gid = gid;
    again->winner = work.winner;
    if (ContributionsCounted()) again->id = NewWorkId();
    if (!ScheduleRetry("JP check for " + username, again)) {
      Logger::Log(LogNano, EVerbosity::Warning, "Jackpot check of %s for %s in game round %lu dropped: stopping.",
                  level->Name().c_str(), username.c_str(), static_cast<unsigned long>(gid));
      CheckRetryEnded();
    }
    return;
  }
  if (retried) CheckRetryEnded();
  if (check.result != CHECK_WON) return;

  level->Win();
  if (auto sync = SyncTask()) sync->EnableAndExecuteImmediate();
  const std::optional<uint64_t> credits = CentsToCredits(check.wonCents, host.Denomination());
  if (!credits || *credits == 0) {
    Logger::Log(LogNano, EVerbosity::Error, "Error paying in jackpot of %lu for player %s!",
                static_cast<unsigned long>(credits.value_or(0)), username.c_str());
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s won by %s (game round %lu) for %ld cents cannot be paid in credits!", level->Name().c_str(),
                username.c_str(), static_cast<unsigned long>(gid), static_cast<long>(check.wonCents));
    return;
  }
  const std::optional<int64_t> paidCents = CreditsToCents(static_cast<int64_t>(*credits), host.Denomination());
  if (paidCents && *paidCents != check.wonCents)
    Logger::Log(LogNano, EVerbosity::Warning,
                "Jackpot %s won by %s for %ld cents pays %lu credits; %ld cents do not make a whole credit.",
                level->Name().c_str(), username.c_str(), static_cast<long>(check.wonCents),
                static_cast<unsigned long>(*credits), static_cast<long>(check.wonCents - *paidCents));
  auto payment = std::make_shared<FWork>();
  payment->kind = FWork::EKind::Payment;
  payment->levelName = level->Name();
  payment->levelId = level->id;
  payment->username = username;
  payment->gid = gid;
  payment->credits = *credits;
  payment->winKey = check.winKey;
  payment->winner = work.winner;
  PayWin(payment, 1, pass);
}

void TNanoJackpot::PayWin(const std::shared_ptr<FWork>& payment, unsigned tryNumber,
                          const TClearGate::QueuedPass& running)
{
  const std::string& levelName = payment->levelName;
  const std::string& username = payment->username;
  const uint64_t gid = payment->gid;
  const uint64_t credits = payment->credits;
  const std::string& winKey = payment->winKey;
  const auto reportUnpaid = [&](unsigned tries) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s won by %s (game round %lu) is unpaid: %lu credits after %u tries!%s", levelName.c_str(),
                username.c_str(), static_cast<unsigned long>(gid), static_cast<unsigned long>(credits), tries,
                winKey.empty() ? "" : " It is paid at the next start.");
  };

  // What is under way first: the payment is tried again later (said once), its try not counted.
  const auto waitFor = [&](const char* what, bool& told) {
    payment->payTries = tryNumber - 1;
    if (!told)
      Logger::Log(LogNano, EVerbosity::Warning,
                  "Jackpot %s won by %s (game round %lu) waits for %s: %lu credits are paid after it",
                  levelName.c_str(), username.c_str(), static_cast<unsigned long>(gid), what,
                  static_cast<unsigned long>(credits));
    told = true;
    if (!ScheduleRetry("JP payment for " + username, payment)) reportUnpaid(tryNumber - 1);
  };

  // Money work, with a pass of the clear gate (ClearGate.h): through the queued pass of the
  // work that pays (a RAM clear closed since waits for this payment), or one had without
  // waiting. The jackpot's queue never waits for a clear: one on its way is waited for by
  // trying again later, and the win is paid on the books the clear leaves.
  const TClearGate::Pass pass = running ? running.Enter() : wallet.clearGate.TryEnter();
  if (!pass) {
    if (wallet.clearGate.Sealed()) {
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot %s won by %s (game round %lu) is unpaid: %lu credits; the wallet serves no money work "
                  "until it starts again!",
                  levelName.c_str(), username.c_str(), static_cast<unsigned long>(gid),
                  static_cast<unsigned long>(credits));
      return;
    }
    waitFor("the RAM clear under way", payment->waitedForClear);
    return;
  }

  // The account that won, held over the payment: a deletion either came before it (the
  // account is gone: it carried the player's money over to DEAD_PLAYERS, and the win goes
  // the same way) or waits for it. An account that has the winner's name or number since is
  // not the winner.
  std::shared_ptr<NanoPlayer> player = payment->winner ? payment->winner->lock() : wallet.FindPlayer(username);
  std::unique_lock<FPlayerMutex> playerLock;
  if (player) {
    playerLock = std::unique_lock<FPlayerMutex>(player->GetMutex());
    if (player->Deleted()) {
      playerLock.unlock();
      player.reset();
    }
  }
  // The account may be gone from the database already: paid now, the win would land on counters
  // no start loads, and only the deletion's settling carries them on. It waits, its record
  // kept (a stop before its payment leaves it to the next start), and is tried again.
  if (player && player->DeletionInDoubt()) {
    playerLock.unlock();
    waitFor("the deletion of the player to be settled", payment->waitedForDeletion);
    return;
  }
  bool identified = true;
  if (player && !payment->winner) {
    const std::optional<bool> played = PlayedRound(wallet, username, gid);
    identified = played.has_value();
    if (!played.value_or(true)) {
      playerLock.unlock();
      player.reset();
    }
  }
  TNanoWallet::FTransferResult paid;
  if (identified) {
    const std::string& payee = player ? username : DEAD_PLAYER_CLIENT_IP;
    if (!player)
      Logger::Log(LogNano, EVerbosity::Warning,
                  "Jackpot %s won by %s (game round %lu) goes to %s: the player was deleted", levelName.c_str(),
                  username.c_str(), static_cast<unsigned long>(gid), payee.c_str());
    // The payee's own account is the booked side, so only its balance counter is credited,
    // as for any win paid by the machine.
    try {
      paid = wallet.NanoCreditTransfer(payee, ENanoTransactionType::Bonus, wallet.machineName, payee,
                                       credit::CreditArray(PAYOUT_CREDIT_TYPE, static_cast<long>(credits)), gid,
                                       "Jackpot won (" + levelName + ")",
                                       winKey.empty() ? std::vector<std::string>{} : std::vector<std::string>{winKey});
    } catch (const std::exception& error) {
      // Nothing returned, so nothing was booked: a failed payment like any other.
      Logger::Log(LogNano, EVerbosity::Error, "Jackpot payment of %lu for player %s failed: %s",
                  static_cast<unsigned long>(credits), username.c_str(), error.what());
    }
  }
  if (paid.transaction) {
    if (player) player->OnTransaction(*paid.transaction, /*session=*/"", /*gameID=*/0);
    if (playerLock.owns_lock()) playerLock.unlock();
    Json::Value context(Json::objectValue);
    context["player"] = username;
    context["level"] = Json::UInt(payment->levelId);
    context["amount"] = Json::UInt64(credits);
    host.BroadcastEvent("jackpot-won", context);
    return;
  }

  if (playerLock.owns_lock()) playerLock.unlock();
  if (paid.inDoubt) {
    // It may have been paid: another try could pay it twice. Its settling books it (and
    // removes the win's record with it); if it never committed, the record pays it at the
    // next start.
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s won by %s (game round %lu): the database could not say whether its payment of %lu "
                "credits was committed; it is not tried again%s",
                levelName.c_str(), username.c_str(), static_cast<unsigned long>(gid),
                static_cast<unsigned long>(credits),
                winKey.empty() ? "" : ", and is paid at the next start if it was not committed");
    return;
  }
  Logger::Log(LogNano, EVerbosity::Error, "Error paying in jackpot of %lu for player %s!",
              static_cast<unsigned long>(credits), username.c_str());
  // A transfer that returned nothing with a known outcome did not commit (nor did one never
  // made, its winner not known): trying again cannot pay twice. The try holds a queued pass
  // from now on, so a RAM clear closed meanwhile waits for it.
  if (tryNumber < PAYMENT_TRY_COUNT_MAX) {
    payment->payTries = tryNumber;
    payment->pass = wallet.clearGate.PassForQueue();
    if (ScheduleRetry("JP payment for " + username, payment)) return;
  }
  reportUnpaid(tryNumber);
}

void TNanoJackpot::SettleLeftWork()
{
  rocksdb::DB* const store = wallet.TransactionStore();
  if (!store) return;
  std::map<std::string, std::pair<std::string, FKeptContribution>> kept;
  {
    std::unique_ptr<rocksdb::Iterator> it(store->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(journal::JackpotContributionPrefix);
         it->Valid() && it->key().starts_with(journal::JackpotContributionPrefix); it->Next()) {
      FKeptContribution record;
      if (!FKeptContribution::FromText(it->value().ToString(), record)) {
        Logger::Log(LogNano, EVerbosity::Critical,
                    "Jackpot contribution record %s cannot be read: left for the operator",
                    it->key().ToString().c_str());
        continue;
      }
      const std::string id = record.id;
      kept.emplace(id, std::make_pair(it->key().ToString(), std::move(record)));
    }
  }
  std::vector<std::pair<std::string, FWinRecord>> found;
  {
    std::unique_ptr<rocksdb::Iterator> it(store->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(journal::JackpotWinPrefix); it->Valid() && it->key().starts_with(journal::JackpotWinPrefix);
         it->Next()) {
      FWinRecord record;
      if (!FWinRecord::FromText(it->value().ToString(), record)) {
        Logger::Log(LogNano, EVerbosity::Critical, "Jackpot win record %s cannot be read: left for the operator",
                    it->key().ToString().c_str());
        continue;
      }
      found.emplace_back(it->key().ToString(), record);
    }
  }

  // A win recorded by a kept contribution's transaction is settled with that contribution: one
  // row says whether both were committed (the store holds the wins of the work's last run only:
  // those of a run that did not commit went, with a sync, before it ran again).
  std::map<std::string, std::vector<std::pair<std::string, FWinRecord>>> winsOfKept;
  for (auto& [key, record] : found) {
    if (record.committed || record.contribution.empty() || kept.count(record.contribution) == 0) {
      if (record.committed) {
        PayLeftWin(key, record);
        continue;
      }
      // Written before its commit: paid once that commit proves done.
      auto payment = std::make_shared<FWork>();
      payment->kind = FWork::EKind::Payment;
      payment->levelName = record.level;
      payment->levelId = record.levelId;
      payment->username = record.player;
      payment->gid = record.gid;
      payment->winKey = key;
      payment->winInDoubt = true;
      payment->winRecord = record;
      QueueWork(payment);
      continue;
    }
    winsOfKept[record.contribution].emplace_back(key, record);
  }

  LevelList loaded;
  {
    SharedScopedLock lock(levels);
    loaded = *levels;
  }
  // Asked again when the load could not learn it. Still unknown, the kept contributions are
  // queued all the same: their settling asks again.
  const EContributionsTable table = kept.empty() || loaded.empty() ? contributionsTable.load() : ContributionsTable();
  for (auto& [id, entry] : kept) {
    auto& [key, record] = entry;
    if (loaded.empty() || table == EContributionsTable::Missing) {
      Logger::Log(LogNano, EVerbosity::Critical,
                  "Jackpot contribution %s of %ld cents by %s in game round %lu, kept at the stop, cannot be settled "
                  "now (%s): it is kept for the next start",
                  id.c_str(), static_cast<long>(record.cents), record.player.c_str(),
                  static_cast<unsigned long>(record.gid),
                  loaded.empty() ? "the jackpot has no levels"
                                 : "the jackpot database has no NANO_JACKPOT_CONTRIBUTIONS table to tell whether it "
                                   "was counted");
      continue;
    }
    auto work = std::make_shared<FWork>();
    work->kind = FWork::EKind::Contribution;
    for (const auto& [name, levelId] : record.levels) {
      const auto level = std::find_if(loaded.begin(), loaded.end(), [&name](const std::shared_ptr<JackpotLevel>& each) {
        return each->Name() == name;
      });
      if (level != loaded.end())
        work->levels.push_back(*level);
      else
        Logger::Log(LogNano, EVerbosity::Critical,
                    "Jackpot contribution %s of %ld cents by %s in game round %lu names level %s, which the jackpot "
                    "no longer has: it is not counted there",
                    id.c_str(), static_cast<long>(record.cents), record.player.c_str(),
                    static_cast<unsigned long>(record.gid), name.c_str());
    }
    work->username = record.player;
    work->gid = record.gid;
    work->betCents = record.cents;
    work->id = id;
    work->keptKey = key;
    work->inDoubt = true;
    work->winsInDoubt = std::move(winsOfKept[id]);
    {
      std::lock_guard<std::mutex> lock(lifetime->mutex);
      ++lifetime->inDoubt;
    }
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot contribution %s of %ld cents by %s in game round %lu was kept at the stop: it is counted now "
                "unless the jackpot database counted it",
                id.c_str(), static_cast<long>(record.cents), record.player.c_str(),
                static_cast<unsigned long>(record.gid));
    QueueWork(work);
  }
}

void TNanoJackpot::PayLeftWin(const std::string& key, const FWinRecord& record)
{
  const std::optional<uint64_t> credits = CentsToCredits(record.cents, host.Denomination());
  if (!credits || *credits == 0) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s won by %s (game round %lu) for %ld cents cannot be paid in credits; its record is kept",
                record.level.c_str(), record.player.c_str(), static_cast<unsigned long>(record.gid),
                static_cast<long>(record.cents));
    return;
  }
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s won by %s (game round %lu) for %ld cents was left unpaid: paying %lu credits now",
              record.level.c_str(), record.player.c_str(), static_cast<unsigned long>(record.gid),
              static_cast<long>(record.cents), static_cast<unsigned long>(*credits));
  auto payment = std::make_shared<FWork>();
  payment->kind = FWork::EKind::Payment;
  payment->levelName = record.level;
  payment->levelId = record.levelId;
  payment->username = record.player;
  payment->gid = record.gid;
  payment->credits = *credits;
  payment->payTries = 0;
  payment->winKey = key;
  QueueWork(payment);
}

bool TNanoJackpot::ScheduleRetry(const std::string& name, const std::shared_ptr<FWork>& work, uint32_t delayMs)
{
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  if (lifetime->stopping) return false;
  // Filled before the task can run: its run takes the lifetime lock first.
  auto self = std::make_shared<std::weak_ptr<duziv_sdl2::TTimedTaskHandler>>();
  auto handler = tasks.Delay(
    [this, life = lifetime, self] {
      std::shared_ptr<FWork> due;
      {
        std::lock_guard<std::mutex> runLock(life->mutex);
        if (life->stopping) return;
        const auto found = life->retries.find(self->lock());
        if (found == life->retries.end()) return;
        due = std::move(found->second);
        life->retries.erase(found);
      }
      QueueWork(due);
    },
    delayMs, name, duziv_sdl2::TimedTaskNormal);
  *self = handler;
  if (!handler) return false;
  lifetime->retries.emplace(handler, work);
  return true;
}

std::vector<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>> TNanoJackpot::PendingRetries() const
{
  std::lock_guard<std::mutex> lock(lifetime->mutex);
  std::vector<std::shared_ptr<duziv_sdl2::TTimedTaskHandler>> pending;
  for (const auto& [retry, work] : lifetime->retries) pending.push_back(retry);
  return pending;
}

void TNanoJackpot::CheckRetryEnded()
{
  bool none = false;
  {
    std::lock_guard<std::mutex> lock(lifetime->mutex);
    if (lifetime->checksAwaited > 0) --lifetime->checksAwaited;
    none = lifetime->checksAwaited == 0;
  }
  // The check that disabled the synchronisation has ended without a win (a win runs it at
  // once anyway): left disabled, the levels would never be refreshed again.
  if (none) {
    if (auto sync = SyncTask()) sync->Enable();
  }
}
