#pragma once

// The wallet's copy of a progressive jackpot level. The jackpot database holds the real pots
// and decides wins; the wallet adds each finished round's bets to its copy at once so that
// clients see the pots grow, tells them whether a level can be won now, and reports the levels
// as JSON.
//
// Locks of a level: its values (reader-writer) and its history (reader-writer) are never held
// together. Both come after the server's level list lock.

#include "gamedb/JackpotRecords.h"
#include "ground/Lockable.h"
#include "ground/YEnum.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace ekvar::jackpot
{
YENUM(EJackpotMode, int32_t, None = -1, Random, LuckyNumber, Mystery);

// A time of day as the level's window compares it.
struct HourMinute
{
  uint32_t hour = 0;
  uint32_t minute = 0;
};

// The fixed setup of a level.
struct JackpotLevelInfo
{
  EJackpotMode mode = EJackpotMode::None;  // None is never won
  double percent = 0;                      // fraction of a bet added to the pot (0.015 is 1.5 %)
  double backPotPercent = 0;               // fraction of a bet added to the back pot
  double backPotReload = 0;                // money; stored and reported only
  double minPot = 0;                       // money; 0: no minimum for a win
  double maxPot = 0;                       // money; 0: no cap
  uint64_t minPlayers = 0;                 // stored and reported only
  uint32_t fromHour = 0;                   // the daily window of a Mystery level, local time
  uint32_t fromMinute = 0;
  uint32_t toHour = 0;
  uint32_t toMinute = 0;
  double minBet = 0;  // money: the smallest contributing bet
  std::string name;   // "LEVEL" and the level ID plus 1

  // True when the time of day lies in the daily window [from, to); a window whose end is not
  // after its start runs past midnight, so from == to is the whole day.
  bool InWindow(HourMinute now) const;

  // "from" and "to" ("%02u:%02u") only for a Mystery level.
  Json::Value ToJSON() const;
  // A "mode" that is no EJackpotMode value reads as None. "from" and "to" are read whatever
  // the mode (see ParseWindowTime). Throws the JSON library's error on a member of the wrong
  // type, leaving the record as it was.
  void FromJSON(const Json::Value& json);
};

// "hh:mm" as the JSON form reads it: split on ':' dropping empty pieces; hour, then minute; a
// piece that is not wholly decimal digits, or a missing one, gives 0.
HourMinute ParseWindowTime(const std::string& text);

// The local time of day now.
HourMinute LocalTimeOfDay();

class JackpotLevel
{
 public:
  JackpotLevel(uint32_t id, const JackpotLevelInfo& info, const JackpotValues& values);
  // Takes the other's ID, setup and values; flags clear, history empty.
  JackpotLevel(const JackpotLevel& other);
  JackpotLevel& operator=(const JackpotLevel&) = delete;

  // Adds a finished round's contribution (money) in memory. False, with nothing changed, for
  // an amount at or below 0 or below minBet, and for a Disabled level.
  bool Bet(double amount, const std::string& player);
  bool CanBeWon() const;
  // The caller holds the values lock (either side).
  bool CanBeWon_AssumeLocked() const;
  bool CanBeWonAt_AssumeLocked(HourMinute now) const;
  // Marks the level Won; the dirty flag is left alone.
  void Win();
  // A won level starts counting again from its back pot (capped by maxPot).
  void Reset();
  // Replaces the values; the dirty flag is set only when something differs.
  JackpotLevel& operator=(const JackpotValues& values);

  JackpotValues GetValues() const;
  EJackpotLevelStatus Status() const;
  const std::string& Name() const { return info.name; }

  Json::Value ToJSON() const;
  // The inverse of ToJSON; throws the JSON library's error on a member of the wrong type.
  static std::unique_ptr<JackpotLevel> FromJSON(const Json::Value& json);

  // The values lock: guards pot, backPot, status, desc and lastActive.
  ThreadSafeProperty<JackpotValues, std::shared_mutex> values;
  const uint32_t id;  // the level's place in the server's list, from 0
  const JackpotLevelInfo info;
  // The winnability last reported to clients; read and reset by exchange.
  std::atomic<bool> winnable{false};
  // The values changed since the last "jackpot" event; read and reset by exchange.
  std::atomic<bool> dirty{false};
  // The history lock: finished phases, newest first.
  ThreadSafeProperty<std::list<JackpotHistoryEntry>, std::shared_mutex> history;
};
}  // namespace ekvar::jackpot
