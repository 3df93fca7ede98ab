/*
 * Checks enumerations declared with YENUM: their tables of names and values, the conversions from
 * text and numbers, and their use as plain enums. A conversion comes in two forms: one throws
 * yenum::EnumError, the other, ending in _nothrow, returns an empty optional. The sample
 * enumerations cover a negative value, values computed from others and a declaration inside a
 * class.
 */
#include "ground/YEnum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{
// Constants without a value count on from the one before: None is -1, so Random is 0, LuckyNumber
// 1 and Mystery 2.
YENUM(EJackpotMode, int32_t, None = -1, Random, LuckyNumber, Mystery);
// The combined constants are 1 | 4 = 5 and 2 | 4 = 6. No constant is 3, which the tests of invalid
// values rely on.
YENUM(ELimitType, int32_t, None = 0, LessThan = 1, MoreThan = 2, Equal = 4, NotEqual = 8,
      LessThanOrEqual = LessThan | Equal, MoreThanOrEqual = MoreThan | Equal);
YENUM(ERamClearMode, int32_t, ClearCounters, Full, FactoryReset);

struct Holder
{
  // An enumeration declared inside a class works the same.
  YENUM(EInner, uint8_t, First = 3, Second);
};

// Takes a plain function pointer, so only lambdas without captures fit. The text for no exception
// matches no expected message, so a call that wrongly succeeds fails the comparison.
std::string ThrownText(void (*call)())
{
  try {
    call();
  } catch (const yenum::EnumError& e) {
    const std::runtime_error& asRuntime = e;  // callers catch it as std::runtime_error
    return asRuntime.what();
  }
  return "<nothing thrown>";
}
}  // namespace

TEST(YEnum, NamesAreTheDeclarationsCutAtTheFirstEqualsSignOrBlank)
{
  EXPECT_EQ(EJackpotMode::_names(), (std::vector<std::string>{"None", "Random", "LuckyNumber", "Mystery"}));
  EXPECT_EQ(ELimitType::_size(), 7u);
  EXPECT_STREQ(ELimitType(ELimitType::MoreThanOrEqual)._to_string(), "MoreThanOrEqual");
  EXPECT_EQ(ELimitType::MoreThanOrEqual, 6);
  EXPECT_STREQ(EJackpotMode::_name(), "EJackpotMode");
}

TEST(YEnum, EveryValueRoundTripsThroughItsNameAndItsNumber)
{
  for (EJackpotMode mode : EJackpotMode::_values()) {
    EXPECT_EQ(EJackpotMode::_from_string(mode._to_string()), mode);
    EXPECT_EQ(EJackpotMode::_from_integral(mode._to_integral()), mode);
  }
  EXPECT_EQ(EJackpotMode::_values().front(), EJackpotMode::None);
  // The unary plus turns the bare constant into the enumeration's class type, which has the member
  // functions.
  EXPECT_EQ((+EJackpotMode::None)._to_integral(), -1);
  EXPECT_EQ(Holder::EInner::_from_string("Second"), Holder::EInner::Second);
  EXPECT_EQ((+Holder::EInner::Second)._to_integral(), 4);
}

TEST(YEnum, ConversionFromTextIsExactOrIgnoresCase)
{
  struct Case
  {
    const char* text;
    // An empty optional means that the lookup must fail.
    std::optional<ERamClearMode> exact;
    std::optional<ERamClearMode> nocase;
  };
  const Case cases[] = {
    {"Full", +ERamClearMode::Full, +ERamClearMode::Full},
    {"full", std::nullopt, +ERamClearMode::Full},
    {"FACTORYRESET", std::nullopt, +ERamClearMode::FactoryReset},
    {"", std::nullopt, std::nullopt},
    {"Ful", std::nullopt, std::nullopt},
    {"Full ", std::nullopt, std::nullopt},
    {"ClearCounters", +ERamClearMode::ClearCounters, +ERamClearMode::ClearCounters},
  };
  // Case is the only leniency: "Ful" and "Full " fail both lookups, so neither a prefix nor a
  // trailing blank is accepted.
  for (const Case& c : cases) {
    EXPECT_EQ(ERamClearMode::_from_string_nothrow(c.text), c.exact) << c.text;
    EXPECT_EQ(ERamClearMode::_from_string_nocase_nothrow(c.text), c.nocase) << c.text;
  }
}

TEST(YEnum, FailedConversionsThrowTheEnumerationsNameAndTheOperation)
{
  EXPECT_EQ(ThrownText([] { ERamClearMode::_from_string("full"); }), "ERamClearMode::_from_string: invalid argument");
  EXPECT_EQ(ThrownText([] { ERamClearMode::_from_string_nocase("Fullish"); }),
            "ERamClearMode::_from_string_nocase: invalid argument");
  // Only listed values convert. 3 would be LessThan | MoreThan but has no constant, while 5 is
  // listed as LessThanOrEqual.
  EXPECT_EQ(ThrownText([] { ELimitType::_from_integral(3); }), "ELimitType::_from_integral: invalid argument");
  EXPECT_EQ(ELimitType::_from_integral_nothrow(3), std::nullopt);
  EXPECT_EQ(ELimitType::_from_integral_nothrow(5), ELimitType::LessThanOrEqual);
}

TEST(YEnum, AValueOutsideTheTableHasNoName)
{
  // The cast through the inner enum skips the checked conversion, so the object can hold 3. Its
  // name is then an empty string, not a null pointer.
  const ELimitType both = static_cast<ELimitType::_enumerated>(3);
  EXPECT_STREQ(both._to_string(), "");
  EXPECT_FALSE(ELimitType::_is_valid(3));
  EXPECT_TRUE(ELimitType::_is_valid(8));
}

TEST(YEnum, BehavesLikeAPlainEnumInSwitchesAndComparisons)
{
  const EJackpotMode mode = EJackpotMode::_from_string_nocase("luckynumber");
  int branch = 0;
  switch (mode) {
    case EJackpotMode::LuckyNumber: branch = 1; break;
    default: branch = 2; break;
  }
  EXPECT_EQ(branch, 1);
  EXPECT_TRUE(mode == EJackpotMode::LuckyNumber);
  EXPECT_TRUE(mode != EJackpotMode::Random);
  // Order follows the numbers, here -1 < 1; the map below needs that order for its keys.
  EXPECT_LT(EJackpotMode::None, mode);
  std::map<EJackpotMode, int> byMode{{EJackpotMode::Random, 1}, {mode, 2}};
  EXPECT_EQ(byMode.at(EJackpotMode::LuckyNumber), 2);
}
