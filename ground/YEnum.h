/*
 * Turns one macro list into a small value class and a run-time table that links its names to its
 * numbers. YENUM expands the same entries several times: as the enumerators themselves, as quoted
 * text and as evaluated constants. Text and constants go into a function-local static Table, which
 * the class's string and checked number conversions reach through _table(). They stay in step
 * because both come from the same list in the same order. Table works only with strings and long
 * long; the casts back to the enumeration's type are made in the generated class.
 */
#pragma once

// Enumerations that carry a table of their value names.
//
//   YENUM(EJackpotMode, int32_t, None = -1, Random, LuckyNumber, Mystery)
//
// declares a class EJackpotMode holding one value. Its enumerators are reached as
// EJackpotMode::Random (of type EJackpotMode::_enumerated, so switch and comparisons
// work as on a plain enum); "+EJackpotMode::Random" makes an EJackpotMode of one.
// Each declared entry's text, cut at the first '=', blank, tab or newline, is its
// name. Conversions:
//   x._to_string()                    the name; "" for a value outside the table
//   E::_from_string(text)             exact name, throws yenum::EnumError
//   E::_from_string_nocase(text)      ASCII case ignored, throws yenum::EnumError
//   E::_from_integral(n)              a declared value, throws yenum::EnumError
//   ..._nothrow variants              std::nullopt instead of throwing
//   E::_names(), E::_values()         in declaration order
// A failed conversion's text is the enumeration's name followed by
// "::_from_string: invalid argument" (or "_from_string_nocase", "_from_integral").
// The table is built on first use, so it is ready whenever another unit's static
// initializer needs it. Up to 64 entries; no trailing comma.

#include "ground/detail/YEnumMacros.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yenum
{
// As a std::runtime_error, a failed conversion also reaches handlers written for that type or for
// std::exception.
class EnumError : public std::runtime_error
{
 public:
  using std::runtime_error::runtime_error;
};

namespace detail
{
// Lets "Name = 5" be evaluated as the enumerator Name: the cast binds to Name and
// the assignment of the initializer is swallowed.
template <typename E>
struct EatAssign
{
  // In "(EatAssign<E>)None = -1" the cast binds tighter than the assignment, so this wraps None
  // first, which already has the value -1 from the enum's own declaration. Being explicit, it
  // leaves no silent conversion from E to the wrapper.
  explicit constexpr EatAssign(E v) : value(v) {}
  // A template, because an initializer may be a literal, an expression or another enumerator. It
  // is constexpr and const, so it changes nothing and can take part in constant expressions.
  template <typename Any>
  constexpr const EatAssign& operator=(Any) const
  {
    // The right-hand side is dropped: the enum declaration has already applied it, so the wrapper
    // still carries the right value.
    return *this;
  }
  // Takes the enumerator out again, whether or not an assignment came in between; the
  // static_cast<E> in the macros below ends up here.
  constexpr operator E() const { return value; }
  E value;
};

// Knows nothing of the enumeration's type, so one implementation serves every YENUM class. No
// member function changes it after construction, so concurrent lookups in the shared static table
// need no lock.
class Table
{
 public:
  // Entry i of one list must belong to entry i of the other, and both need the same length. The
  // declarations are the raw entry texts, initializers included; the names are copied out of them,
  // so the pointers need not outlive the call.
  Table(const char* enumName, std::initializer_list<const char*> declarations, std::initializer_list<long long> values);

  // "" when the value has no name.
  const char* NameOf(long long value) const;
  bool Contains(long long value) const;
  // The first match in declaration order: with ignoreCase, names that differ only in case resolve
  // to the earlier one. No match is an empty optional, since any number, 0 and -1 included, may be
  // a declared value.
  std::optional<long long> Find(std::string_view name, bool ignoreCase) const;
  // Matches as Find does, but throws EnumError when nothing fits; ignoreCase also selects which
  // conversion the message names.
  long long FromName(std::string_view name, bool ignoreCase) const;
  // Returns its argument unchanged or throws, so the generated class casts to its enumerator type
  // only after the check has passed.
  long long FromIntegral(long long value) const;
  // A reference into the table, not a copy; it must not be used after the table is destroyed.
  const std::vector<std::string>& Names() const { return mNames; }

 private:
  std::string mEnumName;
  // Parallel to mValues: mNames[i] is the name of mValues[i]. Both keep declaration order and may
  // hold the same value under several names.
  std::vector<std::string> mNames;
  std::vector<long long> mValues;
};
}  // namespace detail
}  // namespace yenum

