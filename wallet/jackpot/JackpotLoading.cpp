// The jackpot's levels built from the jackpot database's parameters, their phase rows, and
// their periodic refresh and reports.
#include "wallet/jackpot/TNanoJackpot.h"

#include "foundation/WebUtils.h"
#include "gamedb/TDBManager.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

using ekvar::jackpot::EJackpotLevelStatus;
using ekvar::jackpot::EJackpotMode;
using ekvar::jackpot::JackpotHistoryEntry;
using ekvar::jackpot::JackpotLevel;
using ekvar::jackpot::JackpotLevelInfo;
using ekvar::jackpot::JackpotValues;
using logs::EVerbosity;
using logs::Logger;

namespace
{
// Builds the list of jackpot levels from parameters in the jackpot database and keeps it current
// with two periodic tasks. LoadJackpot removes the old tasks, reconnects, and fills the list under
// its exclusive lock. One task then queues database jobs that overwrite the levels' values, and
// the other broadcasts what changed. Jobs and list share the same level objects through shared
// pointers, so a refresh works on a copy of the list without holding its lock.
const char* const GLOBAL_ADDRESS = "GLOBAL";

// An hour and minute parameter: split on ':' dropping empty pieces; each piece read like
// std::stoi (leading blanks and a sign, trailing characters ignored). A text without a piece,
// or a piece that does not begin with a number or does not fit, throws stoi's own exception.
ekvar::jackpot::HourMinute ParseParamTime(const std::string& text)
{
  // "18:30" gives hour 18 and minute 30; "7" gives hour 7 and leaves the minute at its default;
  // ":45" gives hour 45, since the empty piece before the colon is dropped.
  const std::vector<std::string> pieces = yutils::Split(text, ":", /*skipEmpty=*/true);
  ekvar::jackpot::HourMinute time;
  time.hour = static_cast<uint32_t>(std::stoi(pieces.empty() ? std::string() : pieces[0]));
  if (pieces.size() > 1) time.minute = static_cast<uint32_t>(std::stoi(pieces[1]));
  return time;
}

// Replaces the levels' values and histories with what the jackpot database holds. Runs on the
// DB thread without the level list's lock: the list is the one the refresh was asked for.
void RefreshLevels(TGameDBSrv* srv, const std::vector<std::shared_ptr<JackpotLevel>>& levels)
{
  std::map<std::string, JackpotValues> rows;
  const int64_t count = srv->jGetStatus(rows);
  if (count == 0) {
    Logger::Log(LogNano, EVerbosity::Warning, "Jackpot status returned an empty list of levels!");
    return;
  }
  auto histories = srv->jGetHistory2(TNanoJackpot::HISTORY_LENGTH);
  if (count != static_cast<int64_t>(levels.size()))
    Logger::Log(LogNano, EVerbosity::Warning, "Jackpot status returned %d levels, but nano is tracking %d levels!",
                static_cast<int>(count), static_cast<int>(levels.size()));
  for (const std::shared_ptr<JackpotLevel>& level : levels) {
    // Values are matched by level name but histories by level ID, so the IDs must follow the order
    // in which the database returns the histories.
    const auto found = rows.find(level->Name());
    // A level without a row keeps the values and the history it had.
    if (found == rows.end()) {
      Logger::Log(LogNano, EVerbosity::Warning, "Jackpot status missing level %u!", level->id);
      continue;
    }
    *level = found->second;
    if (level->id < histories.size()) {
      ScopedLock lock(level->history);
      *level->history = std::move(histories[level->id]);
    }
  }
}
}  // namespace

