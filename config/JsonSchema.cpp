/*
 * Builds, edits and queries trees of schema nodes that describe JSON values. Each node owns its
 * members by value and its child schema through a pointer, so copying a node copies the whole
 * subtree below it. Path operations handle the first step at their own node and pass the remaining
 * steps to the member it names. The sum operators merge through AddMember, and the difference
 * operators remove through RemoveMember. Defaults and possible values are first tested with
 * jsonschema::IsConvertibleTo and then converted, so what is stored has the node's own type.
 */
#include "config/JsonSchema.h"

#include <cmath>

namespace
{
std::string TypeName(Json::ValueType type) { return jsonlimits::TypeName(type); }

// The value converted to the schema's type; false when it does not convert exactly.
bool ConvertTo(const Json::Value& value, Json::ValueType type, Json::Value& out)
{
  // Integers are read into a local first, so out stays untouched when the read fails. Null, array
  // and object types fall to the last case, which copies the value unchanged. Callers test
  // convertibility beforehand and ignore the result.
  switch (type) {
    case Json::intValue: {
      int64_t number = 0;
      if (!jsonlimits::ReadInt64(value, number)) return false;
      out = Json::Value(static_cast<Json::Int64>(number));
      return true;
    }
    case Json::uintValue: {
      uint64_t number = 0;
      if (!jsonlimits::ReadUInt64(value, number)) return false;
      out = Json::Value(static_cast<Json::UInt64>(number));
      return true;
    }
    case Json::realValue: out = Json::Value(value.asDouble()); return true;
    case Json::stringValue: out = Json::Value(value.asString()); return true;
    case Json::booleanValue: out = Json::Value(value.asBool()); return true;
    default: out = value; return true;
  }
}
}  // namespace

namespace jsonschema
{
bool IsConvertibleTo(const Json::Value& value, Json::ValueType type)
{
  if (type == Json::intValue || type == Json::uintValue) {
    // A fraction would be cut off silently; an integer member takes whole numbers only.
    if (value.type() == Json::realValue && std::trunc(value.asDouble()) != value.asDouble()) return false;
    return jsonlimits::IsConvertibleTo(value, type);
  }
  return value.isConvertibleTo(type);
}
}  // namespace jsonschema

const JsonSchema JsonSchema::Empty;

JsonSchema::JsonSchema() = default;

JsonSchema::JsonSchema(Json::ValueType type, const std::string& desc, const Json::Value& def, bool required) :
    mType(type),
    mDescription(desc),
    mOptional(!required)
{
  // An optional node starts with WhenLeaf, a required one keeps WhenSet from the member
  // initializer.
  if (!required) mDefaultMode = ESchemaDefaultMode::WhenLeaf;
  if (!def.isNull()) {
    // The type must be settled before SetDefault, which checks the value against it. With type
    // null and default 5 the node becomes an int schema; against type null, 5 would not be
    // convertible.
    if (mType == Json::nullValue) mType = def.type();
    SetDefault(def, mDefaultMode);
  }
  // This comes after the type may have been taken from the default, so an integer type found that
  // way also gets a step of 1.
  if (mType == Json::intValue || mType == Json::uintValue) mLimits.interval = 1.0;
}

JsonSchema::JsonSchema(Json::ValueType type, const std::string& desc) :
    JsonSchema(type, desc, Json::Value(), /*required=*/true)
{
}

JsonSchema::JsonSchema(Json::ValueType type, const char* desc) :
    JsonSchema(type, std::string(desc ? desc : ""), Json::Value(), /*required=*/true)
{
}

JsonSchema::JsonSchema(const std::map<std::string, JsonSchema>& members, const std::string& desc, bool required) :
    JsonSchema(Json::objectValue, desc, Json::Value(), required)
{
  // The map hands out 'a' before 'a.b', so a schema given for 'a' is in place before b is put
  // inside it. If that schema is not an object, adding 'a.b' throws.
  for (const auto& [key, schema] : members) AddMember(JsonPath(key), schema);
}

// Written out because the child schema sits in a unique_ptr, which cannot be copied; the node it
// points to is cloned instead, along with everything below it.
JsonSchema::JsonSchema(const JsonSchema& other) :
    mScope(other.mScope),
    mType(other.mType),
    mMembers(other.mMembers),
    mChildSchema(other.mChildSchema ? std::make_unique<JsonSchema>(*other.mChildSchema) : nullptr),
    mChildrenLimit(other.mChildrenLimit),
    mEditConditions(other.mEditConditions),
    mLimits(other.mLimits),
    mDescription(other.mDescription),
    mOptional(other.mOptional),
    mDefaultMode(other.mDefaultMode),
    mDefaultValue(other.mDefaultValue)
{
}

