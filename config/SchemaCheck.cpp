// Checking a value against a schema and generating the configuration it describes.

#include <cmath>
#include <limits>

#include "config/JsonSchema.h"

namespace
{
// Integer steps up to this size are snapped in exact integer arithmetic.
constexpr double kExactStepMax = 4611686018427387904.0;  // 2^62

std::string TypeName(Json::ValueType type) { return jsonlimits::TypeName(type); }

bool IsNumberType(Json::ValueType type)
{
  return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
}

// True for whole steps from 1 to 2^62, which convert to a 64-bit integer without loss. Steps such
// as 0.5 or 2.5 take the long double route instead.
bool IsExactStep(double interval)
{
  return interval >= 1.0 && interval <= kExactStepMax && std::trunc(interval) == interval;
}

// Snapping to the step rounds half away from zero. Integers are snapped without passing
// through a double, so values above 2^53 stay exact; a multiple that would leave the
// 64-bit range gives way to the one next to it toward zero.
int64_t SnapInt64(int64_t value, double interval)
{
  if (IsExactStep(interval)) {
    const int64_t step = static_cast<int64_t>(interval);
    int64_t quotient = value / step;
    const int64_t remainder = value % step;
    // The magnitude is formed in unsigned arithmetic because the remainder carries the sign of
    // value.
    const uint64_t distance = remainder < 0 ? uint64_t(0) - uint64_t(remainder) : uint64_t(remainder);
    // Asks whether twice the distance reaches the step, without doubling it. With step 5, -7 has
    // distance 2 and stays at -5, while -8 has distance 3 and moves on to -10.
    if (distance >= uint64_t(step) - distance) quotient += value < 0 ? -1 : 1;
    int64_t snapped = 0;
    // With step 10, 9223372036854775807 would round up to ...810, which does not fit, so the
    // result is ...800.
    if (__builtin_mul_overflow(quotient, step, &snapped)) snapped = (value / step) * step;
    return snapped;
  }
  const long double exact = static_cast<long double>(value);
  long double snapped = std::round(exact / interval) * interval;
  // The upper bound is exclusive because 2^63 itself does not fit. The negated test also sends a
  // NaN to the fallback.
  if (!(snapped >= -9223372036854775808.0L && snapped < 9223372036854775808.0L))
    snapped = std::trunc(exact / interval) * interval;
  // The multiple of a fractional step loses its fraction here: 3 with step 2.5 snaps to 2.5 and is
  // returned as 2.
  return static_cast<int64_t>(std::trunc(snapped));
}

uint64_t SnapUInt64(uint64_t value, double interval)
{
  if (IsExactStep(interval)) {
    const uint64_t step = static_cast<uint64_t>(interval);
    uint64_t quotient = value / step;
    const uint64_t remainder = value % step;
    if (remainder >= step - remainder) ++quotient;
    uint64_t snapped = 0;
    // With step 10, 18446744073709551615 has remainder 5 and rounds up past the range, so it
    // becomes ...610.
    if (__builtin_mul_overflow(quotient, step, &snapped)) snapped = (value / step) * step;
    return snapped;
  }
  const long double exact = static_cast<long double>(value);
  long double snapped = std::round(exact / interval) * interval;
  if (!(snapped >= 0.0L && snapped < 18446744073709551616.0L)) snapped = std::trunc(exact / interval) * interval;
  return static_cast<uint64_t>(std::trunc(snapped));
}

// A number brought to the schema's numeric type and, with a step above 0, snapped to it.
// False when the value does not convert (generation then keeps it as given).
bool ToSchemaNumber(const Json::Value& v, Json::ValueType type, double interval, Json::Value& out)
{
  // out is written only on success. Both callers fill it with the original value first, so a
  // failed conversion leaves that value in place.
  switch (type) {
    case Json::intValue: {
      int64_t number = 0;
      if (!jsonlimits::ReadInt64(v, number)) return false;
      out = Json::Value(static_cast<Json::Int64>(interval > 0.0 ? SnapInt64(number, interval) : number));
      return true;
    }
    case Json::uintValue: {
      uint64_t number = 0;
      if (!jsonlimits::ReadUInt64(v, number)) return false;
      out = Json::Value(static_cast<Json::UInt64>(interval > 0.0 ? SnapUInt64(number, interval) : number));
      return true;
    }
    case Json::realValue: {
      if (!v.isConvertibleTo(Json::realValue)) return false;
      const double number = v.asDouble();
      out = Json::Value(interval > 0.0 ? std::round(number / interval) * interval : number);
      return true;
    }
    default: return false;
  }
}

const Json::Value* ChildAt(const Json::Value& v, const JsonPath::Argument& step) { return step.Resolve(v); }
}  // namespace

