/*
 * Checks request values by their exact JSON type before they are read. LoadRequest runs the
 * schema's own test, then walks schema and body side by side in CheckNode, and only then lets the
 * request fill its fields. CreditsOfRequest and OnlyWhitespaceAfter stand apart from that path:
 * one reads a credit array, the other looks at the raw text behind a parsed value.
 */
#include "wallet/records/RequestValues.h"

#include "config/ValueLimits.h"
#include "wallet/records/NanoTypes.h"

#include <cmath>
#include <map>

namespace request_values
{
namespace
{
// A number written without fraction that is not -0.0 (a client that sends -0.0 for a
// count has a fault of its own; it is not taken as 0).
bool IsWholeNumber(const Json::Value& value)
{
  // 5 is stored as an integer and passes at once; 5.0 is stored as a real and judged below, where
  // it passes and 5.5 does not.
  if (value.type() == Json::intValue || value.type() == Json::uintValue) return true;
  if (value.type() != Json::realValue) return false;
  const double number = value.asDouble();
  // The sign bit has to be tested because -0.0 compares equal to 0.
  return std::isfinite(number) && std::trunc(number) == number && !(number == 0 && std::signbit(number));
}

bool HasType(const Json::Value& value, Json::ValueType type)
{
  switch (type) {
    case Json::stringValue: return value.isString();
    case Json::booleanValue: return value.isBool();
    case Json::realValue:
      return value.type() == Json::intValue || value.type() == Json::uintValue || value.type() == Json::realValue;
    case Json::intValue:
    // Only wholeness is judged; sign and range are not looked at here.
    case Json::uintValue: return IsWholeNumber(value);
    case Json::arrayValue: return value.isArray();
    case Json::objectValue: return value.isObject();
    case Json::nullValue: return true;
  }
  return false;
}

std::string Where(const JsonPath& path)
{
  return path.IsEmpty() ? std::string("the root value") : "member '" + path.ToString() + "'";
}

void CheckNode(const JsonSchema& schema, const Json::Value& value, const JsonPath& path)
{
  const Json::ValueType type = schema.GetType();
  // Ends the walk for this branch, so nothing below an untyped member is checked.
  if (type == Json::nullValue || value.isNull()) return;
  if (!HasType(value, type)) {
    if ((type == Json::intValue || type == Json::uintValue) && value.type() == Json::realValue)
      throw SchemaError(
        "Value of " + Where(path) + " is not a whole number of type '" + jsonlimits::TypeName(type) + "'",
        SchemaMemberError);
    throw SchemaError("Value type '" + std::string(jsonlimits::TypeName(value.type())) + "' of " + Where(path) +
                        " is not of type '" + jsonlimits::TypeName(type) + "'",
                      SchemaMemberError);
  }
  if (!schema.IsContainer()) return;
  // Driven by the schema: a member of the body that the schema does not name is passed over,
  // unless a child schema covers it below.
  for (const auto& [step, member] : schema.GetMembers()) {
    const Json::Value* child = step.Resolve(value);
    if (child) CheckNode(member, *child, path.Child(step));
  }
  if (!schema.HasChildSchema()) return;
  std::map<JsonPath::Argument, Json::Value> children;
  ChildrenOf(value, children);
  // The child schema applies only to children without an entry of their own, as those were checked
  // above. For "credits" it covers each element of the array.
  for (const auto& [step, child] : children)
    if (schema.GetMembers().find(step) == schema.GetMembers().end())
      CheckNode(schema.GetChildSchema(), child, path.Child(step));
}
}  // namespace

void CheckStrict(const JsonSchema& schema, const Json::Value& value) { CheckNode(schema, value, JsonPath()); }

void LoadRequest(TConfiguration& request, const Json::Value& body)
{
  // The schema's own check first, so its texts (a missing member, a null body) stay the ones
  // clients know.
  request.GetSchema().TestThrow(body);
  // Has to come before the load, where asString would turn the number 5 into "5" and asBool would
  // turn 1 into true.
  CheckStrict(request.GetSchema(), body);
  request.LoadSubconfiguration(body, std::filesystem::path(), ESchemaScopeType::Default);
}

credit::CreditArray CreditsOfRequest(const Json::Value& value, const std::string& error)
{
  // The array test is needed besides the size, since an object with six members has size 6 too.
  if (!value.isArray() || value.size() != credit::CreditTypeCount) throw nano_parse_error(error);
  credit::CreditArray amounts;
  for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
    const Json::Value& element = value[Json::ArrayIndex(slot)];
    // isInt64 accepts -0.0, so wholeness is tested as well; isInt64 in turn stops values such as
    // 1e30, on which asInt64 would throw.
    if (!IsWholeNumber(element) || !element.isInt64()) throw nano_parse_error(error);
    const int64_t amount = element.asInt64();
    // Compared on both sides instead of through an absolute value, which would overflow for the
    // lowest 64-bit number.
    if (amount > AmountMax || amount < -AmountMax) throw nano_parse_error(error);
    amounts[slot] = amount;
  }
  return amounts;
}

bool OnlyWhitespaceAfter(const std::string& text, const Json::Value& value)
{
  const std::ptrdiff_t end = value.getOffsetLimit();
  // The sign is tested first, as a negative offset would become huge in the cast.
  if (end < 0 || std::size_t(end) > text.size()) return false;
  // For "{}" and a line feed the search starts at 2 and finds nothing, so the result is true; for
  // "{} x" it stops at the x. A value that ends the text also gives true.
  return text.find_first_not_of(" \t\n\r", std::size_t(end)) == std::string::npos;
}
}  // namespace request_values