// Only the required flag changes. The default mode is taken from other and not chosen anew, so an
// optional copy of a required node may still have WhenSet.
JsonSchema::JsonSchema(const JsonSchema& other, bool required) : JsonSchema(other) { mOptional = !required; }

JsonSchema& JsonSchema::operator=(const JsonSchema& other)
{
  if (this != &other) {
    // The full copy is made before anything here is replaced. A failed copy leaves this node as it
    // was, and other may even be a node inside this one's own tree.
    JsonSchema copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Returns the schema it was called on, not the added member, so calls can be chained. An existing
// member is never replaced: two objects are merged, any other clash throws.
JsonSchema& JsonSchema::AddMember(const JsonPath& path, const JsonSchema& schema)
{
  if (path.IsEmpty()) throw SchemaError("Cannot add an empty member!");
  const JsonPath::Argument& first = path.First();
  if (!first.IsIndex() && mType != Json::objectValue) throw SchemaError("Cannot add a member to a non-object schema!");
  if (first.IsIndex() && mType != Json::arrayValue)
    throw SchemaError("Can't add an array member to a non-array schema!");

  auto found = mMembers.find(first);
  if (path.NumParts() == 1) {
    if (found == mMembers.end()) {
      mMembers.emplace(first, schema);
    } else if (found->second.mType == Json::objectValue && schema.mType == Json::objectValue) {
      // Merging brings in the members only; the existing node keeps its own description, default
      // and required flag.
      found->second += schema;
    } else {
      throw SchemaError("Member '" + path.ToString() + "' already exist and cannot be overwritten!");
    }
    return *this;
  }

  // The step after the first decides what the node in between must be: 'a.b' needs a to be an
  // object, 'a[0]' needs an array.
  const Json::ValueType needed = path.Parts()[1].IsIndex() ? Json::arrayValue : Json::objectValue;
  if (found == mMembers.end()) {
    JsonSchema made(needed, std::string());
    // A node made on the way is as optional as the schema being added, so a required leaf makes
    // its new parents required as well.
    made.mOptional = schema.mOptional;
    found = mMembers.emplace(first, std::move(made)).first;
  } else if (found->second.mType != needed) {
    throw SchemaError("Member path '" + path.ToString() +
                      "' requires a member to be made of an non-object value, which can not happen!");
  }
  found->second.AddMember(path.Splice(1, path.NumParts()), schema);
  return *this;
}

// Removes just the last step's node. Parents stay even when emptied: after removing 'a.b', a is
// still a member.
void JsonSchema::RemoveMember(const JsonPath& path)
{
  if (path.IsEmpty()) throw SchemaError("Cannot remove an empty member path!", SchemaMemberError);
  auto found = mMembers.find(path.First());
  if (found == mMembers.end()) throw SchemaError("No such member!", SchemaMemberError);
  if (path.NumParts() == 1)
    mMembers.erase(found);
  else
    found->second.RemoveMember(path.Splice(1, path.NumParts()));
}

const JsonSchema& JsonSchema::GetMember(const JsonPath& path) const
{
  const JsonSchema* current = this;
  for (size_t i = 0; i < path.NumParts(); ++i) {
    auto found = current->mMembers.find(path.Parts()[i]);
    // The message names the path from the step that failed: when b is missing in 'a.b.c', it
    // reports 'b.c'. The child schema is not consulted, only named members are.
    if (found == current->mMembers.end())
      throw SchemaError("Member '" + path.Splice(i, path.NumParts()).ToString() + "' doesn't exist!",
                        SchemaMemberError);
    current = &found->second;
  }
  return *current;
}

JsonSchema& JsonSchema::Member(const JsonPath& path)
{
  // The cast is sound because this function is itself non-const, so the node found belongs to a
  // tree that may be changed.
  return const_cast<JsonSchema&>(static_cast<const JsonSchema*>(this)->GetMember(path));
}

bool JsonSchema::IsMember(const JsonPath& path) const
{
  const JsonSchema* current = this;
  for (const JsonPath::Argument& step : path.Parts()) {
    auto found = current->mMembers.find(step);
    if (found == current->mMembers.end()) return false;
    current = &found->second;
  }
  return true;
}

std::set<JsonPath> JsonSchema::GetMemberNames(bool recursive) const
{
  std::set<JsonPath> names;
  for (const auto& [step, member] : mMembers) {
    if (!recursive || member.mMembers.empty()) {
      names.insert(JsonPath(step));
      continue;
    }
    for (const JsonPath& below : member.GetMemberNames(/*recursive=*/true)) {
      // Paths from the recursive call are relative to the member, so its own step goes in front:
      // 'b.c' found under a becomes 'a.b.c'.
      std::vector<JsonPath::Argument> steps{step};
      steps.insert(steps.end(), below.Parts().begin(), below.Parts().end());
      names.insert(JsonPath(steps));
    }
  }
  return names;
}

JsonSchema& JsonSchema::operator+=(const JsonSchema& other)
{
  // Type null acts as the neutral element of the sum: adding it changes nothing, and a null schema
  // on the left takes over the other one whole, settings included.
  if (other.mType == Json::nullValue) return *this;
  if (mType == Json::objectValue && other.mType == Json::objectValue) {
    // Adding a schema to itself would walk the map it changes.
    if (this == &other) {
      // The second call sees a different address and takes the normal route. Members that are not
      // objects still clash with themselves and throw.
      const JsonSchema copy(other);
      return *this += copy;
    }
    for (const auto& [step, member] : other.mMembers) AddMember(JsonPath(step), member);
    return *this;
  }
  if (mType == Json::nullValue) {
    *this = other;
    return *this;
  }
  throw SchemaError("Cannot sum two non-object schemas!");
}

JsonSchema& JsonSchema::operator-=(const JsonSchema& other)
{
  if (mType != Json::objectValue || other.mType != Json::objectValue)
    throw SchemaError("Cannot subtract two non-object schemas!");
  // The path set is complete before the first removal, so subtracting a schema from itself works.
  // Only the deepest paths are removed, so objects that held them remain, empty. A path not found
  // here throws.
  for (const JsonPath& path : other.GetMemberNames(/*recursive=*/true)) RemoveMember(path);
  return *this;
}

JsonSchema operator+(const JsonSchema& a, const JsonSchema& b)
{
  JsonSchema sum(a);
  sum += b;
  return sum;
}

JsonSchema operator-(const JsonSchema& a, const JsonSchema& b)
{
  JsonSchema difference(a);
  difference -= b;
  return difference;
}

bool JsonSchema::operator==(const JsonSchema& other) const
{
  // Once both sides are known to agree on having a child schema, the next line can dereference the
  // other pointer.
  if (HasChildSchema() != other.HasChildSchema()) return false;
  if (mChildSchema && !(*mChildSchema == *other.mChildSchema)) return false;
  return mType == other.mType && mScope == other.mScope && mMembers == other.mMembers &&
         mChildrenLimit == other.mChildrenLimit && mLimits.groups == other.mLimits.groups &&
         mDescription == other.mDescription && mOptional == other.mOptional && mDefaultValue == other.mDefaultValue;
}

void JsonSchema::ForEachChildMatching(const JsonPathPattern& pattern,
                                      const std::function<void(const JsonPath&, JsonSchema&)>& fn)
{
  ForEachChildMatchingFrom(pattern, JsonPath(), fn);
}

void JsonSchema::ForEachChildMatchingFrom(const JsonPathPattern& pattern, const JsonPath& current,
                                          const std::function<void(const JsonPath&, JsonSchema&)>& fn)
{
  // Each level uses up one pattern step, so an empty pattern means the wanted depth is reached.
  // For '*.name', fn gets 'a.name' if a has that member. An empty pattern at the start passes the
  // root with the empty path.
  if (pattern.IsEmpty()) {
    fn(current, *this);
    return;
  }
  if (!IsContainer()) return;
  // The rest of the pattern goes through its text form, as rules are written.
  const JsonPathPattern rest(pattern.Splice(1, pattern.NumParts()).ToString());
  // The loop still stands on the member while fn runs, so fn may change that node but must not
  // remove it from its parent.
  for (auto& [step, member] : mMembers)
    if (pattern.MatchFirst(JsonPath(step))) member.ForEachChildMatchingFrom(rest, current.Child(step), fn);
}

JsonSchema& JsonSchema::SetChildSchema(const JsonSchema& child, unsigned int minChildren, unsigned int maxChildren)
{
  if (!IsContainer())
    throw SchemaError("Cannot have a child option for a literal value - only supported for arrays and objects!");
  // The copy is finished before the old child schema is released, so passing this node's current
  // child schema back in is fine.
  mChildSchema = std::make_unique<JsonSchema>(child);
  mChildrenLimit = {minChildren, maxChildren};
  return *this;
}

const JsonSchema& JsonSchema::GetChildSchema() const
{
  if (!mChildSchema) throw SchemaError("No child schema exists");
  return *mChildSchema;
}

JsonSchema& JsonSchema::AddConstraint(const ValueLimit& limit)
{
  mLimits.Add(limit);
  return *this;
}

JsonSchema& JsonSchema::AddConstraints(const ValueLimitList& limits)
{
  mLimits.AddList(limits);
  return *this;
}

// Values are collected first and handed over as one list of Equal limits, meant as alternatives:
// with 1, 2 and 3 the value has to equal one of them. An exception on a bad value leaves the
// existing limits unchanged.
JsonSchema& JsonSchema::SetPossibleVals(const std::list<Json::Value>& values)
{
  ValueLimitList options;
  for (const Json::Value& value : values) {
    if (!jsonschema::IsConvertibleTo(value, mType))
      throw SchemaError("Type of possible value '" + TypeName(value.type()) + "' is incompatible with schema type '" +
                        TypeName(mType) + "'");
    if (mType == Json::nullValue || mType == Json::booleanValue || IsContainer())
      throw SchemaError("Cannot add possible values to objects, arrays or boolean types");
    // Stored in the schema's type, so an integer 1 given to a real schema becomes 1.0.
    Json::Value converted;
    ConvertTo(value, mType, converted);
    options.emplace_back(ELimitType::Equal, converted);
  }
  mLimits.AddList(options);
  return *this;
}

void JsonSchema::RemoveLastConstraint()
{
  // Drops the whole last group, with all alternatives in it; without groups nothing happens.
  if (!mLimits.groups.empty()) mLimits.groups.pop_back();
}

JsonSchema& JsonSchema::SetInterval(double interval)
{
  mLimits.interval = interval;
  return *this;
}

JsonSchema& JsonSchema::AddEditCondition(const JsonPath& path, const ValueLimit& limit)
{
  // The first condition for a path creates its list; later ones are appended.
  mEditConditions[path].push_back(limit);
  return *this;
}

JsonSchema& JsonSchema::SetDefault(const Json::Value& value, ESchemaDefaultMode mode)
{
  mDefaultMode = mode;
  mDefaultValue = value;
  // Null clears the default and is accepted for any schema type. Other values must convert: for an
  // int schema 3.0 is stored as 3, and 2.5 throws.
  if (value.isNull()) return *this;
  if (!jsonschema::IsConvertibleTo(value, mType)) throw SchemaError("Default value not convertible to schema type");
  if (value.type() == mType) return *this;
  ConvertTo(value, mType, mDefaultValue);
  return *this;
}

JsonSchema& JsonSchema::SetDefaultMode(ESchemaDefaultMode mode)
{
  mDefaultMode = mode;
  return *this;
}

// Not a negation: it marks this very node, not a copy, and applying it twice leaves it marked.
JsonSchema& JsonSchema::operator!()
{
  mScope = ESchemaScopeType::Exported;
  return *this;
}

JsonSchema& JsonSchema::Modify(const std::function<void(JsonSchema&)>& fn)
{
  if (fn) fn(*this);
  return *this;
}

void ChildrenOf(const Json::Value& v, std::map<JsonPath::Argument, Json::Value>& out)
{
  if (v.isArray()) {
    // emplace never overwrites: if out already holds 5 for index 0, adding [1, 2] keeps the 5 and
    // only adds 2 at index 1.
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) out.emplace(JsonPath::Argument::Index(i), v[i]);
  } else if (v.isObject()) {
    for (const std::string& name : v.getMemberNames()) out.emplace(JsonPath::Argument(name), v[name]);
  }
}

const JsonSchema& ParameterLimits::Schema()
{
  // Built on the first call, with initialization guarded by the language, so it can also be used
  // while other static objects are being constructed.
  static const JsonSchema schema = [] {
    JsonSchema type(Json::stringValue, "The type of this limit");
    std::list<Json::Value> names;
    for (const std::string& name : ELimitType::_names()) names.emplace_back(name);
    type.SetPossibleVals(names);

    JsonSchema limit(Json::objectValue, "");
    limit.AddMember(JsonPath("type"), type);
    // Type null lets the value be of any type, as limits apply to numbers and strings alike.
    limit.AddMember(JsonPath("value"), JsonSchema(Json::nullValue, "The value attributed to this limit"));

    JsonSchema group(Json::arrayValue, "Array of limits where OR applies between them", Json::Value(Json::arrayValue),
                     /*required=*/false);
    // SetChildSchema copies its argument, so the schemas are built from the inside out; a change
    // to limit after this line would not reach group. A valid value looks like [[{"type": "Equal",
    // "value": 1}]].
    group.SetChildSchema(limit, 0, 0);
    JsonSchema groups(Json::arrayValue, "Array of limit groups where AND applies between them",
                      Json::Value(Json::arrayValue), /*required=*/false);
    groups.SetChildSchema(group, 0, 0);
    return groups;
  }();
  return schema;
}
