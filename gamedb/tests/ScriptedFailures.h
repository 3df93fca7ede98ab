#pragma once

// Test support: statements that fail on demand. A trigger before a statement on a table raises
// the exception TEST_FAIL ("scripted failure") while the failure is armed, so a test makes the
// statement of the code under test fail, then lets it pass again, without touching that code.
//
// A failure is armed by a generator of its own (TEST_ARM_<name>), not by a row: a generator's
// value is seen at once by every transaction, also by one that reads an older snapshot (a
// chain of retaining commits keeps one), and arming it needs no commit.

#include "gamedb/tests/FreshDatabase.h"

#include <soci/soci.h>

#include <string>
#include <vector>

namespace gamedb::testing
{
struct ScriptedFailure
{
  std::string name;   // what arms it (its generator TEST_ARM_<name>); its trigger is TEST_FAIL_<name>
  std::string table;  // whose statement fails
  std::string event;  // the trigger's event: "DELETE", "UPDATE", "INSERT OR UPDATE"
};

// Adds TEST_FAIL and, for each failure, its generator and its trigger to the database, none
// armed. Throws std::runtime_error when isql reports a failure.
void InstallScriptedFailures(const FreshDatabase& database, const std::vector<ScriptedFailure>& failures);
// Arms the named failure alone (none when the name is empty), at once, over the session.
void ArmScriptedFailure(soci::session& sql, const std::string& name);
}  // namespace gamedb::testing
