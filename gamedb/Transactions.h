#pragma once

// The transactions the database module begins on its connections, and the one rule for a
// transaction that retaining commits left open between jobs.

#include <soci/soci.h>

#include <vector>

namespace gamedb
{
// What a transaction asks of the server, as the module's transactions vary it.
struct FTransactionKind
{
  bool readOnly = false;
  // Read committed; else a snapshot, which fails at once on a row another open transaction
  // holds.
  bool readCommitted = false;
  // With readCommitted: a row another open transaction holds fails the statement at once,
  // instead of being waited for.
  bool failOnLock = false;
  // With readCommitted: such a row is read in its last committed version, neither waited for
  // nor failed on (see TDBManager::consistentReadCommitted).
  bool consistentReads = false;
};

// The transaction parameter block for `kind`, without its version byte (see
// FirebirdSessionBackend::set_transaction_flags). The default, read-write and a snapshot, is
// what a job without options runs in and what the module's own looks at the server use.
std::vector<char> TransactionBlock(const FTransactionKind& kind = {});

// Ends a transaction that retaining commits left open on the connection (a chain of jobs, each
// ended with FirebirdSessionBackend::commit_retain): its work is permanent already, so the
// commit only ends it, and one that fails loses nothing of it. Nothing when no transaction is
// open. Throws what the commit throws. On the thread that owns the session, between jobs.
void EndRetainedTransaction(soci::session& sql);
}  // namespace gamedb
