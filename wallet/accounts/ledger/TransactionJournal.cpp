#include "wallet/accounts/ledger/TransactionJournal.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

namespace journal
{
const std::string PendingPrefix = "pending:";
const std::string JackpotWinPrefix = "jackpot-win:";
const std::string JackpotContributionPrefix = "jackpot-contribution:";
const std::string RamClearKey = "ram-clear";
const std::string TridBoundKey = "trid-bound";
const std::string TridFloorKey = "trid-floor";
const std::string ReversedPrefix = "reversed:";
const std::string RoundStartPrefix = "round-start:";
const std::string KeptPlayerWritesPrefix = "player-writes:";

std::string RecordKey(uint64_t trid) { return std::to_string(trid); }

std::string PendingKey(uint64_t trid) { return PendingPrefix + std::to_string(trid); }

std::string ReversedKey(uint64_t trid) { return ReversedPrefix + std::to_string(trid); }

std::string RoundStartKey(uint64_t gid) { return RoundStartPrefix + std::to_string(gid); }
std::string KeptPlayerWritesKey(uint64_t stamp) { return KeptPlayerWritesPrefix + std::to_string(stamp); }

uint64_t ReversedTarget(const NanoTransaction& transaction)
{
  if (transaction.type != +ENanoTransactionType::Rollback) return 0;
  const std::string& desc = transaction.desc;
  errno = 0;
  char* end = nullptr;
  const long number = std::strtol(desc.c_str(), &end, 10);
  if (end == desc.c_str() || *end != '\0' || number <= 0 || errno == ERANGE) return 0;
  return static_cast<uint64_t>(number);
}

namespace
{
// The nonzero number after the prefix; false when the key has another prefix or no number.
bool ParseNumberAfter(const std::string& prefix, const std::string& key, uint64_t& number)
{
  if (key.compare(0, prefix.size(), prefix) != 0) return false;
  const std::string digits = key.substr(prefix.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  errno = 0;
  const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE || value == 0) return false;
  number = value;
  return true;
}
}  // namespace

bool ParsePendingKey(const std::string& key, uint64_t& trid) { return ParseNumberAfter(PendingPrefix, key, trid); }

bool ParseRoundStartKey(const std::string& key, uint64_t& gid) { return ParseNumberAfter(RoundStartPrefix, key, gid); }

bool IsJournalKey(const std::string& key)
{
  return key.compare(0, PendingPrefix.size(), PendingPrefix) == 0 ||
         key.compare(0, JackpotWinPrefix.size(), JackpotWinPrefix) == 0 ||
         key.compare(0, JackpotContributionPrefix.size(), JackpotContributionPrefix) == 0 || key == RamClearKey ||
         key == TridBoundKey || key == TridFloorKey || key.compare(0, ReversedPrefix.size(), ReversedPrefix) == 0 ||
         key.compare(0, RoundStartPrefix.size(), RoundStartPrefix) == 0 ||
         key.compare(0, KeptPlayerWritesPrefix.size(), KeptPlayerWritesPrefix) == 0;
}

bool ParseRecordKey(const std::string& key, uint64_t& trid)
{
  if (key.empty() || key.size() > 20 || key[0] == '0') return false;
  for (char c : key)
    if (c < '0' || c > '9') return false;
  errno = 0;
  const unsigned long long value = std::strtoull(key.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  trid = value;
  return true;
}

namespace
{
// A decimal record beside the transactions; 0 when there is none or it is no number.
uint64_t ReadNumber(rocksdb::DB& store, const std::string& key)
{
  std::string text;
  uint64_t number = 0;
  if (!store.Get(rocksdb::ReadOptions(), key, &text).ok() || !ParseRecordKey(text, number)) return 0;
  return number;
}
}  // namespace

uint64_t ReadTridBound(rocksdb::DB& store) { return ReadNumber(store, TridBoundKey); }

uint64_t ReadTridFloor(rocksdb::DB& store) { return ReadNumber(store, TridFloorKey); }

bool RaiseTridFloor(rocksdb::DB& store, uint64_t floor)
{
  if (ReadTridFloor(store) >= floor) return true;
  rocksdb::WriteOptions sync;
  sync.sync = true;
  return store.Put(sync, TridFloorKey, std::to_string(floor)).ok();
}

bool WriteTridBound(rocksdb::DB& store, uint64_t bound)
{
  rocksdb::WriteOptions sync;
  sync.sync = true;
  return store.Put(sync, TridBoundKey, std::to_string(bound)).ok();
}

namespace
{
bool Exists(rocksdb::DB& store, const std::string& key)
{
  std::string value;
  return store.Get(rocksdb::ReadOptions(), key, &value).ok();
}

bool StoredUnder(rocksdb::DB& store, uint64_t trid)
{
  return Exists(store, RecordKey(trid)) || Exists(store, PendingKey(trid));
}
}  // namespace

FStoredIds FindHighestStoredId(rocksdb::DB& store)
{
  FStoredIds found;
  const uint64_t bound = ReadTridBound(store);
  // IDs below the floor were handed out before the store was emptied: none is stored any more.
  const uint64_t floor = ReadTridFloor(store);
  const uint64_t belowFloor = floor == 0 ? 0 : floor - 1;
  // Something stored at the bound itself: written past it by hand, so it is not trusted.
  if (bound != 0 && !StoredUnder(store, bound)) {
    const uint64_t lowest = std::max<uint64_t>(bound > TridBoundProbeMax ? bound - TridBoundProbeMax : 1, floor);
    for (uint64_t trid = bound - 1; trid >= lowest && trid != 0; --trid)
      if (StoredUnder(store, trid)) {
        found.highest = trid;
        found.bound = bound;
        return found;
      }
    // Nothing below it down to the floor (or at all): the store holds no ID above the floor.
    if (lowest <= 1 || lowest == floor) {
      found.highest = belowFloor;
      found.bound = bound;
      return found;
    }
  }
  found.walkedAll = true;
  found.highest = belowFloor;
  std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string key = it->key().ToString();
    uint64_t trid = 0;
    if (ParseRecordKey(key, trid) || ParsePendingKey(key, trid)) found.highest = std::max(found.highest, trid);
  }
  return found;
}
}  // namespace journal

