#include "ground/Timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

TEST(Timing, ConversionsRoundTripForEveryValue)
{
  for (uint64_t x : {uint64_t(0), uint64_t(1), uint64_t(1700000000000ULL), std::numeric_limits<uint64_t>::max(),
                     std::numeric_limits<uint64_t>::max() / 2})
    EXPECT_EQ(ytime::YToEpoch(ytime::EpochToY(x)), x) << x;
}

TEST(Timing, WallClockMapsOntoYTime)
{
  // Read between two readings of the Y clock, so a busy machine that stops this thread
  // between the reads widens the window instead of failing the test.
  constexpr uint64_t kMappingSlackMs = 50;
  const uint64_t before = ytime::GetTimeMsec();
  const uint64_t mapped = ytime::EpochToY(ytime::GetSystemTimeMsec());
  const uint64_t after = ytime::GetTimeMsec();
  EXPECT_GE(mapped + kMappingSlackMs, before);
  EXPECT_LE(mapped, after + kMappingSlackMs);
}

TEST(Timing, SteadyClockNeverGoesBack)
{
  uint64_t last = ytime::GetTimeMsec();
  uint64_t lastUs = ytime::GetTimeUsec();
  for (int i = 0; i < 10000; ++i) {
    const uint64_t now = ytime::GetTimeMsec();
    const uint64_t nowUs = ytime::GetTimeUsec();
    ASSERT_GE(now, last);
    ASSERT_GE(nowUs, lastUs);
    last = now;
    lastUs = nowUs;
  }
}
