// Database events and the command queue.
#include "gamedb/TGameDBSrv.h"

#include "gamedb/DBCommands.h"
#include "gamedb/FirebirdSession.h"

#include <stdexcept>

// Passes event work on to the Firebird backend behind the session, and moves commands through the
// queue by way of stored procedures. Registering turns a name refused with std::invalid_argument
// into false; other exceptions go on to the caller. The member eventsListened is kept in step
// here: restarting the listener sets it from the outcome, and dropping the registered events
// lowers it. Commands go in through CMD_NEW_2 and come out through CMD_GET_ALL, and an absent
// parameter travels as NULL both ways.
bool TGameDBSrv::RegisterEvent(const std::string& name)
{
  try {
    gamedb::FirebirdBackendOf(session).register_event(name);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

void TGameDBSrv::UnregisterEvent(const std::string& name) { gamedb::FirebirdBackendOf(session).unregister_event(name); }

void TGameDBSrv::UnregisterAllEvents()
{
  // Lowered before the backend call, so the flag is already false should that call throw.
  eventsListened = false;
  gamedb::FirebirdBackendOf(session).clear_registered_events();
}

// The running listener is stopped before the new one starts; the flag and the return value are
// both the outcome of that start.
bool TGameDBSrv::RecreateEventListener()
{
  gamedb::FirebirdSessionBackend& backend = gamedb::FirebirdBackendOf(session);
  backend.stop_event_listener();
  eventsListened = backend.start_event_listener();
  return eventsListened;
}

void TGameDBSrv::TriggerEvents(std::map<std::string, unsigned long>& events)
{
  gamedb::FirebirdBackendOf(session).trigger_events(events);
}

long TGameDBSrv::GetCommands(const std::string& target, long lastID, std::list<DBCommand>& commands)
{
  std::string boundTarget = target;
  long long boundLastID = lastID;
  soci::rowset<soci::row> rows =
    (session.prepare << "SELECT * FROM CMD_GET_ALL(?,?)", soci::use(boundTarget), soci::use(boundLastID));
  for (const soci::row& row : rows) {
    DBCommand command;
    command.id = row.get<long long>("RES_CMD_ID");
    // A row with id 0 is skipped before its text columns are read, because SOCI throws when a NULL
    // is read without a default.
    if (command.id == 0) continue;
    command.from = row.get<std::string>("RES_CMD_FROM");
    command.target = row.get<std::string>("RES_CMD_FOR");
    command.name = row.get<std::string>("RES_CMD_NAME");
    command.executeCount = row.get<int>("RES_CMD_EXECUTE_COUNT", 0);
    if (row.get_indicator("RES_CMD_PARAM1") != soci::i_null)
      command.SetIntParam(static_cast<long>(row.get<long long>("RES_CMD_PARAM1")));
    if (row.get_indicator("RES_CMD_PARAM2") != soci::i_null)
      command.SetString1Param(row.get<std::string>("RES_CMD_PARAM2"));
    if (row.get_indicator("RES_CMD_PARAM3") != soci::i_null)
      command.SetString2Param(row.get<std::string>("RES_CMD_PARAM3"));
    // A client does not receive its own commands, nor those again that it executed.
    if (command.from == NO_CHANGE_LOG || command.from == target) continue;
    // The execute count matters only for a command addressed to exactly this target; one with
    // another RES_CMD_FOR is kept even with a count of 3.
    if (command.target == target && command.executeCount > 0) continue;
    commands.push_back(std::move(command));
  }
  // Rows are appended, so the count includes entries the list held before the call.
  return static_cast<long>(commands.size());
}

int TGameDBSrv::SendCommand(const DBCommandParameters& command, int extra)
{
  std::string from = command.from;
  std::string target = command.target;
  std::string name = command.name;
  long long intParam = command.intParam;
  std::string string1 = command.string1Param;
  std::string string2 = command.string2Param;
  int boundExtra = extra;
  soci::indicator intIndicator = command.intAbsent ? soci::i_null : soci::i_ok;
  soci::indicator string1Indicator = command.string1Absent ? soci::i_null : soci::i_ok;
  soci::indicator string2Indicator = command.string2Absent ? soci::i_null : soci::i_ok;
  // An extra of 0 is sent as NULL, so the procedure cannot tell it from no value.
  soci::indicator extraIndicator = extra == 0 ? soci::i_null : soci::i_ok;
  int result = -4;
  session << "SELECT RES_RESULT FROM CMD_NEW_2(?,?,?,?,?,?,?,NULL)", soci::use(from), soci::use(target),
    soci::use(name), soci::use(intParam, intIndicator), soci::use(string1, string1Indicator),
    soci::use(string2, string2Indicator), soci::use(boundExtra, extraIndicator), soci::into(result);
  return session.got_data() ? result : -4;
}
