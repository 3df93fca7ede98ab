#pragma once

#include <cstdint>

// Two time bases: the Y time (steady clock, ms) for intervals, time-outs and ages, and
// the wall clock (ms since the Unix epoch) for time stamps. The conversions use one pair
// of readings taken before main and assume the wall clock is not changed afterwards.
namespace ytime
{
uint64_t GetTimeUsec();
uint64_t GetTimeMsec();
uint64_t GetSystemTimeMsec();
// Plain unsigned sums and differences: they wrap modulo 2^64, so YToEpoch(EpochToY(x)) == x.
uint64_t EpochToY(unsigned long epochMs);
uint64_t YToEpoch(unsigned long yMs);
}  // namespace ytime
