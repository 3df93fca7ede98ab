/*
 * Pins down what a JsonSchema accepts, the text it throws for the first break it finds, and the
 * configuration it builds from a value or from nothing. Schemas come from the small helpers below
 * or from AddMember and SetChildSchema, and values mostly come from JSON text. Checking runs both
 * TestThrow and Test on the same value, so the message and the yes-or-no answer can't drift apart.
 * Generation goes through GenerateConfig or GenerateBlankConfig, and its result is compared by
 * value, by type and by attached comment. Every test builds its own schemas, so the tests don't
 * depend on their order.
 */
#include <gtest/gtest.h>

#include "config/JsonSchema.h"
#include "config/tests/TestJson.h"

namespace
{
using configtest::ErrorOf;
using configtest::ParseJson;

// Above 2^53 a double can no longer hold every integer: k2p53 + 1 would come back as k2p53. Values
// just past this point therefore reveal any detour through double.
const Json::Int64 k2p53 = Json::Int64(1) << 53;

// Leaving def out passes a null value, which stands for "no default set".
JsonSchema Optional(Json::ValueType type, const Json::Value& def = Json::Value())
{
  return JsonSchema(type, "", def, /*required=*/false);
}

// Relies on the constructor's own defaults: the member is required and has no default value.
JsonSchema Required(Json::ValueType type) { return JsonSchema(type, ""); }

// No value type is passed, because the constructor taking a member map makes an object schema. An
// empty map gives an object without named members.
JsonSchema Object(const std::map<std::string, JsonSchema>& members)
{
  return JsonSchema(members, "", /*required=*/true);
}

// One row of the table below. The schema is held by value, so a row keeps its own copy of the
// locals it was built from.
struct CheckCase
{
  const char* name;
  JsonSchema schema;
  const char* value;  // JSON text
  // The whole message is compared, so a change of wording in the schema code has to be repeated
  // here.
  const char* error;  // "" when the value passes
};

TEST(SchemaCheckTest, ReportsTheFirstBreakWithItsPath)
{
  // The default 5 breaks the schema's own limit of less than 3. A null or absent member thus fails
  // through its default and not through the given value.
  JsonSchema limited = Optional(Json::intValue, 5);
  limited.AddConstraint(ValueLimit(ELimitType::LessThan, 3));
  JsonSchema withChild = Object({{"a", Required(Json::stringValue)}});
  // The child schema covers members without a schema of their own. The limits 0 and 0 leave the
  // count open: a row below passes with two members, so a maximum of 0 doesn't mean "none".
  withChild.SetChildSchema(Required(Json::intValue), 0, 0);
  JsonSchema bounded(Json::arrayValue, "");
  // The null schema accepts any element, so only the count, from 2 to 3, can fail here.
  bounded.SetChildSchema(JsonSchema(), 2, 3);

  // Paths in the messages grow with the nesting: the root is the empty path, members are joined by
  // dots and elements carry their index in brackets. For {"subnodes": [{"port": 1}, {}]} element 0
  // passes and element 1 lacks its port, which gives 'subnodes[1].port'.
  const std::vector<CheckCase> cases = {
    {"null schema takes anything", JsonSchema(), R"({"x": [1, "a"]})", ""},
    {"null member takes anything", Object({{"b", Required(Json::nullValue)}}), R"({"b": [1]})", ""},
    {"absent required null member", Object({{"b", Required(Json::nullValue)}}), "{}",
     "Missing required member 'b' of type 'null'"},
    {"required member given null", Object({{"x", Required(Json::intValue)}}), R"({"x": null})",
     "Value of member 'x' is null, but the schema demands 'int'"},
    {"null root", Object({}), "null", "Root value is null, but the schema demands 'object'"},
    {"optional absent member", Object({{"x", Optional(Json::intValue)}}), "{}", ""},
    {"default checked like a value", Object({{"x", limited}}), R"({"x": null})",
     "Member 'x' doesn't satisfy limits: Value 5 is invalid [<3] // Value 5 is invalid [<3] // none of the "
     "conditions were satisfied"},
    {"missing member with failing default", Object({{"x", limited}}), "{}",
     "Member 'x' doesn't satisfy limits: Value 5 is invalid [<3] // Value 5 is invalid [<3] // none of the "
     "conditions were satisfied"},
    {"root type", Object({}), "[]", "Root value type 'array' is not convertible to type 'object'"},
    {"member type", Object({{"s", Required(Json::stringValue)}}), R"({"s": {}})",
     "Value type 'object' of member 's' is not convertible to type 'string'"},
    {"number as text is fine", Object({{"s", Required(Json::stringValue)}}), R"({"s": 12})", ""},
    {"nested path", Object({{"o", Object({{"list", bounded}})}}), R"({"o": {"list": [1]}})",
     "Value of member 'o.list' does not have enough members (should have min 2)"},
    {"child schema for others", withChild, R"({"a": "t", "b": 1, "c": "x"})",
     "Value type 'string' of member 'c' is not convertible to type 'int'"},
    {"member checked with its own schema", withChild, R"({"a": "t", "b": 1})", ""},
    {"array too short", bounded, "[1]", "Value of member '' does not have enough members (should have min 2)"},
    {"array at minimum", bounded, "[1, 2]", ""},
    {"array at maximum", bounded, "[1, 2, 3]", ""},
    {"array too long", bounded, "[1, 2, 3, 4]", "Value of member '' has too many members (should have max 3)"},
    {"element path",
     [] {
       // The list needs a SetChildSchema call before it can be used as a member, so it is built in
       // a lambda that is called on the spot.
       JsonSchema list(Json::arrayValue, "");
       list.SetChildSchema(Object({{"port", Required(Json::uintValue)}}), 0, 0);
       return Object({{"subnodes", list}});
     }(),
     R"({"subnodes": [{"port": 1}, {}]})", "Missing required member 'subnodes[1].port' of type 'uint'"},
  };
  for (const CheckCase& c : cases) {
    const Json::Value value = ParseJson(c.value);
    // Looks at the first character, because comparing the pointer with "" would compare addresses
    // and not text.
    if (c.error[0] == '\0') {
      EXPECT_NO_THROW(c.schema.TestThrow(value)) << c.name;
      EXPECT_TRUE(c.schema.Test(value)) << c.name;
      continue;
    }
    try {
      c.schema.TestThrow(value);
      // Reached only when TestThrow returns normally. Without it a missing exception would skip
      // the checks of message and code unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const SchemaError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
      // A value that breaks the schema has this code even when the root itself is at fault.
      // Malformed schema descriptions carry SchemaGeneralError instead.
      EXPECT_EQ(e.ErrorCode(), SchemaMemberError) << c.name;
    }
    EXPECT_FALSE(c.schema.Test(value)) << c.name;
  }
}

TEST(SchemaCheckTest, IntegerMembersKeepTheirFull64BitValue)
{
  // Both members are optional, so that each text below can give just one of them.
  const JsonSchema schema = Object({{"i", Optional(Json::intValue)}, {"u", Optional(Json::uintValue)}});
  // 9007199254740993 is 2^53 + 1 and would turn into 9007199254740992 in a double. The other
  // extremes are -2^63 and 2^64 - 1, the ends of the signed and unsigned ranges.
  const std::vector<std::pair<const char*, const char*>> exact = {
    {R"({"i": 2147483648})", "int above 2^31"},        {R"({"i": 9007199254740993})", "int above 2^53"},
    {R"({"i": -9223372036854775808})", "int minimum"}, {R"({"u": 18446744073709551615})", "uint maximum"},
    {R"({"u": 9007199254740993})", "uint above 2^53"},
  };
  for (const auto& [text, name] : exact) {
    const Json::Value value = ParseJson(text);
    const Json::Value generated = schema.GenerateConfig(value, ESchemaScopeType::Uncommented);
    const char* key = value.isMember("i") ? "i" : "u";
    // Each member is read with the getter of its own type, as 2^64 - 1 doesn't fit into a signed
    // 64-bit integer.
    if (*key == 'i')
      EXPECT_EQ(generated[key].asInt64(), value[key].asInt64()) << name;
    else
      EXPECT_EQ(generated[key].asUInt64(), value[key].asUInt64()) << name;
  }

  JsonSchema limited = Optional(Json::intValue);
  // The limit is inclusive, so 2^53 passes and 2^53 + 1 must fail. Compared as doubles the two
  // would be equal and both would pass.
  limited.AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, Json::Value(k2p53)));
  EXPECT_TRUE(limited.Test(Json::Value(k2p53)));
  EXPECT_EQ(ErrorOf<SchemaError>([&] { limited.TestThrow(Json::Value(k2p53 + 1)); }),
            "Member '' doesn't satisfy limits: Value 9007199254740993 is invalid [<=9007199254740992] // Value "
            "9007199254740993 is invalid [<=9007199254740992] // none of the conditions were satisfied");

  // A fraction or a value outside the type is refused, never rounded.
  const std::vector<std::pair<const char*, const char*>> refused = {
    {R"({"i": 12.5})", "Value type 'real' of member 'i' is not convertible to type 'int'"},
    {R"({"i": 1e19})", "Value type 'real' of member 'i' is not convertible to type 'int'"},
    {R"({"i": 9223372036854775808})", "Value type 'uint' of member 'i' is not convertible to type 'int'"},
    {R"({"u": -1})", "Value type 'int' of member 'u' is not convertible to type 'uint'"},
    {R"({"u": 0.5})", "Value type 'real' of member 'u' is not convertible to type 'uint'"},
    {R"({"u": "7"})", "Value type 'string' of member 'u' is not convertible to type 'uint'"},
  };
  // The type named in a message is that of the parsed value: 9223372036854775808 is 2^63, one
  // above the signed maximum, so it arrives as a uint, while 1e19 arrives as a real. Text isn't
  // read as a number either, although a number is accepted where text is wanted.
  for (const auto& [text, message] : refused)
    EXPECT_EQ(ErrorOf<SchemaError>([&] { schema.TestThrow(ParseJson(text)); }), message) << text;
}

