// The operator's requests on the jackpot: its target database, a level's setup, switch and
// pot, and the level list.
#include "wallet/jackpot/TNanoJackpot.h"

#include "gamedb/SociValues.h"
#include "gamedb/TDBManager.h"
#include "wallet/records/WalletConstants.h"

#include <soci/soci.h>

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>

using ekvar::jackpot::EJackpotLevelStatus;
using ekvar::jackpot::JackpotLevel;
using ekvar::jackpot::JackpotValues;
using logs::EVerbosity;
using logs::Logger;

namespace
{
const char* const GLOBAL_ADDRESS = "GLOBAL";
const char* const CHANGE_LOG_TEXT = "DEVO";

// A database result with the caption of the run that committed.
struct FCaptioned
{
  int64_t result = 0;
  std::string caption;
};

std::string IncrementParam(double increment)
{
  const float scaled = static_cast<float>(increment * TNanoJackpot::INCREMENT_PARAM_SCALE);
  return std::to_string(std::lround(scaled));
}

using EAdmin = TNanoJackpot::EAdmin;
using FAdminResult = TNanoJackpot::FAdminResult;
}  // namespace

Json::Value TNanoJackpot::LevelsJSON() const
{
  Json::Value list(Json::arrayValue);
  SharedScopedLock lock(levels);
  for (const std::shared_ptr<JackpotLevel>& level : *levels) list.append(level->ToJSON());
  return list;
}

FAdminResult TNanoJackpot::ReloadForRequest()
{
  try {
    LoadJackpot();
  } catch (const std::exception& e) {
    // The list is empty and unlocked again; the operator learns the setup is unreadable.
    Logger::Log(LogNano, EVerbosity::Error, "Jackpot levels could not be loaded: %s", e.what());
    return {EAdmin::SetupUnreadable};
  }
  return {};
}

FAdminResult TNanoJackpot::Reconfigure(const std::string& newAddress, const std::string& user, const std::string& pass)
{
  // What is in doubt is settled by the database its commit was sent to, and by the attachments
  // the module lost there: on another database its rows are never found and those attachments
  // never listed, so it would be taken as never committed (a contribution run again, a win
  // forgotten) while its commit may still land where it was sent.
  if (newAddress != Settings().database.address && (WorkInDoubt() > 0 || WinsInDoubt())) {
    Logger::Log(LogNano, EVerbosity::Warning,
                "The jackpot database is not changed to %s: jackpot work whose commit was not answered is settled "
                "on the current one first",
                newAddress.c_str());
    return {EAdmin::Unavailable};
  }
  {
    ScopedLock lock(settings);
    settings->database.address = newAddress;
    settings->database.user = user;
    settings->database.password = pass;
  }
  return ReloadForRequest();
}

