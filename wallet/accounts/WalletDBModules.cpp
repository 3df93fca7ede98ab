#include "wallet/accounts/TNanoWallet.h"

#include "gamedb/DBJob.h"
#include "gamedb/TDBManager.h"
#include "ground/WaitDeadline.h"
#include "wallet/accounts/players/PlayerWrites.h"
#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace
{
// The module a wallet job is to run on; null, logged, when the wallet has none.
TDBManager* ModuleForJob(TDBManager* manager)
{
  if (!manager) logs::Logger::Log(LogNano, logs::EVerbosity::Error, "No database module for a wallet job!");
  return manager;
}

// A wallet job as a module job.
template <typename R>
std::function<R(TGameDBSrv*, soci::session&)> AsModuleJob(const WalletDBJob& job, R done)
{
  return [job, done](TGameDBSrv* db, soci::session& sql) -> R {
    RunWalletJob(job, *db, sql);
    return done;
  };
}
}  // namespace

bool TNanoWallet::RunDBJobSync(EWalletDB module, const WalletDBJob& job, bool readOnly)
{
  // An older counter change or activity must not reach the database after this job (a reset,
  // a deletion, a RAM clear). A job on the players' DB thread runs inline instead.
  if (module == EWalletDB::Players && !(dbManager1 != nullptr && dbManager1->IsInDBThread())) FlushPlayerWrites();
  return RunOnModuleSync(module, job, readOnly, DatabaseWaitBoundMs);
}

// The job on the module with no flush before it (for the player writes, whose pass is what
// a flush waits for), waited for at most `boundMs` (0: without a bound).
bool TNanoWallet::RunOnModuleSync(EWalletDB module, const WalletDBJob& job, bool readOnly, unsigned boundMs)
{
  TDBManager* manager = ModuleForJob(DatabaseModule(module));
  if (!manager) return false;
  TDBManager::FJobOptions options;
  if (readOnly) options.transaction.insert(ETransactionFlags::ReadOnly);
  options.boundMs = boundMs;
  // Only a run whose commit succeeded yields true; anything else gives the default.
  return manager->ExecuteSync<TGameDBSrv, bool>(AsModuleJob(job, true), /*def=*/false, options);
}

namespace
{
// Reads what is committed, and meets what an open transaction holds as a conflict at once.
bool RunFenced(TDBManager* manager, const WalletDBJob& job, bool readOnly)
{
  if (!ModuleForJob(manager)) return false;
  TDBManager::FJobOptions options;
  options.transaction = {ETransactionFlags::ReadCommitted, ETransactionFlags::FailOnLock};
  if (readOnly) options.transaction.insert(ETransactionFlags::ReadOnly);
  options.boundMs = TNanoWallet::DatabaseWaitBoundMs;
  return manager->ExecuteSync<TGameDBSrv, bool>(AsModuleJob(job, true), /*def=*/false, options);
}
}  // namespace

bool TNanoWallet::RunFencedReadSync(EWalletDB module, const WalletDBJob& job)
{
  return RunFenced(DatabaseModule(module), job, /*readOnly=*/true);
}

std::optional<bool> TNanoWallet::LostCommitsMayLand(EWalletDB module)
{
  TDBManager* manager = DatabaseModule(module);
  if (!manager) return std::nullopt;
  return manager->LostCommitsMayLand(DatabaseWaitBoundMs);
}

bool TNanoWallet::RunPlayerFencedJobSync(const WalletDBJob& job)
{
  // As RunDBJobSync: no older player write reaches the database after it.
  if (!(dbManager1 != nullptr && dbManager1->IsInDBThread())) FlushPlayerWrites();
  return RunFenced(dbManager1, job, /*readOnly=*/false);
}

// A job object on the module (not shareable, transactional, waiting without a bound: the
// RAM clear's, whose work grows with the books), with no flush before it: true when its
// commit succeeded.
bool TNanoWallet::RunJobOnModule(EWalletDB module, const std::shared_ptr<gamedb::IDBJob>& job, bool readOnly)
{
  TDBManager* manager = ModuleForJob(DatabaseModule(module));
  if (!manager) return false;
  TDBManager::FJobOptions options;
  if (readOnly) options.transaction.insert(ETransactionFlags::ReadOnly);
  return manager->ExecuteJob(job, options);
}