TEST(SchemaCheckTest, NumbersAreConvertedAndSnapped)
{
  // A whole real is turned into the declared type. The type is checked apart from the number,
  // because asUInt64 would also give 80 for a value that had stayed real.
  const Json::Value asUint = Required(Json::uintValue).GenerateConfig(80.0, ESchemaScopeType::Uncommented);
  EXPECT_EQ(asUint.type(), Json::uintValue);
  EXPECT_EQ(asUint.asUInt64(), 80u);
  JsonSchema unsnapped(Json::uintValue, "");
  // An interval of zero means no snapping, but the conversion to the declared type must still take
  // place.
  unsnapped.SetInterval(0.0);
  EXPECT_EQ(unsnapped.GenerateConfig(80.0, ESchemaScopeType::Uncommented).type(), Json::uintValue);
  const Json::Value asReal = Required(Json::realValue).GenerateConfig(80, ESchemaScopeType::Uncommented);
  EXPECT_EQ(asReal.type(), Json::realValue);
  EXPECT_EQ(asReal.asDouble(), 80.0);

  JsonSchema quarter(Json::realValue, "");
  quarter.SetInterval(0.25);
  // 1.3 lies 0.05 above 1.25 and 0.2 below 1.5, so the lower multiple wins. 1.25 is exact in
  // binary, which allows a plain comparison.
  EXPECT_EQ(quarter.GenerateConfig(1.3, ESchemaScopeType::Uncommented).asDouble(), 1.25);

  JsonSchema fives(Json::intValue, "");
  fives.SetInterval(5);
  // The nearest multiple is taken, alike on both sides of zero: 12 is 2 away from 10 and 3 away
  // from 15, while 13 is closer to 15. In the last pair 2^53 + 3 is a multiple of 5, so 2^53 + 4
  // drops by one. That result is odd and beyond 2^53, so no double could carry it.
  const std::vector<std::pair<Json::Int64, Json::Int64>> snaps = {
    {12, 10}, {13, 15}, {-12, -10}, {-13, -15}, {15, 15}, {0, 0}, {k2p53 + 4, k2p53 + 3}};
  for (const auto& [given, expected] : snaps) {
    const Json::Value generated = fives.GenerateConfig(Json::Value(given), ESchemaScopeType::Uncommented);
    EXPECT_EQ(generated.type(), Json::intValue);
    EXPECT_EQ(generated.asInt64(), expected) << given;
  }
  // Without a SetInterval call a large integer must come through unchanged.
  EXPECT_EQ(Required(Json::intValue).GenerateConfig(Json::Value(k2p53 + 1), ESchemaScopeType::Uncommented).asInt64(),
            k2p53 + 1);
  // The limits see the snapped value.
  fives.AddConstraint(ValueLimit(ELimitType::LessThanOrEqual, 10));
  // 12 itself breaks the limit of 10 and passes only because it is snapped to 10 first. 13 becomes
  // 15 and fails.
  EXPECT_TRUE(fives.Test(12));
  EXPECT_FALSE(fives.Test(13));

  // Near the end of the range the multiple toward zero is taken.
  JsonSchema tens(Json::uintValue, "");
  tens.SetInterval(10);
  // 2^64 - 1 ends in 615. The next multiple upwards would end in 620 and no longer fit into 64
  // bits, so rounding up would wrap around.
  EXPECT_EQ(tens.GenerateConfig(Json::UInt64(18446744073709551615ull), ESchemaScopeType::Uncommented).asUInt64(),
            18446744073709551610ull);
}

