// The books part of a RAM clear, and its completion at start-up.
#include "wallet/accounts/TNanoWallet.h"

#include "wallet/accounts/ClearLeft.h"
#include "wallet/accounts/ledger/PendingRows.h"

#include "gamedb/DBJob.h"
#include "gamedb/TDBManager.h"
#include "gamedb/TGameDBSrv.h"
#include "ground/Timing.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <soci/soci.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace
{
// The parameter, at the machine's address, that the clear's database work writes last: its
// value names the clear, so whether that work committed can be asked afterwards.
const std::string RamClearParameter = "RAM_CLEAR";
// Every key of the store but the trid bound in one synced write, with the trid floor: the
// transaction IDs continue after the clear, above every ID handed out before it.
rocksdb::Status EmptyStore(rocksdb::DB& store, uint64_t nextTrid)
{
  rocksdb::WriteBatch batch;
  std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next())
    if (it->key() != journal::TridBoundKey) batch.Delete(it->key());
  if (!it->status().ok()) return it->status();
  batch.Put(journal::TridFloorKey, std::to_string(nextTrid));
  rocksdb::WriteOptions sync;
  sync.sync = true;
  return store.Write(sync, &batch);
}

// The clear's name in its store record ({"stamp": ...}); empty for a record written without
// one.
std::string StampOf(const std::string& record)
{
  Json::Value json;
  if (!readJSON(record, json) || !json.isObject()) return {};
  return json["stamp"].isString() ? json["stamp"].asString() : std::string();
}

}  // namespace

// The clear's commit, as the owner of work in doubt asks about it: its name in the database
// (RAM_CLEAR holds its stamp) tells that it committed; a record from before clears were named
// ("stamp" empty) counts as committed when no transfer row is left (nothing can have followed
// it: it was settled at the start after it).
class TNanoWallet::FClearInDoubt final : public ICommitInDoubt
{
 public:
  FClearInDoubt(TDBManager& transfers, std::string machineName, std::string clearStamp) :
      module(transfers),
      machine(std::move(machineName)),
      stamp(std::move(clearStamp))
  {
  }
  TDBManager& Module() const override { return module; }
  std::string Name() const override { return "RAM clear " + (stamp.empty() ? std::string("(unnamed)") : stamp); }
  ESeen Look(TGameDBSrv&, soci::session& sql) override
  {
    if (stamp.empty()) {
      long long rows = -1;
      sql << "SELECT COUNT(*) FROM CREDIT_TRANSFERS", soci::into(rows);
      return rows == 0 ? ESeen::Committed : ESeen::NotSeen;
    }
    return WorkNameSeen(sql, machine, RamClearParameter, stamp) ? ESeen::Committed : ESeen::NotSeen;
  }
  // Its caller, the clear or the start, follows the verdict: a clear left open at the stop is
  // the next start's.
  bool Follow(EVerdict) override { return false; }

 private:
  TDBManager& module;
  const std::string machine;
  const std::string stamp;
};

namespace
{
// The files of the storage tree that name rounds and tokens: kept by nothing once the books
// are empty.
void RemoveRoundAndTokenFiles(const std::filesystem::path& storageDir)
{
  std::error_code error;
  for (const auto& folder : {storageDir / "Gamerounds", storageDir / "Gamerounds" / "Archive", storageDir / "Tokens"})
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::error_code kind;
      if (entry.is_regular_file(kind)) std::filesystem::remove(entry.path(), kind);
    }
}
}  // namespace

