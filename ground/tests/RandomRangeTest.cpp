/*
 * Draws from the crypto range functions are checked against their bounds: inclusive at both ends
 * for integers, excluding the upper end for floats. Since results are random, the loops repeat the
 * checks so that a wrong bound is likely to show, and the count of hits is held to a wide
 * interval.
 */
#include "ground/Random.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <set>

namespace
{
constexpr int kDraws = 20000;

TEST(RandomRange, EqualBoundsGiveTheBound)
{
  EXPECT_EQ(crypto::GetRandomInRange(5L, 5L), 5L);
  EXPECT_EQ(crypto::GetRandomInRange(5, 5), 5);
  EXPECT_EQ(crypto::GetRandomInRange(0.25f, 0.25f), 0.25f);
}

TEST(RandomRange, IntegersStayInsideAndReachBothEnds)
{
  std::set<int> seen;
  for (int i = 0; i < kDraws; ++i) {
    const int v = crypto::GetRandomInRange(9, 3);  // reversed bounds are allowed
    ASSERT_GE(v, 3);
    ASSERT_LE(v, 9);
    seen.insert(v);
  }
  // 3 to 9 inclusive is seven values; with 20000 draws a missing one is practically impossible
  // unless an end is excluded.
  EXPECT_EQ(seen.size(), 7u);
}

TEST(RandomRange, WidestRangesDoNotOverflow)
{
  for (int i = 0; i < 1000; ++i) {
    // Every long is a valid result, so only the call is exercised: LONG_MAX - LONG_MIN does not
    // fit in a long.
    const long l = crypto::GetRandomInRange(LONG_MIN, LONG_MAX);
    (void)l;
    const int v = crypto::GetRandomInRange(INT_MIN, INT_MAX);
    (void)v;
    const long token = crypto::GetRandomInRange(1L, 9999999999999999L);
    ASSERT_GE(token, 1L);
    ASSERT_LE(token, 9999999999999999L);
    const long neg = crypto::GetRandomInRange(-3L, -1L);
    ASSERT_GE(neg, -3L);
    ASSERT_LE(neg, -1L);
  }
}

TEST(RandomRange, FloatsAreHalfOpen)
{
  for (int i = 0; i < kDraws; ++i) {
    const float f = crypto::GetRandomInRange(0.8f, 1.2f);
    ASSERT_GE(f, 0.8f);
    ASSERT_LT(f, 1.2f);
    const float r = crypto::GetRandomInRange(1.2f, 0.8f);
    ASSERT_GE(r, 0.8f);
    ASSERT_LT(r, 1.2f);
    const float z = crypto::RandomZeroToOne();
    ASSERT_GE(z, 0.0f);
    ASSERT_LT(z, 1.0f);
  }
  // A span wider than the float range stays finite.
  const float wide = crypto::GetRandomInRange(-3.0e38f, 3.0e38f);
  // The span is 6.0e38, above the largest float of about 3.4e38, so computing it in float would
  // give infinity.
  EXPECT_TRUE(std::isfinite(wide));
}

TEST(RandomRange, Chances)
{
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(crypto::RandomChance(0.0f));
    ASSERT_FALSE(crypto::RandomChance(-1.0f));
    ASSERT_TRUE(crypto::RandomChance(1.0f));
    ASSERT_TRUE(crypto::RandomChance(2.0f));
    // A chance of one in 0 counts as certain, like one in 1.
    ASSERT_TRUE(crypto::RandomChanceIn(0));
    ASSERT_TRUE(crypto::RandomChanceIn(1));
  }
  int hits = 0;
  for (int i = 0; i < kDraws; ++i) hits += crypto::RandomChanceIn(2) ? 1 : 0;
  // 1/2 over 20000 draws: mean 10000, sd ~71; 1000 is over 14 sd away.
  EXPECT_GT(hits, 9000);
  EXPECT_LT(hits, 11000);
}
}  // namespace
