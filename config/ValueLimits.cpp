/*
 * Checks JSON values against limits and, on request, finds a replacement for a value that fails. A
 * single limit does the comparing, a list joins limits with OR, and ParameterLimits joins lists
 * with AND. The type of the limit's own value, not that of the tested value, selects the
 * comparison, and the jsonlimits helpers do the 64-bit conversions for it. Error texts are built
 * only when the caller passes a string for them, which keeps the trial tests of TestNoThrow cheap.
 */
#include "config/ValueLimits.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace
{
constexpr int kLessThanBit = 1;
constexpr int kMoreThanBit = 2;
constexpr int kEqualBit = 4;
constexpr int kNotEqualBit = 8;
constexpr int kBoundBits = kLessThanBit | kMoreThanBit;

// 2^63 and 2^64 are exact in a double; a real converts when it lies below them.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

int Bits(ELimitType type) { return type._to_integral(); }

struct Comparison
{
  bool equal = false;
  bool less = false;
  bool greater = false;
};

// Needs just == and < of the type. With a NaN on either side all three results are false, so
// neither equality nor a bound holds.
template <typename T>
Comparison Compare(const T& a, const T& b)
{
  return Comparison{a == b, a < b, b < a};
}
}  // namespace

namespace jsonlimits
{
const char* TypeName(Json::ValueType type)
{
  // Indexed by the library's numeric type values, so the order of the names must follow that enum.
  static const char* const kNames[] = {"null", "int", "uint", "real", "string", "bool", "array", "object"};
  const int index = static_cast<int>(type);
  if (index < 0 || index > 7) return "";
  return kNames[index];
}

std::string CompactText(const Json::Value& value)
{
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

// Null reads as 0 and a bool as 0 or 1; texts, arrays and objects are refused. On a false return,
// out keeps its former value.
bool ReadInt64(const Json::Value& value, int64_t& out)
{
  switch (value.type()) {
    case Json::nullValue: out = 0; return true;
    case Json::booleanValue: out = value.asBool() ? 1 : 0; return true;
    case Json::intValue: out = value.asInt64(); return true;
    case Json::uintValue:
      if (value.asUInt64() > static_cast<uint64_t>(INT64_MAX)) return false;
      out = static_cast<int64_t>(value.asUInt64());
      return true;
    case Json::realValue: {
      const double real = value.asDouble();
      // Written as a negated range so that NaN, which fails both comparisons, is refused too. The
      // upper test is strict because INT64_MAX has no exact double: it rounds up to 2^63, which
      // would overflow the cast below.
      if (!(real >= -kTwoPow63 && real < kTwoPow63)) return false;
      out = static_cast<int64_t>(real);
      return true;
    }
    default: return false;
  }
}

bool ReadUInt64(const Json::Value& value, uint64_t& out)
{
  switch (value.type()) {
    case Json::nullValue: out = 0; return true;
    case Json::booleanValue: out = value.asBool() ? 1 : 0; return true;
    case Json::intValue:
      if (value.asInt64() < 0) return false;
      out = static_cast<uint64_t>(value.asInt64());
      return true;
    case Json::uintValue: out = value.asUInt64(); return true;
    case Json::realValue: {
      const double real = value.asDouble();
      // Tested before truncation, so -0.5 is refused although its whole part would be 0.
      if (!(real >= 0.0 && real < kTwoPow64)) return false;
      out = static_cast<uint64_t>(real);
      return true;
    }
    default: return false;
  }
}

bool IsConvertibleTo(const Json::Value& value, Json::ValueType type)
{
  // The library's own rule for int and uint stops at 32 bits, which would refuse 64-bit
  // money amounts that are perfectly valid.
  if (type == Json::intValue) {
    int64_t ignored = 0;
    return ReadInt64(value, ignored);
  }
  if (type == Json::uintValue) {
    uint64_t ignored = 0;
    return ReadUInt64(value, ignored);
  }
  return value.isConvertibleTo(type);
}
}  // namespace jsonlimits

ValueLimit::ValueLimit(ELimitType limitType, const Json::Value& limitValue) : type(limitType), value(limitValue)
{
  if ((Bits(type) & kEqualBit) && (Bits(type) & kNotEqualBit))
    throw SchemaError("Value limit type cannot be both Equal and NotEqual!");
}

ValueLimit::ValueLimit(const Json::Value& json)
{
  if (!json.isObject() || !json.isMember("type") || !json.isMember("value")) return;
  const Json::Value& name = json["type"];
  // A "type" that is not a text is refused the JSON library's way, with its own exception.
  const char* text = name.asCString();
  // Letter case does not matter. An unknown name gives a None limit, which still takes over the
  // value below.
  const auto found = ELimitType::_from_string_nocase_nothrow(text);
  type = found ? *found : ELimitType(ELimitType::None);
  value = json["value"];
}

// Convertibility comes first, even for a None limit: one whose value is a number still refuses an
// object. The later reads can therefore ignore the results of ReadInt64 and ReadUInt64, since the
// same conversion has just succeeded.
bool ValueLimit::Test(const Json::Value& v, std::string* error) const
{
  const Json::ValueType valueType = value.type();
  if (!jsonlimits::IsConvertibleTo(v, valueType)) {
    if (error) *error = std::string("Value is not convertible to ") + jsonlimits::TypeName(valueType);
    return false;
  }
  const int bits = Bits(type);
  if (bits == ELimitType::None) return true;

  bool passed = false;
  if (valueType == Json::booleanValue) {
    const bool equal = v.asBool() == value.asBool();
    // A bool has no order here: a type without the equal bit is treated as not equal, whatever its
    // bound bits.
    passed = (bits & kEqualBit) ? equal : !equal;
  } else {
    Comparison cmp;
    switch (valueType) {
      case Json::intValue: {
        int64_t a = 0;
        // The tested value is truncated to the limit's type first, so 5.9 against an integer limit
        // of 5 counts as equal, not as more.
        jsonlimits::ReadInt64(v, a);
        cmp = Compare(a, value.asInt64());
        break;
      }
      case Json::uintValue: {
        uint64_t a = 0;
        jsonlimits::ReadUInt64(v, a);
        cmp = Compare(a, value.asUInt64());
        break;
      }
      case Json::realValue: cmp = Compare(v.asDouble(), value.asDouble()); break;
      default: cmp = Compare(v, value); break;
    }
    // The equality bits decide first and a bound bit can still rescue a failure. For
    // LessThanOrEqual (4 and 1) with bound 5, the value 5 passes as equal, 3 passes as less, and 6
    // fails both.
    if (bits & kEqualBit)
      passed = cmp.equal;
    else if (bits & kNotEqualBit)
      passed = !cmp.equal;
    if (!passed && (bits & kBoundBits) == kLessThanBit) passed = cmp.less;
    if (!passed && (bits & kBoundBits) == kMoreThanBit) passed = cmp.greater;
  }
  if (passed || !error) return passed;

  const std::string shown = jsonlimits::CompactText(v);
  const std::string bound = jsonlimits::CompactText(value);
  switch (bits & kBoundBits) {
    case kLessThanBit: *error = "Value of " + shown + " is not less than " + bound; break;
    case kMoreThanBit: *error = "Value of " + shown + " is not more than " + bound; break;
    case 0:
      if (bits & kNotEqualBit)
        *error = "Value of " + shown + " equals " + bound + ", which is not allowed!";
      else
        *error = "Value of " + shown + " does not equal " + bound + ", which is not allowed";
      break;
    default:
      // Both bound bits name no limit type; the name table refuses it.
      (void)ELimitType::_from_integral(bits & kBoundBits);
      break;
  }
  return false;
}

Json::Value ValueLimit::ToJSON() const
{
  Json::Value json(Json::objectValue);
  if (ELimitType::_is_valid(Bits(type)))
    json["type"] = type._to_string();
  else
    json["type"] = Bits(type);
  json["value"] = value;
  return json;
}

std::string ValueLimit::ToString() const
{
  const char* comparator = nullptr;
  switch (Bits(type)) {
    case ELimitType::LessThan: comparator = "<"; break;
    case ELimitType::MoreThan: comparator = ">"; break;
    case ELimitType::Equal: comparator = "="; break;
    case ELimitType::LessThanOrEqual: comparator = "<="; break;
    case ELimitType::MoreThanOrEqual: comparator = ">="; break;
    case ELimitType::NotEqual: comparator = "!="; break;
    default: return std::string();
  }
  return comparator + jsonlimits::CompactText(value);
}

// Reasons of single limits are dropped, because the message gives the whole list instead. Without
// all, the code after the loop is reached with a count of 0, so the "all of the conditions"
// wording can appear only when all is set.
bool ValueLimitList::Test(const Json::Value& v, bool all, std::string* error) const
{
  if (empty()) return true;
  size_t passedCount = 0;
  for (const ValueLimit& limit : *this) {
    if (limit.Test(v, nullptr)) {
      ++passedCount;
      if (!all) return true;
    }
  }
  if (all && passedCount == size()) return true;
  if (error) {
    *error = "Value " + jsonlimits::CompactText(v) + " is invalid [" + Description() + "] // " +
             (passedCount > 0 ? "all of the conditions must be satisfied" : "none of the conditions were satisfied");
  }
  return false;
}

std::string ValueLimitList::Description() const
{
  std::string description;
  for (const ValueLimit& limit : *this) {
    if (Bits(limit.type) == ELimitType::None) continue;
    if (!description.empty()) description += " (or) ";
    description += limit.ToString();
  }
  return description;
}

bool ValueLimitList::IsOnlyOptions() const
{
  if (empty()) return false;
  // Compares the whole type, not the equal bit, so a "<=" or ">=" limit keeps a list from being a
  // set of options.
  for (const ValueLimit& limit : *this)
    if (Bits(limit.type) != ELimitType::Equal) return false;
  return true;
}

// A limit added alone forms its own group and so must hold together with the others: adding ">=1"
// and then "<=9" gives a range. Alternatives have to go through AddList as one list.
void ParameterLimits::Add(const ValueLimit& limit)
{
  if (Bits(limit.type) == ELimitType::None) return;
  groups.push_back(ValueLimitList{limit});
}

void ParameterLimits::AddList(const ValueLimitList& list)
{
  if (!list.empty()) groups.push_back(list);
}

void ParameterLimits::Merge(const ParameterLimits& other)
{
  for (const ValueLimitList& group : other.groups) AddList(group);
}

// Appends to the groups already held. Of an object just the member values count, not their names,
// and an element that is not a filled array is skipped.
void ParameterLimits::FillFromJSON(const Json::Value& json)
{
  if (!json.isArray() && !json.isObject()) return;
  for (const Json::Value& element : json) {
    if (!element.isArray() || element.empty()) continue;
    ValueLimitList group;
    for (const Json::Value& limitJson : element) group.push_back(ValueLimit(limitJson));
    groups.push_back(std::move(group));
  }
}

// Writes the array of arrays that FillFromJSON reads; the interval is not part of it.
Json::Value ParameterLimits::ToJSON() const
{
  Json::Value json(Json::arrayValue);
  for (const ValueLimitList& group : groups) {
    Json::Value groupJson(Json::arrayValue);
    for (const ValueLimit& limit : group) groupJson.append(limit.ToJSON());
    json.append(std::move(groupJson));
  }
  return json;
}

bool ParameterLimits::Test(const Json::Value& v, std::string* error) const
{
  for (const ValueLimitList& group : groups) {
    std::string groupError;
    if (group.Test(v, /*all=*/false, error ? &groupError : nullptr)) continue;
    if (error) *error = "Value " + jsonlimits::CompactText(v) + " is invalid [" + Description() + "] // " + groupError;
    return false;
  }
  return true;
}

// With a fallback the failed value is given up and the fallback is tested, and if need be
// adjusted, in its place. That inner call passes a null fallback, so the recursion ends after one
// level. For groups ">=1" and "<=9" the value 12 fails the second, and its bound 9 passes both and
// is returned.
Json::Value ParameterLimits::TestNoThrow(const Json::Value& value, const Json::Value& fallback) const
{
  if (Test(value, nullptr)) return value;
  if (!fallback.isNull()) return TestNoThrow(fallback, Json::Value());

  for (const ValueLimitList& group : groups) {
    for (const ValueLimit& limit : group) {
      const int bits = Bits(limit.type);
      if (!(bits & kBoundBits) || limit.Test(value, nullptr)) continue;
      Json::Value candidate;
      if (bits == ELimitType::LessThanOrEqual || bits == ELimitType::MoreThanOrEqual)
        candidate = limit.value;
      else if (bits == ELimitType::MoreThan || bits == ELimitType::LessThan) {
        // Moving past a strict bound is done in doubles, as the step itself is one.
        if (limit.value.isNumeric()) {
          // For "more than 0" and an interval of 0.5 the candidate is 0.5. With an interval of 0
          // it is the bound itself, which the strict limit refuses.
          const double step = bits == ELimitType::MoreThan ? interval : -interval;
          candidate = Json::Value(limit.value.asDouble() + step);
        } else
          candidate = limit.value;
      } else
        continue;
      // A candidate must pass all groups, not just the one it came from.
      if (Test(candidate, nullptr)) return candidate;
      break;
    }
  }

  // Last resort, when no bound gave a usable value. With groups "=2 or =4" and ">=3" the value 1
  // first yields candidate 3, which the options refuse; here 2 fails the bound and 4 is returned.
  for (const ValueLimitList& group : groups)
    for (const ValueLimit& limit : group)
      if ((Bits(limit.type) & kEqualBit) && Test(limit.value, nullptr)) return limit.value;
  return Json::Value();
}

std::string ParameterLimits::Description() const
{
  std::string description;
  for (size_t i = 0; i < groups.size(); ++i) {
    description += groups[i].Description();
    if (i + 1 < groups.size() && !description.empty()) description += " AND ";
  }
  return description;
}

// Returns the first group made of options alone, without testing them against the other groups.
ValueLimitList ParameterLimits::GetOptions() const
{
  for (const ValueLimitList& group : groups)
    if (group.IsOnlyOptions()) return group;
  return ValueLimitList();
}

// The text is read as JSON, so 5 becomes a number while a text needs its double quotes. Empty
// input gets its own message before the parser runs.
Json::Value ParameterLimits::parseBlock(const std::string& text)
{
  if (text.empty()) throw SchemaError("Argument after parameter limit comparator cannot be empty");
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
    throw SchemaError("Argument after parameter limit comparator is not a valid value: " + errors);
  return value;
}