bool TNanoWallet::RunTransferJob(const std::shared_ptr<gamedb::IDBJob>& job, bool chainable)
{
  TDBManager* manager = ModuleForJob(DatabaseModule(EWalletDB::Transfers));
  if (!manager) return false;
  TDBManager::FJobOptions options;
  options.grouped = true;
  options.chainable = chainable;
  options.boundMs = DatabaseWaitBoundMs;
  return manager->ExecuteJob(job, options);
}

bool TNanoWallet::PlayerWritesWritten()
{
  // A job on the players' DB thread runs before any pass: nothing of them can overtake it.
  return (dbManager1 != nullptr && dbManager1->IsInDBThread()) || FlushPlayerWrites();
}

bool TNanoWallet::RunPlayerJobSync(const WalletDBJob& job, bool readOnly)
{
  return RunDBJobSync(EWalletDB::Players, job, readOnly);
}

void TNanoWallet::RunPlayerJobAsync(const WalletDBJob& job) { RunDBJobAsync(EWalletDB::Players, job); }

void TNanoWallet::RunDBJobAsync(EWalletDB module, const WalletDBJob& job)
{
  TDBManager* manager = ModuleForJob(DatabaseModule(module));
  if (!manager) return;
  const auto wrapped = AsModuleJob(job, 0);
  manager->ExecuteAsync([wrapped](TGameDBSrv* db, soci::session& sql) { wrapped(db, sql); }, /*shareable=*/true,
                        /*transactional=*/true, {});
}

namespace
{
// A job a caller waits for, as a job object: it hears whether its commit went unanswered, and
// then runs `inDoubt` on the DB thread, before any other job runs. Named work passes
// WorkRanPoint just before its commit is sent.
class FToldJob final : public gamedb::IDBJob
{
 public:
  FToldJob(WalletDBJob work, std::function<void()> whenInDoubt, std::string named) :
      job(std::move(work)),
      inDoubt(std::move(whenInDoubt)),
      name(std::move(named))
  {
  }
  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext&) override { RunWalletJob(job, db, sql); }
  void BeforeCommit(TGameDBSrv&, soci::session&, gamedb::FGroupContext&) override
  {
    if (!name.empty()) TEST_POINT(WorkRanPoint, name);
  }
  void CommitInDoubt() override
  {
    heardInDoubt = true;
    if (inDoubt) inDoubt();
  }

  // Read once the module ran it (ExecuteJob returned).
  bool heardInDoubt = false;

 private:
  const WalletDBJob job;
  const std::function<void()> inDoubt;
  const std::string name;
};

// The machine's parameter that holds the number of the last kept record written: committed
// with the record's writes, so a record the store still holds is known written.
const char* const KeptPlayerWritesParameter = "NANO_PLAYER_WRITES_KEPT";
// The machine's parameter that names the last pass of the player writes: written by each pass
// in its own transaction, so a pass whose commit's answer was lost is known committed when it
// holds the pass's name (no other pass runs until that one is settled).
const char* const PlayerWritesPassParameter = "NANO_PLAYER_WRITES_PASS";

// A pass of the player writes whose commit's answer was lost, as the owner of work in doubt
// asks about it.
std::shared_ptr<FWorkInDoubt> PassInDoubt(TDBManager& players, const std::string& machineName,
                                          const std::string& passName)
{
  FWorkInDoubt::FParts parts;
  parts.module = &players;
  parts.name = "Player writes pass " + passName;
  parts.look = [machine = machineName, passName](TGameDBSrv&, soci::session& sql) {
    return WorkNameSeen(sql, machine, PlayerWritesPassParameter, passName) ? ICommitInDoubt::ESeen::Committed
                                                                           : ICommitInDoubt::ESeen::NotSeen;
  };
  // The player writes follow the verdict (their thread waits for it), or the next start.
  parts.follow = [](EVerdict) { return false; };
  return std::make_shared<FWorkInDoubt>(std::move(parts));
}
}  // namespace

void TNanoWallet::WritePlayerWritesPassName(TGameDBSrv& db, const std::string& passName)
{
  WriteWorkName(db, machineParameters.machineName, PlayerWritesPassParameter, passName);
}