void JsonSchema::TestThrow(const Json::Value& v) const { TestThrowInternal(v, JsonPath()); }

// Only a SchemaError counts as a failed check; other exceptions reach the caller.
bool JsonSchema::Test(const Json::Value& v) const
{
  try {
    TestThrow(v);
    return true;
  } catch (const SchemaError&) {
    return false;
  }
}

void JsonSchema::TestThrowInternal(const Json::Value& v, const JsonPath& path) const
{
  // A node of null type accepts whatever it is given; its members and limits are not looked at.
  if (mType == Json::nullValue) return;

  if (v.isNull()) {
    if (!mOptional) {
      if (path.IsEmpty())
        throw SchemaError("Root value is null, but the schema demands '" + TypeName(mType) + "'", SchemaMemberError);
      throw SchemaError(
        "Value of member '" + path.ToString() + "' is null, but the schema demands '" + TypeName(mType) + "'",
        SchemaMemberError);
    }
    // An optional null without a default passes as a whole, so required members below it are not
    // missed. The recursion below goes one level at most for this node, because the default it
    // passes is not null.
    if (mDefaultValue.isNull()) return;
    // A default is checked like a given value.
    TestThrowInternal(mDefaultValue, path);
    return;
  }

  if (v.type() != mType && !jsonschema::IsConvertibleTo(v, mType)) {
    if (path.IsEmpty())
      throw SchemaError(
        "Root value type '" + TypeName(v.type()) + "' is not convertible to type '" + TypeName(mType) + "'",
        SchemaMemberError);
    throw SchemaError("Value type '" + TypeName(v.type()) + "' of member '" + path.ToString() +
                        "' is not convertible to type '" + TypeName(mType) + "'",
                      SchemaMemberError);
  }

  if (!IsContainer()) {
    Json::Value tested = v;
    // Limits judge the snapped number, the one generation will write: with step 5, a 7 is tested
    // as 5. Without a step the value is tested as given.
    if (IsNumberType(mType) && mLimits.interval > 0.0) ToSchemaNumber(v, mType, mLimits.interval, tested);
    std::string error;
    if (!mLimits.Test(tested, &error))
      throw SchemaError("Member '" + path.ToString() + "' doesn't satisfy limits: " + error, SchemaMemberError);
    return;
  }

  for (const auto& [step, member] : mMembers) {
    const JsonPath memberPath = path.Child(step);
    const Json::Value* child = ChildAt(v, step);
    // An absent optional member is still visited, as null, so that its default gets checked. An
    // absent required member is reported here, while one present as null is reported by the call
    // itself.
    if (child || member.mOptional)
      member.TestThrowInternal(child ? *child : Json::Value::nullSingleton(), memberPath);
    else
      throw SchemaError(
        "Missing required member '" + memberPath.ToString() + "' of type '" + TypeName(member.mType) + "'",
        SchemaMemberError);
  }

  // The child schema checks only children that have no member schema of their own.
  if (mChildSchema) {
    std::map<JsonPath::Argument, Json::Value> children;
    ChildrenOf(v, children);
    for (const auto& [step, child] : children)
      if (mMembers.find(step) == mMembers.end()) mChildSchema->TestThrowInternal(child, path.Child(step));
  }

  // A limit of 0 means unlimited. The count is taken from the value as given, so declared members
  // count too, but children that only defaults would supply do not.
  const uint32_t minChildren = mChildrenLimit.first;
  const uint32_t maxChildren = mChildrenLimit.second;
  if (minChildren != 0 && v.size() < minChildren)
    throw SchemaError("Value of member '" + path.ToString() + "' does not have enough members (should have min " +
                        std::to_string(minChildren) + ")",
                      SchemaMemberError);
  if (maxChildren != 0 && v.size() > maxChildren)
    throw SchemaError("Value of member '" + path.ToString() + "' has too many members (should have max " +
                        std::to_string(maxChildren) + ")",
                      SchemaMemberError);
}

