#include "gamedb/tests/ScriptedFailures.h"

#include "gamedb/tests/SqlRows.h"

namespace gamedb::testing
{
void InstallScriptedFailures(const FreshDatabase& database, const std::vector<ScriptedFailure>& failures)
{
  std::string script =
    "CREATE TABLE TEST_FAILURES (NAME VARCHAR(31) NOT NULL PRIMARY KEY);\n"
    "CREATE EXCEPTION TEST_FAIL 'scripted failure';\n"
    "SET TERM ^ ;\n";
  for (const ScriptedFailure& failure : failures)
    script += "CREATE TRIGGER TEST_FAIL_" + failure.name + " FOR " + failure.table + " BEFORE " + failure.event +
              " AS\nBEGIN\n  IF (EXISTS (SELECT 1 FROM TEST_FAILURES WHERE NAME = '" + failure.name +
              "')) THEN EXCEPTION TEST_FAIL;\nEND^\n";
  script += "SET TERM ; ^\n";
  database.RunIsql(script);
}

void ArmScriptedFailure(soci::session& sql, const std::string& name)
{
  Execute(sql, "DELETE FROM TEST_FAILURES");
  if (!name.empty()) Execute(sql, "INSERT INTO TEST_FAILURES (NAME) VALUES (?)", {name});
}
}  // namespace gamedb::testing
