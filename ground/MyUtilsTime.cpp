#include "ground/MyUtilsTime.h"

#include "ground/AppLogCategories.h"
#include "ground/Logger.h"

#include <SDL2/SDL_timer.h>

#include <cstdio>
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

std::string GetCurrentTimeString()
{
  const std::tm local = LocalNow();
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

std::string GetCurrentTimeStampString()
{
  const std::tm local = LocalNow();
  char text[64];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d %04d-%02d-%02d", local.tm_hour, local.tm_min, local.tm_sec,
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

std::string GetCurrentDateString()
{
  const std::tm local = LocalNow();
  char text[32];
  const size_t len = std::strftime(text, sizeof(text), "%F", &local);
  return std::string(text, len);
}

uint32_t GetTicks()
{
  const uint32_t ticks = SDL_GetTicks();
  return ticks == 0 ? 1 : ticks;
}

bool IsTimeAt(uint32_t nowTicks, uint32_t& lastTime, uint32_t intervalMs, bool update)
{
  // A stamp of 0 means "never", so the counter's own 0 (its first millisecond, and once
  // more after each wrap) reads as 1: a stamp taken then is a real time, and the next test
  // in that millisecond is not due again.
  if (nowTicks == 0) nowTicks = 1;
  if (lastTime >= kLastTimeCheckedMin) {
    const uint32_t distance = nowTicks > lastTime ? nowTicks - lastTime : lastTime - nowTicks;
    if (distance >= kTickOverflowDistance) {
      logs::Logger::Log(LogApp, logs::EVerbosity::Warning,
                        "SDLGetTicks overflow detected (LastTime=%u, GetTicks()=%u, overflow_constant=%u)", lastTime,
                        nowTicks, kTickOverflowConstant);
      lastTime = nowTicks;
    }
  }
  const bool due = lastTime == 0 || uint32_t(nowTicks - lastTime) > intervalMs;
  if (due && update) lastTime = nowTicks;
  return due;
}

bool CompareTimes(uint32_t a, uint32_t b, uint32_t tolerance)
{
  return a >= b && (tolerance == 0 || a - b < tolerance);
}

bool IsTime(uint32_t& lastTime, uint32_t intervalMs, bool update)
{
  return IsTimeAt(GetTicks(), lastTime, intervalMs, update);
}
}  // namespace MyUtils
