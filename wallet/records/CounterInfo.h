#pragma once

#include "wallet/records/NanoTypes.h"

#include <json/value.h>

#include <cstdint>
#include <map>
#include <set>

// The cached state of one player counter: its value and the time from which it counts
// (ms since the epoch).
struct CounterInfo
{
  int64_t value = 0;
  uint64_t time = 0;

  // {"v": value, "t": time}
  Json::Value AsObject() const;
  bool operator==(const CounterInfo& other) const { return value == other.value && time == other.time; }
};

using CounterMap = std::map<int, CounterInfo>;

// Counter id layout: base b (1 to 899 for meters) + 1000 * k + 12000 * g, where k = 0 is the
// all-time counter, k = 1 + (year mod 5) the year ring and k = 6 + (month mod 6) the month
// ring, and g = 0 counts every game, g = 1 to 999 one game.
namespace counter_ids
{
constexpr int RingStride = 1000;
constexpr int GameStride = 12000;
constexpr int YearRingFirst = 1;
constexpr int YearRingCount = 5;
constexpr int MonthRingFirst = 6;
constexpr int MonthRingCount = 6;
constexpr int GameIdMax = 999;
constexpr int MeterBaseMax = 899;
// Ids whose remainder modulo RingStride is this or more are not meters.
constexpr int UnloadedRemainderMin = 900;
// Counted only for its game when a game is named.
constexpr int GameOnlyBase = 305;
static_assert(RingStride * (MonthRingFirst + MonthRingCount) == GameStride, "the rings fill one game stride");

// The counters the game database reads as credit balances (the six balance counters among
// them). Only credit transfers move them: no counter operation may reach one.
constexpr int CreditCounterFirst = 10;
constexpr int CreditCounterLast = 19;

// A counter operation that would reach a credit balance counter; nothing was changed.
class BalanceCounterRefused : public nano_parse_error
{
 public:
  explicit BalanceCounterRefused(int counterID);
};

// Local calendar of a change: the four-digit year and the month 1 to 12.
struct Calendar
{
  int year;
  int month;
  static Calendar Now();
};

// The ids an increase of the bases changes (hidden ids included).
// Both throw BalanceCounterRefused when a target would be a credit balance counter: every
// counter write but a transfer's goes through them.
std::set<int> IncrementTargets(const std::set<int>& bases, int gameID, const Calendar& when);
// The ids a reset of the bases covers; a negative game id means every game.
std::set<int> ResetTargets(const std::set<int>& bases, int gameID, const Calendar& when);
}  // namespace counter_ids
