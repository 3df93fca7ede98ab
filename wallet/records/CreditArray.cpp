/*
 * Implements slot-wise arithmetic, comparison and bet splitting on six credit counts. Additions,
 * subtractions and negations go through the wrapping helpers, so extreme values never reach signed
 * overflow. The int index operators check the range and hand over to the CreditType ones, which
 * decide what the sum's index means: a read computes it, a write throws. Comparisons are built on
 * Covers, which works slot by slot, with the total added for the strict forms.
 */
#include "wallet/records/CreditArray.h"

#include <algorithm>
#include <limits>

namespace credit
{
namespace
{
// Two's-complement wrapping without undefined behaviour.
long WrapAdd(long a, long b) { return long(static_cast<unsigned long>(a) + static_cast<unsigned long>(b)); }
long WrapSub(long a, long b) { return long(static_cast<unsigned long>(a) - static_cast<unsigned long>(b)); }
// The smallest long has no positive counterpart and comes back unchanged.
long WrapNeg(long a) { return long(0ul - static_cast<unsigned long>(a)); }
}  // namespace

const CreditArray CreditArray::ZeroCredits;

CreditArray::CreditArray(CreditType type, long value)
{
  if (type == SumOfCredits) {
    mCredits.fill(value);
    return;
  }
  mCredits.at(static_cast<std::size_t>(type)) = value;
}

long CreditArray::operator[](int index) const
{
  // The cast turns a negative index into a huge unsigned one, so a single comparison rejects both
  // ends.
  const unsigned int slot = static_cast<unsigned int>(index);
  if (slot > 6) throw CreditError("No such credit type");
  return (*this)[CreditType(slot)];
}

long CreditArray::operator[](CreditType type) const
{
  if (type == SumOfCredits) return Total();
  if (static_cast<unsigned int>(type) > 6) throw CreditError("No such credit type");
  return mCredits[type];
}

long& CreditArray::operator[](int index)
{
  const unsigned int slot = static_cast<unsigned int>(index);
  // 6 is let through on purpose, so that the overload below can answer it with its own message
  // about the sum.
  if (slot > 6) throw CreditError("No such credit type");
  return (*this)[CreditType(slot)];
}

long& CreditArray::operator[](CreditType type)
{
  if (type == SumOfCredits) throw CreditError("Cannot alter the sum of all credits!");
  if (static_cast<unsigned int>(type) > 6) throw CreditError("No such credit type");
  return mCredits[type];
}

CreditArray& CreditArray::operator+=(const CreditArray& other)
{
  for (int i = 0; i < CreditTypeCount; ++i) mCredits[i] = WrapAdd(mCredits[i], other[i]);
  return *this;
}

CreditArray& CreditArray::operator-=(const CreditArray& other)
{
  for (int i = 0; i < CreditTypeCount; ++i) mCredits[i] = WrapSub(mCredits[i], other[i]);
  return *this;
}

CreditArray CreditArray::operator-() const
{
  CreditArray result;
  for (int i = 0; i < CreditTypeCount; ++i) result.mCredits[i] = WrapNeg(mCredits[i]);
  return result;
}

long CreditArray::Total() const
{
  long sum = 0;
  for (long amount : mCredits) sum = WrapAdd(sum, amount);
  return sum;
}

bool CreditArray::IsEmpty() const
{
  return std::all_of(mCredits.begin(), mCredits.end(), [](long amount) { return amount == 0; });
}

// A single negative slot fails the test whatever the total is. With orZero set, an array of zeros
// passes too.
bool CreditArray::IsStrictlyPositive(bool orZero) const
{
  for (long amount : mCredits)
    if (amount < 0) return false;
  return Total() > 0 || orZero;
}

bool CreditArray::IsStrictlyNegative(bool orZero) const
{
  for (long amount : mCredits)
    if (amount > 0) return false;
  return Total() < 0 || orZero;
}

// Slots where other is zero or negative demand nothing, so even a negative slot here covers a zero
// there.
bool CreditArray::Covers(const CreditArray& other) const
{
  for (int i = 0; i < CreditTypeCount; ++i)
    if (other.mCredits[i] > 0 && mCredits[i] < other.mCredits[i]) return false;
  return true;
}

// Two arrays can be unordered: with 1 in slot 0 against 1 in slot 1, neither covers the other and
// all four operators return false.
bool CreditArray::operator<(const CreditArray& other) const { return other.Covers(*this) && Total() < other.Total(); }
bool CreditArray::operator<=(const CreditArray& other) const { return other.Covers(*this); }
bool CreditArray::operator>(const CreditArray& other) const { return Covers(other) && Total() > other.Total(); }
bool CreditArray::operator>=(const CreditArray& other) const { return Covers(other); }

void CreditArray::Clear() { mCredits.fill(0); }

void CreditArray::ZeroOutNegative()
{
  for (long& amount : mCredits) amount = std::max(amount, 0l);
}

void CreditArray::ClearMin() { mCredits.fill(-1); }

void CreditArray::ClearMax() { mCredits.fill(std::numeric_limits<long>::max()); }

// With 30, 50 and 40 in slots 0, 1 and 2, a bet of 100 takes 50 from slot 1, 30 from slot 0 and
// the last 20 from slot 2. If the three hold too little, the result simply totals less than the
// amount, so a caller must compare the total. This array is not changed.
CreditArray CreditArray::MakeBet(unsigned long amount) const
{
  CreditArray bet;
  const long wanted = static_cast<long>(amount);
  if (wanted == 0) return bet;
  if (mCredits[1] >= wanted) {
    bet.mCredits[1] = wanted;
    return bet;
  }
  bet.mCredits[1] = mCredits[1];
  const long afterSlot1 = WrapSub(wanted, mCredits[1]);
  bet.mCredits[0] = std::min(mCredits[0], afterSlot1);
  const long taken = WrapAdd(mCredits[1], mCredits[0]);
  // Slot 2 is used only when everything in slots 1 and 0 falls short of the bet.
  if (taken < wanted) bet.mCredits[2] = std::min(mCredits[2], WrapSub(wanted, taken));
  return bet;
}

CreditArray operator+(const CreditArray& a, const CreditArray& b)
{
  CreditArray result(a);
  result += b;
  return result;
}

CreditArray operator-(const CreditArray& a, const CreditArray& b)
{
  CreditArray result(a);
  result -= b;
  return result;
}
}  // namespace credit