// The clear as a job of the transfers' module: its database work, the parameter that names
// it and its store record; told of the commit, it empties the store and starts the books in
// memory again. Every member but the constructor and the results is called on the transfers'
// DB thread.
class TNanoWallet::FClearJob final : public gamedb::IDBJob
{
 public:
  FClearJob(TNanoWallet& owner, WalletDBJob work, bool empty, std::string name) :
      wallet(owner),
      databaseWork(std::move(work)),
      emptyStore(empty),
      stamp(std::move(name))
  {
  }

  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext&) override
  {
    RunWalletJob(
      [this](TGameDBSrv& connection, soci::session& session) {
        databaseWork(connection, session);
        // The records they stand in for go with the store.
        if (emptyStore && wallet.pendingRowsInDatabase) session << "DELETE FROM NANO_PENDING_TRANSFERS";
        // The rows they name go with the transfers (whose row IDs start again).
        if (emptyStore && wallet.reversedRowsInDatabase) session << "DELETE FROM NANO_REVERSED_ROWS";
        WriteWorkName(connection, wallet.MachineName(), RamClearParameter, stamp);
        awaiting = true;
        recorded = emptyStore;
        if (!emptyStore) return;
        Json::Value record(Json::objectValue);
        record["stamp"] = stamp;
        rocksdb::WriteOptions sync;
        sync.sync = true;
        if (!wallet.ledger.Store()->Put(sync, journal::RamClearKey, writeJSON(record)).ok())
          throw WalletJobRetry("the RAM clear could not be recorded in the transaction store");
      },
      db, sql);
  }

  void Committed() override
  {
    if (!awaiting) return;
    awaiting = false;
    committed = true;
    if (emptyStore) emptied = wallet.ForgetBooks();
  }

  void RolledBack() override
  {
    if (!awaiting) return;
    awaiting = false;
    if (recorded) wallet.ledger.Store()->Delete(rocksdb::WriteOptions(), journal::RamClearKey);
    recorded = false;
  }

  bool IsCommitted() const { return committed; }
  bool Emptied() const { return emptied; }
  // Neither committed nor rolled back: the commit was sent and its answer lost. ClearBooks
  // settles it by asking the database for the parameter.
  bool InDoubt() const { return awaiting; }

 private:
  TNanoWallet& wallet;
  const WalletDBJob databaseWork;
  const bool emptyStore;
  const std::string stamp;
  // A run returned and awaits its commit; the store holds its record (emptyStore).
  bool awaiting = false;
  bool recorded = false;
  bool committed = false;
  bool emptied = false;
};

// On the transfer module's thread (or with the clear gate closed): no transfer runs until
// these match the empty store. The pending rows went with the database work.
bool TNanoWallet::ForgetBooks()
{
  const rocksdb::Status status = EmptyStore(*ledger.Store(), NextTransactionId());
  if (!status.ok()) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "RAM clear: the database is cleared but the transaction store could not be emptied (%s); "
                      "the next start empties it",
                      status.ToString().c_str());
    return false;
  }
  pendingRows->Forget();
  ledger.Clear();
  roundStore.ClearRounds();
  return true;
}