void TTransactionIds::Reset(uint64_t highestStored, uint64_t storedBound)
{
  std::lock_guard<std::mutex> lock(mutex);
  reserved.clear();
  highestUsed = highestStored;
  next = highestStored + 1;
  boundStored = storedBound;
}

uint64_t TTransactionIds::Reserve()
{
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t trid = next;
  if (storeBound && trid >= boundStored) {
    const uint64_t bound = trid + journal::TridBoundBlock;
    // Before the ID is seen by anyone: a start after a crash must find it below the bound.
    if (!storeBound(bound)) throw std::runtime_error("the transaction ID bound could not be stored");
    boundStored = bound;
  }
  ++next;
  reserved.insert(trid);
  return trid;
}

void TTransactionIds::Committed(uint64_t trid)
{
  std::lock_guard<std::mutex> lock(mutex);
  reserved.erase(trid);
  highestUsed = std::max(highestUsed, trid);
}

void TTransactionIds::InDoubt(uint64_t trid) { Committed(trid); }

void TTransactionIds::Released(uint64_t trid)
{
  std::lock_guard<std::mutex> lock(mutex);
  reserved.erase(trid);
  LowerNext_AssumesLocked();
}

void TTransactionIds::LowerNext_AssumesLocked()
{
  // IDs above the highest one in use or reserved were never seen by anyone: they are
  // handed out again. A released ID below a reserved one stays a gap.
  const uint64_t highestReserved = reserved.empty() ? 0 : *reserved.rbegin();
  next = std::max(highestUsed, highestReserved) + 1;
  assert(next > highestUsed);
}

uint64_t TTransactionIds::Next() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return next;
}
