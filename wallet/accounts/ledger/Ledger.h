#pragma once

// The wallet's transactions in memory, its transaction IDs and the transaction store.
//
// Memory holds a window of the newest booked transactions, bounded by the wallet's
// transactionsInMemoryMax, and the transactions of the rounds in progress (entered by their
// restore, and as they are booked); older ones are read from the transaction store when asked
// for. The IDs (TTransactionIds) go on across a RAM clear, which empties memory: no ID is ever
// handed out twice.
//
// Locks: the map's lock (reader-writer) is taken alone, inside each operation and for that
// operation only. Callers may hold any of the wallet's other locks (a pass of the clear gate, a
// player, its session data, a round, a transaction's rolled-back flag); nothing is locked while
// the map's lock is held, so that a transfer holding a target's rolled-back flag may enter its
// Rollback here. The IDs have a mutex of their own, also taken alone, as has the store's log
// syncs.

#include "ground/Lockable.h"
#include "ground/SharedSync.h"
#include "wallet/accounts/ledger/TransactionJournal.h"
#include "wallet/records/NanoTransaction.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace rocksdb
{
class DB;
class Statistics;
}  // namespace rocksdb

class TLedger
{
 public:
  TLedger();
  ~TLedger();
  TLedger(const TLedger&) = delete;
  TLedger& operator=(const TLedger&) = delete;

  // The transaction memory holds under that ID; empty when it holds none (the store may).
  std::shared_ptr<NanoTransaction> Find(uint64_t trid) const;
  // A booked transaction enters memory, then the oldest leave it until at most `windowMax`
  // are held, in one hold of the lock so that no reader sees the window overfull. False when
  // memory held another object under its ID: that one stays, as a reversal may be locking its
  // flag.
  bool Remember(const std::shared_ptr<NanoTransaction>& transaction, std::size_t windowMax);
  // Start-up: the newest stored transactions enter memory (an ID held already keeps its
  // object). No bound applies: the caller read no more than the window.
  void RememberStored(const std::vector<std::shared_ptr<NanoTransaction>>& newest);
  // A copy of the transactions in memory, taken under the lock.
  TransactionMap Snapshot() const;
  std::size_t Count() const;
  // A RAM clear that emptied the store forgets them all; the IDs go on.
  void Clear();

  // Hands out the transaction IDs (thread-safe on its own).
  TTransactionIds& Ids() { return ids; }
  const TTransactionIds& Ids() const { return ids; }

  // ---- The transaction store (RocksDB; its own keys: TransactionJournal.h) ------------
  // Opens the store in the folder, creating it when missing, and keeps the IDs' bound in it
  // from then on. False when it could not be opened, with RocksDB's reason in `reason` when
  // given. `statistics`, when given, counts the store's work (tests).
  bool OpenStore(const std::filesystem::path& folder, std::string* reason = nullptr,
                 const std::shared_ptr<rocksdb::Statistics>& statistics = nullptr);
  // The open store; null before OpenStore.
  rocksdb::DB* Store() const { return store.get(); }
  // Makes the store writes done so far durable, sharing one log sync with the callers that
  // wait meanwhile; false when a sync that may have carried them failed (the rule is
  // TSharedSync's) or no store is open. Unlike a synced write it holds up no other store
  // write (the transfers' records are written unsynced on their DB thread).
  bool SyncStoreLog();

  // ---- The jackpot's records in the store ("jackpot-contribution:<id>", "jackpot-win:<id>":
  // TransactionJournal.h), kept as the wallet's own are. Each is false when no store is open
  // or the store refused the write, with the store's reason in `reason` when given.
  // Writes the record with a sync: durable when true.
  bool WriteJackpotRecord(const std::string& key, const std::string& text, std::string* reason = nullptr);
  // Removes the records in one write, with a sync when `sync` (else durable with the next
  // sync of the log, SyncStoreLog); nothing to remove is true.
  bool RemoveJackpotRecords(const std::vector<std::string>& keys, bool sync, std::string* reason = nullptr);
  // The records whose keys start with `prefix` (either of the two), key and text, in key
  // order; none without a store.
  std::vector<std::pair<std::string, std::string>> JackpotRecords(const std::string& prefix) const;

 private:
  ThreadSafeProperty<TransactionMap, std::shared_mutex> transactions;
  TTransactionIds ids;
  std::unique_ptr<rocksdb::DB> store;
  // One sync of the store's log, run by one of the callers of SyncStoreLog.
  bool SyncLogOnce(std::string& error);
  TSharedSync logSyncs{[this](std::string& error) { return SyncLogOnce(error); }};
};
