/*
 * Checks limits on JSON values at three levels: a single comparison, a list of comparisons joined
 * by "any" or "all", and groups of lists that must hold together. Expected failure texts are
 * mostly compared whole, so rewording a message breaks these tests. The upper levels quote the
 * short text of the lower ones, which is why a change to the text of one limit also shows up in
 * the list and group messages. Later tests cover clamping a failing value, the JSON form and
 * parsing of bound texts.
 */
#include "config/ValueLimits.h"

#include <memory>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "config/tests/TestJson.h"

namespace
{
using configtest::ParseJson;

// The bound's JSON type matters as much as its value, as it picks the comparison: Less(10)
// compares as int, Less(1.5) as real and Less("b") as text.
ValueLimit Limit(ELimitType type, const Json::Value& value) { return ValueLimit(type, value); }
ValueLimit Less(const Json::Value& v) { return Limit(ELimitType::LessThan, v); }
ValueLimit More(const Json::Value& v) { return Limit(ELimitType::MoreThan, v); }
ValueLimit Eq(const Json::Value& v) { return Limit(ELimitType::Equal, v); }

// 3000000000 does not fit a signed 32-bit int, whose top is 2147483647. From 2^53 on a double can
// no longer hold each integer: 2^53 + 1 rounds to 2^53, so comparing through double would call the
// two equal.
const Json::Int64 kAbove2p31 = Json::Int64(3000000000);
const Json::Int64 k2p53 = Json::Int64(1) << 53;

struct LimitCase
{
  const char* name;
  ValueLimit limit;
  Json::Value value;
  bool passes;
  const char* message;  // the failure text; ignored when the value passes
};

TEST(ValueLimitTest, TestsValuesWithExactMessages)
{
  // The value is converted to the bound's type before comparing, so a failed conversion gives its
  // own message instead of a comparison text. Inclusive bounds share the wording of strict ones:
  // 11 against "<= 10" reports "not less than 10". 1e19 is refused by an int bound because int64
  // ends near 9.22e18.
  const std::vector<LimitCase> cases = {
    {"less int passes 9", Less(10), 9, true, ""},
    {"less int reads 9.5 as 9", Less(10), 9.5, true, ""},
    {"less int fails 10", Less(10), 10, false, "Value of 10 is not less than 10"},
    {"less int refuses text", Less(10), "abc", false, "Value is not convertible to int"},
    {"less-or-equal passes 10", Limit(ELimitType::LessThanOrEqual, 10), 10, true, ""},
    {"less-or-equal fails 11", Limit(ELimitType::LessThanOrEqual, 10), 11, false, "Value of 11 is not less than 10"},
    {"more fails -1", More(0), -1, false, "Value of -1 is not more than 0"},
    {"more-or-equal fails", Limit(ELimitType::MoreThanOrEqual, 1), 0, false, "Value of 0 is not more than 1"},
    {"not-equal fails 0", Limit(ELimitType::NotEqual, 0), 0, false, "Value of 0 equals 0, which is not allowed!"},
    {"equal fails 2", Eq(1), 2, false, "Value of 2 does not equal 1, which is not allowed"},
    {"equal true fails false", Eq(true), false, false, "Value of false does not equal true, which is not allowed"},
    {"bool only tests difference", Less(true), false, true, ""},
    {"bool less-than on equal value", Less(true), true, false, "Value of true is not less than true"},
    {"none with null passes null", ValueLimit(), Json::Value(), true, ""},
    {"none with null refuses 5", ValueLimit(), 5, false, "Value is not convertible to null"},
    {"real bound", Less(1.5), 1.4, true, ""},
    {"real bound fails", More(1.5), 1, false, "Value of 1 is not more than 1.5"},
    {"string equal", Eq("abc"), "abc", true, ""},
    {"string against number", Eq("abc"), 5, false, "Value of 5 does not equal \"abc\", which is not allowed"},
    {"string order", Less("b"), "a", true, ""},
    {"uint bound refuses negative", Less(Json::UInt64(5)), -1, false, "Value is not convertible to uint"},
    // 64-bit values compare exactly, above 2^31 and above 2^53.
    {"int above 2^31 passes", Less(kAbove2p31), kAbove2p31 - 1, true, ""},
    {"int above 2^31 fails", Less(kAbove2p31), kAbove2p31, false, "Value of 3000000000 is not less than 3000000000"},
    {"int above 2^53 not equal", Eq(k2p53 + 1), k2p53, false,
     "Value of 9007199254740992 does not equal 9007199254740993, which is not allowed"},
    {"int above 2^53 less", Less(k2p53 + 1), k2p53, true, ""},
    {"uint at the top", More(Json::UInt64(18446744073709551614ull)), Json::UInt64(18446744073709551615ull), true, ""},
    {"uint above int64 refused by int", Less(0), Json::UInt64(9223372036854775808ull), false,
     "Value is not convertible to int"},
    {"real outside int64 refused by int", Less(0), 1e19, false, "Value is not convertible to int"},
  };
  for (const LimitCase& c : cases) {
    // The marker text shows that a passing test leaves the caller's error string alone.
    std::string error = "untouched";
    EXPECT_EQ(c.limit.Test(c.value, &error), c.passes) << c.name;
    EXPECT_EQ(error, c.passes ? "untouched" : c.message) << c.name;
    // The verdict must be the same when the caller wants no message and passes null.
    EXPECT_EQ(c.limit.Test(c.value, nullptr), c.passes) << c.name;
  }
}

TEST(ValueLimitTest, RefusesEqualWithNotEqualAndBothBounds)
{
  try {
    // The cast is needed because 12 is a combination of flags without a name of its own. The
    // constructor itself must throw; FAIL is reached only if it does not.
    ValueLimit(static_cast<ELimitType::_enumerated>(12), 1);
    FAIL();
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.what(), "Value limit type cannot be both Equal and NotEqual!");
    EXPECT_EQ(e.ErrorCode(), SchemaGeneralError);
  }

