/*
 * Checks a credit amount of six signed 64-bit slots, numbered 0 to 5, whose sum is read at index
 * 6. The tests cover construction, checked indexing, sign tests, comparison, wrapping arithmetic,
 * in-place changes and the splitting of a bet. Several rules look at single slots and others at
 * the sum, and the cases are chosen so that the two disagree.
 */
#include "wallet/records/CreditArray.h"

#include <gtest/gtest.h>

#include <limits>

using credit::CreditArray;
using credit::CreditType;

namespace
{
CreditArray A(long a, long b, long c, long d, long e, long f) { return CreditArray({a, b, c, d, e, f}); }
}  // namespace

TEST(CreditArray, ConstructionSetsOneSlotOrAll)
{
  // Type 6 in the constructor means every slot: each gets 5, so the sum reads 30, not 5. The first
  // type past it, 7, throws std::out_of_range.
  EXPECT_EQ(CreditArray(CreditType(6), 5), A(5, 5, 5, 5, 5, 5));
  const CreditArray fives(CreditType(6), 5);
  EXPECT_EQ(fives[6], 30);
  EXPECT_EQ(CreditArray(CreditType(2), 7), A(0, 0, 7, 0, 0, 0));
  EXPECT_EQ(CreditArray(), CreditArray::ZeroCredits);
  EXPECT_THROW(CreditArray(CreditType(7), 1), std::out_of_range);
}

