#include "wallet/accounts/ledger/Ledger.h"

#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <cassert>

namespace
{
// What the store holds in memory before it writes a table. The memory fills and empties with
// each table written, so it is as much as the wallet's size swings: 8 MB (about 14,000 rounds'
// records) swung the program's size by a sixth; flushing every few thousand rounds costs
// nothing that matters at a transfer's few hundred bytes.
constexpr std::size_t StoreWriteBufferBytes = 2u << 20;
// The store's block cache, for the tables' data blocks. Reads are few (records outside
// memory's window, and the checks that a new key is free), so a small cache does.
constexpr std::size_t StoreBlockCacheBytes = 4u << 20;
// Bits per key of the tables' Bloom filters: a transfer checks that its record's key is not
// stored yet, and the filter answers that without reading the tables' blocks.
constexpr double StoreFilterBitsPerKey = 10;

bool IsJackpotKey(const std::string& key)
{
  return key.rfind(journal::JackpotWinPrefix, 0) == 0 || key.rfind(journal::JackpotContributionPrefix, 0) == 0;
}

// False, with why where the reason is asked for.
bool Refused(const std::string& why, std::string* reason)
{
  if (reason) *reason = why;
  return false;
}

// The store's answer to a write: true when it took it.
bool Took(const rocksdb::Status& status, std::string* reason)
{
  return status.ok() || Refused(status.ToString(), reason);
}

const char* const NoStoreOpen = "no store is open";
}  // namespace

TLedger::TLedger() = default;

TLedger::~TLedger() = default;

std::shared_ptr<NanoTransaction> TLedger::Find(uint64_t trid) const
{
  SharedScopedLock lock(transactions);
  const auto found = transactions->find(trid);
  return found == transactions->end() ? nullptr : found->second;
}

bool TLedger::Remember(const std::shared_ptr<NanoTransaction>& transaction, std::size_t windowMax)
{
  ScopedLock lock(transactions);
  const auto entered = transactions->emplace(transaction->trid, transaction);
  const bool held = entered.second || entered.first->second == transaction;
  // The oldest leave first; the store keeps them, and a round in progress keeps its own.
  while (transactions->size() > windowMax) transactions->erase(transactions->begin());
  return held;
}

void TLedger::RememberStored(const std::vector<std::shared_ptr<NanoTransaction>>& newest)
{
  ScopedLock lock(transactions);
  for (const auto& transaction : newest) transactions->emplace(transaction->trid, transaction);
}

TransactionMap TLedger::Snapshot() const { return transactions.getCopy(); }

std::size_t TLedger::Count() const
{
  SharedScopedLock lock(transactions);
  return transactions->size();
}

void TLedger::Clear()
{
  ScopedLock lock(transactions);
  transactions->clear();
}

bool TLedger::OpenStore(const std::filesystem::path& folder, std::string* reason,
                        const std::shared_ptr<rocksdb::Statistics>& statistics)
{
  rocksdb::Options options;
  options.create_if_missing = true;
  options.write_buffer_size = StoreWriteBufferBytes;
  options.statistics = statistics;
  // Every table file stays open while the store is (RocksDB's default, relied on below).
  options.max_open_files = -1;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = rocksdb::NewLRUCache(StoreBlockCacheBytes);
  // Each table file holds its index and filter blocks in memory from its opening to its
  // deletion, beside the cache: about 2 MB a million records (1.25 MB of filter, the rest
  // index), so 20 MB for ten million. A point read then costs one data block at most. Held
  // in the cache, they were evicted and read whole again per read once a table outgrew the
  // cache's shard (a compacted table of a million records: a 1.25 MB filter against 512 kB
  // shards), a few milliseconds each.
  table.cache_index_and_filter_blocks = false;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(StoreFilterBitsPerKey));
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  rocksdb::DB* opened = nullptr;
  const rocksdb::Status status = rocksdb::DB::Open(options, folder.string(), &opened);
  if (!status.ok() || !opened) {
    if (reason) *reason = status.ok() ? "no store was returned" : status.ToString();
    return false;
  }
  store.reset(opened);
  ids.storeBound = [opened](uint64_t bound) { return journal::WriteTridBound(*opened, bound); };
  return true;
}

bool TLedger::SyncStoreLog()
{
  if (!store) return false;
  return logSyncs.Sync();
}

bool TLedger::SyncLogOnce(std::string& error)
{
  rocksdb::DB* const opened = store.get();
  if (!opened) {
    error = NoStoreOpen;
    return false;
  }
  const rocksdb::Status status = opened->SyncWAL();
  if (!status.ok()) error = status.ToString();
  return status.ok();
}

bool TLedger::WriteJackpotRecord(const std::string& key, const std::string& text, std::string* reason)
{
  assert(IsJackpotKey(key));
  if (!store) return Refused(NoStoreOpen, reason);
  rocksdb::WriteOptions synced;
  synced.sync = true;
  return Took(store->Put(synced, key, text), reason);
}

bool TLedger::RemoveJackpotRecords(const std::vector<std::string>& keys, bool sync, std::string* reason)
{
  if (keys.empty()) return true;
  if (!store) return Refused(NoStoreOpen, reason);
  rocksdb::WriteBatch batch;
  for (const std::string& key : keys) {
    assert(IsJackpotKey(key));
    batch.Delete(key);
  }
  rocksdb::WriteOptions options;
  options.sync = sync;
  return Took(store->Write(options, &batch), reason);
}

std::vector<std::pair<std::string, std::string>> TLedger::JackpotRecords(const std::string& prefix) const
{
  assert(prefix == journal::JackpotWinPrefix || prefix == journal::JackpotContributionPrefix);
  std::vector<std::pair<std::string, std::string>> records;
  if (!store) return records;
  std::unique_ptr<rocksdb::Iterator> it(store->NewIterator(rocksdb::ReadOptions()));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next())
    records.emplace_back(it->key().ToString(), it->value().ToString());
  return records;
}