  // Both bound bits test neither bound; asking why it failed has no name to give.
  const ValueLimit both(static_cast<ELimitType::_enumerated>(3), 5);
  EXPECT_FALSE(both.Test(1, nullptr));
  std::string error;
  try {
    // The exception comes from looking up a name for the message, so the same call with a null
    // error pointer just returns false.
    both.Test(1, &error);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "ELimitType::_from_integral: invalid argument");
  }
  EXPECT_EQ(both.ToString(), "");
}

TEST(ValueLimitTest, WritesShortTextAndJson)
{
  EXPECT_EQ(Less(10).ToString(), "<10");
  EXPECT_EQ(More(0).ToString(), ">0");
  EXPECT_EQ(Eq("x").ToString(), "=\"x\"");
  EXPECT_EQ(Limit(ELimitType::LessThanOrEqual, 2.5).ToString(), "<=2.5");
  EXPECT_EQ(Limit(ELimitType::MoreThanOrEqual, 1).ToString(), ">=1");
  EXPECT_EQ(Limit(ELimitType::NotEqual, Json::Value()).ToString(), "!=null");
  EXPECT_EQ(ValueLimit().ToString(), "");
  // All digits must survive: by way of a double this would print 9007199254740992.
  EXPECT_EQ(Less(k2p53 + 1).ToString(), "<9007199254740993");

  EXPECT_EQ(Limit(ELimitType::MoreThanOrEqual, 1).ToJSON(), ParseJson(R"({"type": "MoreThanOrEqual", "value": 1})"));
  // The type name is read without regard to case, and the value may be any JSON, here an array.
  const ValueLimit back(ParseJson(R"({"type": "lessthanorequal", "value": [1, 2]})"));
  // The unary plus turns the bare enum constant into a full enum object, which can be compared
  // with the member.
  EXPECT_EQ(back.type, +ELimitType::LessThanOrEqual);
  EXPECT_EQ(back.value, ParseJson("[1, 2]"));

  // Anything but an object with both members is a None limit with a null value.
  for (const char* text : {R"({"type": "Equal"})", R"({"value": 1})", "7", "[]", R"({"type": "Bogus", "value": 1})"}) {
    const ValueLimit limit(ParseJson(text));
    EXPECT_EQ(limit.type, +ELimitType::None) << text;
    // An unknown type name gives None as well, but the value kept with it is deliberately left
    // unchecked here.
    if (std::string(text).find("Bogus") == std::string::npos) {
      EXPECT_TRUE(limit.value.isNull()) << text;
    }
  }
  // A "type" that is not a text is refused by the JSON library.
  EXPECT_ANY_THROW(ValueLimit(ParseJson(R"({"type": 5, "value": 1})")));
}

