/*
 * Drives a jackpot against real Firebird databases so that a test can set up rows, run the jackpot
 * and read back what it stored. The test's own session, sql, writes parameters and phase rows and
 * commits them; a jackpot built from settings then loads and works through module. Timed tasks run
 * only when the test processes them, and broadcasts collect in the host under its mutex. A test
 * prepares its rows, calls Load, acts, and calls FinishWork before it reads results.
 */
#include "wallet/jackpot/tests/JackpotFixture.h"

#include "gamedb/tests/GameDBSrvFixture.h"

#include <soci/firebird/soci-firebird.h>

namespace jackpot_testing
{
void RecordingHost::BroadcastEvent(const std::string& event, const Json::Value& context)
{
  std::lock_guard<std::mutex> lock(mutex);
  events.push_back({event, context});
}

JackpotDenomination RecordingHost::Denomination() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return denomination;
}

void RecordingHost::SetDenomination(JackpotDenomination value)
{
  std::lock_guard<std::mutex> lock(mutex);
  denomination = value;
}

std::vector<Event> RecordingHost::Events() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return events;
}

// Takes no lock here because Events() does: std::mutex is not recursive, so holding it across that
// call would be an error.
std::vector<Json::Value> RecordingHost::Contexts(const std::string& event) const
{
  std::vector<Json::Value> contexts;
  for (const Event& each : Events())
    if (each.name == event) contexts.push_back(each.context);
  return contexts;
}

void RecordingHost::Clear()
{
  std::lock_guard<std::mutex> lock(mutex);
  events.clear();
}

LevelParams PlainLevel()
{
  return {{"_MODE", "0"},
          {"_INCREMENT_PERCENT_CENTS", "100"},
          {"_RELOAD_POT_PERCENT_CENTS", "100"},
          {"_MIN_POT", "10"},
          {"_MAX_POT", "1000"},
          {"_MIN_BET_CENTS", "1"}};
}

// Works on its own copy of the map. A suffix that is not there yet is added, so a misspelt one
// raises no error.
LevelParams With(LevelParams params, const std::string& suffix, const std::string& value)
{
  params[suffix] = value;
  return params;
}

namespace
{
FJackpotDatabase DatabaseAt(const std::string& address, const std::string& name,
                            const gamedb::testing::FirebirdServer& login)
{
  return {address, name, gamedb::testing::CredentialText(login.user), gamedb::testing::CredentialText(login.password)};
}
}  // namespace

JackpotTest::JackpotTest(uint32_t levelCount) :
    sql(soci::firebird, jackpotDb.ConnectString()),
    module(std::make_unique<TDBManager>(/*ownedByApplication=*/false)),
    settings{levelCount, DatabaseAt(jackpotDb.Server().host, jackpotDb.Path(), jackpotDb.Server())}
{
  // Runs in the body because settings is declared last and is ready only now.
  NewJackpot();
}

// The replacement is constructed before the assignment destroys the old jackpot, so both exist for
// a moment; the old one's work should be finished first.
void JackpotTest::NewJackpot() { jackpot = std::make_unique<TNanoJackpot>(*wallet, host, *module, tasks, settings); }

void JackpotTest::NewJackpot(uint32_t levelCount)
{
  settings.levelCount = levelCount;
  NewJackpot();
}

void JackpotTest::NewJackpot(const FJackpotSettings& given)
{
  settings = given;
  NewJackpot();
}

// Only the jackpot goes through `address` and `login`; sql connects with the database's own
// connect string. The jackpot must be rebuilt because the current one was made from the old
// settings.
void JackpotTest::JackpotInGameDatabase(const std::string& address, const gamedb::testing::FirebirdServer& login)
{
  sql.close();
  sql.open(soci::firebird, database.ConnectString());
  settings.database = DatabaseAt(address, database.Path(), login);
  NewJackpot();
}

JackpotTest::~JackpotTest()
{
  // The jackpot's work before the module it waits for, the module before its database.
  jackpot.reset();
  module.reset();
  sql.close();
  wallet.reset();
}

void JackpotTest::SetJackpotParam(const std::string& name, const std::string& value)
{
  gamedb::testing::Query(sql, "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
                         {std::string("GLOBAL"), std::string("DEVO"), name, nullptr, nullptr, 11LL, value});
  // Without the commit, the module's separate connection would not see the new value.
  sql.commit();
}

void JackpotTest::DeleteParam(const std::string& name)
{
  Execute("delete from CONFIGURATION where CLIENT_IP='GLOBAL' and ATTR_NAME=?", {name});
}

// Number 2 with "_MAX_POT" writes J_LEVEL2_MAX_POT. Parameters missing from the map keep their
// stored values.
void JackpotTest::SetUpLevel(unsigned number, const LevelParams& params)
{
  for (const auto& [suffix, value] : params) SetJackpotParam("J_LEVEL" + std::to_string(number) + suffix, value);
}

void JackpotTest::Execute(const std::string& text, const std::vector<gamedb::testing::SqlValue>& values)
{
  gamedb::testing::Execute(sql, text, values);
  sql.commit();
}

gamedb::testing::SqlRows JackpotTest::Query(const std::string& text,
                                            const std::vector<gamedb::testing::SqlValue>& values)
{
  // A fresh snapshot: what the module committed since the last read is seen.
  sql.commit();
  gamedb::testing::SqlRows rows = gamedb::testing::Query(sql, text, values);
  sql.commit();
  return rows;
}

gamedb::testing::SqlRows JackpotTest::Row(const std::string& id)
{
  return Query(
    "select STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION from JACKPOT_PHASE_DATA where JACKPOT_ID=?", {id});
}

// Overwrites the row with this id or inserts it. The fixed description lets a test notice when
// something else has rewritten the row.
void JackpotTest::SetRow(const std::string& id, const std::string& status, double pot, double reload, double trigger)
{
  Execute(
    "update or insert into JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, "
    "LAST_UPDATE, TRIGGER_MONEY) values (?, ?, ?, ?, 'set by test', CURRENT_TIMESTAMP, ?) matching (JACKPOT_ID)",
    {id, status, pot, reload, trigger});
}

// A failed ASSERT returns from Load only; the calling test carries on, already marked as failed.
void JackpotTest::Load() { ASSERT_TRUE(jackpot->LoadJackpot()); }

void JackpotTest::FinishWork() { jackpot->WaitForWork(); }

// The count covers the retries pending on entry, not those queued again by this run.
std::size_t JackpotTest::RunRetries()
{
  const auto retries = jackpot->PendingRetries();
  for (const auto& retry : retries) retry->EnableAndExecuteImmediate();
  tasks.ProcessTasks(duziv_sdl2::TimedTaskNormal);
  FinishWork();
  return retries.size();
}

// Counts from 0, unlike SetUpLevel, and gives null past the end. The shared pointer keeps the
// level alive after the lock is released.
std::shared_ptr<ekvar::jackpot::JackpotLevel> JackpotTest::LevelAt(std::size_t id)
{
  SharedScopedLock lock(jackpot->levels);
  return id < jackpot->levels->size() ? (*jackpot->levels)[id] : nullptr;
}
}  // namespace jackpot_testing
