// The books part of a RAM clear, and its completion at start-up.
#include "wallet/accounts/TNanoWallet.h"

#include "wallet/accounts/PendingRows.h"

#include "framework/YDelegate.h"
#include "gamedb/TGameDBSrv.h"
#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <soci/soci.h>

#include <mutex>

namespace
{
// Every key of the store in one synced write.
rocksdb::Status EmptyStore(rocksdb::DB& store)
{
  rocksdb::WriteBatch batch;
  std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) batch.Delete(it->key());
  if (!it->status().ok()) return it->status();
  rocksdb::WriteOptions sync;
  sync.sync = true;
  return store.Write(sync, &batch);
}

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

// The order: the database work and, before its commit, the "ram-clear" record (synced);
// the commit; then, on the DB thread before any other job, the whole store emptied in one
// write (the record with it). A start that finds the record asks the database whether the
// commit happened (no CREDIT_TRANSFERS row is left after it) and either finishes the clear
// or removes the record.
bool TNanoWallet::ClearBooks(const WalletDBJob& databaseWork, bool emptyStore)
{
  if (!transactionStore) return false;
  struct FClear
  {
    std::mutex mutex;  // guards the fields below; taken alone
    bool closed = false;
    bool armed = false;
    bool committed = false;
    bool emptied = false;
  };
  auto clear = std::make_shared<FClear>();
  rocksdb::DB* const store = transactionStore.get();
  DelegateHandle commitHook;
  DelegateHandle rollbackHook;
  const auto onCommit = [this, clear, store] {
    std::lock_guard<std::mutex> lock(clear->mutex);
    if (clear->closed) return;
    clear->committed = true;
    if (!clear->armed) return;
    clear->armed = false;
    const rocksdb::Status status = EmptyStore(*store);
    if (!status.ok()) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "RAM clear: the database is cleared but the transaction store could not be emptied (%s); "
                        "the next start empties it",
                        status.ToString().c_str());
      return;
    }
    clear->emptied = true;
    // On the transfer module's thread: no transfer runs until these match the empty store.
    // The pending rows went with the database work.
    pendingRows->Forget();
    transactionIds.Reset(0);
    {
      ScopedLock cache(transactions);
      transactions->clear();
    }
    {
      ScopedLock rounds(activeGamerounds);
      activeGamerounds->clear();
    }
    ScopedLock rounds(archivedGamerounds);
    archivedGamerounds->clear();
  };
  const auto onRollback = [clear, store] {
    std::lock_guard<std::mutex> lock(clear->mutex);
    if (clear->closed || !clear->armed) return;
    clear->armed = false;
    store->Delete(rocksdb::WriteOptions(), journal::RamClearKey);
  };

  RunDBJobSync(
    EWalletDB::Transfers,
    [&](TGameDBSrv& db, soci::session& sql) {
      if (!commitHook) {
        commitHook = db.OnCommit.bind(onCommit);
        rollbackHook = db.OnRollback.bind(onRollback);
      }
      databaseWork(db, sql);
      if (!emptyStore) return;
      // The records they stand in for go with the store.
      if (pendingRowsInDatabase) sql << "DELETE FROM NANO_PENDING_TRANSFERS";
      {
        std::lock_guard<std::mutex> lock(clear->mutex);
        clear->armed = true;
      }
      rocksdb::WriteOptions sync;
      sync.sync = true;
      if (!store->Put(sync, journal::RamClearKey, "{}").ok())
        throw WalletJobRetry("the RAM clear could not be recorded in the transaction store");
    },
    /*readOnly=*/false);

  bool committed = false;
  bool emptied = false;
  bool unknown = false;
  {
    std::lock_guard<std::mutex> lock(clear->mutex);
    clear->closed = true;
    committed = clear->committed;
    emptied = clear->emptied;
    unknown = clear->armed;
  }
  commitHook.reset();
  rollbackHook.reset();
  if (unknown)
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "RAM clear: the database could not say whether the clear was committed; the next start settles "
                      "it");
  if (!committed) return false;
  return !emptyStore || emptied;
}

bool TNanoWallet::SettleRamClear()
{
  std::string record;
  if (!transactionStore || !transactionStore->Get(rocksdb::ReadOptions(), journal::RamClearKey, &record).ok())
    return true;
  long long rows = -1;
  const bool asked = RunDBJobSync(
    EWalletDB::Transfers,
    [&rows](TGameDBSrv&, soci::session& sql) {
      rows = -1;
      sql << "SELECT COUNT(*) FROM CREDIT_TRANSFERS", soci::into(rows);
    },
    /*readOnly=*/true);
  if (!asked || rows < 0) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "A RAM clear cut short could not be settled: the database could not be asked");
    return false;
  }
  if (rows > 0) {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    if (!transactionStore->Delete(sync, journal::RamClearKey).ok()) return false;
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "A RAM clear was not committed before the stop: nothing of it is done, its record is removed");
    return true;
  }
  const rocksdb::Status status = EmptyStore(*transactionStore);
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