EVerdict TNanoWallet::SettlePlayerWritesPass(const std::string& passName)
{
  if (!dbManager1) return EVerdict::InDoubt;
  const std::shared_ptr<FWorkInDoubt> work = PassInDoubt(*dbManager1, machineParameters.machineName, passName);
  doubts.Keep(work, /*awaited=*/true);
  return AwaitSettled(work, /*waitMs=*/0);
}

EVerdict TNanoWallet::RunJobTold(EWalletDB module, const WalletDBJob& job, unsigned boundMs,
                                 const std::function<void()>& inDoubt, const std::string& name)
{
  TDBManager* manager = ModuleForJob(DatabaseModule(module));
  if (!manager) return EVerdict::NeverCommitted;
  const auto told = std::make_shared<FToldJob>(job, inDoubt, name);
  TDBManager::FJobOptions options;
  options.boundMs = boundMs;
  if (manager->ExecuteJob(told, options)) return EVerdict::Committed;
  return told->heardInDoubt ? EVerdict::InDoubt : EVerdict::NeverCommitted;
}

EVerdict TNanoWallet::RunPlayerWritesJob(const WalletDBJob& job)
{
  return RunJobTold(EWalletDB::Players, job, /*boundMs=*/0, {});
}

std::chrono::steady_clock::time_point TNanoWallet::SettledJobDeadline() const
{
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(settings.settleWaitMs, 1u));
}

EVerdict TNanoWallet::AwaitSettled(const std::shared_ptr<ICommitInDoubt>& work, unsigned waitMs)
{
  const auto until = waitMs == 0 ? std::chrono::steady_clock::time_point::max()
                                 : std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const EVerdict verdict = doubts.Await(work, until);
  return verdict == EVerdict::LeftForOperator ? EVerdict::InDoubt : verdict;
}

std::optional<EVerdict> TNanoWallet::RunPlayerJobSettled(const WalletDBJob& job, FWorkInDoubt::FParts parts)
{
  if (!dbManager1) return EVerdict::NeverCommitted;
  // Its caller holds the player: the flush, the job and the verdict share one bound.
  const TWaitDeadline bound(SettledJobDeadline());
  // No older player write reaches the database after it (it would land on the reset meters).
  if (!PlayerWritesWritten()) return std::nullopt;
  parts.module = dbManager1;
  const auto work = std::make_shared<FWorkInDoubt>(std::move(parts));
  const EVerdict end = RunJobTold(
    EWalletDB::Players, job, DatabaseWaitBoundMs, [this, work] { doubts.Keep(work, /*awaited=*/true); }, work->Name());
  if (end != EVerdict::InDoubt) return end;
  return AwaitSettled(work, settings.settleWaitMs);
}

