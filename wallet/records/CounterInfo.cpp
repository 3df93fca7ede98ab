/*
 * Works out which stored counter ids one counter operation touches. A base id is expanded into its
 * all-time, year and month ids, then shifted by the game's stride when a game is named. Both
 * target functions pass their finished set through one guard, which throws before the caller
 * receives any id if a credit balance counter is among them.
 */
#include "wallet/records/CounterInfo.h"

#include "wallet/records/WalletConstants.h"

#include <ctime>

Json::Value CounterInfo::AsObject() const
{
  Json::Value object(Json::objectValue);
  object["v"] = Json::Int64(value);
  object["t"] = Json::UInt64(time);
  return object;
}

namespace counter_ids
{
constexpr bool BalanceCountersAreCreditCounters()
{
  for (int id : CREDIT_TYPE_COUNTER_IDS)
    if (id < CreditCounterFirst || id > CreditCounterLast) return false;
  return true;
}
static_assert(BalanceCountersAreCreditCounters(), "the guard covers every balance counter");

BalanceCounterRefused::BalanceCounterRefused(int counterID) :
    nano_parse_error("counter IDs may not reach the balance counter " + std::to_string(counterID) +
                     ": balances change only by credit transfers")
{
}

Calendar Calendar::Now()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0.
  return {local.tm_year + 1900, local.tm_mon + 1};
}

namespace
{
// Base 5 in July 2024 gives 5, 5005 (2024 % 5 = 4, so k = 5) and 7005 (7 % 6 = 1, so k = 7).
// January shares July's slot.
std::set<int> Family(int base, const Calendar& when)
{
  return {base, base + RingStride * (YearRingFirst + when.year % YearRingCount),
          base + RingStride * (MonthRingFirst + when.month % MonthRingCount)};
}

bool IsGame(int gameID)
{
  // 0 and negative ids count as no game.
  return gameID >= 1 && gameID <= GameIdMax;
}

// The one guard that keeps counter operations off the balances.
const std::set<int>& RefuseBalanceTargets(const std::set<int>& targets)
{
  // The set is ordered, so the first id not below the range decides for all: if it lies above the
  // range, so do the rest.
  const auto first = targets.lower_bound(CreditCounterFirst);
  if (first != targets.end() && *first <= CreditCounterLast) throw BalanceCounterRefused(*first);
  return targets;
}
}  // namespace

std::set<int> IncrementTargets(const std::set<int>& bases, int gameID, const Calendar& when)
{
  std::set<int> targets;
  for (int base : bases) {
    const std::set<int> family = Family(base, when);
    if (!IsGame(gameID)) {
      const auto hidden = HiddenCounterMap.find(base);
      if (hidden != HiddenCounterMap.end()) targets.insert(hidden->second);
      targets.insert(family.begin(), family.end());
      continue;
    }
    // Base 5 with game 3 adds 36000 to each id, giving 36005 for the all-time counter.
    for (int id : family) targets.insert(id + gameID * GameStride);
    if (base != GameOnlyBase) targets.insert(family.begin(), family.end());
  }
  return RefuseBalanceTargets(targets);
}

std::set<int> ResetTargets(const std::set<int>& bases, int gameID, const Calendar& when)
{
  std::set<int> targets;
  for (int base : bases) {
    if (base == 0 || base > MeterBaseMax) continue;
    // Hidden (negative) counters have no rings.
    const std::set<int> family = base > 0 ? Family(base, when) : std::set<int>{base};
    for (int id : family) {
      if (gameID > 0 && gameID <= GameIdMax) targets.insert(id + gameID * GameStride);
      if (gameID < 0)
        for (int game = 0; game <= GameIdMax + 1; ++game) targets.insert(base + game * GameStride);
      targets.insert(id);
    }
  }
  // The finished ids are tested, not the bases, because an offset can move a base into the range:
  // -11990 with game 1 becomes 10.
  return RefuseBalanceTargets(targets);
}
}  // namespace counter_ids
