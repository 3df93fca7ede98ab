#pragma once

// The transaction store's keys beside the transactions, and the wallet's transaction IDs.
//
// The store (RocksDB) keeps each transaction under its decimal ID, in the form other tools
// read. Beside them the wallet keeps a few records of its own under keys that start with a
// letter, so that no reader takes them for a transaction:
//   "pending:<trid>"     a transfer written before its database commit, when its pending
//                        record cannot be a row of the game database's
//                        NANO_PENDING_TRANSFERS (docs/durability.md)
//   "jackpot-win:<id>"   a jackpot win not yet paid (the jackpot's payment)
//   "jackpot-contribution:<id>"
//                        a finished round's jackpot contribution, kept from before its
//                        round's end is answered until the jackpot database counted it
//   "ram-clear"          a RAM clear whose database work may have committed
//   "reversed:<trid>"    the transaction was reversed by the Rollback whose trid it holds
//                        (written with the Rollback's record), so a transaction read back
//                        from the store knows it was reversed without a walk of the store
//   "round-start:<gid>"  a round's session file as its start was answered, until that file
//                        is on the disk (GameStart does not wait for the file)
//   "player-writes:<n>"  meter changes and last activity times that the last pass of the player
//                        writes before a stop could not write (it met a conflict, or the
//                        connection was down, and committed nothing): the next start writes
//                        them before it loads the players; n is the stop's time in
//                        microseconds, unique to it
//   "trid-bound"         a decimal bound: no transaction ID at or above it was ever handed
//                        out, so start-up finds the highest stored ID by looking just below
//                        it instead of walking every key (decimal keys do not sort by
//                        number). A tool that writes transactions into a stopped program's
//                        store raises it past what it wrote.
//   "trid-floor"         a decimal floor: every ID below it was handed out (before a RAM clear
//                        emptied the store, or to a transfer whose commit went unanswered,
//                        which its client may ask about), so IDs continue from it and none is
//                        used twice

#include "wallet/records/NanoTransaction.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace journal
{
extern const std::string PendingPrefix;
extern const std::string JackpotWinPrefix;
extern const std::string JackpotContributionPrefix;
extern const std::string RamClearKey;
extern const std::string TridBoundKey;
extern const std::string TridFloorKey;
extern const std::string ReversedPrefix;
extern const std::string RoundStartPrefix;
extern const std::string KeptPlayerWritesPrefix;

std::string RecordKey(uint64_t trid);
std::string PendingKey(uint64_t trid);
std::string ReversedKey(uint64_t trid);
std::string RoundStartKey(uint64_t gid);
std::string KeptPlayerWritesKey(uint64_t stamp);
// The transaction a stored Rollback reversed, as its record's "desc" names it (a reversal is
// made with its target at hand: this is how a record read back tells it); 0 for a record that
// names none, and for any other type.
uint64_t ReversedTarget(const NanoTransaction& transaction);
// The trid of a pending key; false for any other key.
bool ParsePendingKey(const std::string& key, uint64_t& trid);
// The round number of a round-start key; false for any other key.
bool ParseRoundStartKey(const std::string& key, uint64_t& gid);
// A key of the wallet's own records (not a transaction).
bool IsJournalKey(const std::string& key);
// The trid of a transaction key (decimal, no leading zero, fits 64 bits); false otherwise.
bool ParseRecordKey(const std::string& key, uint64_t& trid);
}  // namespace journal

namespace rocksdb
{
class DB;
}

namespace journal
{
// IDs the trid bound is raised by at a time: one synced store write per this many transfers,
// and what start-up looks through below the bound.
constexpr uint64_t TridBoundBlock = 1000;
// Start-up looks this far below the bound for the highest stored ID before it walks the
// whole store instead (IDs given back by rolled-back transfers leave gaps below the bound).
constexpr uint64_t TridBoundProbeMax = 4 * TridBoundBlock;
static_assert(TridBoundProbeMax >= TridBoundBlock, "the probe must cover a whole block");

// What start-up found of the stored IDs.
struct FStoredIds
{
  uint64_t highest = 0;    // the highest ID of a transaction or a pending record (0: none)
  uint64_t bound = 0;      // the stored trid bound (0: none, or it was not to be trusted)
  bool walkedAll = false;  // found by walking every key
};
// The highest stored ID: below the trid bound when the store has one that holds (nothing
// stored at the bound itself), else by walking every key; at least the ID below the trid
// floor (IDs a RAM clear took with it, or an ID named to a client in doubt).
FStoredIds FindHighestStoredId(rocksdb::DB& store);
// The stored trid floor, 0 when there is none or it cannot be read.
uint64_t ReadTridFloor(rocksdb::DB& store);
// Raises the stored trid floor to `floor` (a lower one is left as it is), with a sync; false
// when it could not be written. Its caller is the only writer meanwhile.
bool RaiseTridFloor(rocksdb::DB& store, uint64_t floor);
// The stored trid bound, 0 when there is none or it cannot be read.
uint64_t ReadTridBound(rocksdb::DB& store);
bool WriteTridBound(rocksdb::DB& store, uint64_t bound);
}  // namespace journal

// Hands out transaction IDs. An ID is reserved by a transfer run when it writes its pending
// record and stays reserved until the run's commit is settled: committed, it is used for
// good; rolled back, it is given back, so a failed or refused transfer consumes no ID; with
// an outcome nobody knows (the connection broke during the commit) it is never handed out
// again. Several runs may hold reservations at once (transfers sharing one commit).
// Thread-safe.
class TTransactionIds
{
 public:
  // Stores a new trid bound durably; false when it could not. Set once, before transfers run.
  std::function<bool(uint64_t)> storeBound;
  // Forgets every reservation: IDs continue after `highestStored` (0: none); `storedBound` is
  // the trid bound the store holds (0: none).
  void Reset(uint64_t highestStored, uint64_t storedBound = 0);
  // Raises the stored trid bound first when the ID reaches it; throws std::runtime_error
  // (nothing reserved) when the bound could not be stored.
  uint64_t Reserve();
  void Committed(uint64_t trid);
  void Released(uint64_t trid);
  // In doubt (neither committed nor rolled back as far as we know): kept out of use.
  void InDoubt(uint64_t trid);
  // The ID the next reservation gets.
  uint64_t Next() const;

 private:
  void LowerNext_AssumesLocked();

  mutable std::mutex mutex;  // guards the fields below; taken alone
  uint64_t next = 1;
  // The highest ID committed, stored, or in doubt.
  uint64_t highestUsed = 0;
  std::set<uint64_t> reserved;
  // No ID at or above it has been handed out since it was stored (0: nothing stored).
  uint64_t boundStored = 0;
};
