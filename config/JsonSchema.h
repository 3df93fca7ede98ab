#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <json/value.h>

#include "config/JsonPath.h"
#include "config/ValueLimits.h"
#include "ground/YEnum.h"

// When generation takes a node's default for a missing value.
enum class ESchemaDefaultMode : int32_t
{
  // Only when a default is set.
  WhenSet = 0,
  // As WhenSet; a node without members also uses its (null) default.
  WhenLeaf = 1,
  // Always; the node is never built from its members.
  Always = 2
};

// Default: every generated value carries its comment; Uncommented: none;
// Exported: only the root and the nodes marked Exported, without comments.
YENUM(ESchemaScopeType, int32_t, Default = 0, Uncommented = 1, Exported = 2);

// The shape a JSON value must have: type, members, the schema of other children, limits
// on literal values, a default, whether it may be missing, and how a generated
// configuration shows it. Built once (mostly during static initialization) and then only
// read: any number of threads may check and generate with it while nobody changes it.
class JsonSchema
{
 public:
  using MemberMap = std::map<JsonPath::Argument, JsonSchema>;
  using EditConditionMap = std::map<JsonPath, std::list<ValueLimit>>;

  // Type null (accepts every value), optional, no default.
  JsonSchema();
  JsonSchema(Json::ValueType type, const std::string& desc, const Json::Value& def, bool required);
  JsonSchema(Json::ValueType type, const std::string& desc);
  JsonSchema(Json::ValueType type, const char* desc);
  // An object schema; keys are path texts, so 'a.b' adds b inside a.
  JsonSchema(const std::map<std::string, JsonSchema>& members, const std::string& desc, bool required);
  JsonSchema(const JsonSchema& other);
  JsonSchema(const JsonSchema& other, bool required);
  JsonSchema(JsonSchema&& other) = default;
  JsonSchema& operator=(const JsonSchema& other);
  JsonSchema& operator=(JsonSchema&& other) = default;
  ~JsonSchema() = default;

  // A process-wide schema of type null.
  static const JsonSchema Empty;

  // Members (paths relative to this schema; the empty path names the schema itself).
  JsonSchema& AddMember(const JsonPath& path, const JsonSchema& schema);
  void RemoveMember(const JsonPath& path);
  const JsonSchema& GetMember(const JsonPath& path) const;
  JsonSchema& Member(const JsonPath& path);
  bool IsMember(const JsonPath& path) const;
  const MemberMap& GetMembers() const { return mMembers; }
  // Non-recursive: every member's one-step path. Recursive: the deepest paths only (a
  // member without members of its own stands for itself), so no listed path lies below
  // another and each can be removed in turn.
  std::set<JsonPath> GetMemberNames(bool recursive) const;

  JsonSchema& operator+=(const JsonSchema& other);
  JsonSchema& operator-=(const JsonSchema& other);
  // Edit conditions, the interval and the default mode are not compared.
  bool operator==(const JsonSchema& other) const;
  bool operator!=(const JsonSchema& other) const { return !(*this == other); }

  // Calls fn for every member node at the pattern's depth whose path matches it step by
  // step; the child schema is never visited.
  void ForEachChildMatching(const JsonPathPattern& pattern,
                            const std::function<void(const JsonPath&, JsonSchema&)>& fn);

  // Children of containers.
  JsonSchema& SetChildSchema(const JsonSchema& child, unsigned int minChildren, unsigned int maxChildren);
  bool HasChildSchema() const { return mChildSchema != nullptr; }
  const JsonSchema& GetChildSchema() const;
  std::pair<uint32_t, uint32_t> GetChildrenLimit() const { return mChildrenLimit; }
  bool IsContainer() const { return mType == Json::arrayValue || mType == Json::objectValue; }

