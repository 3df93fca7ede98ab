#pragma once

#include <cstdint>
#include <map>

#include <json/value.h>

#include "config/JsonPath.h"
#include "config/ValueLimits.h"
#include "ground/YEnum.h"

class JsonSchema;

// Bit flags; what each one withholds from a user is decided where the flags are tested.
YENUM(EParameterRestrictions, int64_t, None = 0, Uneditable = 1, RamClear = 2, LogicDoor = 4, Hidden = 1024,
      All = 1031);

// How one value may be handled: restriction flags and value limits.
class ParameterRule
{
 public:
  // Both members optional: "restriction" (a flag name, any case, or a whole number whose
  // bits of All count) and "limits" (groups of limit objects). Nothing is reported.
  static ParameterRule FromJSON(const Json::Value& json);

  // Set when it restricts something or carries a limit group; the interval alone does not count.
  explicit operator bool() const { return restrictions != 0 || !limits.groups.empty(); }
  bool operator!() const { return !static_cast<bool>(*this); }

  // Restrictions accumulate; the right side's limits replace ours, even when it has none.
  ParameterRule& operator+=(const ParameterRule& other);

  int64_t restrictions = 0;
  ParameterLimits limits;
};

ParameterRule operator+(const ParameterRule& a, const ParameterRule& b);

// Rules by path pattern, tried in path order: at a step where patterns differ, an index
// step comes first, then "*", then names beginning with a digit or letter.
class ParameterRuleset : public std::map<JsonPathPattern, ParameterRule>
{
 public:
  // A copy of the first rule whose pattern matches path; the empty rule when none does.
  ParameterRule Find(const JsonPath& path) const;
  // Appends every rule's limit groups (not its restrictions) to the schema members its
  // pattern selects, after their own groups; their intervals stay.
  void Apply(JsonSchema& schema) const;
  ParameterRuleset& operator+=(const ParameterRuleset& other);
};

ParameterRuleset operator+(const ParameterRuleset& a, const ParameterRuleset& b);
