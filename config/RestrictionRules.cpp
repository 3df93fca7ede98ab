/*
 * Reads parameter rules from JSON, merges them and puts them to use. A rule starts out empty and
 * takes just what the JSON supplies, and a restriction that cannot be read counts as none.
 * Rulesets merge pattern by pattern through the addition of single rules, whose result depends on
 * the order of the operands. A finished ruleset either answers for one path or hands its limits to
 * a schema.
 */
#include "config/RestrictionRules.h"

#include "config/JsonSchema.h"

namespace
{
constexpr int64_t kAllRestrictions = EParameterRestrictions::All;

// Bits outside All are dropped from a number: 1033 (1024 + 8 + 1) masked with 1031 gives 1025.
int64_t ReadRestrictions(const Json::Value& json)
{
  if (json.isString()) {
    const auto found = EParameterRestrictions::_from_string_nocase_nothrow(json.asString());
    return found ? found->_to_integral() : 0;
  }
  // A whole number from 0 to 2^32-1 (the JSON library's isUInt says exactly that, reals included).
  if (json.isUInt()) return static_cast<int64_t>(json.asUInt()) & kAllRestrictions;
  return 0;
}
}  // namespace

ParameterRule ParameterRule::FromJSON(const Json::Value& json)
{
  ParameterRule rule;
  if (!json.isObject()) return rule;
  if (json.isMember("limits")) rule.limits.FillFromJSON(json["limits"]);
  if (json.isMember("restriction")) rule.restrictions = ReadRestrictions(json["restriction"]);
  return rule;
}

ParameterRule& ParameterRule::operator+=(const ParameterRule& other)
{
  restrictions |= other.restrictions;
  limits = other.limits;
  return *this;
}

ParameterRule operator+(const ParameterRule& a, const ParameterRule& b)
{
  ParameterRule sum(a);
  sum += b;
  return sum;
}

ParameterRule ParameterRuleset::Find(const JsonPath& path) const
{
  for (const auto& [pattern, rule] : *this)
    if (pattern.Match(path)) return rule;
  return ParameterRule();
}

void ParameterRuleset::Apply(JsonSchema& schema) const
{
  for (const auto& [pattern, rule] : *this) {
    const ParameterLimits& limits = rule.limits;
    schema.ForEachChildMatching(pattern,
                                [&limits](const JsonPath&, JsonSchema& member) { member.GetLimits().Merge(limits); });
  }
}

ParameterRuleset& ParameterRuleset::operator+=(const ParameterRuleset& other)
{
  for (const auto& [pattern, rule] : other) {
    // A pattern present on both sides keeps one entry: restriction bits add up, while the limits
    // come from other.
    auto found = find(pattern);
    if (found == end())
      emplace(pattern, rule);
    else
      found->second += rule;
  }
  return *this;
}

ParameterRuleset operator+(const ParameterRuleset& a, const ParameterRuleset& b)
{
  ParameterRuleset sum(a);
  sum += b;
  return sum;
}
