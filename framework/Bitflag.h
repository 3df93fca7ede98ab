/*
 * Turns enumeration values into single bits of an unsigned word and walks the set bits back into
 * values. Set, Clear and Has share BitOf as their range check: a value outside the word gives the
 * mask 0, which sets, clears and matches nothing. An iterator works on its own copy of the word,
 * so changing the set during a loop does not change what that loop yields.
 */
#pragma once

// A set of values of a YENUM enumeration, held as the bits 1 << value of one word.
// Iterating yields the selected values in ascending order. Values outside 0 to the
// word's width are never selected.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>

template <typename E, typename Word = unsigned long>
class Bitflag
{
  static_assert(std::numeric_limits<Word>::is_integer && !std::numeric_limits<Word>::is_signed,
                "the bits live in an unsigned word");

 public:
  static constexpr int BitCount = std::numeric_limits<Word>::digits;

  constexpr Bitflag() = default;
  Bitflag(std::initializer_list<E> values)
  {
    for (E value : values) Set(value);
  }

  static Bitflag FromWord(Word bits)
  {
    Bitflag set;
    set.mBits = bits;
    return set;
  }

  Bitflag& Set(E value)
  {
    mBits |= BitOf(value);
    return *this;
  }
  Bitflag& Clear(E value)
  {
    mBits &= ~BitOf(value);
    return *this;
  }
  bool Has(E value) const { return (mBits & BitOf(value)) != 0; }
  bool Empty() const { return mBits == 0; }
  Word Bits() const { return mBits; }

  class const_iterator
  {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    using pointer = const E*;
    using reference = E;

    // Skip runs here too, so a new iterator already rests on a selected value, or equals end()
    // when none is left. With the bits 10 (binary 1010) the stops are 1, 3 and then BitCount.
    const_iterator(Word bits, int index) : mBits(bits), mIndex(index) { Skip(); }
    E operator*() const { return E::_from_integral(static_cast<typename E::_integral>(mIndex)); }
    const_iterator& operator++()
    {
      ++mIndex;
      Skip();
      return *this;
    }
    // Compares positions only, so both iterators must come from the same set.
    bool operator==(const const_iterator& other) const { return mIndex == other.mIndex; }
    bool operator!=(const const_iterator& other) const { return mIndex != other.mIndex; }

   private:
    void Skip()
    {
      while (mIndex < BitCount && (mBits & (Word(1) << mIndex)) == 0) ++mIndex;
    }
    Word mBits;
    int mIndex;
  };

  const_iterator begin() const { return const_iterator(mBits, 0); }
  const_iterator end() const { return const_iterator(mBits, BitCount); }

 private:
  static Word BitOf(E value)
  {
    const long long index = value._to_integral();
    return (index >= 0 && index < BitCount) ? (Word(1) << index) : Word(0);
  }

  Word mBits = 0;
};