FAdminResult TNanoJackpot::ConfigureLevel(uint32_t id, double potIncrement, double backPotIncrement, uint64_t minPot,
                                          uint64_t maxPot, uint64_t minBet)
{
  std::string name;
  {
    SharedScopedLock lock(levels);
    if (id >= levels->size()) return {EAdmin::NoSuchLevel};
    // NaN fails every comparison, so it is refused by asking for the good range.
    if (!(potIncrement >= 0) || !(backPotIncrement >= 0) || !(potIncrement + backPotIncrement <= INCREMENT_SUM_MAX))
      return {EAdmin::IncrementsOutOfBounds};
    name = (*levels)[id]->Name();
  }
  const std::string prefix = "J_" + name;
  const std::pair<std::string, std::string> params[] = {
    {prefix + "_INCREMENT_PERCENT_CENTS", IncrementParam(potIncrement)},
    {prefix + "_RELOAD_POT_PERCENT_CENTS", IncrementParam(backPotIncrement)},
    {prefix + "_MIN_BET_CENTS", std::to_string(minBet)},
    {prefix + "_MIN_POT", std::to_string(minPot)},
    {prefix + "_MAX_POT", std::to_string(maxPot)},
  };
  // Written in one transaction, all or nothing; a write the database did not take fails it,
  // and the operator is told so instead of seeing the old setup answered as a success.
  const bool saved = database.ExecuteSync<TGameDBSrv, bool>(
    [&params](TGameDBSrv* srv, soci::session&) {
      for (const auto& [param, value] : params)
        if (srv->_SetParam(GLOBAL_ADDRESS, CHANGE_LOG_TEXT, param, value, "", "", SettingLanguage,
                           /*writeChangeLog=*/true) != value)
          throw std::runtime_error("jackpot parameter " + param + " was not written");
      return true;
    },
    /*def=*/false, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
  if (!saved) {
    Logger::Log(LogNano, EVerbosity::Error, "Jackpot level %s configuration could not be saved!", name.c_str());
    return {EAdmin::NotSaved};
  }
  return ReloadForRequest();
}

FAdminResult TNanoJackpot::ToggleLevel(uint32_t id, bool enabled)
{
  std::shared_ptr<JackpotLevel> level;
  {
    SharedScopedLock lock(levels);
    if (id >= levels->size()) return {EAdmin::NoSuchLevel};
    level = (*levels)[id];
  }
  if (level->Status() == EJackpotLevelStatus::Won) return {EAdmin::LevelWon};

  const std::string name = level->Name();
  const std::function<std::optional<FCaptioned>(TGameDBSrv*, soci::session&)> job =
    [name, enabled](TGameDBSrv* srv, soci::session&) -> std::optional<FCaptioned> {
    FCaptioned answer;
    answer.result = srv->jOnOff(name, static_cast<int16_t>(enabled ? 1 : 0), answer.caption);
    return answer;
  };
  const std::optional<FCaptioned> answer = database.ExecuteSync<TGameDBSrv, std::optional<FCaptioned>>(
    job, std::nullopt, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});
  if (!answer) {
    // Nothing was switched: saying so keeps the operator from trusting a stale status.
    Logger::Log(LogNano, EVerbosity::Error, "Switching jackpot %s %s did not reach the jackpot database!", name.c_str(),
                enabled ? "on" : "off");
    return {EAdmin::Unavailable};
  }
  if (answer->result != 0) return {EAdmin::Refused, answer->result, answer->caption};
  if (auto sync = SyncTask()) sync->EnableAndExecuteImmediate();
  return {EAdmin::Done, answer->result, answer->caption};
}

FAdminResult TNanoJackpot::SetLevelValue(uint32_t id, uint64_t potCents)
{
  std::string name;
  {
    SharedScopedLock lock(levels);
    if (id >= levels->size()) return {EAdmin::NoSuchLevel};
    name = (*levels)[id]->Name();
  }

  struct FReloaded
  {
    FCaptioned answer;
    std::optional<JackpotValues> values;
  };
  const std::function<std::optional<FReloaded>(TGameDBSrv*, soci::session&)> job =
    [name, potCents](TGameDBSrv* srv, soci::session& sql) {
      FReloaded reloaded;
      reloaded.answer.result = srv->jReload(name, potCents, reloaded.answer.caption);
      if (reloaded.answer.result != 0) return reloaded;
      soci::row row;
      std::string level = name;
      sql << "select STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, DATEDIFF(millisecond, "
             "TIMESTAMP'1970-01-01 00:00', LAST_UPDATE) from JACKPOT_PHASE_DATA where JACKPOT_ID=?",
        soci::use(level), soci::into(row);
      if (sql.got_data()) {
        JackpotValues values;
        values.status = TGameDBSrv::ParseJackpotStatus(row.get<std::string>(0));
        values.pot = gamedb::DoubleOf(row, 1);
        values.backPot = gamedb::DoubleOf(row, 2);
        values.desc = row.get_indicator(3) == soci::i_ok ? row.get<std::string>(3) : std::string();
        values.lastActive = gamedb::EpochMsOf(row, 4);
        reloaded.values = values;
      }
      return reloaded;
    };
  const std::optional<FReloaded> reloaded = database.ExecuteSync<TGameDBSrv, std::optional<FReloaded>>(
    job, std::nullopt, /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/true, {});

  if (!reloaded) return {EAdmin::Unavailable};
  if (reloaded->answer.result != 0) return {EAdmin::Refused, reloaded->answer.result, reloaded->answer.caption};
  // Taken here, after the commit, not on the DB thread: a reload holds the list while it
  // waits for that thread.
  if (reloaded->values) {
    ScopedLock lock(levels);
    if (id < levels->size()) *(*levels)[id] = *reloaded->values;
  }
  if (auto pots = PotTask()) pots->EnableAndExecuteImmediate();
  return {EAdmin::Done, reloaded->answer.result, reloaded->answer.caption};
}
