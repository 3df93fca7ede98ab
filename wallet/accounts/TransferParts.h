#pragma once

// What the files of a credit transfer share, inside this library only: the job
// (TransferJob.cpp), the SQL that moves the credits (TransferMoves.cpp), the pending record
// (PendingRecord.cpp) and the settlement (TransferSettlement.cpp).

#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTransaction.h"

#include <rocksdb/write_batch.h>
#include <soci/soci.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class TGameDBSrv;

namespace transfer_parts
{
// The credit type a CREDIT_TRANSFERS row's counter index stands for.
int CreditTypeOfCounter(int counterIndex);

// The sum of amounts that have no negative slot, or false when it does not fit in 64 bits.
bool CheckedTotal(const credit::CreditArray& amount, long& total);

// Whose counters a transfer moves: its owner's, and the other party's as well only when the
// owner is neither party (a token's transfers, owned by the machine). A bet moves only its
// player's; a cashier's deposit only its player's, whatever its source names.
struct FPartiesMoved
{
  bool payer = false;
  bool payee = false;
};
FPartiesMoved PartiesMoved(const std::string& owner, const std::string& from, const std::string& to);

// ---- The moves (TransferMoves.cpp) -----------------------------------------------------

// One credit type moved by a transfer: the values of a move.
struct FMove
{
  std::string from;
  std::string to;
  std::string kind;
  long long gameId = 0;
  int counter = 0;
  long long credits = 0;
  int cashable = 0;
  int debitFrom = 0;
  int creditTo = 0;
};

// What a move answered: RESULT (0: moved) and the new row's CT_ID, each null or not.
struct FMoveOutcome
{
  int result = 0;
  soci::indicator resultNull = soci::i_null;
  long long rowId = 0;
  soci::indicator rowIdNull = soci::i_null;
  // The transaction the move ran in, read with it so that its commit needs no question of
  // its own (gamedb::FGroupContext::TransactionNumberSeen).
  long long transaction = 0;
  soci::indicator transactionNull = soci::i_null;
};

// The statements of a transfer, prepared once per connection and kept between jobs (the
// transfer is the wallet's busiest job). The bound values come first: the statements refer
// to them.
struct TransferStatements
{
  explicit TransferStatements(soci::session& sql);

  // Rollback look-ups.
  std::string marker;
  long long markerId = 0;
  soci::indicator markerNull = soci::i_null;
  long long rowId = 0;
  long long gameId = 0;
  std::string payer;  // the reversed row's payer: this transfer's payee
  std::string payee;
  long long rowValue = 0;
  int rowCreditType = 0;
  // One credit type moved, and what the move answered.
  FMove values;
  soci::indicator valuesFromNull = soci::i_ok;
  FMoveOutcome outcome;

  soci::statement markerLookup;
  soci::statement rowLookup;
  soci::statement move;
};

// The moves of the transfers that joined a group's first pass, in queue order: scratch of
// that pass (gamedb::FGroupContext). The first of those jobs to run does them all, eight to a
// statement; every job then takes its own outcomes. Its work is in the same transaction as
// the jobs' own would have been, in the same order, and undone with the pass like theirs.
class FJoinedMoves
{
 public:
  // Adds the moves of a transfer joining the pass; returns the index of its first one.
  std::size_t Join(const std::vector<FMove>& transferMoves);
  // The outcome of the move at `index`; the first call runs them all.
  const FMoveOutcome& Outcome(TGameDBSrv& db, std::size_t index);

 private:
  bool ran = false;
  std::vector<FMove> moves;
  std::vector<FMoveOutcome> outcomes;
};

// ---- The pending record (PendingRecord.cpp) --------------------------------------------

bool SameTransaction(const NanoTransaction& a, const NanoTransaction& b);
// A pending record: the transaction in its stored form, and the other keys its settling
// removes.
std::string PendingRecord(const NanoTransaction& transaction, const std::vector<std::string>& settledKeys);
// Reads a pending record back; false when it is not one.
bool ReadPendingRecord(const std::string& text, std::shared_ptr<NanoTransaction>& transaction,
                       std::vector<std::string>& settledKeys);
// The writes that make a committed transfer's record final, in one atomic write: the record,
// the mark of the transaction a reversal reversed (`reversed`, 0: none), and its pending record
// in the store when it has one (and what it settles) gone.
rocksdb::WriteBatch SettleBatch(const NanoTransaction& transaction, uint64_t reversed,
                                const std::vector<std::string>& settledKeys, bool pendingInStore);
}  // namespace transfer_parts
