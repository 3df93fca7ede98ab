/*
 * Covers the JSON form of a schema: ToJSON writes a description under "schema" and the default
 * values under "default", and FromJSON reads the pair back. Round trips compare the written JSON,
 * the schema read from it and the JSON written again. The other tests feed the reader broken
 * input, where structural faults throw a SchemaError naming the path of levels, while unusable
 * flags are passed over. For containers the two parts run in parallel, so a child's default is
 * looked up in the parent's default tree.
 */
#include <gtest/gtest.h>

#include "config/JsonSchema.h"
#include "config/tests/TestJson.h"

namespace
{
using configtest::ErrorOf;
using configtest::ParseJson;

TEST(SchemaJsonFormTest, NullSchemaIsTheNullValue)
{
  // The null schema has no "schema" and "default" pair; it is a bare null in both directions. A
  // description with the type "null" is refused further down.
  EXPECT_TRUE(JsonSchema().ToJSON().isNull());
  EXPECT_EQ(JsonSchema::FromJSON(Json::Value()).GetType(), Json::nullValue);
}

TEST(SchemaJsonFormTest, LiteralSchemaRoundTrips)
{
  JsonSchema schema(Json::intValue, "Port of the service", 8080, /*required=*/false);
  schema.AddConstraint(ValueLimit(ELimitType::MoreThan, 0));
  // Each AddConstraint call opens a group of its own, while AddConstraints puts its whole list
  // into one group. The written "constraints" therefore hold one group with one limit and one
  // group with two.
  schema.AddConstraints({ValueLimit(ELimitType::Equal, 8080), ValueLimit(ELimitType::Equal, 8443)});
  schema.SetInterval(2.0);
  // Two conditions for the same path are collected in one list, in the order of the calls.
  schema.AddEditCondition("mode", ValueLimit(ELimitType::Equal, "manual"));
  schema.AddEditCondition("mode", ValueLimit(ELimitType::NotEqual, "off"));
  // Used for its effect on schema itself: it sets the scope that is written as "Exported".
  !schema;

  const Json::Value json = schema.ToJSON();
  EXPECT_EQ(json, ParseJson(R"({
    "schema": {
      "type": "int", "optional": true, "scope": "Exported", "desc": "Port of the service", "interval": 2.0,
      "edit-conditions": {"mode": [{"type": "Equal", "value": "manual"}, {"type": "NotEqual", "value": "off"}]},
      "constraints": [[{"type": "MoreThan", "value": 0}],
                      [{"type": "Equal", "value": 8080}, {"type": "Equal", "value": 8443}]]
    },
    "default": 8080})"));

  const JsonSchema back = JsonSchema::FromJSON(json);
  // The interval and the edit conditions are also compared one by one, so the test doesn't rest on
  // what operator== covers.
  EXPECT_EQ(back, schema);
  EXPECT_EQ(back.GetLimits().interval, 2.0);
  EXPECT_EQ(back.GetEditConditions(), schema.GetEditConditions());
  EXPECT_EQ(back.GetDefaultMode(), ESchemaDefaultMode::WhenSet);  // the mode is not part of the form
  EXPECT_EQ(back.ToJSON(), json);

  // A read int schema without "interval" has no step, unlike a constructed one.
  EXPECT_EQ(JsonSchema::FromJSON(ParseJson(R"({"schema": {"type": "int"}, "default": null})")).GetLimits().interval,
            0.0);
}

TEST(SchemaJsonFormTest, ContainerSchemaRoundTrips)
{
  // Json::Value(Json::arrayValue) is an empty array, not a number. It is shorter than the minimum
  // of 1 set below, yet neither writing nor reading the schema objects to that.
  JsonSchema list(Json::arrayValue, "Hosts", Json::Value(Json::arrayValue), /*required=*/false);
  list.SetChildSchema(JsonSchema(Json::stringValue, "host"), 1, 8);
  JsonSchema root(Json::objectValue, "Service");
  root.AddMember("hosts", list);
  // The dot in the name makes a nested member: net becomes an object that holds port and, from the
  // next line, name.
  root.AddMember("net.port", JsonSchema(Json::uintValue, "port", 10036, false));
  root.AddMember("net.name", JsonSchema(Json::stringValue, "name"));

  const Json::Value json = root.ToJSON();
  Json::Value defaults = ParseJson(R"({"hosts": [], "net": {"name": null}})");
  // The parser would read 10036 as a signed number, and Json::Value equality compares types, so
  // the unsigned default is put in by hand.
  defaults["net"]["port"] = Json::UInt(10036);
  EXPECT_EQ(json["default"], defaults);
  EXPECT_EQ(json["schema"]["children"]["hosts"]["min-children"], Json::UInt(1));
  EXPECT_EQ(json["schema"]["children"]["hosts"]["max-children"], Json::UInt(8));
  // Settings at their usual value are left out of the form: a required child without limits or
  // scope has only its type and description.
  EXPECT_EQ(json["schema"]["children"]["hosts"]["child-schema"],
            ParseJson(R"({"schema": {"type": "string", "desc": "host"}, "default": null})"));
  EXPECT_FALSE(json["schema"]["children"]["hosts"].isMember("children"));

  const JsonSchema back = JsonSchema::FromJSON(json);
  // The roots are compared through their JSON and their members, not directly, because the one
  // read back holds the whole default tree as its own default, which root was never given.
  EXPECT_EQ(back.ToJSON(), json);
  for (const char* member : {"hosts", "net.port", "net.name"})
    EXPECT_EQ(back.GetMember(member), root.GetMember(member)) << member;
  EXPECT_EQ(back.GetMember("hosts").GetChildrenLimit(), std::make_pair(1u, 8u));
  // The reader keeps each container's default tree as its default.
  EXPECT_EQ(back.Default(), json["default"]);
}

struct RefusalCase
{
  const char* name;
  const char* json;
  const char* message;
};

TEST(SchemaJsonFormTest, RefusesMalformedFormsNamingEveryLevel)
{
  // Some rows have two faults and so fix the order of the checks. In "default missing a child" the
  // type is unknown as well, but the missing default is reported first. In "two levels down" the
  // outer level puts its member name in front of the inner message.
  const std::vector<RefusalCase> cases = {
    {"no schema", R"({"default": 1})", "Schema has no internal structure!"},
    {"not an object", "[1]", "Schema has no internal structure!"},
    {"no default", R"({"schema": {"type": "int"}})", "Schema has no default value!"},
    {"descriptor not an object", R"({"schema": 5, "default": 1})", "Schema cannot be a non-object"},
    {"no type", R"({"schema": {}, "default": 1})", "Schema has no type defined"},
    {"type not a text", R"({"schema": {"type": 4}, "default": 1})", "Schema has no type defined"},
    {"type names are exact", R"({"schema": {"type": "Int"}, "default": 1})", "Unknown schema type 'Int'"},
    {"null cannot be read", R"({"schema": {"type": "null"}, "default": null})", "Unknown schema type 'null'"},
    {"description", R"({"schema": {"type": "int", "desc": 5}, "default": 1})", "Schema description must be a string!"},
    {"default of another type", R"({"schema": {"type": "uint"}, "default": "x"})",
     "Default value not convertible to schema type"},
    {"fractional int default", R"({"schema": {"type": "int"}, "default": 1.5})",
     "Default value not convertible to schema type"},
    {"children not an object", R"({"schema": {"type": "object", "children": []}, "default": {}})",
     "Children is an invalid subschema node - it must be an object"},
    {"default without subtree", R"({"schema": {"type": "object", "children": {}}, "default": 5})",
     "'default' does not contain a subtree, but the schema indicates one should exist!"},
    {"default missing a child",
     R"({"schema": {"type": "object", "children": {"a": {"type": "Bogus"}}}, "default": {}})",
     "'default' is missing child 'a'!"},
    {"bad member", R"({"schema": {"type": "object", "children": {"a": {"type": "Bogus"}}}, "default": {"a": 1}})",
     "Child schema of member 'a' is invalid: Unknown schema type 'Bogus'"},
    {"two levels down", R"({"schema": {"type": "object", "children": {"a": {"type": "object", "children":
         {"b": {"type": "int"}}}}}, "default": {"a": {}}})",
     "Child schema of member 'a' is invalid: 'default' is missing child 'b'!"},
    {"bad child schema", R"({"schema": {"type": "array", "child-schema": {"schema": {"type": "int"}}}, "default": []})",
     "Child-schema is invalid: Schema has no default value!"},
  };
  for (const RefusalCase& c : cases) {
    try {
      // The result is dropped, since only the exception matters here.
      JsonSchema::FromJSON(ParseJson(c.json));
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const SchemaError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
      EXPECT_EQ(e.ErrorCode(), SchemaGeneralError) << c.name;
    }
  }
}