TEST(SchemaCheckTest, BlankConfigurationHoldsDefaultsAndComments)
{
  JsonSchema schema(Json::objectValue, "Sample");
  schema.AddMember("name", JsonSchema(Json::stringValue, "Name with default", "x", /*required=*/true));
  schema.AddMember("host", JsonSchema(Json::stringValue, "Host name"));
  // AddConstraint returns the schema, which lets the limit be added inside the argument.
  schema.AddMember("threads", JsonSchema(Json::uintValue, "Number of HTTP listener threads to start", 10, false)
                                .AddConstraint(ValueLimit(ELimitType::MoreThanOrEqual, 1)));
  schema.AddMember("extra", JsonSchema(Json::stringValue, "Nothing set", Json::Value(), false));
  schema.AddMember("port", JsonSchema(Json::uintValue, "The port to run the server on"));

  // A blank configuration is a form to fill in and need not pass its own schema: host is required
  // but has no default, so it appears as null.
  const Json::Value blank = schema.GenerateBlankConfig(ESchemaScopeType::Default);
  EXPECT_EQ(blank["name"], "");
  EXPECT_TRUE(blank.isMember("host"));
  EXPECT_TRUE(blank["host"].isNull());
  // Json::Value equality also compares the type, hence the unsigned 10: the default was given as a
  // signed 10 and has been converted to the declared uint.
  EXPECT_EQ(blank["threads"], Json::UInt(10));
  EXPECT_TRUE(blank.isMember("extra"));  // optional without default: an explicit null
  EXPECT_TRUE(blank["extra"].isNull());

  // The comment is made up of the type, the required or optional mark and the description,
  // followed by the limits in brackets where there are some, as for threads below.
  EXPECT_EQ(blank["name"].getComment(Json::commentAfterOnSameLine), "// <string> [REQUIRED] Name with default");
  EXPECT_EQ(blank["host"].getComment(Json::commentAfterOnSameLine), "// <string> [REQUIRED] Host name");
  EXPECT_EQ(blank["threads"].getComment(Json::commentAfterOnSameLine),
            "// <uint> [optional] Number of HTTP listener threads to start [>=1]");
  EXPECT_EQ(blank["port"].getComment(Json::commentAfterOnSameLine),
            "// <uint> [REQUIRED] The port to run the server on");
  EXPECT_EQ(blank.getComment(Json::commentAfterOnSameLine), "// <object> [REQUIRED] Sample");

  // This scope takes away the comments only; the members and their values stay the same.
  const Json::Value plain = schema.GenerateBlankConfig(ESchemaScopeType::Uncommented);
  EXPECT_FALSE(plain["threads"].hasComment(Json::commentAfterOnSameLine));
  EXPECT_EQ(plain, blank);  // equality ignores comments
}

