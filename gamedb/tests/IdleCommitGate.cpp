#include "gamedb/tests/IdleCommitGate.h"

#include "gamedb/FirebirdSession.h"

#include <soci/soci.h>

#include <atomic>

namespace gamedb::testing
{
IdleCommitGate::IdleCommitGate(FreshDatabase& database)
{
  // A table of its own for each gate: several may live on one database.
  static std::atomic<unsigned> made{0};
  table = "TEST_IDLE_COMMIT_GATE_" + std::to_string(++made);
  // Made by the programs' user, who owns it, and so may drop it; the right to make it is given
  // for that alone.
  const std::string user = database.ProgramsUser().user;
  database.RunIsql("GRANT CREATE TABLE TO USER " + user + ";");
  {
    soci::session owner(FirebirdBackend(), database.ProgramsUserConnectString());
    owner << "CREATE TABLE " + table + " (ID INTEGER)";
    owner.commit();
    ReleaseSession(owner);
  }
  database.RunIsql("REVOKE CREATE TABLE FROM USER " + user + ";");
  holder = std::make_unique<soci::session>(FirebirdBackend(), database.ConnectString());
  // Prepared and never freed until Open: the table is in use by the holder's attachment.
  inUse = std::make_unique<soci::statement>(holder->prepare << "SELECT ID FROM " + table);
  holder->commit();
}

IdleCommitGate::~IdleCommitGate() { Open(); }

std::string IdleCommitGate::HoldingStatement() const { return "DROP TABLE " + table; }

void IdleCommitGate::Open()
{
  if (!holder) return;
  inUse.reset();
  ReleaseSession(*holder);
  holder.reset();
}
}  // namespace gamedb::testing