TEST(ValueLimitListTest, OrsItsLimitsAndDescribesThem)
{
  const ValueLimitList options = {Eq(1), Eq(2)};
  std::string error;
  // The second argument chooses the rule: false needs one passing limit, true needs them all. The
  // same 15 against >0 and <10 therefore fails below with true, as only >0 holds, and passes with
  // false.
  EXPECT_TRUE(options.Test(2, false, &error));
  EXPECT_FALSE(options.Test(3, false, &error));
  EXPECT_EQ(error, "Value 3 is invalid [=1 (or) =2] // none of the conditions were satisfied");

  const ValueLimitList range = {More(0), Less(10)};
  EXPECT_TRUE(range.Test(5, true, &error));
  EXPECT_FALSE(range.Test(15, true, &error));
  // The "(or)" between limits appears in both modes; only the ending tells which rule was applied.
  EXPECT_EQ(error, "Value 15 is invalid [>0 (or) <10] // all of the conditions must be satisfied");
  EXPECT_TRUE(range.Test(15, false, nullptr));

  // An empty list sets no condition, so it accepts any value even when all must pass.
  EXPECT_TRUE(ValueLimitList().Test("anything", true, nullptr));
  // None limits drop out of the text together with their separators.
  EXPECT_EQ((ValueLimitList{ValueLimit(), Eq(1), ValueLimit(), Eq(2)}).Description(), "=1 (or) =2");

  EXPECT_TRUE(options.IsOnlyOptions());
  EXPECT_FALSE(range.IsOnlyOptions());
  EXPECT_FALSE(ValueLimitList().IsOnlyOptions());
  // An inclusive bound also accepts its own value, yet it is not an option: only Equal limits
  // count, and an empty list has none.
  EXPECT_FALSE((ValueLimitList{Eq(1), Limit(ELimitType::MoreThanOrEqual, 1)}).IsOnlyOptions());
}

// Fills the groups directly, without Add or AddList, so tests can also build empty groups that
// those would skip. The interval is the step used to get off a strict bound.
ParameterLimits Groups(std::vector<ValueLimitList> groups, double interval = 0.0)
{
  ParameterLimits limits;
  limits.groups = std::move(groups);
  limits.interval = interval;
  return limits;
}

TEST(ParameterLimitsTest, AndsGroupsWithExactMessages)
{
  const ParameterLimits limits = Groups({{More(0)}, {Less(10)}});
  std::string error;
  EXPECT_TRUE(limits.Test(5, &error));
  EXPECT_FALSE(limits.Test(15, &error));
  // 15 passes the first group and fails the second. The message starts with the description of all
  // groups, then adds the failing group's own message.
  EXPECT_EQ(error,
            "Value 15 is invalid [>0 AND <10] // Value 15 is invalid [<10] // none of the conditions were satisfied");

  EXPECT_TRUE(ParameterLimits().Test(15, &error));
  EXPECT_EQ(ParameterLimits().Description(), "");
  EXPECT_EQ(Groups({{Less(10)}, {Eq(1), Eq(2)}}).Description(), "<10 AND =1 (or) =2");
  // A group that describes as nothing gets no separator after it.
  EXPECT_EQ(Groups({{Less(10)}, {ValueLimit()}}).Description(), "<10 AND ");
  EXPECT_EQ(Groups({{ValueLimit()}, {Less(10)}}).Description(), "<10");
}

// A null fallback stands for none given, and a null expected value means that no passing value was
// found.
struct ClampCase
{
  const char* name;
  ParameterLimits limits;
  Json::Value value;
  Json::Value fallback;
  Json::Value expected;
};

TEST(ParameterLimitsTest, TestNoThrowFindsTheNearestPassingValue)
{
  // With a step of 1, 15 fails <10 and becomes 10 - 1 = 9, while -3 fails >0 and becomes 0 + 1 =
  // 1. Between >0 and <1 the candidates are 1 and 0, which both fail, so the result is null. Text
  // has no step, so only an inclusive text bound can be returned.
  const ParameterLimits window = Groups({{More(0)}, {Less(10)}}, 1.0);
  const std::vector<ClampCase> cases = {
    {"passing value stays", window, 5, Json::Value(), 5},
    {"above: below the strict bound", window, 15, Json::Value(), 9.0},
    {"below: above the strict bound", window, -3, Json::Value(), 1.0},
    {"passing fallback", window, 15, 3, 3},
    {"failing fallback is clamped", window, 15, 20, 9.0},
    {"no candidate passes", Groups({{More(0)}, {Less(1)}}, 1.0), -5, Json::Value(), Json::Value()},
    {"first allowed option", Groups({{Eq(1), Eq(2)}}), 3, Json::Value(), 1},
    {"inclusive bound itself", Groups({{Limit(ELimitType::LessThanOrEqual, 10)}}), 12, Json::Value(), 10},
    {"non-number strict bound is no way out", Groups({{Less("m")}}), "z", Json::Value(), Json::Value()},
    {"non-number inclusive bound itself", Groups({{Limit(ELimitType::LessThanOrEqual, "m")}}), "z", Json::Value(), "m"},
    {"no groups keep anything", ParameterLimits(), "x", Json::Value(), "x"},
  };
  for (const ClampCase& c : cases) {
    const Json::Value result = c.limits.TestNoThrow(c.value, c.fallback);
    EXPECT_EQ(result, c.expected) << c.name << ": got " << jsonlimits::CompactText(result);
    // The step is a double, so a stepped bound comes back as real 9.0, whereas an option or
    // inclusive bound keeps its own type: 12 becomes the int 10.
    EXPECT_EQ(result.type(), c.expected.type()) << c.name;
  }
}