TEST(SchemaCheckTest, DefaultModesDecideWhatAMissingValueBecomes)
{
  JsonSchema object(Json::objectValue, "");
  object.AddMember("a", Optional(Json::intValue, 1));
  JsonSchema root(Json::objectValue, "");
  root.AddMember("built", object);  // WhenSet, no default: built from its members
  // The copy is made after member a was added, so both objects have the same content and differ
  // only in mode and in being required.
  JsonSchema always(object);
  always.SetDefaultMode(ESchemaDefaultMode::Always);
  always.SetRequired(false);
  root.AddMember("always", always);  // takes its null default whole
  JsonSchema list(Json::arrayValue, "", Json::Value(), /*required=*/false);
  list.SetChildSchema(Required(Json::intValue), 0, 0);
  root.AddMember("leaf", list);  // WhenLeaf without members: its null default

  const Json::Value blank = root.GenerateBlankConfig(ESchemaScopeType::Uncommented);
  EXPECT_EQ(blank, ParseJson(R"({"built": {"a": 1}, "always": null, "leaf": null})"));
}

TEST(SchemaCheckTest, ExportedScopeKeepsOnlyMarkedMembers)
{
  JsonSchema root(Json::objectValue, "");
  // The ! operator marks a schema as Exported and hands it on, so it can be used within the
  // argument.
  root.AddMember("a", !Optional(Json::intValue, 1));
  root.AddMember("b", Optional(Json::intValue, 2));
  root.AddMember("o", Object({{"inner", Optional(Json::intValue, 3)}}));

  // b is dropped although it has a default, and o is dropped although the input names it, because
  // nothing inside it is marked. No empty object is left behind for o.
  const Json::Value exported = root.GenerateConfig(ParseJson(R"({"o": {}})"), ESchemaScopeType::Exported);
  EXPECT_EQ(exported, ParseJson(R"({"a": 1})"));
  EXPECT_FALSE(exported.hasComment(Json::commentAfterOnSameLine));
  EXPECT_FALSE(exported["a"].hasComment(Json::commentAfterOnSameLine));
}