Json::Value JsonSchema::GenerateConfig(const Json::Value& v, ESchemaScopeType scope) const
{
  // The check comes first so that generation can rely on convertible types and present required
  // members; a bad value throws before anything is built.
  TestThrow(v);
  return GenerateConfigInternal(v, scope, Json::commentAfterOnSameLine);
}

Json::Value JsonSchema::GenerateBlankConfig(ESchemaScopeType scope) const
{
  // Skips the check, since a null root would fail it wherever the schema requires a value.
  return GenerateConfigInternal(Json::Value(), scope, Json::commentAfterOnSameLine);
}

bool JsonSchema::TakesDefaultFor(const Json::Value& v, bool included) const
{
  if (!included || !v.isNull()) return false;
  // A null container with members, no default value and the WhenLeaf mode gives false, so
  // generation goes down into it and each member settles its own default.
  return !mDefaultValue.isNull() || (mDefaultMode == ESchemaDefaultMode::WhenLeaf && mMembers.empty()) ||
         mDefaultMode == ESchemaDefaultMode::Always;
}

std::string JsonSchema::Comment() const
{
  // The text opens with slashes because the JSON library accepts only comments that start with
  // one.
  std::string comment = "// <" + TypeName(mType) + "> " + (mOptional ? "[optional] " : "[REQUIRED] ") + mDescription;
  if (!mLimits.groups.empty()) comment += " [" + mLimits.Description() + "]";
  return comment;
}

Json::Value JsonSchema::GenerateConfigInternal(const Json::Value& v, ESchemaScopeType scope,
                                               Json::CommentPlacement placement) const
{
  // A scope given by the caller wins over the node's own and is passed down. With Default, the
  // first node on the way down that sets a scope decides for everything below it.
  const ESchemaScopeType effective = scope != ESchemaScopeType::Default ? scope : mScope;
  // Under Exported, a node not marked so itself contributes no value of its own, but a container
  // is still built to carry its exported members.
  const bool included = effective != ESchemaScopeType::Exported || mScope == ESchemaScopeType::Exported;
  const auto placementOf = [](const JsonSchema& node) {
    return node.mType == Json::objectValue ? Json::commentBefore : Json::commentAfterOnSameLine;
  };

  Json::Value result;
  if (TakesDefaultFor(v, included)) {
    // A required node never meets a missing value after the check; in a blank
    // configuration it shows the empty value of its type.
    result = mOptional ? mDefaultValue : Json::Value(mType);
  } else if (IsContainer()) {
    result = Json::Value(mType);
    for (const auto& [step, member] : mMembers) {
      if (effective == ESchemaScopeType::Exported && member.mScope != ESchemaScopeType::Exported) continue;
      // A missing child is generated from null, so an optional leaf without a default is stored as
      // null rather than left out.
      const Json::Value* child = ChildAt(v, step);
      step.Make(result, JsonPath(step)) =
        member.GenerateConfigInternal(child ? *child : Json::Value::nullSingleton(), effective, placementOf(member));
    }
    // Children beyond the declared members come only from a value that already has the container's
    // type; a null or merely convertible value yields the declared members alone.
    if (included && v.type() == mType) {
      std::map<JsonPath::Argument, Json::Value> children;
      ChildrenOf(v, children);
      for (const auto& [step, child] : children) {
        if (mChildSchema)
          step.Make(result, JsonPath(step)) =
            mChildSchema->GenerateConfigInternal(child, effective, placementOf(*mChildSchema));
        else if (mMembers.find(step) == mMembers.end())
          step.Make(result, JsonPath(step)) = child;
      }
    }
  } else if (included) {
    result = v;
    // Runs even with a step of 0, to bring the number to the schema's type. Null is kept out
    // because the JSON library converts it to 0, which would make an unset value look set.
    if (IsNumberType(mType) && !v.isNull()) ToSchemaNumber(v, mType, mLimits.interval, result);
  }

  // Comments appear only when neither the caller nor a node on the path chose a scope. This comes
  // last because assigning to result would replace its comment.
  if (effective == ESchemaScopeType::Default) result.setComment(Comment(), placement);
  return result;
}