TEST(ParameterLimitsTest, AddAddListAndMergeSkipEmptyGroups)
{
  ParameterLimits limits;
  limits.interval = 0.5;
  limits.Add(ValueLimit());
  limits.AddList(ValueLimitList());
  EXPECT_TRUE(limits.IsEmpty());
  limits.Add(Less(3));
  limits.AddList({Eq(1), Eq(2)});
  // Add makes a group of its single limit, and AddList keeps its limits together as one group.
  ASSERT_EQ(limits.groups.size(), 2u);

  ParameterLimits other = Groups({{}, {More(0)}, {}}, 7.0);
  limits.Merge(other);
  // Only {>0} is taken over from the three merged groups, giving 2 + 1 = 3. The target's own
  // interval stays.
  ASSERT_EQ(limits.groups.size(), 3u);
  EXPECT_EQ(limits.groups[2], ValueLimitList{More(0)});
  EXPECT_EQ(limits.interval, 0.5);
}

TEST(ParameterLimitsTest, ReadsAndWritesTheJsonForm)
{
  ParameterLimits limits;
  limits.interval = 2.0;
  limits.FillFromJSON(ParseJson(R"([[{"type": "lessthan", "value": 5}], [], 7, [3]])"));
  // Of the four elements, [] and 7 are skipped. [3] still counts as a group, its 3 turning into a
  // None limit.
  ASSERT_EQ(limits.groups.size(), 2u);
  EXPECT_EQ(limits.groups[0], ValueLimitList{Less(5)});
  ASSERT_EQ(limits.groups[1].size(), 1u);
  EXPECT_EQ(limits.groups[1][0].type, +ELimitType::None);
  EXPECT_TRUE(limits.groups[1][0].value.isNull());
  EXPECT_EQ(limits.interval, 2.0);

  // An object's member values count as groups too; other values add nothing.
  ParameterLimits fromObject;
  fromObject.FillFromJSON(ParseJson(R"({"g": [{"type": "Equal", "value": "a"}]})"));
  EXPECT_EQ(fromObject.groups.size(), 1u);
  fromObject.FillFromJSON(ParseJson("5"));
  // The group read before is still there: reading a plain number does not clear it.
  EXPECT_EQ(fromObject.groups.size(), 1u);

  const ParameterLimits written = Groups({{Less(10)}, {Eq(1), Eq(2)}}, 3.0);
  EXPECT_EQ(written.ToJSON(), ParseJson(R"([[{"type": "LessThan", "value": 10}],
                          [{"type": "Equal", "value": 1}, {"type": "Equal", "value": 2}]])"));
  ParameterLimits readBack;
  readBack.FillFromJSON(written.ToJSON());
  EXPECT_EQ(readBack.groups, written.groups);
  EXPECT_EQ(readBack.interval, 0.0);  // the step is not part of the form
}

TEST(ParameterLimitsTest, OptionsAndTextBlocks)
{
  const ParameterLimits limits = Groups({{More(0)}, {Eq(1), Eq(2)}, {Eq(3)}});
  // Only the first group made of options is returned; {=3} is not joined to it.
  EXPECT_EQ(limits.GetOptions(), (ValueLimitList{Eq(1), Eq(2)}));
  EXPECT_TRUE(Groups({{More(0)}}).GetOptions().empty());

  // The text is parsed as JSON, so a string bound needs its quotes: "t" in quotes is accepted,
  // bare abc is refused below.
  EXPECT_EQ(ParameterLimits::parseBlock("5"), 5);
  EXPECT_EQ(ParameterLimits::parseBlock("[1, 2]"), ParseJson("[1,2]"));
  EXPECT_EQ(ParameterLimits::parseBlock("\"t\""), "t");
  try {
    ParameterLimits::parseBlock("");
    FAIL();
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.what(), "Argument after parameter limit comparator cannot be empty");
    EXPECT_EQ(e.ErrorCode(), SchemaGeneralError);
  }
  try {
    ParameterLimits::parseBlock("abc");
    FAIL();
  } catch (const SchemaError& e) {
    const std::string prefix = "Argument after parameter limit comparator is not a valid value: ";
    // Only the prefix is fixed, as the rest is the parser's own explanation; it just must not be
    // empty.
    EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    EXPECT_GT(std::string(e.what()).size(), prefix.size());
  }
}
}  // namespace