TEST(SchemaCheckTest, UncommentedNodeRulesItsSubtree)
{
  // Only the JSON form can mark a node Uncommented.
  const JsonSchema quiet = JsonSchema::FromJSON(ParseJson(R"({
    "schema": {"type": "object", "scope": "Uncommented", "children": {"x": {"type": "int", "optional": true}}},
    "default": {"x": 1}})"));
  JsonSchema root(Json::objectValue, "root");
  root.AddMember("quiet", quiet);
  root.AddMember("loud", Optional(Json::intValue, 2));

  // The call asks for comments through the Default scope, and loud gets one. The node's own
  // Uncommented scope overrules the call for quiet and for the x below it.
  const Json::Value generated = root.GenerateConfig(ParseJson(R"({"quiet": {}})"), ESchemaScopeType::Default);
  EXPECT_FALSE(generated["quiet"].hasComment(Json::commentBefore));
  EXPECT_FALSE(generated["quiet"]["x"].hasComment(Json::commentAfterOnSameLine));
  // The text ends in a space because the description after the mark is empty.
  EXPECT_EQ(generated["loud"].getComment(Json::commentAfterOnSameLine), "// <int> [optional] ");
}

TEST(SchemaCheckTest, GenerationKeepsUnknownMembersAndUsesTheChildSchema)
{
  const JsonSchema open = Object({{"a", Optional(Json::intValue, 1)}});
  // A member without a schema is copied with all its nesting, and the absent a is filled in from
  // its default.
  EXPECT_EQ(open.GenerateConfig(ParseJson(R"({"x": [1, {"y": 2}]})"), ESchemaScopeType::Uncommented),
            ParseJson(R"({"a": 1, "x": [1, {"y": 2}]})"));

  JsonSchema mapped = Object({{"a", Optional(Json::uintValue, 1)}});
  JsonSchema realChild(Json::realValue, "");
  mapped.SetChildSchema(realChild, 0, 0);
  // Generation differs from checking here: a check uses only the member's own schema where it has
  // one, while generation applies the child schema to a as well. The 4 that a's own schema would
  // leave as uint thus ends up as a real.
  const Json::Value generated = mapped.GenerateConfig(ParseJson(R"({"a": 4, "b": 5})"), ESchemaScopeType::Uncommented);
  // The child schema's result replaces the member's, for the member a too.
  EXPECT_EQ(generated["a"].type(), Json::realValue);
  EXPECT_EQ(generated["b"].type(), Json::realValue);

  // Generation validates too: an unfit value throws and is neither kept nor replaced by the
  // default.
  EXPECT_THROW(open.GenerateConfig(ParseJson(R"({"a": "no"})"), ESchemaScopeType::Default), SchemaError);
}
}  // namespace