bool TNanoJackpot::LoadJackpot()
{
  std::lock_guard<std::mutex> loading(loadMutex);
  const FJackpotSettings current = settings.getCopy();
  // Zero levels ends the load before anything is touched: the earlier list, connection and tasks
  // stay as they were.
  const uint32_t count = std::min(current.levelCount, LEVEL_COUNT_MAX);
  if (count == 0) return false;
  RemoveTimedTasks();
  // Closed before the list is locked: closing waits for every queued job, and none of them
  // may be left waiting for something this load holds.
  database.RequestClose();

  const std::string& where = current.database.address;
  const std::string& name = current.database.name;
  {
    // Held through the connection and the reading of the parameters, so UpdatePots cannot see a
    // partial list. The load waits for database jobs meanwhile, so a job that took this lock would
    // deadlock with it.
    ScopedLock lock(levels);
    levels->clear();
    database.server = where;
    database.alias = name;
    database.user = current.database.user;
    database.password = current.database.password;
    database.tries = CONNECT_TRIES;
    if (database.Load(nullptr) != 0 || !database.Connected()) {
      Logger::Log(LogNano, EVerbosity::Error, "Can't open jackpot database %s at %s!", name.c_str(), where.c_str());
      return false;
    }
    Logger::Log(LogNano, EVerbosity::Info, "Connected to jackpot database at %s. Loading/creating %u levels...",
                where.c_str(), count);
    // Each load says what it finds, the database being another one perhaps.
    tableAskFailureLogged = false;
    AskForContributionsTable();
    try {
      // IDs run from 0 in list order, and each level starts with default values until the refresh
      // below.
      for (uint32_t id = 0; id < count; ++id)
        levels->push_back(std::make_shared<JackpotLevel>(id, LoadLevel(id), JackpotValues()));
    } catch (...) {
      // A half-built list would report levels that were never read.
      levels->clear();
      throw;
    }
  }
  Logger::Log(LogNano, EVerbosity::Info, "Done loading jackpot level setup - fetching current pot values...");

  using duziv_sdl2::TTimedTaskHandler;
  auto sync = tasks.AddTimedTask<duziv_sdl2::TtthLambda, duziv_sdl2::TimedTaskThreadSafe>(
    std::function<void()>([this] { RefreshJackpotFromDB(/*wait=*/false); }), SYNC_INTERVAL_MS,
    TTimedTaskHandler::Forever, std::string("jackpot sync with DB"));
  {
    std::lock_guard<std::mutex> lock(taskMutex);
    syncTask = sync;
  }
  // Waits, so the first refresh has ended before the pot task can report anything. The list's lock
  // is already released here, as the refresh copies the list.
  RefreshJackpotFromDB(/*wait=*/true);
  Logger::Log(LogNano, EVerbosity::Info, "Loaded jackpot pot values!");
  auto pots = tasks.AddTimedTask<duziv_sdl2::TtthLambda, duziv_sdl2::TimedTaskThreadSafe>(
    std::function<void()>([this] { UpdatePots(); }), POT_UPDATE_INTERVAL_MS, TTimedTaskHandler::Forever,
    std::string("jackpot pot update"));
  {
    std::lock_guard<std::mutex> lock(taskMutex);
    potTask = pots;
  }
  return true;
}

// Reads each parameter in a job of its own. A missing increment percent, reload percent or maximum
// pot returns early: the caller still lists the level with what was read so far, but its live row
// is not looked for.
JackpotLevelInfo TNanoJackpot::LoadLevel(uint32_t id) const
{
  JackpotLevelInfo info;
  // ID 0 becomes "LEVEL1", and its mode is read from "J_LEVEL1_MODE".
  info.name = "LEVEL" + std::to_string(static_cast<uint64_t>(id) + 1);
  const std::string prefix = "J_" + info.name;
  const std::string where = Settings().database.address;

  Parameter param = GetJackpotParam(prefix + "_MODE");
  const int64_t mode = param.IsNull() ? -1 : param.AsInteger(0);
  const auto known = EJackpotMode::_from_integral_nothrow(static_cast<int32_t>(mode));
  // Comparing with the 64-bit value catches what the cast cut off: 4294967296 becomes 0, a known
  // mode, but differs from the original and is refused.
  if (param.IsNull() || !known || *known != mode) {
    Logger::Log(LogNano, EVerbosity::Error, "Jackpot %s has an invalid mode: %d, falling back to 0(random)",
                info.name.c_str(), static_cast<int>(mode));
    info.mode = EJackpotMode::Random;
  } else {
    info.mode = *known;
  }

  param = GetJackpotParam(prefix + "_MIN_BET_CENTS");
  info.minBet = param.IsNull() ? 1.0 : static_cast<double>(param.AsInteger(0)) / 100.0;

  param = GetJackpotParam(prefix + "_INCREMENT_PERCENT_CENTS");
  if (param.IsNull()) {
    Logger::Log(LogNano, EVerbosity::Error, "Jackpot level %s on database %s is missing increment percent parameter!",
                info.name.c_str(), where.c_str());
    return info;
  }
  // Stored in hundredths of a percent and kept as a fraction: 150 is 1.5 percent, so 0.015.
  info.percent = static_cast<double>(param.AsInteger(0)) / 10000.0;

  param = GetJackpotParam(prefix + "_RELOAD_POT_INIT_CENTS");
  info.backPotReload = param.IsNull() ? 0.0 : static_cast<double>(param.AsInteger(0)) / 100.0;

  param = GetJackpotParam(prefix + "_RELOAD_POT_PERCENT_CENTS");
  if (param.IsNull()) {
    Logger::Log(LogNano, EVerbosity::Error,
                "Jackpot level %s on database %s is missing increment reload pot percent parameter!", info.name.c_str(),
                where.c_str());
    return info;
  }
  info.backPotPercent = static_cast<double>(param.AsInteger(0)) / 10000.0;

  param = GetJackpotParam(prefix + "_MIN_POT");
  // Read as a decimal amount and not divided, unlike the parameters counted in cents.
  info.minPot = param.IsNull() ? 0.0 : param.AsFloat(0);

  param = GetJackpotParam(prefix + "_MAX_POT");
  if (param.IsNull()) {
    Logger::Log(LogNano, EVerbosity::Error, "Jackpot level %s on database %s is missing max pot parameter!",
                info.name.c_str(), where.c_str());
    return info;
  }
  info.maxPot = param.AsFloat(0);

  param = GetJackpotParam(prefix + "_MIN_PLAYERS");
  info.minPlayers = param.IsNull() ? 0 : static_cast<uint64_t>(param.AsInteger(0));

  param = GetJackpotParam(prefix + "_HOURS_FROM");
  // A missing time keeps the default; one that cannot be parsed throws out of here and makes
  // LoadJackpot empty the list.
  if (!param.IsNull()) {
    const auto from = ParseParamTime(param.Value());
    info.fromHour = from.hour;
    info.fromMinute = from.minute;
  }
  param = GetJackpotParam(prefix + "_HOURS_TO");
  if (!param.IsNull()) {
    const auto to = ParseParamTime(param.Value());
    info.toHour = to.hour;
    info.toMinute = to.minute;
  }

  // The level's live row, created by the database's reset when it is missing.
  const std::string name = info.name;
  // This method does not wait for the job, which may run after it returned, so the name is
  // captured by value.
  database.ExecuteAsync(
    [name](TGameDBSrv* srv, soci::session& sql) {
      std::string jackpotId = name;
      soci::row row;
      sql << "SELECT * FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID=?", soci::use(jackpotId), soci::into(row);
      // An existing row is left alone, so loading again does not reset a pot in play.
      if (sql.got_data()) return;
      std::string caption;
      const int64_t result = srv->jReset(name, caption);
      if (result != 0)
        Logger::Log(LogNano, EVerbosity::Warning, "Tried to initialize jackpot %s, but failed with %d (%s)",
                    name.c_str(), static_cast<int>(result), caption.c_str());
      else
        Logger::Log(LogNano, EVerbosity::Important, "Initialized jackpot %s: %s", name.c_str(), caption.c_str());
    },
    /*shareable=*/true, /*transactional=*/true, {});
  return info;
}

