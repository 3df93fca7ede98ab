/*
 * Builds and recognises the transaction store's keys, and hands out transaction IDs. A reserved ID
 * ends as committed, unknown or released; only a release can lower the next ID. One mutex guards
 * the whole state, and the next ID stays above those used or reserved.
 */
#include "wallet/accounts/TransactionJournal.h"

#include <algorithm>
#include <cassert>

namespace journal
{
const std::string PendingPrefix = "pending:";
const std::string JackpotWinPrefix = "jackpot-win:";
const std::string RamClearKey = "ram-clear";

std::string RecordKey(uint64_t trid) { return std::to_string(trid); }

std::string PendingKey(uint64_t trid) { return PendingPrefix + std::to_string(trid); }

// "pending:42" gives 42, while "pending:0" is refused, as 0 is no transaction. The digits are
// checked first because stoull alone would accept a sign or leading spaces and ignore trailing
// text.
bool ParsePendingKey(const std::string& key, uint64_t& trid)
{
  if (key.compare(0, PendingPrefix.size(), PendingPrefix) != 0) return false;
  const std::string digits = key.substr(PendingPrefix.size());
  if (digits.empty() || digits.size() > 20) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  trid = std::stoull(digits);
  return trid != 0;
}

bool IsJournalKey(const std::string& key)
{
  return key.compare(0, PendingPrefix.size(), PendingPrefix) == 0 ||
         key.compare(0, JackpotWinPrefix.size(), JackpotWinPrefix) == 0 || key == RamClearKey;
}
}  // namespace journal

void FTransactionIds::Reset(uint64_t highestStored)
{
  std::lock_guard<std::mutex> lock(mutex);
  reserved.clear();
  highestUsed = highestStored;
  next = highestStored + 1;
}

uint64_t FTransactionIds::Reserve()
{
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t trid = next++;
  reserved.insert(trid);
  return trid;
}

void FTransactionIds::Committed(uint64_t trid)
{
  std::lock_guard<std::mutex> lock(mutex);
  reserved.erase(trid);
  highestUsed = std::max(highestUsed, trid);
}

void FTransactionIds::Unknown(uint64_t trid) { Committed(trid); }

void FTransactionIds::Released(uint64_t trid)
{
  std::lock_guard<std::mutex> lock(mutex);
  reserved.erase(trid);
  LowerNext_AssumesLocked();
}

void FTransactionIds::LowerNext_AssumesLocked()
{
  // IDs above the highest one in use or reserved were never seen by anyone: they are
  // handed out again. A released ID below a reserved one stays a gap.
  const uint64_t highestReserved = reserved.empty() ? 0 : *reserved.rbegin();
  // With 10 used and 11 and 12 reserved, releasing 11 leaves next at 13; releasing 12 as well
  // brings it back to 11.
  next = std::max(highestUsed, highestReserved) + 1;
  assert(next > highestUsed);
}

uint64_t FTransactionIds::Next() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return next;
}
