#pragma once

// Test support: statements that fail on demand. A trigger before a statement on a table raises
// the exception TEST_FAIL ("scripted failure") while the table TEST_FAILURES holds the
// failure's name, so a test makes the statement of the code under test fail, then lets it pass
// again, without touching that code.

#include "gamedb/tests/FreshDatabase.h"

#include <soci/soci.h>

#include <string>
#include <vector>

namespace gamedb::testing
{
struct ScriptedFailure
{
  std::string name;   // what arms it (a row of TEST_FAILURES); its trigger is TEST_FAIL_<name>
  std::string table;  // whose statement fails
  std::string event;  // the trigger's event: "DELETE", "UPDATE", "INSERT OR UPDATE"
};

// Adds TEST_FAILURES, TEST_FAIL and a trigger for each failure to the database, none armed.
// Throws std::runtime_error when isql reports a failure.
void InstallScriptedFailures(const FreshDatabase& database, const std::vector<ScriptedFailure>& failures);
// Arms the named failure alone (none when the name is empty), in the session's transaction:
// the caller commits.
void ArmScriptedFailure(soci::session& sql, const std::string& name);
}  // namespace gamedb::testing
