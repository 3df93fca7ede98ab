/*
 * Keeps one level's money in memory between database refreshes. Bet feeds the pot and the back
 * pot, Win stops the pot from growing, Reset opens the next phase from the back pot, and assigning
 * JackpotValues puts newly read figures in place of the local ones. Changes to the values take the
 * exclusive lock, while win checks and reports take the shared one. Bet and a differing assignment
 * raise the dirty flag. The JSON functions carry a whole level, including its setup and history,
 * out and back in.
 */
#include "wallet/jackpot/TekvarJackpot.h"

#include "foundation/WebUtils.h"

#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

namespace ekvar::jackpot
{
namespace
{
// Times of day compared as (hour, minute) pairs.
bool Earlier(HourMinute a, HourMinute b) { return a.hour < b.hour || (a.hour == b.hour && a.minute < b.minute); }

// Pads to two digits, so 7 and 5 give "07:05". The buffer holds even two ten-digit numbers with
// the colon and the terminator, 22 characters.
std::string WindowText(uint32_t hour, uint32_t minute)
{
  char text[32];
  std::snprintf(text, sizeof text, "%02u:%02u", hour, minute);
  return text;
}

// A piece of wholly decimal digits that fits, else 0.
uint32_t DigitsOrZero(const std::string& piece)
{
  if (piece.empty()) return 0;
  uint64_t value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the value stays within 32 bits before the next multiplication
    // and the 64-bit sum cannot wrap. "4294967295" is kept and "4294967296" gives 0.
    if (value > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return static_cast<uint32_t>(value);
}
}  // namespace

bool JackpotLevelInfo::InWindow(HourMinute now) const
{
  const HourMinute from{fromHour, fromMinute};
  const HourMinute to{toHour, toMinute};
  if (Earlier(from, to)) return !Earlier(now, from) && Earlier(now, to);
  // Past midnight either half is enough. With 22:00 to 06:00, 23:30 passes the first test and
  // 05:59 the second, while 06:00 fails both.
  return !Earlier(now, from) || Earlier(now, to);
}

Json::Value JackpotLevelInfo::ToJSON() const
{
  Json::Value json(Json::objectValue);
  json["mode"] = mode._to_integral();
  json["percent"] = percent;
  json["backPotPercent"] = backPotPercent;
  json["backPotReload"] = backPotReload;
  json["minPot"] = minPot;
  json["maxPot"] = maxPot;
  json["minPlayers"] = Json::UInt64(minPlayers);
  if (mode == EJackpotMode::Mystery) {
    json["from"] = WindowText(fromHour, fromMinute);
    json["to"] = WindowText(toHour, toMinute);
  }
  json["minBet"] = minBet;
  json["name"] = name;
  return json;
}

void JackpotLevelInfo::FromJSON(const Json::Value& json)
{
  // Filled apart from the current record and moved in last, so a throw midway changes nothing and
  // an absent member gets its default, not its former value.
  JackpotLevelInfo read;
  const auto readMode = EJackpotMode::_from_integral_nothrow(json.get("mode", -1).asInt());
  read.mode = readMode ? *readMode : EJackpotMode(EJackpotMode::None);
  read.percent = json.get("percent", 0.0).asDouble();
  read.backPotPercent = json.get("backPotPercent", 0.0).asDouble();
  read.backPotReload = json.get("backPotReload", 0.0).asDouble();
  read.minPot = json.get("minPot", 0.0).asDouble();
  read.maxPot = json.get("maxPot", 0.0).asDouble();
  read.minPlayers = json.get("minPlayers", Json::UInt64(0)).asUInt64();
  // ToJSON leaves the window out for modes other than Mystery. The empty default then parses as
  // 00:00 for both ends.
  const HourMinute from = ParseWindowTime(json.get("from", "").asString());
  const HourMinute to = ParseWindowTime(json.get("to", "").asString());
  read.fromHour = from.hour;
  read.fromMinute = from.minute;
  read.toHour = to.hour;
  read.toMinute = to.minute;
  read.minBet = json.get("minBet", 0.0).asDouble();
  read.name = json.get("name", "").asString();
  *this = std::move(read);
}

HourMinute ParseWindowTime(const std::string& text)
{
  // Pieces after the second are ignored, so "08:15:30" reads as 08:15.
  const std::vector<std::string> pieces = yutils::Split(text, ":", /*skipEmpty=*/true);
  HourMinute time;
  if (!pieces.empty()) time.hour = DigitsOrZero(pieces[0]);
  if (pieces.size() > 1) time.minute = DigitsOrZero(pieces[1]);
  return time;
}

HourMinute LocalTimeOfDay()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {static_cast<uint32_t>(local.tm_hour), static_cast<uint32_t>(local.tm_min)};
}

// ---- JackpotLevel ---------------------------------------------------------------------------

JackpotLevel::JackpotLevel(uint32_t levelId, const JackpotLevelInfo& levelInfo, const JackpotValues& levelValues) :
    values(levelValues),
    id(levelId),
    info(levelInfo)
{
}

// Written by hand because the atomic flags rule out a generated copy. The setup and ID are const,
// so they are read without a lock.
JackpotLevel::JackpotLevel(const JackpotLevel& other) : values(other.GetValues()), id(other.id), info(other.info) {}

bool JackpotLevel::Bet(double amount, const std::string& player)
{
  // The negated comparison also refuses a NaN amount, which would otherwise spoil the pots for
  // good.
  if (!(amount > 0) || amount < info.minBet) return false;
  ScopedLock lock(values);
  switch (values->status) {
    case EJackpotLevelStatus::Disabled: return false;
    case EJackpotLevelStatus::Counting:
      values->pot += info.percent * amount;
      if (info.maxPot != 0 && values->pot > info.maxPot) {
        // The excess must be moved before the pot is cut, or it would be lost. With a cap of 100,
        // a pot of 99.50 and a share of 1, the pot ends at 100 and the back pot gains 0.50.
        values->backPot += values->pot - info.maxPot;
        values->pot = info.maxPot;
      }
      values->backPot += info.backPotPercent * amount;
      break;
    // The won pot stays as it is, and both shares go to the next phase. A bet of 3 at 0.01 and
    // 0.01 adds 0.06 to the back pot.
    case EJackpotLevelStatus::Won: values->backPot += (info.percent + info.backPotPercent) * amount; break;
  }
  if (!player.empty()) values->desc = "Last bet by " + player;
  dirty = true;
  return true;
}

bool JackpotLevel::CanBeWon() const
{
  SharedScopedLock lock(values);
  return CanBeWon_AssumeLocked();
}

bool JackpotLevel::CanBeWon_AssumeLocked() const { return CanBeWonAt_AssumeLocked(LocalTimeOfDay()); }

bool JackpotLevel::CanBeWonAt_AssumeLocked(HourMinute now) const
{
  if (values->status != EJackpotLevelStatus::Counting) return false;
  if (info.minPot != 0 && values->pot < info.minPot) return false;
  switch (info.mode) {
    case EJackpotMode::Random:
    case EJackpotMode::LuckyNumber: return true;
    case EJackpotMode::Mystery: return info.InWindow(now);
    case EJackpotMode::None: break;
  }
  return false;
}

void JackpotLevel::Win()
{
  ScopedLock lock(values);
  values->status = EJackpotLevelStatus::Won;
}

void JackpotLevel::Reset()
{
  ScopedLock lock(values);
  // Makes a repeated call harmless, since the back pot is moved only once for each win.
  if (values->status != EJackpotLevelStatus::Won) return;
  // A back pot of 130 under a cap of 100 starts the pot at 100 and leaves 30 behind. Without a cap
  // all of it moves and 0 is left.
  const double pot = (info.maxPot != 0 && values->backPot >= info.maxPot) ? info.maxPot : values->backPot;
  values->pot = pot;
  values->backPot -= pot;
  values->status = EJackpotLevelStatus::Counting;
}

JackpotLevel& JackpotLevel::operator=(const JackpotValues& newValues)
{
  ScopedLock lock(values);
  // Exact comparison: a refresh that brings the very same numbers reports nothing.
  if (values->pot == newValues.pot && values->backPot == newValues.backPot && values->status == newValues.status &&
      values->desc == newValues.desc && values->lastActive == newValues.lastActive)
    return *this;
  *values = newValues;
  dirty = true;
  return *this;
}

JackpotValues JackpotLevel::GetValues() const { return values.getCopy(); }

EJackpotLevelStatus JackpotLevel::Status() const
{
  SharedScopedLock lock(values);
  return values->status;
}

Json::Value JackpotLevel::ToJSON() const
{
  Json::Value json;
  {
    SharedScopedLock lock(values);
    // Assigned first because it replaces the whole object, and the members below are then added to
    // it.
    json = values->ToJSON();
    // CanBeWon would lock the values again on this thread, which std::shared_mutex does not allow.
    json["canBeWon"] = CanBeWon_AssumeLocked();
  }
  json["id"] = Json::UInt(id);
  json["info"] = info.ToJSON();
  Json::Value entries(Json::arrayValue);
  {
    SharedScopedLock lock(history);
    for (const JackpotHistoryEntry& entry : *history) entries.append(entry.ToJSON());
  }
  json["history"] = std::move(entries);
  return json;
}

std::unique_ptr<JackpotLevel> JackpotLevel::FromJSON(const Json::Value& json)
{
  JackpotLevelInfo info;
  info.FromJSON(json.get("info", Json::Value(Json::objectValue)));
  JackpotValues values;
  // The values are read from the top-level object because ToJSON writes them there, beside "id"
  // and "info".
  values.FromJSON(json);
  std::list<JackpotHistoryEntry> entries;
  if (json.isMember("history")) {
    for (const Json::Value& element : json["history"]) {
      JackpotHistoryEntry entry;
      entry.FromJSON(element);
      entries.push_back(std::move(entry));
    }
  }
  const bool canBeWon = json.get("canBeWon", false).asBool();
  auto level = std::make_unique<JackpotLevel>(json.get("id", 0u).asUInt(), info, values);
  {
    ScopedLock lock(level->history);
    *level->history = std::move(entries);
  }
  // Takes the winnability as it was reported, without checking the clock or the pot again.
  level->winnable = canBeWon;
  return level;
}
}  // namespace ekvar::jackpot
