/*
 * Turns a transaction kind into the option bytes it starts with, access mode before isolation and
 * lock handling, and commits whatever transaction a connection still has open.
 */
#include "gamedb/Transactions.h"

#include "gamedb/FirebirdSession.h"

#include <ibase.h>

namespace gamedb
{
std::vector<char> TransactionBlock(const FTransactionKind& kind)
{
  std::vector<char> block;
  block.push_back(kind.readOnly ? isc_tpb_read : isc_tpb_write);
  if (kind.readCommitted) {
    block.push_back(isc_tpb_read_committed);
    block.push_back(kind.consistentReads ? isc_tpb_rec_version : isc_tpb_no_rec_version);
    block.push_back(kind.failOnLock ? isc_tpb_nowait : isc_tpb_wait);
  } else {
    block.push_back(isc_tpb_concurrency);
    // A snapshot gets nowait whatever failOnLock says.
    block.push_back(isc_tpb_nowait);
  }
  return block;
}

void EndRetainedTransaction(soci::session& sql)
{
  if (FirebirdBackendOf(sql).is_in_transaction()) sql.commit();
}
}  // namespace gamedb
