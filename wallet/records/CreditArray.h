#pragma once

// An amount of money in the wallet's six credit types: six signed 64-bit counts of credits,
// one per credit type, with their sum readable (never writable) as a seventh element.
// A plain value: no lock of its own; an array shared between threads is guarded by its
// owner's lock.
//
// Arithmetic wraps like two's complement instead of overflowing (no overflow is reported,
// but none is undefined either); callers that move money check their own bounds.

#include <array>
#include <stdexcept>
#include <string>

namespace credit
{
// Slots 0 to 5; 6 stands for the sum of all six.
enum CreditType : unsigned int
{
};

constexpr int CreditTypeCount = 6;
constexpr CreditType SumOfCredits = CreditType(6);

class CreditError : public std::runtime_error
{
 public:
  explicit CreditError(const std::string& message) : std::runtime_error(message) {}
};

class CreditArray
{
 public:
  static const CreditArray ZeroCredits;

  CreditArray() = default;
  explicit CreditArray(const std::array<long, 6ul>& amounts) : mCredits(amounts) {}
  // One slot set (every slot for the sum's index); above 6 throws std::out_of_range.
  CreditArray(CreditType type, long value);

  // Index 6 reads the sum; any other index outside 0..5 throws CreditError.
  long operator[](int index) const;
  long operator[](CreditType type) const;
  // Index 6 throws "Cannot alter the sum of all credits!", others outside 0..5
  // "No such credit type".
  long& operator[](int index);
  long& operator[](CreditType type);

  CreditArray& operator+=(const CreditArray& other);
  CreditArray& operator-=(const CreditArray& other);
  CreditArray operator-() const;
  long Total() const;

  bool operator==(const CreditArray& other) const { return mCredits == other.mCredits; }
  bool operator!=(const CreditArray& other) const { return !(*this == other); }
  explicit operator bool() const { return !IsEmpty(); }
  bool IsEmpty() const;
  bool IsZero() const { return Total() == 0; }
  bool IsStrictlyPositive(bool orZero) const;
  bool IsStrictlyNegative(bool orZero) const;
  // True when every slot in which other is positive holds at least as much here.
  bool Covers(const CreditArray& other) const;

  // Not a total order: see Covers.
  bool operator<(const CreditArray& other) const;
  bool operator<=(const CreditArray& other) const;
  bool operator>(const CreditArray& other) const;
  bool operator>=(const CreditArray& other) const;

  void Clear();
  void ZeroOutNegative();
  void ClearMin();
  void ClearMax();

  // Splits a bet over slots 1, 0 and 2 in that order, taking no more than each holds.
  CreditArray MakeBet(unsigned long amount) const;

  const std::array<long, 6ul>& Slots() const { return mCredits; }

 private:
  std::array<long, 6ul> mCredits{};
};

CreditArray operator+(const CreditArray& a, const CreditArray& b);
CreditArray operator-(const CreditArray& a, const CreditArray& b);
}  // namespace credit
