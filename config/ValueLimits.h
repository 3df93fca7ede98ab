#pragma once

#include <list>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

#include "ground/YEnum.h"

class JsonSchema;

// Bit sets: 1 less-than, 2 more-than, 4 equal, 8 not-equal.
YENUM(ELimitType, int32_t, None = 0, LessThan = 1, MoreThan = 2, Equal = 4, NotEqual = 8, LessThanOrEqual = 5,
      MoreThanOrEqual = 6);

enum ESchemaErrorCode
{
  // Any error of building, editing or reading schemas and limits.
  SchemaGeneralError = 0,
  // A schema member asked for does not exist, or a value fails a schema check.
  SchemaMemberError = 1
};

class SchemaError : public std::runtime_error
{
 public:
  SchemaError(const std::string& message, ESchemaErrorCode code = SchemaGeneralError) :
      std::runtime_error(message),
      mCode(code)
  {
  }
  ESchemaErrorCode ErrorCode() const { return mCode; }

 private:
  ESchemaErrorCode mCode;
};

// One comparison of a JSON value. The JSON type of the limit's value decides how values
// compare: int and uint as 64-bit integers, real as doubles, bool as equal/not equal only,
// and every other type with the JSON library's own equality and order.
class ValueLimit
{
 public:
  ValueLimit() = default;
  // Refuses a type with both the Equal and the NotEqual bit.
  ValueLimit(ELimitType limitType, const Json::Value& limitValue);
  // The JSON form {"type": name, "value": value}; anything else gives a None limit.
  explicit ValueLimit(const Json::Value& json);

  // On failure writes the reason to *error (when given); on success leaves it untouched.
  bool Test(const Json::Value& v, std::string* error) const;
  Json::Value ToJSON() const;
  std::string ToString() const;

  bool operator==(const ValueLimit& other) const { return type == other.type && value == other.value; }
  bool operator!=(const ValueLimit& other) const { return !(*this == other); }

  ELimitType type = ELimitType::None;
  Json::Value value;
};

// OR between its limits; the empty list passes everything.
class ValueLimitList : public std::vector<ValueLimit>
{
 public:
  using std::vector<ValueLimit>::vector;

  // all=false: passes when any limit passes; all=true: only when every limit passes.
  bool Test(const Json::Value& v, bool all, std::string* error) const;
  std::string Description() const;
  // Not empty and every limit exactly Equal: a set of allowed values.
  bool IsOnlyOptions() const;
};

// AND between its groups, plus the step by which TestNoThrow moves a candidate past a
// strict bound (schemas also snap number values to it).
class ParameterLimits
{
 public:
  void Add(const ValueLimit& limit);
  void AddList(const ValueLimitList& list);
  void Merge(const ParameterLimits& other);

  void FillFromJSON(const Json::Value& json);
  Json::Value ToJSON() const;

  bool Test(const Json::Value& v, std::string* error) const;
  // value when it passes; else the fallback's own result (when fallback is not null);
  // else the nearest value that passes, or null.
  Json::Value TestNoThrow(const Json::Value& value, const Json::Value& fallback) const;

  std::string Description() const;
  ValueLimitList GetOptions() const;

  const std::vector<ValueLimitList>& Groups() const { return groups; }
  bool IsEmpty() const { return groups.empty(); }

  // The schema of the JSON form of limits, built once on first use.
  static const JsonSchema& Schema();
  // Reads the value part of a limit written as text (what follows "<", ">=", "!=" ...).
  static Json::Value parseBlock(const std::string& text);

  std::vector<ValueLimitList> groups;
  double interval = 0.0;
};

namespace jsonlimits
{
// The fixed type-name table of messages and JSON forms; empty text outside 0 to 7.
const char* TypeName(Json::ValueType type);
// Compact JSON text, as the JSON library's fast writer gives it, without a final line feed.
std::string CompactText(const Json::Value& value);
// The JSON library's convertibility rule, except that int and uint mean 64-bit integers:
// a real converts only when it lies inside the 64-bit range.
bool IsConvertibleTo(const Json::Value& value, Json::ValueType type);
// Exact 64-bit readings; false when the value does not fit. Reals are truncated.
bool ReadInt64(const Json::Value& value, int64_t& out);
bool ReadUInt64(const Json::Value& value, uint64_t& out);
}  // namespace jsonlimits
