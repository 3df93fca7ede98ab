#pragma once

// The transaction store's keys beside the transactions, and the wallet's transaction IDs.
//
// The store (RocksDB) keeps each transaction under its decimal ID, in the form other tools
// read. Beside them the wallet keeps a few records of its own under keys that start with a
// letter, so that no reader takes them for a transaction:
//   "pending:<trid>"     a transfer written before its database commit (CreditTransfer.cpp)
//   "jackpot-win:<id>"   a jackpot win not yet paid (the jackpot's payment)
//   "ram-clear"          a RAM clear whose database work may have committed

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace journal
{
extern const std::string PendingPrefix;
extern const std::string JackpotWinPrefix;
extern const std::string RamClearKey;

std::string RecordKey(uint64_t trid);
std::string PendingKey(uint64_t trid);
// The trid of a pending key; false for any other key.
bool ParsePendingKey(const std::string& key, uint64_t& trid);
// A key of the wallet's own records (not a transaction).
bool IsJournalKey(const std::string& key);
}  // namespace journal

// Hands out transaction IDs. An ID is reserved by a transfer run when it writes its pending
// record and stays reserved until the run's commit is settled: committed, it is used for
// good; rolled back, it is given back, so a failed or refused transfer consumes no ID; with
// an outcome nobody knows (the connection broke during the commit) it is never handed out
// again. Several runs may hold reservations at once (transfers sharing one commit).
// Thread-safe.
class FTransactionIds
{
 public:
  // Forgets every reservation: IDs continue after `highestStored` (0: none).
  void Reset(uint64_t highestStored);
  uint64_t Reserve();
  void Committed(uint64_t trid);
  void Released(uint64_t trid);
  // Neither committed nor rolled back as far as we know: kept out of use.
  void Unknown(uint64_t trid);
  // The ID the next reservation gets.
  uint64_t Next() const;

 private:
  void LowerNext_AssumesLocked();

  mutable std::mutex mutex;  // guards the fields below; taken alone
  uint64_t next = 1;
  // The highest ID committed, stored, or of unknown outcome.
  uint64_t highestUsed = 0;
  std::set<uint64_t> reserved;
};
