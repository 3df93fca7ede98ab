#include "gamedb/tests/CommitGate.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <stdexcept>
#include <thread>

namespace gamedb::testing
{
namespace
{
constexpr auto PollPause = std::chrono::milliseconds(20);

std::string Quoted(const std::string& text)
{
  std::string quoted = "'";
  for (char c : text) {
    quoted += c;
    if (c == '\'') quoted += '\'';
  }
  return quoted + "'";
}

// A trigger that marks its transaction for the held commit when the gate is armed for `kind`
// (an SQL expression: a column of the row, or a quoted kind).
std::string MarkingTrigger(const std::string& name, const std::string& on, const std::string& kind)
{
  return "CREATE TRIGGER " + name + " FOR " + on + R"( AS
DECLARE ARMED INTEGER = 0;
BEGIN
  EXECUTE STATEMENT ('SELECT COUNT(*) FROM TEST_COMMIT_GATE WHERE ID = 1 AND KIND = ?') ()" +
         kind + R"()
    WITH AUTONOMOUS TRANSACTION INTO :ARMED;
  IF (ARMED > 0) THEN RDB$SET_CONTEXT('USER_TRANSACTION', 'TEST_COMMIT_GATE', '1');
END^
)";
}
}  // namespace

CommitGate::CommitGate(const FreshDatabase& database_) : database(database_)
{
  // The marking trigger reads the gate in an autonomous transaction: a transaction's own
  // snapshot (a chain of retaining commits keeps one) would not see the test arm it. The held
  // commit waits on a sequence, which it reads without any transaction, until the test moves it
  // past where it stood at the arming: Firebird 3 crashed now and then ("pthread_mutex_lock:
  // Assertion ... failed") when a test ended the attachment of a commit that started
  // autonomous transactions back to back to look at the gate.
  database.RunIsql(
    R"(
CREATE TABLE TEST_COMMIT_GATE (ID INTEGER NOT NULL PRIMARY KEY, KIND VARCHAR(64), HELD INTEGER, OPENED BIGINT,
  ARMED_AT BIGINT);
INSERT INTO TEST_COMMIT_GATE (ID, KIND, HELD, OPENED, ARMED_AT) VALUES (1, '', 0, 0, -1);
INSERT INTO TEST_COMMIT_GATE (ID, KIND, HELD, OPENED, ARMED_AT) VALUES (2, '', 0, 0, -1);
CREATE SEQUENCE TEST_COMMIT_GATE_COUNTER;
CREATE SEQUENCE TEST_COMMIT_GATE_OPENS_1;
CREATE SEQUENCE TEST_COMMIT_GATE_OPENS_2;
COMMIT;
SET TERM ^ ;
)" + MarkingTrigger("TEST_COMMIT_GATE_MARK", "CREDIT_TRANSFERS AFTER INSERT", "NEW.CLIENT_IP") +
    MarkingTrigger("TEST_COMMIT_GATE_MARK_REGISTRY", "INSTANCES AFTER DELETE", Quoted(RegistryDeletion)) +
    MarkingTrigger("TEST_COMMIT_GATE_MARK_JACKPOT", "JACKPOT_CLIENTS AFTER INSERT OR UPDATE", Quoted(JackpotWork)) +
    R"(CREATE TRIGGER TEST_COMMIT_GATE_MARK_COUNTER FOR DIGITAL_COUNTERS AFTER INSERT OR UPDATE AS
BEGIN
  IF (NEW.COUNTER_INDEX = GEN_ID(TEST_COMMIT_GATE_COUNTER, 0) AND
      RDB$GET_CONTEXT('USER_TRANSACTION', 'TEST_COMMIT_GATE') IS NULL) THEN
    RDB$SET_CONTEXT('USER_TRANSACTION', 'TEST_COMMIT_GATE', '2');
END^
CREATE TRIGGER TEST_COMMIT_GATE_HOLD ON TRANSACTION COMMIT AS
DECLARE PAUSE INTEGER;
DECLARE SLOT INTEGER;
DECLARE DISARMED BIGINT;
DECLARE ARMED_AT BIGINT;
BEGIN
  SLOT = CAST(RDB$GET_CONTEXT('USER_TRANSACTION', 'TEST_COMMIT_GATE') AS INTEGER);
  IF (SLOT IS NOT NULL) THEN
  BEGIN
    RDB$SET_CONTEXT('USER_TRANSACTION', 'TEST_COMMIT_GATE', NULL);
    IF (SLOT = 2) THEN
      DISARMED = GEN_ID(TEST_COMMIT_GATE_COUNTER, -GEN_ID(TEST_COMMIT_GATE_COUNTER, 0));
    IN AUTONOMOUS TRANSACTION DO
    BEGIN
      SELECT ARMED_AT FROM TEST_COMMIT_GATE WHERE ID = :SLOT INTO :ARMED_AT;
      UPDATE TEST_COMMIT_GATE SET KIND = '', HELD = 1 WHERE ID = :SLOT;
    END
    WHILE (ARMED_AT = IIF(SLOT = 1, GEN_ID(TEST_COMMIT_GATE_OPENS_1, 0), GEN_ID(TEST_COMMIT_GATE_OPENS_2, 0))) DO
    BEGIN
      PAUSE = 0;
      WHILE (PAUSE < 20000) DO PAUSE = PAUSE + 1;
    END
  END
END^
SET TERM ; ^
COMMIT;
)");
}

