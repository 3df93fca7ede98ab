/*
 * These tests cover ParameterRule, a restriction bit mask plus value limits, and ParameterRuleset,
 * a sorted map from path patterns to rules. Rules are read from JSON or built by hand, combined
 * with + and +=, and looked up by path with Find. Combining is lopsided: restriction bits from
 * both sides are joined, but the limits come from the right side alone. Find depends on the order
 * of the map, since the first match wins.
 */
#include "config/RestrictionRules.h"

#include <memory>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "config/tests/TestJson.h"

namespace
{
using configtest::ParseJson;

struct RestrictionCase
{
  const char* json;
  int64_t restrictions;
};

// Numbers are cut down to the known bits 1, 2, 4 and 1024, which add up to 1031. So 4294967295,
// with all 32 bits set, gives 1031, while 4096 has no known bit and gives 0. One more, 4294967296,
// also gives 0. Names ignore case but cannot be joined with "|", and input of a wrong kind yields
// 0 instead of an error.
TEST(ParameterRuleTest, ReadsRestrictionsFromNamesAndNumbers)
{
  const std::vector<RestrictionCase> cases = {
    {R"({"restriction": "hidden"})", 1024},
    {R"({"restriction": "UNEDITABLE"})", 1},
    {R"({"restriction": "All"})", 1031},
    {R"({"restriction": 1025})", 1025},
    {R"({"restriction": 1025.0})", 1025},
    {R"({"restriction": 4096})", 0},
    {R"({"restriction": 4294967295})", 1031},
    {R"({"restriction": 4294967296})", 0},
    {R"({"restriction": 1031.5})", 0},
    {R"({"restriction": -1})", 0},
    {R"({"restriction": "Uneditable|Hidden"})", 0},
    {R"({"restriction": "1"})", 0},
    {R"({"restriction": true})", 0},
    {R"({"restriction": [1]})", 0},
    {R"({})", 0},
    {"null", 0},
    {"[1, 2]", 0},
  };
  // The JSON text is printed on failure, as the loop would otherwise not show which case broke.
  for (const RestrictionCase& c : cases)
    EXPECT_EQ(ParameterRule::FromJSON(ParseJson(c.json)).restrictions, c.restrictions) << c.json;
}

TEST(ParameterRuleTest, ReadsLimitsAndKnowsWhenItIsSet)
{
  const ParameterRule rule = ParameterRule::FromJSON(ParseJson(R"({"limits": [[{"type": "MoreThan", "value": 0}]]})"));
  ASSERT_EQ(rule.limits.groups.size(), 1u);
  EXPECT_EQ(rule.limits.groups[0], ValueLimitList{ValueLimit(ELimitType::MoreThan, 0)});
  EXPECT_TRUE(static_cast<bool>(rule));
  EXPECT_FALSE(!rule);

  ParameterRule empty;
  // A step alone does not make a rule count as set; it takes a restriction bit or a limit group.
  empty.limits.interval = 5.0;
  EXPECT_FALSE(static_cast<bool>(empty));
  EXPECT_TRUE(!empty);

  ParameterRule flagged;
  flagged.restrictions = EParameterRestrictions::RamClear;
  EXPECT_TRUE(static_cast<bool>(flagged));
}

TEST(ParameterRuleTest, CombiningOrsRestrictionsAndTakesTheRightLimits)
{
  ParameterRule left;
  left.restrictions = EParameterRestrictions::Uneditable;
  left.limits.Add(ValueLimit(ELimitType::LessThan, 5));
  left.limits.interval = 2.0;
  ParameterRule right;
  right.restrictions = EParameterRestrictions::Hidden;

  // 1 | 1024 gives 1025. The right rule has no limits, so the "<5" group and the step 2.0 of the
  // left are both lost.
  const ParameterRule sum = left + right;
  EXPECT_EQ(sum.restrictions, 1025);
  EXPECT_TRUE(sum.limits.groups.empty());
  EXPECT_EQ(sum.limits.interval, 0.0);
  EXPECT_EQ(left.restrictions, 1);  // operator+ leaves its operands alone

  ParameterRule withLimits;
  withLimits.limits.Add(ValueLimit(ELimitType::MoreThan, 1));
  withLimits.limits.interval = 0.5;
  // Here the right side does bring limits, and its group and step replace the empty ones. The bits
  // stay, as OR with 0 changes nothing.
  right += withLimits;
  EXPECT_EQ(right.restrictions, 1024);
  EXPECT_EQ(right.limits.groups.size(), 1u);
  EXPECT_EQ(right.limits.interval, 0.5);
}

ParameterRule RuleWithRestrictions(int64_t restrictions)
{
  ParameterRule rule;
  rule.restrictions = restrictions;
  return rule;
}

struct FindCase
{
  const char* path;
  int64_t restrictions;  // of the rule found; 0 for the empty rule
};

// A more exact pattern gets no preference: "a.x" finds 2, not 1, because "*.x" sorts first. Adding
// a broad pattern can thus hide narrower rules after it.
TEST(ParameterRulesetTest, FindsTheFirstMatchingRuleInPathOrder)
{
  ParameterRuleset rules;
  rules[JsonPathPattern("a.x")] = RuleWithRestrictions(1);
  rules[JsonPathPattern("*.x")] = RuleWithRestrictions(2);
  rules[JsonPathPattern("b")] = RuleWithRestrictions(4);
  rules[JsonPathPattern("c.*")] = RuleWithRestrictions(1024);
  ASSERT_EQ(rules.begin()->first.ToString(), "*.x");  // "*" sorts before letters

  const std::vector<FindCase> cases = {
    {"a.x", 2},  // '*.x' is tried before 'a.x'
    {"b", 2},    // '*.x' matches every one-step path
    {"c.q", 2},  // and, after its wildcard, any second step
    {"c", 2},   {"", 2},
  };
  for (const FindCase& c : cases) EXPECT_EQ(rules.Find(JsonPath(c.path)).restrictions, c.restrictions) << c.path;

  // A path shorter than the pattern matches, so even the empty path finds this rule. A longer one
  // does not, unless the pattern has a wildcard, as the next ruleset shows.
  ParameterRuleset plain;
  plain[JsonPathPattern("a")] = RuleWithRestrictions(1);
  EXPECT_EQ(plain.Find(JsonPath("a")).restrictions, 1);
  EXPECT_EQ(plain.Find(JsonPath("")).restrictions, 1);
  EXPECT_EQ(plain.Find(JsonPath("a.b")).restrictions, 0);

  ParameterRuleset wildcard;
  wildcard[JsonPathPattern("a.*")] = RuleWithRestrictions(4);
  for (const char* path : {"a", "a.b", "a.b.c"}) EXPECT_EQ(wildcard.Find(JsonPath(path)).restrictions, 4) << path;
  EXPECT_EQ(wildcard.Find(JsonPath("b.a")).restrictions, 0);

  // Without a match the result is an empty rule, so callers need no separate check for "not
  // found".
  const ParameterRule none = ParameterRuleset().Find(JsonPath("a"));
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.limits.interval, 0.0);
}

