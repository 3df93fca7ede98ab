// The JSON form of a schema: a descriptor tree and a default tree side by side.

#include "config/JsonSchema.h"

namespace
{
bool IsNumberType(Json::ValueType type)
{
  return type == Json::intValue || type == Json::uintValue || type == Json::realValue;
}

// Only the types a descriptor may name; "null" cannot be read back.
bool TypeFromName(const std::string& name, Json::ValueType& type)
{
  static const std::pair<const char*, Json::ValueType> kTypes[] = {
    {"int", Json::intValue},       {"uint", Json::uintValue},    {"real", Json::realValue},
    {"string", Json::stringValue}, {"bool", Json::booleanValue}, {"array", Json::arrayValue},
    {"object", Json::objectValue},
  };
  for (const auto& [typeName, value] : kTypes) {
    if (name == typeName) {
      type = value;
      return true;
    }
  }
  return false;
}

// Edit conditions are stored as read, without the checks of the ValueLimit constructor.
ValueLimit ReadEditCondition(const Json::Value& json)
{
  // A malformed entry does not fail the load. Without an object holding both "type" and "value"
  // the default ValueLimit is returned, and an unknown type name keeps the default type while the
  // value is still taken.
  ValueLimit limit;
  if (!json.isObject() || !json.isMember("type") || !json.isMember("value")) return limit;
  if (json["type"].isString()) {
    const auto found = ELimitType::_from_string_nocase_nothrow(json["type"].asString());
    if (found) limit.type = *found;
  }
  limit.value = json["value"];
  return limit;
}
}  // namespace

Json::Value JsonSchema::ToJSON() const
{
  // A schema with no type is written as plain null, which FromJSON reads back as a
  // default-constructed schema.
  if (mType == Json::nullValue) return Json::Value();
  Json::Value json(Json::objectValue);
  // This reference stays valid while "default" is added on the next line, because a Json::Value
  // object keeps its members in a map whose nodes do not move.
  Json::Value& descriptor = json["schema"];
  json["default"] = ToJSONInternal(descriptor);
  return json;
}

// Writes the descriptor into out and returns the matching default, so one recursion builds both
// trees. An object with an int member "port" defaulting to 80 puts {"type":"int"} under
// children.port and returns {"port":80}.
Json::Value JsonSchema::ToJSONInternal(Json::Value& out) const
{
  out["type"] = jsonlimits::TypeName(mType);
  if (mOptional) out["optional"] = true;
  if (mScope != ESchemaScopeType::Default) out["scope"] = mScope._to_string();
  if (!mDescription.empty()) out["desc"] = mDescription;
  if (IsNumberType(mType) && mLimits.interval > 0.0) out["interval"] = mLimits.interval;

  if (!mEditConditions.empty()) {
    Json::Value& conditions = out["edit-conditions"];
    conditions = Json::Value(Json::objectValue);
    for (const auto& [path, limits] : mEditConditions) {
      Json::Value list(Json::arrayValue);
      for (const ValueLimit& limit : limits) list.append(limit.ToJSON());
      conditions[path.ToString()] = list;
    }
  }

  if (!IsContainer()) {
    if (!mLimits.groups.empty()) out["constraints"] = mLimits.ToJSON();
    return mDefaultValue;
  }

  // Zero bounds are left out, and the parser leaves a bound untouched when its key is absent.
  if (mChildrenLimit.first != 0) out["min-children"] = Json::UInt(mChildrenLimit.first);
  if (mChildrenLimit.second != 0) out["max-children"] = Json::UInt(mChildrenLimit.second);
  Json::Value defaults(mType);
  if (mChildSchema) {
    // A child schema is written as a full "schema"/"default" pair of its own, so the container's
    // own default stays empty here.
    out["child-schema"] = mChildSchema->ToJSON();
    return defaults;
  }
  for (const auto& [step, member] : mMembers) {
    // out["children"] comes into being with the first member, so a container without members gets
    // no such key, and the parser tests for the key before reading it.
    Json::Value& slot = step.Make(out["children"], JsonPath(step));
    Json::Value memberDefault = member.ToJSONInternal(slot);
    // Index members (which no schema of the system declares) keep their place in an array.
    if (step.IsIndex())
      step.Make(defaults, JsonPath(step)) = memberDefault;
    else
      defaults[step.name] = memberDefault;
  }
  return defaults;
}

