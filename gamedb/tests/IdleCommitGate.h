#pragma once

// Test support: a commit that the server holds while it shows nothing of it, as it shows a plain
// commit it is still writing (a large one, or one slowed by a large page cache with forced
// writes): its attachment idle (MON$STATE 0), no statement, its transaction still listed with 0
// (measured on Firebird 3.0.11). A transaction that drops a table another connection has in use
// (a statement prepared on it) does the drop at its commit, which waits there until that
// connection lets the table go: a transaction that waits on locks (the database module's
// ReadCommitted; one that fails at once on a lock fails its commit instead). The gate makes such a table, owned by the
// programs' user (who may drop it), and keeps it in use from a connection of its own: a transaction of the programs'
// user that runs HoldingStatement() has its commit held at the server until Open(). One commit
// per gate: the table goes with it. (Run by a trigger through EXECUTE STATEMENT, the statement
// holds the commit of whatever transaction fires it, the same way.)

#include "gamedb/tests/FreshDatabase.h"

#include <memory>
#include <string>

namespace soci
{
class session;
class statement;
}  // namespace soci

namespace gamedb::testing
{
class IdleCommitGate
{
 public:
  // Makes the table (throws std::runtime_error when it cannot) and holds it in use.
  explicit IdleCommitGate(FreshDatabase& database);
  // Opens a gate still closed, so that no commit is left waiting.
  ~IdleCommitGate();
  IdleCommitGate(const IdleCommitGate&) = delete;
  IdleCommitGate& operator=(const IdleCommitGate&) = delete;

  // Run in a transaction of the programs' user, before its commit.
  std::string HoldingStatement() const;
  // Lets the table go: a held commit ends (and drops it).
  void Open();

 private:
  std::string table;
  std::unique_ptr<soci::session> holder;
  std::unique_ptr<soci::statement> inUse;
};
}  // namespace gamedb::testing