TEST(CreditArray, SumIsReadableNeverWritable)
{
  const CreditArray fixed = A(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(fixed[6], 21);
  EXPECT_EQ(fixed[credit::SumOfCredits], 21);
  EXPECT_EQ(fixed[0], 1);
  EXPECT_EQ(fixed[5], 6);

  CreditArray writable = fixed;
  try {
    writable[6] = 1;
    FAIL() << "writing the sum must throw";
  } catch (const credit::CreditError& error) {
    EXPECT_STREQ(error.what(), "Cannot alter the sum of all credits!");
  }
  try {
    writable[credit::SumOfCredits] = 1;
    FAIL() << "writing the sum must throw";
  } catch (const credit::CreditError& error) {
    EXPECT_STREQ(error.what(), "Cannot alter the sum of all credits!");
  }
  // Both neighbours of the valid range 0 to 6 are tried. Reading and writing a bad index both
  // throw.
  for (int bad : {-1, 7, 1000}) {
    try {
      (void)fixed[bad];
      FAIL() << bad;
    } catch (const credit::CreditError& error) {
      EXPECT_STREQ(error.what(), "No such credit type");
    }
    EXPECT_THROW(writable[bad] = 1, credit::CreditError);
  }
  // The refused writes above must have left every slot as it was.
  EXPECT_EQ(writable, fixed);
  writable[3] = 40;
  EXPECT_EQ(writable, A(1, 2, 3, 40, 5, 6));
}

TEST(CreditArray, Tests)
{
  struct Case
  {
    const char* name;
    CreditArray value;
    bool isZero, isEmpty, asBool, positive, positiveOrZero, negative, negativeOrZero;
  };
  // IsZero looks at the sum and IsEmpty at the slots, so 5 and -5 are zero but not empty, and the
  // array converts to true. The strict tests reject a slot of the opposite sign even if the sum
  // fits: 9 and -2 add up to 7 but do not count as positive. Passing true also admits the all-zero
  // array, but not 5 and -5.
  const Case cases[] = {
    {"opposite signs", A(5, -5, 0, 0, 0, 0), true, false, true, false, false, false, false},
    {"all zero", A(0, 0, 0, 0, 0, 0), true, true, false, false, true, false, true},
    {"positive", A(0, 0, 5, 0, 0, 0), false, false, true, true, true, false, false},
    {"negative", A(0, -2, 0, 0, 0, -1), false, false, true, false, false, true, true},
    {"negative slot, positive sum", A(9, -2, 0, 0, 0, 0), false, false, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.IsZero(), c.isZero);
    EXPECT_EQ(c.value.IsEmpty(), c.isEmpty);
    EXPECT_EQ(static_cast<bool>(c.value), c.asBool);
    EXPECT_EQ(c.value.IsStrictlyPositive(false), c.positive);
    EXPECT_EQ(c.value.IsStrictlyPositive(true), c.positiveOrZero);
    EXPECT_EQ(c.value.IsStrictlyNegative(false), c.negative);
    EXPECT_EQ(c.value.IsStrictlyNegative(true), c.negativeOrZero);
  }
}

TEST(CreditArray, CoversAndOrdering)
{
  EXPECT_TRUE(A(0, 0, 0, 0, 0, 0).Covers(A(0, -3, 0, 0, 0, 0)));
  // A slot asked for zero or less makes no demand, so even -9 everywhere covers a request of -3.
  // In the next line slot 0 is asked for 1 and holds 0, and the 500 in the other slots cannot make
  // up for it.
  EXPECT_TRUE(A(-9, -9, -9, -9, -9, -9).Covers(A(0, -3, 0, 0, 0, 0)));
  EXPECT_FALSE(A(0, 100, 100, 100, 100, 100).Covers(A(1, 0, 0, 0, 0, 0)));
  EXPECT_TRUE(A(1, 0, 0, 0, 0, 0).Covers(A(1, 0, 0, 0, 0, 0)));

  // The order is partial. With 3 in different slots neither array is smaller, equal or greater, so
  // !(a < b) must not be read as a >= b.
  const CreditArray three0 = A(3, 0, 0, 0, 0, 0), three1 = A(0, 3, 0, 0, 0, 0);
  EXPECT_FALSE(three0 < three1);
  EXPECT_FALSE(three0 <= three1);
  EXPECT_FALSE(three0 > three1);
  EXPECT_FALSE(three0 >= three1);
  EXPECT_FALSE(three1 < three0);
  EXPECT_FALSE(three1 <= three0);
  EXPECT_FALSE(three1 > three0);
  EXPECT_FALSE(three1 >= three0);

  // One smaller slot is enough for < as long as no other slot is greater; equal arrays satisfy <=
  // and >= but not <.
  EXPECT_TRUE(A(1, 0, 0, 0, 0, 0) < A(1, 1, 0, 0, 0, 0));
  EXPECT_FALSE(A(1, 1, 0, 0, 0, 0) < A(1, 1, 0, 0, 0, 0));
  EXPECT_TRUE(A(1, 1, 0, 0, 0, 0) <= A(1, 1, 0, 0, 0, 0));
  EXPECT_TRUE(A(1, 1, 0, 0, 0, 0) > A(1, 0, 0, 0, 0, 0));
  EXPECT_TRUE(A(1, 1, 0, 0, 0, 0) >= A(1, 1, 0, 0, 0, 0));
}

TEST(CreditArray, ArithmeticIsExactIn64Bits)
{
  const long big = 4'000'000'000'000'000'000l;  // far beyond 32 bits and 2^53
  CreditArray a = A(big, 1, -2, 3, 0, 9'007'199'254'740'993l);
  CreditArray b = A(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(a + b, A(big + 1, 3, 1, 7, 5, 9'007'199'254'740'999l));
  EXPECT_EQ(a - b, A(big - 1, -1, -5, -1, -5, 9'007'199'254'740'987l));
  EXPECT_EQ(-a, A(-big, -1, 2, -3, 0, -9'007'199'254'740'993l));
  EXPECT_EQ(a.Total(), big + 1 - 2 + 3 + 9'007'199'254'740'993l);
  a += b;
  a -= b;
  EXPECT_EQ(a, A(big, 1, -2, 3, 0, 9'007'199'254'740'993l));

  // Wrapping is defined (no overflow trap), so a hostile amount cannot crash a check.
  CreditArray max;
  // Six times 2^63-1 is 3*2^64-6, which wraps to -6. The positive test then fails although the
  // slots are positive, so the sum counts in it too.
  max.ClearMax();
  EXPECT_EQ(max[0], std::numeric_limits<long>::max());
  EXPECT_EQ(max.Total(), -6);
  EXPECT_FALSE(max.IsStrictlyPositive(false));
  CreditArray min = A(std::numeric_limits<long>::min(), 0, 0, 0, 0, 0);
  // The smallest long has no positive counterpart in 64 bits, so negating it gives the same value
  // back.
  EXPECT_EQ((-min)[0], std::numeric_limits<long>::min());
}

TEST(CreditArray, Modifiers)
{
  CreditArray a = A(-1, 2, -3, 4, 0, -6);
  a.ZeroOutNegative();
  EXPECT_EQ(a, A(0, 2, 0, 4, 0, 0));
  // ClearMin is not the mirror of ClearMax: it sets the slots to -1, not to the smallest long.
  a.ClearMin();
  EXPECT_EQ(a, A(-1, -1, -1, -1, -1, -1));
  EXPECT_EQ(a.Total(), -6);
  a.Clear();
  EXPECT_TRUE(a.IsEmpty());
}

TEST(CreditArray, MakeBetSplitsOverSlotsOneZeroTwo)
{
  struct Case
  {
    CreditArray holding;
    unsigned long amount;
    CreditArray bet;
  };
  // Slot 1 is spent first, then 0, then 2. A bet of 10 from 4, 3, 9 takes 3, then 4, then 3 of the
  // 9. A bet of 50 takes the 16 that are there and does not fail, so a caller has to compare the
  // total with what it asked for.
  const Case cases[] = {
    {A(4, 3, 9, 100, 100, 100), 10, A(4, 3, 3, 0, 0, 0)}, {A(4, 3, 9, 100, 100, 100), 2, A(0, 2, 0, 0, 0, 0)},
    {A(4, 3, 9, 0, 0, 0), 50, A(4, 3, 9, 0, 0, 0)},       {A(4, 3, 9, 0, 0, 0), 0, A(0, 0, 0, 0, 0, 0)},
    {A(4, 3, 9, 0, 0, 0), 7, A(4, 3, 0, 0, 0, 0)},        {A(10, 0, 0, 0, 0, 0), 6, A(6, 0, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.amount);
    const CreditArray before = c.holding;
    EXPECT_EQ(c.holding.MakeBet(c.amount), c.bet);
    // MakeBet returns the split and does not deduct it from the holding.
    EXPECT_EQ(c.holding, before);
  }
}
