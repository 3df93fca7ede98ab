/*
 * Moves queued commands from the database to an application's handler in two stages. A database
 * event leads to a read of the commands above the last ID seen for the target; each is offered to
 * the DB-thread hook, and the leftovers travel as one deferred call to the main thread. The last
 * ID and the set of already handled IDs are kept per target and change in a fixed order around the
 * hand-over, so that a refused one loses no command and repeats none already handled.
 */
#include "gamedb/DBCommands.h"

#include "config/TParamMan.h"
#include "framework/TLogManager.h"
#include "gamedb/TGameDBSrv.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace
{
// The parameter that remembers, per target, the last command already read.
const std::string LAST_DB_COMMAND = "LAST_DB_COMMAND";

// Application log line types.
constexpr unsigned LOG_LINE_NORMAL = 0;
constexpr unsigned LOG_LINE_WARNING = 4;

// Empty when there is no parameter manager; a new command then has an empty sender and target.
std::string AppClientID()
{
  const duziv_sdl2::TParamMan* manager = duziv_sdl2::AppParamMan();
  return manager != nullptr ? manager->GetClientID() : std::string();
}

void LogCommand(const DBCommand& command)
{
  duziv_sdl2::logman::WriteLog(LOG_LINE_NORMAL, 0, "New command in DB: %s", command.print().c_str());
}

void LogCommandFailure(const DBCommand& command)
{
  duziv_sdl2::logman::WriteLog(LOG_LINE_WARNING, 0, "Something went wrong executing command %s!",
                               command.print().c_str());
}
}  // namespace

// Clearing the flag is what makes 0 a real value: writing intParam directly leaves HasIntParam()
// false. The text setters work alike, so an empty text can be set too.
void DBCommandParameters::SetIntParam(long value)
{
  intParam = value;
  intAbsent = false;
}

void DBCommandParameters::SetString1Param(const std::string& value)
{
  string1Param = value;
  string1Absent = false;
}

void DBCommandParameters::SetString2Param(const std::string& value)
{
  string2Param = value;
  string2Absent = false;
}

DBCommand::DBCommand()
{
  from = AppClientID();
  target = from;
}

DBCommand::DBCommand(const std::string& commandName) : DBCommand() { name = commandName; }

// Absent parameters print as their stored defaults, so an unset number and a set 0 both read
// "paramInt: 0".
std::string DBCommand::print() const
{
  return name + " | ID: " + std::to_string(id) + " | | from: " + from + " | to: " + target +
         " | paramInt: " + std::to_string(intParam) + " | paramString1: " + string1Param +
         " | paramString2: " + string2Param;
}

TDBEventHandler::TDBEventHandler(FMainThreadQueue mainThread) : mainThreadQueue(std::move(mainThread)) {}

bool TDBEventHandler::OnDBCommand_DBThread(TGameDBSrv* /*srv*/, const DBCommand& /*command*/,
                                           const std::string& /*target*/)
{
  return false;
}

void TDBEventHandler::OnDBCommand(const DBCommand& /*command*/, const std::string& /*target*/) {}

long TDBEventHandler::OnDBEvent(TGameDBSrv* srv, const std::string& name, unsigned long /*count*/)
{
  // The text after the prefix is not examined, and the count is ignored: one read takes whatever
  // is above the last ID.
  if (name.size() > DBEvent_NewCmd.size() && name.compare(0, DBEvent_NewCmd.size(), DBEvent_NewCmd) == 0)
    return ProcessCommands(srv, AppClientID(), logCommands);
  duziv_sdl2::logman::WriteLog(LOG_LINE_WARNING, 0, "Unknown event received from DB (%s)!", name.c_str());
  return 0;
}

void TDBEventHandler::DeferToMainThread(std::function<void()> call)
{
  // A refused hand-over throws, so that ProcessCommands keeps the commands to be read again.
  if (!mainThreadQueue) throw std::logic_error("No main thread to hand database commands to");
  if (!mainThreadQueue(call)) throw std::runtime_error("The main loop has ended: database commands not handed over");
}

long TDBEventHandler::ProcessCommands(TGameDBSrv* srv, const std::string& target, bool logEach)
{
  auto stored = lastCommandIDs.find(target);
  if (stored == lastCommandIDs.end()) {
    const Parameter last = srv->_GetParamForIP(target, LAST_DB_COMMAND, 0);
    // A value whose raw domain is another address is not this target's own position, so reading
    // starts from -1.
    const int64_t lastID = last.GetRawDomain() == target ? last.AsInteger(0) : -1;
    stored = lastCommandIDs.emplace(target, lastID).first;
  }

  std::list<DBCommand> commands;
  srv->GetCommands(target, stored->second, commands);
  if (commands.empty()) return 0;

  // Taken before the loop erases entries and the list is moved away. It relies on GetCommands
  // returning the commands in ascending ID order.
  const int64_t newest = commands.back().id;
  const bool advances = newest > stored->second;
  if (!advances) {
    duziv_sdl2::logman::WriteLog(LOG_LINE_WARNING, 0,
                                 "Next command ID returned is not newer than the previous one! (%ld vs %ld)",
                                 static_cast<long>(stored->second), static_cast<long>(newest));
  }

  std::set<int64_t>& handledBefore = handledOnDBThread[target];
  for (auto it = commands.begin(); it != commands.end();) {
    if (handledBefore.count(it->id) > 0) {
      it = commands.erase(it);  // read again after a refused hand-over; handled already
      continue;
    }
    if (logEach) LogCommand(*it);
    bool handled = false;
    try {
      handled = OnDBCommand_DBThread(srv, *it, target);
    } catch (...) {
      // A throw leaves handled false, so the command still goes to the main thread.
      LogCommandFailure(*it);
    }
    // Recorded at once, because the hand-over below may throw. Example: last ID 10, commands 11 to
    // 13, 12 handled here, hand-over refused: the last ID stays 10, the next read brings 11 to 13
    // again, and 12 is dropped while 11 and 13 are offered anew.
    if (handled) handledBefore.insert(it->id);
    it = handled ? commands.erase(it) : std::next(it);
  }

  const long remaining = static_cast<long>(commands.size());
  if (remaining > 0) {
    // The call holds its own copy of the target and the commands but a plain pointer to this
    // handler, which must therefore still exist when the main loop runs it. Each command has its
    // own catch, so one failure does not stop those after it.
    DeferToMainThread([handler = this, target, logEach, commands = std::move(commands)]() {
      for (const DBCommand& command : commands) {
        if (logEach) LogCommand(command);
        try {
          handler->OnDBCommand(command, target);
        } catch (...) {
          LogCommandFailure(command);
        }
      }
    });
  }
  // Only once the commands are on their way: a failed hand-over leaves them to be read again
  // (the job's rollback also undoes CMD_GET_ALL's marking them executed).
  if (advances) stored->second = newest;
  // IDs up to the last one read need no mark any more. The larger value counts when the read did
  // not advance: with 20 stored and 15 newest, marks up to 20 go.
  handledBefore.erase(handledBefore.begin(), handledBefore.upper_bound(std::max(stored->second, newest)));
  return remaining;
}
