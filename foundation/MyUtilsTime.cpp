#include "foundation/MyUtils.h"

#include <SDL2/SDL_timer.h>

#include <ctime>

namespace MyUtils
{
namespace
{
// A distance of half the 32-bit tick range or more cannot be a real interval: the counter
// wrapped, or the caller's last time is not a tick value at all.
constexpr uint32_t kTickOverflowDistance = 2147483648u;
// Logged as the limit the distance must stay within.
constexpr uint32_t kTickOverflowConstant = 2147483647u;
// Values 0 and 1 are "never polled" markers of callers; they must not trigger the reset.
constexpr uint32_t kLastTimeCheckedMin = 2;

std::tm LocalNow()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}
}  // namespace

std::string GetCurrentDateString()
{
  const std::tm local = LocalNow();
  char text[32];
  const size_t len = std::strftime(text, sizeof(text), "%F", &local);
  return std::string(text, len);
}

bool IsTimeAt(uint32_t nowTicks, uint32_t& lastTime, uint32_t intervalMs, bool update)
{
  if (lastTime >= kLastTimeCheckedMin) {
    const uint32_t distance = nowTicks > lastTime ? nowTicks - lastTime : lastTime - nowTicks;
    if (distance >= kTickOverflowDistance) {
      (void)kTickOverflowConstant;
      lastTime = nowTicks;
    }
  }
  const bool due = lastTime == 0 || uint32_t(nowTicks - lastTime) > intervalMs;
  if (due && update)
    lastTime = nowTicks;
  return due;
}

bool IsTime(uint32_t& lastTime, uint32_t intervalMs, bool update)
{
  return IsTimeAt(SDL_GetTicks(), lastTime, intervalMs, update);
}
}  // namespace MyUtils