CommitGate::~CommitGate()
{
  try {
    Open();
    OpenCounterWrite();
  } catch (const std::exception&) {
    // The database may be gone already; nothing can wait on it then.
  }
}

void CommitGate::Run(const std::string& statement)
{
  soci::session sql(soci::firebird, database.ConnectString());
  sql << statement;
  sql.commit();
  sql.close();
}

void CommitGate::Arm(const std::string& kind)
{
  Run("UPDATE TEST_COMMIT_GATE SET KIND = " + Quoted(kind) +
      ", HELD = 0, ARMED_AT = GEN_ID(TEST_COMMIT_GATE_OPENS_1, 0) WHERE ID = 1");
}

bool CommitGate::WaitUntilHeld(std::chrono::milliseconds deadline) { return WaitUntilSlotHeld(1, deadline); }

void CommitGate::ArmCounterWrite(int counter)
{
  Run("UPDATE TEST_COMMIT_GATE SET HELD = 0, ARMED_AT = GEN_ID(TEST_COMMIT_GATE_OPENS_2, 0) WHERE ID = 2");
  // A sequence, which the marking trigger reads without a transaction of its own: every
  // counter write passes it.
  Run("SET GENERATOR TEST_COMMIT_GATE_COUNTER TO " + std::to_string(counter));
}

bool CommitGate::WaitUntilCounterWriteHeld(std::chrono::milliseconds deadline)
{
  return WaitUntilSlotHeld(2, deadline);
}

void CommitGate::OpenCounterWrite()
{
  Run("SET GENERATOR TEST_COMMIT_GATE_COUNTER TO 0");
  Run("UPDATE TEST_COMMIT_GATE SET OPENED = GEN_ID(TEST_COMMIT_GATE_OPENS_2, 1) WHERE ID = 2");
}

bool CommitGate::WaitUntilSlotHeld(int slot, std::chrono::milliseconds deadline)
{
  soci::session sql(soci::firebird, database.ConnectString());
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int held = 0;
    sql << "SELECT HELD FROM TEST_COMMIT_GATE WHERE ID = " + std::to_string(slot), soci::into(held);
    sql.commit();
    if (held != 0) break;
    if (std::chrono::steady_clock::now() >= until) {
      sql.close();
      return false;
    }
    std::this_thread::sleep_for(PollPause);
  }
  sql.close();
  return true;
}

void CommitGate::Open()
{
  // The sequence moves as the statement runs, before its commit: the held commit goes on at once.
  Run("UPDATE TEST_COMMIT_GATE SET KIND = '', OPENED = GEN_ID(TEST_COMMIT_GATE_OPENS_1, 1) WHERE ID = 1");
}
}  // namespace gamedb::testing