  // Limits and conditions.
  JsonSchema& AddConstraint(const ValueLimit& limit);
  JsonSchema& AddConstraints(const ValueLimitList& limits);
  JsonSchema& SetPossibleVals(const std::list<Json::Value>& values);
  void RemoveLastConstraint();
  const ParameterLimits& GetLimits() const { return mLimits; }
  ParameterLimits& GetLimits() { return mLimits; }
  JsonSchema& SetInterval(double interval);
  JsonSchema& AddEditCondition(const JsonPath& path, const ValueLimit& limit);
  const EditConditionMap& GetEditConditions() const { return mEditConditions; }

  // Defaults and other settings.
  JsonSchema& SetDefault(const Json::Value& value, ESchemaDefaultMode mode);
  JsonSchema& SetDefaultMode(ESchemaDefaultMode mode);
  ESchemaDefaultMode GetDefaultMode() const { return mDefaultMode; }
  const Json::Value& Default() const { return mDefaultValue; }
  void SetRequired(bool required) { mOptional = !required; }
  bool Required() const { return !mOptional; }
  // Marks the node as one that an exported configuration keeps.
  JsonSchema& operator!();
  ESchemaScopeType GetScope() const { return mScope; }
  void SetDescription(const std::string& desc) { mDescription = desc; }
  const std::string& GetDescription() const { return mDescription; }
  Json::ValueType GetType() const { return mType; }
  JsonSchema& Modify(const std::function<void(JsonSchema&)>& fn);

  // Checking: throws SchemaError (code 1) naming the path of the first break.
  void TestThrow(const Json::Value& v) const;
  bool Test(const Json::Value& v) const;
  void TestThrowInternal(const Json::Value& v, const JsonPath& path) const;

  // Generation: the value completed with defaults, numbers brought to the schema's type
  // and snapped to its step, with the comments the scope asks for. GenerateConfig checks
  // first; the blank configuration is made of defaults alone.
  Json::Value GenerateConfig(const Json::Value& v, ESchemaScopeType scope) const;
  Json::Value GenerateBlankConfig(ESchemaScopeType scope) const;
  Json::Value GenerateConfigInternal(const Json::Value& v, ESchemaScopeType scope,
                                     Json::CommentPlacement placement) const;

  // The JSON form: {"schema": descriptor tree, "default": default tree}.
  Json::Value ToJSON() const;
  Json::Value ToJSONInternal(Json::Value& descriptor) const;
  static JsonSchema FromJSON(const Json::Value& json);
  void ParseSubSchema(const Json::Value& schema, const Json::Value& def);

 private:
  void ForEachChildMatchingFrom(const JsonPathPattern& pattern, const JsonPath& current,
                                const std::function<void(const JsonPath&, JsonSchema&)>& fn);
  bool TakesDefaultFor(const Json::Value& v, bool included) const;
  std::string Comment() const;

  ESchemaScopeType mScope = ESchemaScopeType::Default;
  Json::ValueType mType = Json::nullValue;
  MemberMap mMembers;
  std::unique_ptr<JsonSchema> mChildSchema;
  // Minimum and maximum number of children of a container value; 0 means no bound.
  std::pair<uint32_t, uint32_t> mChildrenLimit{0, 0};
  // Stored and carried through the JSON form; no check or generation reads them.
  EditConditionMap mEditConditions;
  ParameterLimits mLimits;
  std::string mDescription;
  bool mOptional = true;
  ESchemaDefaultMode mDefaultMode = ESchemaDefaultMode::WhenSet;
  Json::Value mDefaultValue;
};

JsonSchema operator+(const JsonSchema& a, const JsonSchema& b);
JsonSchema operator-(const JsonSchema& a, const JsonSchema& b);

// Adds the children of a container value to out, by step (indices ascending, then names in
// byte order); a step already in out keeps its value. Other values add nothing.
void ChildrenOf(const Json::Value& v, std::map<JsonPath::Argument, Json::Value>& out);

namespace jsonschema
{
// Convertibility for schema checks and defaults: as the JSON library's rule, except that
// int and uint take any exact 64-bit integer and refuse fractional or out-of-range reals.
bool IsConvertibleTo(const Json::Value& value, Json::ValueType type);
}  // namespace jsonschema