bool TNanoWallet::KeepPlayerWrites(const std::string& kept)
{
  rocksdb::DB* store = ledger.Store();
  if (!store) return false;
  const uint64_t stamp = static_cast<uint64_t>(
    std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  rocksdb::WriteOptions sync;
  sync.sync = true;
  return store->Put(sync, journal::KeptPlayerWritesKey(stamp), kept).ok();
}

bool TNanoWallet::WriteKeptPlayerWrites(const TStopToken& stop)
{
  rocksdb::DB* store = ledger.Store();
  if (!store) return true;
  std::vector<std::pair<std::string, std::string>> kept;
  {
    std::unique_ptr<rocksdb::Iterator> it(store->NewIterator(rocksdb::ReadOptions()));
    const std::string& prefix = journal::KeptPlayerWritesPrefix;
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
      kept.emplace_back(it->key().ToString(), it->value().ToString());
  }
  // In the order they were kept: a later stop's writes follow an earlier one's.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  rocksdb::WriteOptions sync;
  sync.sync = true;
  for (const auto& [key, text] : kept) {
    const std::string number = key.substr(journal::KeptPlayerWritesPrefix.size());
    // A pass whose commit's answer was lost: written only once it proves never committed.
    const std::string passName = TPlayerWrites::KeptPassName(text);
    if (!passName.empty()) {
      const std::shared_ptr<FWorkInDoubt> pass = PassInDoubt(*dbManager1, machineParameters.machineName, passName);
      const std::vector<TCommitsInDoubt::FJudged> judged = doubts.JudgeAtStart({pass.get()}, stop);
      if (judged.empty()) return false;
      if (judged.front().verdict == EVerdict::Committed) {
        if (!store->Delete(sync, key).ok()) return false;
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Player writes pass %s, kept at the stop as its commit was not answered, was committed: "
                          "its record is removed",
                          passName.c_str());
        continue;
      }
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Player writes pass %s, kept at the stop as its commit was not answered, was never "
                        "committed: it is written now",
                        passName.c_str());
    }
    bool readable = true;
    const bool written = RunOnModuleSync(
      EWalletDB::Players,
      [&](TGameDBSrv& db, soci::session&) {
        readable = true;
        // Written by a start that stopped before it removed the record.
        const Parameter last =
          db._GetParamForIP(machineParameters.machineName, KeptPlayerWritesParameter, SettingLanguage);
        if (!last.IsNull() && last.AsString() == number) return;
        readable = TPlayerWrites::WriteKept(db, text);
        if (!readable) return;
        if (db._SetParam(machineParameters.machineName, "Nano", KeptPlayerWritesParameter, number, "", "",
                         SettingLanguage,
                         /*writeChangeLog=*/false) != number)
          throw WalletJobRetry("the number of the kept player writes was not stored");
      },
      /*readOnly=*/false, /*boundMs=*/0);
    if (!written) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "The player writes the last stop kept could not be written: the start tries again");
      return false;
    }
    if (!readable) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Kept player writes %s cannot be read: left in the store for the operator", key.c_str());
      continue;
    }
    if (!store->Delete(sync, key).ok()) return false;
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "The player writes the last stop kept (%s) are written",
                      key.c_str());
  }
  return true;
}

void TNanoWallet::QueueCounterChanges(const std::string& username, const std::set<int>& ids, long delta)
{
  playerWrites->AddCounterChanges(username, ids, delta);
}

void TNanoWallet::NoteActivity(const std::string& username, const std::string& macAddress, bool writeNow)
{
  playerWrites->NoteActivity(username, macAddress, writeNow);
}

void TNanoWallet::WriteActivityNow(const std::string& username) { playerWrites->WriteActivityNow(username); }

bool TNanoWallet::FlushPlayerWrites(unsigned boundMs)
{
  return playerWrites->Flush(std::chrono::milliseconds(boundMs));
}

void TNanoWallet::StopPlayerWrites()
{
  gameroundIds.StopRefill();
  playerWrites->Stop();
}

std::size_t TNanoWallet::PendingCounterChanges() const { return playerWrites->PendingCounterChanges(); }

bool TNanoWallet::EnsureWalletTables()
{
  pendingRowsInDatabase = false;
  reversedRowsInDatabase = false;
  long long pendingTables = -1;
  long long reversedTables = -1;
  const bool asked = RunDBJobSync(
    EWalletDB::Transfers,
    [&pendingTables, &reversedTables](TGameDBSrv&, soci::session& sql) {
      sql << "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='NANO_PENDING_TRANSFERS'",
        soci::into(pendingTables);
      sql << "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='NANO_REVERSED_ROWS'",
        soci::into(reversedTables);
    },
    /*readOnly=*/true);
  if (!asked || pendingTables < 0 || reversedTables < 0) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Pending transactions could not be settled: the database could not be asked");
    return false;
  }
  // A database made before a table. The programs' user may not change structure: the tables
  // come from our SQL (scripts/create-databases.sh adds them to such a database).
  if (pendingTables == 0)
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "The game database has no NANO_PENDING_TRANSFERS table: each transfer keeps its pending "
                      "record in the transaction store, with a sync of its own (scripts/create-databases.sh adds "
                      "the table)");
  if (reversedTables == 0)
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "The game database has no NANO_REVERSED_ROWS table: a reversal is checked against the "
                      "transaction store and the \"RB_\" markers only (scripts/create-databases.sh adds the table)");
  pendingRowsInDatabase = pendingTables != 0;
  reversedRowsInDatabase = reversedTables != 0;
  return true;
}