// The order: the database work, the parameter that names the clear (RAM_CLEAR, written last)
// and, before its commit, the "ram-clear" record holding that name (synced); the commit; then,
// on the DB thread before any other job, the whole store emptied in one write (the record
// with it), the trid bound kept and the trid floor written, so the transaction IDs go on
// from where they were. A commit whose answer was lost is settled before ClearBooks returns,
// by the one rule of work in doubt (TCommitsInDoubt): committed once the database holds the
// clear's name, never committed only once no lost commit of the transfers' module can land.
// The caller holds the clear gate closed meanwhile, so no transfer follows a clear nobody knows
// the outcome of, however long its commit takes to land; the clear is answered within its bound
// all the same (as being settled), and goes on being settled behind the closed gate. A start
// that finds the record (a stop cut the clear short) settles it the same way, and either
// finishes the clear or removes the record.
bool TNanoWallet::ClearBooks(const WalletDBJob& databaseWork, bool emptyStore,
                             const std::function<void()>& beingSettled)
{
  if (!ledger.Store()) return false;
  const std::string stamp = std::to_string(ytime::GetSystemTimeMsec()) + "-" + std::to_string(NextTransactionId());
  const auto clear = std::make_shared<FClearJob>(*this, databaseWork, emptyStore, stamp);
  RunJobOnModule(EWalletDB::Transfers, clear, /*readOnly=*/false);
  bool committed = clear->IsCommitted();
  bool emptied = clear->Emptied();
  if (clear->InDoubt()) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "RAM clear %s: its commit was not answered; nothing is served until the database shows it "
                      "committed or it can no longer land",
                      stamp.c_str());
    const auto work = std::make_shared<FClearInDoubt>(*dbManager2, machineParameters.machineName, stamp);
    doubts.Keep(work, /*awaited=*/true);
    EVerdict verdict = doubts.Await(
      work, std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(settings.settleWaitMs, 1u)));
    if (verdict == EVerdict::InDoubt && !doubts.Stopped()) {
      // Its commit may land for as long as the server keeps the attachment that sent it (hours
      // without the right to end it): its operator hears now that it is being settled. Judged
      // here still, behind the closed gate: a settling of the owner's waits at the gate, and
      // finds nothing left once it passes.
      clearBeingSettled = true;
      if (beingSettled) beingSettled();
      verdict = doubts.Await(work);
      clearBeingSettled = false;
    }
    if (verdict == EVerdict::InDoubt) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "RAM clear %s: stopping while its commit may still land; the next start settles it",
                        stamp.c_str());
      clearLeft = EClearLeft::MayLand;
      return false;
    }
    committed = verdict == EVerdict::Committed;
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "RAM clear %s was %s", stamp.c_str(),
                      committed ? "committed: it is finished now" : "never committed: nothing of it is done");
    if (committed && emptyStore) {
      emptied = ForgetBooks();
    } else if (!committed && emptyStore) {
      rocksdb::WriteOptions sync;
      sync.sync = true;
      if (!ledger.Store()->Delete(sync, journal::RamClearKey).ok())
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "RAM clear: its record could not be removed; the next start removes it");
    }
  }
  if (!committed) return false;
  if (emptyStore && !emptied) {
    // The database is cleared, the store is not: the next start empties it.
    clearLeft = EClearLeft::StoreNotEmptied;
    return false;
  }
  return true;
}

bool TNanoWallet::FinishStoppedClear(const TStopToken& stop)
{
  std::string record;
  if (!ledger.Store() || !ledger.Store()->Get(rocksdb::ReadOptions(), journal::RamClearKey, &record).ok()) return true;
  FClearInDoubt clear(*dbManager2, machineParameters.machineName, StampOf(record));
  const std::vector<TCommitsInDoubt::FJudged> judged = doubts.JudgeAtStart({&clear}, stop);
  if (judged.empty()) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "A RAM clear cut short could not be settled");
    return false;
  }
  const bool committed = judged.front().verdict == EVerdict::Committed;
  if (!committed) {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    if (!ledger.Store()->Delete(sync, journal::RamClearKey).ok()) return false;
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "A RAM clear was not committed before the stop: nothing of it is done, its record is removed");
    return true;
  }
  // The IDs go on at the stored bound, above every ID handed out before: the clear took the
  // pending rows with it, so a record the store had not synced when the power went is gone, and
  // its ID must not come again. (Above the highest stored one too, a pending record's included,
  // should a tool have written past the bound.)
  const uint64_t next =
    std::max(journal::FindHighestStoredId(*ledger.Store()).highest + 1, journal::ReadTridBound(*ledger.Store()));
  const rocksdb::Status status = EmptyStore(*ledger.Store(), next);
  if (!status.ok()) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "A RAM clear committed before the stop, but the transaction store could not be emptied: %s",
                      status.ToString().c_str());
    return false;
  }
  RemoveRoundAndTokenFiles(storageDir);
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                    "A RAM clear committed before the stop: the transaction store is emptied and the round and token "
                    "files removed");
  return true;
}