Parameter TNanoJackpot::GetJackpotParam(const std::string& name) const
{
  if (!database.Connected()) return Parameter();
  const std::function<Parameter(TGameDBSrv*, soci::session&)> job = [name](TGameDBSrv* srv, soci::session&) {
    return srv->_GetParamForIP(GLOBAL_ADDRESS, name, SettingLanguage);
  };
  return database.ExecuteSync<TGameDBSrv, Parameter>(job, Parameter(), /*timeoutMs=*/0, /*shareable=*/false,
                                                     /*transactional=*/true, {ETransactionFlags::ReadOnly});
}

void TNanoJackpot::RefreshJackpotFromDB(bool wait)
{
  // The copied shared pointers keep the levels alive until the job has run, even if the list is
  // cleared meanwhile.
  LevelList snapshot = levels.getCopy();
  const unsigned long request = database.ExecuteAsync(
    [snapshot = std::move(snapshot)](TGameDBSrv* srv, soci::session&) { RefreshLevels(srv, snapshot); },
    /*shareable=*/false, /*transactional=*/true, {});
  if (wait) database.WaitForAsyncRequest(request, /*timeoutMs=*/0);
}

void TNanoJackpot::UpdatePots()
{
  SharedScopedLock lock(levels);
  for (const std::shared_ptr<JackpotLevel>& level : *levels) {
    // Cleared before the values are read: a change flagged during the read sets it again and is
    // broadcast at the next run, where clearing afterwards would lose it.
    if (level->dirty.exchange(false)) {
      Json::Value context = level->GetValues().ToJSON();
      context["level"] = Json::UInt(level->id);
      host.BroadcastEvent("jackpot", context);
    }
    const bool canBeWon = level->CanBeWon();
    // The exchange returns the previous state, so the event goes out only when the state flips,
    // whether or not the values changed.
    if (level->winnable.exchange(canBeWon) != canBeWon) {
      Json::Value context(Json::objectValue);
      context["level"] = Json::UInt(level->id);
      context["canBeWon"] = canBeWon;
      host.BroadcastEvent("jackpot-winnable", context);
    }
  }
}

// Returns an owning copy, so the handler stays alive for the caller during a concurrent
// RemoveTimedTasks. It is null before a load and after a removal, which OnCheckResult tests for.
std::shared_ptr<duziv_sdl2::TTimedTaskHandler> TNanoJackpot::SyncTask() const
{
  std::lock_guard<std::mutex> lock(taskMutex);
  return syncTask;
}

std::shared_ptr<duziv_sdl2::TTimedTaskHandler> TNanoJackpot::PotTask() const
{
  std::lock_guard<std::mutex> lock(taskMutex);
  return potTask;
}

void TNanoJackpot::RemoveTimedTasks()
{
  std::shared_ptr<duziv_sdl2::TTimedTaskHandler> sync;
  std::shared_ptr<duziv_sdl2::TTimedTaskHandler> pots;
  {
    // The handlers are swapped out under the mutex but removed after its release, so SyncTask and
    // PotTask do not wait for a removal. A second call finds both empty and does nothing.
    std::lock_guard<std::mutex> lock(taskMutex);
    sync.swap(syncTask);
    pots.swap(potTask);
  }
  if (sync) sync->Remove();
  if (pots) pots->Remove();
}