JsonSchema JsonSchema::FromJSON(const Json::Value& json)
{
  if (json.isNull()) return JsonSchema();
  if (!json.isObject() || !json.isMember("schema")) throw SchemaError("Schema has no internal structure!");
  if (!json.isMember("default")) throw SchemaError("Schema has no default value!");
  JsonSchema schema;
  schema.ParseSubSchema(json["schema"], json["default"]);
  return schema;
}

// Walks descriptor and default in step: each recursion takes the same member name from both trees.
// Structural faults throw SchemaError, while a wrongly typed "optional", "scope", "constraints" or
// child bound is passed over.
void JsonSchema::ParseSubSchema(const Json::Value& s, const Json::Value& def)
{
  if (!s.isObject()) throw SchemaError("Schema cannot be a non-object");
  // s is const, so looking up a missing key yields null and adds nothing. The type tests below
  // rely on this to treat absent and wrongly typed keys alike.
  const Json::Value& typeJson = s["type"];
  if (!typeJson.isString()) throw SchemaError("Schema has no type defined");
  if (!TypeFromName(typeJson.asString(), mType)) throw SchemaError("Unknown schema type '" + typeJson.asString() + "'");

  mOptional = s["optional"].isBool() && s["optional"].asBool();

  mScope = ESchemaScopeType::Default;
  if (s["scope"].isString()) {
    const auto scope = ESchemaScopeType::_from_string_nocase_nothrow(s["scope"].asString());
    if (scope) mScope = *scope;
  }

  if (s.isMember("desc")) {
    if (!s["desc"].isString()) throw SchemaError("Schema description must be a string!");
    mDescription = s["desc"].asString();
  }

  if (!IsContainer()) {
    if (s["constraints"].isArray()) mLimits.FillFromJSON(s["constraints"]);
  } else {
    if (s.isMember("child-schema")) {
      try {
        mChildSchema = std::make_unique<JsonSchema>(FromJSON(s["child-schema"]));
      } catch (const SchemaError& e) {
        throw SchemaError(std::string("Child-schema is invalid: ") + e.what());
      }
    }
    if (s["min-children"].isUInt()) mChildrenLimit.first = s["min-children"].asUInt();
    if (s["max-children"].isUInt()) mChildrenLimit.second = s["max-children"].asUInt();
  }

  // Set after FillFromJSON, so only the descriptor's own "interval" key decides the step, and it
  // is 0 for types that are not numbers.
  mLimits.interval = 0.0;
  if (IsNumberType(mType) && s["interval"].isNumeric()) mLimits.interval = s["interval"].asDouble();

  if (mType == Json::objectValue && s.isMember("children")) {
    const Json::Value& children = s["children"];
    if (!children.isObject()) throw SchemaError("Children is an invalid subschema node - it must be an object");
    if (!def.isObject())
      throw SchemaError("'default' does not contain a subtree, but the schema indicates one should exist!");
    for (const std::string& name : children.getMemberNames()) {
      // Each declared child needs an entry in the default tree, even an optional one.
      if (!def.isMember(name)) throw SchemaError("'default' is missing child '" + name + "'!");
      try {
        JsonSchema member;
        member.ParseSubSchema(children[name], def[name]);
        AddMember(JsonPath(name), member);
      } catch (const SchemaError& e) {
        // Each level adds its own prefix, so a fault in a.b reads "Child schema of member 'a' is
        // invalid: Child schema of member 'b' is invalid: ...".
        throw SchemaError("Child schema of member '" + name + "' is invalid: " + e.what());
      }
    }
  }

  mEditConditions.clear();
  if (s["edit-conditions"].isObject()) {
    const Json::Value& conditions = s["edit-conditions"];
    for (const std::string& name : conditions.getMemberNames()) {
      // The path gets its entry even if no limit follows, so an empty list is kept as an empty
      // list.
      std::list<ValueLimit>& list = mEditConditions[JsonPath(name)];
      const Json::Value& limits = conditions[name];
      if (limits.isArray() || limits.isObject())
        for (const Json::Value& element : limits) list.push_back(ReadEditCondition(element));
    }
  }

  // The default goes in last, once type, limits and members are filled in.
  SetDefault(def, mDefaultMode);
}
