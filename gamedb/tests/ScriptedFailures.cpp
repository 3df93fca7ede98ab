/*
 * Builds one isql script for the exception, sequences and triggers, then steers those triggers by
 * setting the sequences over a soci session.
 */
#include "gamedb/tests/ScriptedFailures.h"

#include "gamedb/tests/SqlRows.h"

namespace gamedb::testing
{
namespace
{
const std::string ArmPrefix = "TEST_ARM_";
}  // namespace

void InstallScriptedFailures(const FreshDatabase& database, const std::vector<ScriptedFailure>& failures)
{
  std::string script = "CREATE EXCEPTION TEST_FAIL 'scripted failure';\n";
  for (const ScriptedFailure& failure : failures) script += "CREATE SEQUENCE " + ArmPrefix + failure.name + ";\n";
  // Trigger bodies contain semicolons, so isql's terminator is ^ while they are created.
  script += "SET TERM ^ ;\n";
  for (const ScriptedFailure& failure : failures)
    script += "CREATE TRIGGER TEST_FAIL_" + failure.name + " FOR " + failure.table + " BEFORE " + failure.event +
              " AS\nBEGIN\n  IF (GEN_ID(" + ArmPrefix + failure.name + ", 0) = 1) THEN EXCEPTION TEST_FAIL;\nEND^\n";
  script += "SET TERM ; ^\n";
  database.RunIsql(script);
}

void ArmScriptedFailure(soci::session& sql, const std::string& name)
{
  // TRIM drops the blank padding of the system column, which would spoil the comparison below.
  const SqlRows armed = Query(sql,
                              "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME "
                              "STARTING WITH '" +
                                ArmPrefix + "'");
  // Arming B after A writes 1 to B and 0 to A. Names need upper case: Firebird folds unquoted
  // identifiers, and this comparison is exact.
  for (const auto& row : armed.rows)
    if (row[0]) Execute(sql, "SET GENERATOR " + *row[0] + " TO " + (*row[0] == ArmPrefix + name ? "1" : "0"));
}
}  // namespace gamedb::testing