TEST(SchemaJsonFormTest, IgnoresFlagsOfTheWrongKind)
{
  // "optional" is a text and not a bool, so the schema stays required. The counts -1 and 2.5
  // aren't unsigned integers and leave both limits at 0. The scope is matched without regard to
  // case, unlike the type names above.
  const JsonSchema read = JsonSchema::FromJSON(ParseJson(R"({
    "schema": {"type": "array", "optional": "true", "scope": "exported", "min-children": -1, "max-children": 2.5},
    "default": []})"));
  EXPECT_TRUE(read.Required());
  EXPECT_EQ(read.GetScope(), +ESchemaScopeType::Exported);
  EXPECT_EQ(read.GetChildrenLimit(), std::make_pair(0u, 0u));

  // An unknown scope name falls back to Default and doesn't throw.
  const JsonSchema unknownScope =
    JsonSchema::FromJSON(ParseJson(R"({"schema": {"type": "int", "scope": "Everywhere"}, "default": null})"));
  EXPECT_EQ(unknownScope.GetScope(), +ESchemaScopeType::Default);

  // Edit conditions are kept as read: a malformed element is a None limit.
  const JsonSchema conditions = JsonSchema::FromJSON(ParseJson(R"({
    "schema": {"type": "int", "edit-conditions": {"a.b": [{"type": "lessthan", "value": 3}, 7]}},
    "default": null})"));
  const auto& list = conditions.GetEditConditions().at(JsonPath("a.b"));
  // Must stop the test on failure, because front and back are undefined on an empty list.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front(), ValueLimit(ELimitType::LessThan, 3));
  // The bare 7 keeps its place in the list as a None limit, which is why the size is still 2.
  EXPECT_EQ(list.back().type, +ELimitType::None);
}
}  // namespace