// Quotes an entry as written, so "None = -1" arrives whole and Table cuts the name from it. The
// first parameter only gives this macro the same shape as the two below, which need the enum type
// there.
#define YENUM_DETAIL_TEXT(unused, x) #x
// Here x must stay without parentheses. For None = -1 the inner part reads (EatAssign<E>)None =
// -1, which wraps None and then discards the -1; with (None = -1) the code would assign to an
// enumerator and not compile. The inner static_cast unwraps the enumerator and the outer one
// widens it to the table's long long. An entry without an initializer, such as Random, is simply
// wrapped and unwrapped.
#define YENUM_DETAIL_VALUE(E, x) static_cast<long long>(static_cast<E>((::yenum::detail::EatAssign<E>)x))
// The same unwrapping without the widening: _values() builds its array elements from enumerators,
// through the class's implicit constructor.
#define YENUM_DETAIL_ENUMERATOR(E, x) static_cast<E>((::yenum::detail::EatAssign<E>)x)

// The class converts implicitly from an enumerator but not from a plain number, which has to go
// through _from_integral and its check. The fixed underlying type lets _enumerated hold undeclared
// numbers too, hence the "" case of _to_string. With A = 1, B = 1 both names parse, yet _to_string
// gives "A" for either. Entries share the class's scope, so none may be called like the class or a
// member such as _value. The statics in _table() and _values() are initialised once, even when
// several threads make the first call. The expansion ends without a semicolon; the user writes it.
#define YENUM(Name, Underlying, ...)                                                                               \
  class Name                                                                                                       \
  {                                                                                                                \
   public:                                                                                                         \
    enum _enumerated : Underlying                                                                                  \
    {                                                                                                              \
      __VA_ARGS__                                                                                                  \
    };                                                                                                             \
    using _integral = Underlying;                                                                                  \
                                                                                                                   \
    constexpr Name(_enumerated value) : _value(value) {}                                                           \
    constexpr operator _enumerated() const { return _value; }                                                      \
    constexpr _integral _to_integral() const { return _value; }                                                    \
    const char* _to_string() const { return _table().NameOf(_value); }                                             \
                                                                                                                   \
    static constexpr const char* _name() { return #Name; }                                                         \
    static constexpr std::size_t _size() { return YENUM_DETAIL_COUNT(__VA_ARGS__); }                               \
    static bool _is_valid(_integral value) { return _table().Contains(value); }                                    \
    static Name _from_integral(_integral value) { return static_cast<_enumerated>(_table().FromIntegral(value)); } \
    static std::optional<Name> _from_integral_nothrow(_integral value)                                             \
    {                                                                                                              \
      if (!_is_valid(value)) return std::nullopt;                                                                  \
      return Name(static_cast<_enumerated>(value));                                                                \
    }                                                                                                              \
    static Name _from_string(std::string_view name)                                                                \
    {                                                                                                              \
      return static_cast<_enumerated>(_table().FromName(name, /*ignoreCase=*/false));                              \
    }                                                                                                              \
    static Name _from_string_nocase(std::string_view name)                                                         \
    {                                                                                                              \
      return static_cast<_enumerated>(_table().FromName(name, /*ignoreCase=*/true));                               \
    }                                                                                                              \
    static std::optional<Name> _from_string_nothrow(std::string_view name)                                         \
    {                                                                                                              \
      const auto value = _table().Find(name, /*ignoreCase=*/false);                                                \
      if (!value) return std::nullopt;                                                                             \
      return Name(static_cast<_enumerated>(*value));                                                               \
    }                                                                                                              \
    static std::optional<Name> _from_string_nocase_nothrow(std::string_view name)                                  \
    {                                                                                                              \
      const auto value = _table().Find(name, /*ignoreCase=*/true);                                                 \
      if (!value) return std::nullopt;                                                                             \
      return Name(static_cast<_enumerated>(*value));                                                               \
    }                                                                                                              \
    static const std::vector<std::string>& _names() { return _table().Names(); }                                   \
    static const std::array<Name, YENUM_DETAIL_COUNT(__VA_ARGS__)>& _values()                                      \
    {                                                                                                              \
      static const std::array<Name, YENUM_DETAIL_COUNT(__VA_ARGS__)> values = {                                    \
        {YENUM_DETAIL_MAP(YENUM_DETAIL_ENUMERATOR, _enumerated, __VA_ARGS__)}};                                    \
      return values;                                                                                               \
    }                                                                                                              \
    friend constexpr Name operator+(_enumerated value) { return Name(value); }                                     \
                                                                                                                   \
   private:                                                                                                        \
    static const ::yenum::detail::Table& _table()                                                                  \
    {                                                                                                              \
      static const ::yenum::detail::Table table(#Name, {YENUM_DETAIL_MAP(YENUM_DETAIL_TEXT, _, __VA_ARGS__)},      \
                                                {YENUM_DETAIL_MAP(YENUM_DETAIL_VALUE, _enumerated, __VA_ARGS__)}); \
      return table;                                                                                                \
    }                                                                                                              \
    _enumerated _value;                                                                                            \
  }
