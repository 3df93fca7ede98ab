// The jackpot's money: the denomination's exact fraction, and credits and cents converted by it.
#include "wallet/jackpot/TNanoJackpot.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace
{
// Turns the money value of a credit into an exact fraction, then converts credits and cents by it
// in integers. Both conversions multiply before they divide, in 128 bits, round down, and return
// nothing for an unusable denomination, a negative amount or a result beyond int64_t.
constexpr int64_t CENTS_PER_MONEY_UNIT = 100;
}  // namespace

// ---- Money conversions ------------------------------------------------------------------

JackpotDenomination JackpotDenomination::FromValue(double moneyPerCredit)
{
  const JackpotDenomination unusable{0, 0};
  if (!std::isfinite(moneyPerCredit) || moneyPerCredit <= 0 ||
      moneyPerCredit > static_cast<double>(std::numeric_limits<int32_t>::max()))
    return unusable;
  // Continued fraction convergents p/q of the value; the first whose quotient is the very
  // same double is the fraction the application divided.
  int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  // For 0.05 the whole part 0 gives 0/1; the inverse 20 then gives 1/20, whose quotient equals the
  // value, so 20 credits make 1 money unit.
  double rest = moneyPerCredit;
  for (int step = 0; step < 64; ++step) {
    const double whole = std::floor(rest);
    if (whole > static_cast<double>(std::numeric_limits<int32_t>::max())) break;
    const int64_t a = static_cast<int64_t>(whole);
    const int64_t p2 = a * p1 + p0;
    const int64_t q2 = a * q1 + q0;
    // Denominators do not shrink from step to step, so no later one would fit.
    if (q2 > CREDITS_SEARCHED_MAX) break;
    if (static_cast<double>(p2) / static_cast<double>(q2) == moneyPerCredit) return {p2, q2};
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const double fraction = rest - whole;
    if (fraction <= 0) break;
    rest = 1.0 / fraction;
  }
  return unusable;
}

std::optional<int64_t> TNanoJackpot::CreditsToCents(int64_t credits, const JackpotDenomination& denomination)
{
  if (!denomination.Usable() || credits < 0) return std::nullopt;
  const __int128 cents =
    static_cast<__int128>(credits) * denomination.money * CENTS_PER_MONEY_UNIT / denomination.credits;
  if (cents > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(cents);
}

std::optional<uint64_t> TNanoJackpot::CentsToCredits(int64_t cents, const JackpotDenomination& denomination)
{
  if (!denomination.Usable() || cents < 0) return std::nullopt;
  // At 1/20, 1234 cents make 24680 / 100 = 246 credits, and 4 cents are left over.
  const __int128 credits = static_cast<__int128>(cents) * denomination.credits /
                           (static_cast<__int128>(denomination.money) * CENTS_PER_MONEY_UNIT);
  if (credits > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(credits);
}
