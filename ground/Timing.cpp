/*
 * Reads the steady and the system clock as unsigned counts and converts between them with the
 * offset of two start-up readings.
 */
#include "ground/Timing.h"

#include <chrono>

namespace ytime
{
namespace
{
template <typename Duration, typename Clock>
uint64_t Now()
{
  return static_cast<uint64_t>(std::chrono::duration_cast<Duration>(Clock::now().time_since_epoch()).count());
}

// Read in this order, one right after the other, during static initialisation.
const uint64_t OnStartY = Now<std::chrono::milliseconds, std::chrono::steady_clock>();
const uint64_t OnStartEpoch = Now<std::chrono::milliseconds, std::chrono::system_clock>();
}  // namespace

uint64_t GetTimeUsec() { return Now<std::chrono::microseconds, std::chrono::steady_clock>(); }
uint64_t GetTimeMsec() { return Now<std::chrono::milliseconds, std::chrono::steady_clock>(); }
uint64_t GetSystemTimeMsec() { return Now<std::chrono::milliseconds, std::chrono::system_clock>(); }
// With OnStartY 5000 and OnStartEpoch 1000000, epochMs 1000200 gives 5200. A time from before the
// steady clock's zero wraps to a huge value.
uint64_t EpochToY(unsigned long epochMs) { return uint64_t(epochMs) + OnStartY - OnStartEpoch; }
uint64_t YToEpoch(unsigned long yMs) { return uint64_t(yMs) + OnStartEpoch - OnStartY; }
}  // namespace ytime