TEST(ParameterRulesetTest, FindCopiesLimitsAndInterval)
{
  ParameterRuleset rules;
  ParameterRule rule;
  rule.limits.Add(ValueLimit(ELimitType::LessThan, 100));
  rule.limits.interval = 5.0;
  rules[JsonPathPattern("net.port")] = rule;
  const ParameterRule found = rules.Find(JsonPath("net.port"));
  EXPECT_EQ(found.limits.groups, rule.limits.groups);
  // Find passes the step on together with the groups, while applying a ruleset to a schema leaves
  // the step of the member as it was.
  EXPECT_EQ(found.limits.interval, 5.0);
}

TEST(ParameterRulesetTest, AddingRulesetsCombinesEqualPatterns)
{
  ParameterRuleset base;
  ParameterRule limited;
  limited.restrictions = 1;
  limited.limits.Add(ValueLimit(ELimitType::LessThan, 5));
  base[JsonPathPattern("a.b")] = limited;
  base[JsonPathPattern("keep")] = RuleWithRestrictions(4);

  ParameterRuleset added;
  added[JsonPathPattern("a.b")] = RuleWithRestrictions(2);
  added[JsonPathPattern("new")] = RuleWithRestrictions(1024);

  // For the shared pattern the rules are combined as single rules are: 1 | 2 gives 3, and the "<5"
  // limit is dropped because the added rule has none. Patterns found on one side only are taken
  // over as they are.
  const ParameterRuleset sum = base + added;
  ASSERT_EQ(sum.size(), 3u);
  const ParameterRule& ab = sum.at(JsonPathPattern("a.b"));
  EXPECT_EQ(ab.restrictions, 3);
  EXPECT_TRUE(ab.limits.groups.empty());
  EXPECT_EQ(sum.at(JsonPathPattern("keep")).restrictions, 4);
  EXPECT_EQ(sum.at(JsonPathPattern("new")).restrictions, 1024);
  EXPECT_EQ(base.at(JsonPathPattern("a.b")).limits.groups.size(), 1u);  // operands unchanged

  // The in-place form must give the same result, but it changes base, so it comes after the check
  // that + left base alone.
  base += added;
  EXPECT_EQ(base.size(), 3u);
  EXPECT_EQ(base.at(JsonPathPattern("a.b")).restrictions, 3);
}
}  // namespace
