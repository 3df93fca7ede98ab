/*
 * These tests pin down how a JsonSchema node is built, changed, compared and used to check JSON.
 * Most build a small tree, usually with AddMember and dotted or indexed paths, and then read it
 * back through GetMember, IsMember or GetLimits. Refusals are checked by exact message text, so
 * rewording an error breaks the tests. The last cases join schemas to the rule and limit types: a
 * ruleset adds limit groups to the members its patterns select, and the limit type's own schema
 * checks limits written as JSON. The tests build their own trees, so they do not depend on run
 * order.
 */
#include "config/JsonSchema.h"

#include <vector>

#include <gtest/gtest.h>

#include "config/RestrictionRules.h"
#include "config/tests/TestJson.h"

namespace
{
using configtest::ErrorOf;
using configtest::ParseJson;

// A double holds whole numbers exactly up to 2^53, but not 2^53 + 1. A default of k2p53 + 1
// therefore shows whether the value went through a double on its way in.
const Json::Int64 k2p53 = Json::Int64(1) << 53;

// The constructor takes type, description, default and required flag. With a default, an optional
// node gets mode WhenLeaf and a required one WhenSet. The step is 1.0 for the integer types and
// 0.0 for a real.
TEST(JsonSchemaTest, TypedConstructorsSetFlagsDefaultsAndSteps)
{
  const JsonSchema optionalInt(Json::intValue, "n", 5, /*required=*/false);
  EXPECT_FALSE(optionalInt.Required());
  EXPECT_EQ(optionalInt.GetDefaultMode(), ESchemaDefaultMode::WhenLeaf);
  EXPECT_EQ(optionalInt.Default(), 5);
  EXPECT_EQ(optionalInt.GetLimits().interval, 1.0);

  // Passing nullValue with a default takes the type from the default, so 2.5 makes a real schema.
  const JsonSchema inferred(Json::nullValue, "r", 2.5, /*required=*/false);
  EXPECT_EQ(inferred.GetType(), Json::realValue);
  EXPECT_EQ(inferred.Default(), 2.5);
  EXPECT_EQ(inferred.GetLimits().interval, 0.0);

  // The default is converted to the schema's type on the way in: the number 7 is kept as the text
  // "7".
  const JsonSchema text(Json::stringValue, "s", 7, /*required=*/true);
  EXPECT_EQ(text.Default(), "7");
  EXPECT_EQ(text.GetDefaultMode(), ESchemaDefaultMode::WhenSet);

  const JsonSchema plain(Json::uintValue, "u");
  EXPECT_TRUE(plain.Required());
  EXPECT_TRUE(plain.Default().isNull());
  EXPECT_EQ(plain.GetLimits().interval, 1.0);
  // A null description pointer reads back as an empty string. The cast gives the argument a
  // pointer type, which a bare nullptr would not have.
  EXPECT_EQ(JsonSchema(Json::stringValue, static_cast<const char*>(nullptr)).GetDescription(), "");

  const JsonSchema empty;
  EXPECT_EQ(empty.GetType(), Json::nullValue);
  EXPECT_FALSE(empty.Required());
  EXPECT_EQ(JsonSchema::Empty, empty);

  // -1 has no unsigned form, so construction itself throws and no half-made schema is left behind.
  EXPECT_EQ(ErrorOf<SchemaError>([] { JsonSchema(Json::uintValue, "u", -1, false); }),
            "Default value not convertible to schema type");
  // An integer member takes whole numbers only; 64-bit defaults stay exact.
  EXPECT_EQ(ErrorOf<SchemaError>([] { JsonSchema(Json::intValue, "i", 2.5, false); }),
            "Default value not convertible to schema type");
  EXPECT_EQ(JsonSchema(Json::intValue, "i", k2p53 + 1, false).Default().asInt64(), k2p53 + 1);
  // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. It lies above the signed
  // range, so the conversion must keep it unsigned throughout.
  EXPECT_EQ(JsonSchema(Json::uintValue, "u", Json::UInt64(18446744073709551615ull), false).Default().asUInt64(),
            18446744073709551615ull);
  // A real without a fraction is accepted for an integer type, and is stored as that type: 80.0
  // becomes the unsigned 80, while 2.5 above is refused.
  const JsonSchema fromReal(Json::uintValue, "u", 80.0, false);
  EXPECT_EQ(fromReal.Default().type(), Json::uintValue);
  EXPECT_EQ(fromReal.Default().asUInt64(), 80u);
}

TEST(JsonSchemaTest, SetDefaultKeepsModeAndCopyWhenRefused)
{
  JsonSchema schema(Json::intValue, "i");
  // The refusal does not roll back. "abc" cannot become an integer, yet both the mode and the
  // unconverted text stay stored after the throw, so a caller that catches the error still sees
  // them.
  EXPECT_THROW(schema.SetDefault("abc", ESchemaDefaultMode::Always), SchemaError);
  EXPECT_EQ(schema.GetDefaultMode(), ESchemaDefaultMode::Always);
  EXPECT_EQ(schema.Default(), "abc");
  // A later good call replaces the leftovers: true converts to the integer 1.
  schema.SetDefault(true, ESchemaDefaultMode::WhenSet);
  EXPECT_EQ(schema.Default().type(), Json::intValue);
  EXPECT_EQ(schema.Default(), 1);
}

TEST(JsonSchemaTest, AddMemberMakesIntermediateMembers)
{
  JsonSchema root(Json::objectValue, "root");
  // Only "c" is supplied; "a" and "a.b" are created on the way as objects. They copy the required
  // flag of the added schema, so an optional leaf does not make its parents mandatory.
  root.AddMember("a.b.c", JsonSchema(Json::intValue, "c", 1, /*required=*/false));
  ASSERT_TRUE(root.IsMember("a.b.c"));
  EXPECT_EQ(root.GetMember("a").GetType(), Json::objectValue);
  EXPECT_FALSE(root.GetMember("a").Required());  // takes the added schema's flag
  EXPECT_FALSE(root.GetMember("a.b").Required());
  EXPECT_EQ(root.GetMember("a.b.c").Default(), 1);

  // The kind of the next step decides the type of a created parent: an index makes "list" an
  // array, where a name would make it an object. It is required here because the added schema is.
  root.AddMember("list[0]", JsonSchema(Json::stringValue, "first"));
  EXPECT_EQ(root.GetMember("list").GetType(), Json::arrayValue);
  EXPECT_TRUE(root.GetMember("list").Required());

  JsonSchema arrays(Json::objectValue, "");
  arrays.AddMember("a[0]", JsonSchema(Json::intValue, ""));
  // "a" became an array through "a[0]", so the named step "b" cannot go below it.
  EXPECT_EQ(ErrorOf<SchemaError>([&] { arrays.AddMember("a.b", JsonSchema(Json::intValue, "")); }),
            "Member path 'a.b' requires a member to be made of an non-object value, which can not happen!");

  // The map keys are paths too, so "n.y" makes a nested member "y" under "n" rather than a member
  // with a dot in its name.
  const JsonSchema fromMap({{"x", JsonSchema(Json::intValue, "x")}, {"n.y", JsonSchema(Json::booleanValue, "y")}},
                           "mapped", /*required=*/false);
  EXPECT_TRUE(fromMap.IsMember("n.y"));
  EXPECT_TRUE(fromMap.IsMember("x"));
  EXPECT_FALSE(fromMap.Required());
}

TEST(JsonSchemaTest, AddMemberJoinsObjectsAndRefusesOtherClashes)
{
  JsonSchema root(Json::objectValue, "");
  // Adding an object where an object already stands merges the members, so "o" ends up with both
  // "a" and "b".
  root.AddMember("o", JsonSchema({{"a", JsonSchema(Json::intValue, "")}}, "", true));
  root.AddMember("o", JsonSchema({{"b", JsonSchema(Json::intValue, "")}}, "", true));
  EXPECT_TRUE(root.IsMember("o.a"));
  EXPECT_TRUE(root.IsMember("o.b"));

  root.AddMember("x", JsonSchema(Json::stringValue, ""));
  // Two non-object members clash even when they are identical; adding the same schema twice is not
  // a no-op.
  EXPECT_EQ(ErrorOf<SchemaError>([&] { root.AddMember("x", JsonSchema(Json::stringValue, "")); }),
            "Member 'x' already exist and cannot be overwritten!");
  // The message names only the last step, 'a', not the whole path "o.a".
  EXPECT_EQ(ErrorOf<SchemaError>([&] { root.AddMember("o.a", JsonSchema(Json::stringValue, "")); }),
            "Member 'a' already exist and cannot be overwritten!");

  EXPECT_EQ(ErrorOf<SchemaError>([&] { root.AddMember("", JsonSchema(Json::intValue, "")); }),
            "Cannot add an empty member!");
  // The path starts with an index, but the root is an object, so the step does not fit.
  EXPECT_EQ(ErrorOf<SchemaError>([&] { root.AddMember("[0]", JsonSchema(Json::intValue, "")); }),
            "Can't add an array member to a non-array schema!");
  JsonSchema literal(Json::intValue, "");
  EXPECT_EQ(ErrorOf<SchemaError>([&] { literal.AddMember("a", JsonSchema(Json::intValue, "")); }),
            "Cannot add a member to a non-object schema!");
}

TEST(JsonSchemaTest, MemberLookupAndRemoval)
{
  JsonSchema root(Json::objectValue, "");
  root.AddMember("a.b", JsonSchema(Json::intValue, ""));
  // The empty path means the node itself, and the result is a reference to it, not a copy.
  EXPECT_EQ(&root.GetMember(""), &root);
  try {
    // "a" exists, so the lookup goes on inside it and the error names only 'q'. For "z.q" below,
    // the very first step is missing and the error names the full path.
    root.GetMember("a.q");
    // FAIL() ends the test, and is reached only if the call above did not throw.
    FAIL();
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.what(), "Member 'q' doesn't exist!");
    EXPECT_EQ(e.ErrorCode(), SchemaMemberError);
  }
  EXPECT_EQ(ErrorOf<SchemaError>([&] { root.GetMember("z.q"); }), "Member 'z.q' doesn't exist!");
  EXPECT_TRUE(root.IsMember(""));
  // "a.b" is an integer with nothing below it. IsMember answers false here instead of throwing as
  // GetMember does.
  EXPECT_FALSE(root.IsMember("a.b.c"));
  // Member gives write access to the node in the tree, so the change is seen by a later GetMember.
  root.Member("a.b").SetDescription("changed");
  EXPECT_EQ(root.GetMember("a.b").GetDescription(), "changed");

  try {
    root.RemoveMember("");
    FAIL();
  } catch (const SchemaError& e) {
    EXPECT_STREQ(e.what(), "Cannot remove an empty member path!");
    EXPECT_EQ(e.ErrorCode(), SchemaMemberError);
  }
  EXPECT_EQ(ErrorOf<SchemaError>([&] { root.RemoveMember("a.x"); }), "No such member!");
  // Only the last step is removed. The parent "a" stays as an object even though it has no members
  // left.
  root.RemoveMember("a.b");
  EXPECT_TRUE(root.IsMember("a"));
  EXPECT_FALSE(root.IsMember("a.b"));
}

TEST(JsonSchemaTest, SumsAndDifferences)
{
  // A null schema is the neutral element of the sum: null plus null stays null, adding null to an
  // object changes nothing, and null plus a schema gives that schema.
  JsonSchema nothing;
  nothing += JsonSchema();
  EXPECT_EQ(nothing.GetType(), Json::nullValue);

  const JsonSchema number(Json::intValue, "n");
  JsonSchema object({{"a", number}}, "", true);
  object += JsonSchema();
  EXPECT_EQ(object.GetMembers().size(), 1u);
  EXPECT_EQ(JsonSchema() + number, number);
  // number is const, so the compound operators are tried on a temporary copy.
  EXPECT_EQ(ErrorOf<SchemaError>([&] { JsonSchema(number) += object; }), "Cannot sum two non-object schemas!");

  const JsonSchema sum = object + JsonSchema({{"b", number}, {"c.d", number}}, "other", false);
  EXPECT_EQ(sum.GetDescription(), "");  // only the members are taken
  EXPECT_TRUE(sum.IsMember("b"));
  EXPECT_TRUE(sum.IsMember("c.d"));

  // With false only the direct members are named, so "c" appears. With true the names go down to
  // the leaves, so "c.d" takes its place. The extra parentheses keep the commas in the braces from
  // splitting the macro's arguments.
  EXPECT_EQ(sum.GetMemberNames(false), (std::set<JsonPath>{"a", "b", "c"}));
  EXPECT_EQ(sum.GetMemberNames(true), (std::set<JsonPath>{"a", "b", "c.d"}));

  // Subtraction works on leaf paths: "c.d" goes, but its parent "c" stays although the right side
  // has a "c" as well.
  const JsonSchema difference = sum - JsonSchema({{"b", number}, {"c.d", number}}, "", true);
  EXPECT_TRUE(difference.IsMember("a"));
  EXPECT_FALSE(difference.IsMember("b"));
  EXPECT_TRUE(difference.IsMember("c"));
  EXPECT_FALSE(difference.IsMember("c.d"));
  EXPECT_EQ(ErrorOf<SchemaError>([&] { JsonSchema(number) -= sum; }), "Cannot subtract two non-object schemas!");
  // "b" was already taken out of difference, and subtracting a member that is absent is an error,
  // not a no-op.
  EXPECT_EQ(ErrorOf<SchemaError>([&] {
              JsonSchema(difference) -= JsonSchema({{"b", number}}, "", true);
            }),
            "No such member!");
}

TEST(JsonSchemaTest, EqualityIgnoresStepModeAndConditions)
{
  // Each copy below changes one aspect of a, so a failing line points at the property that
  // equality treats wrongly.
  JsonSchema a(Json::intValue, "n", 3, false);
  JsonSchema b(a);
  // The step, the default mode and the edit conditions are left out of the comparison. Code that
  // uses equality to detect changes will not notice these three.
  b.SetInterval(5.0);
  b.SetDefaultMode(ESchemaDefaultMode::Always);
  b.AddEditCondition("x", ValueLimit(ELimitType::Equal, 1));
  EXPECT_EQ(a, b);
  b.SetDescription("other");
  EXPECT_NE(a, b);
  JsonSchema c(a);
  c.AddConstraint(ValueLimit(ELimitType::LessThan, 9));
  EXPECT_NE(a, c);
  // This constructor copies a schema but overrides its required flag, which equality does compare.
  JsonSchema d(a, /*required=*/true);
  EXPECT_NE(a, d);
  JsonSchema e(a);
  // The ! operator does not negate: it sets the scope of e to Exported, changing e in place. That
  // is why e differs from a at the end.
  EXPECT_EQ(!e, e);  // marking returns the node itself
  EXPECT_EQ(e.GetScope(), +ESchemaScopeType::Exported);
  EXPECT_NE(a, e);
}

TEST(JsonSchemaTest, ChildSchemaAndConstraints)
{
  JsonSchema literal(Json::stringValue, "");
  EXPECT_EQ(ErrorOf<SchemaError>([&] { literal.SetChildSchema(JsonSchema(Json::intValue, ""), 0, 0); }),
            "Cannot have a child option for a literal value - only supported for arrays and objects!");
  EXPECT_EQ(ErrorOf<SchemaError>([&] { literal.GetChildSchema(); }), "No child schema exists");

  JsonSchema list(Json::arrayValue, "");
  // The two numbers are the limits on the count of children, read back as the pair (1, 4).
  list.SetChildSchema(JsonSchema(Json::intValue, "item"), 1, 4);
  EXPECT_TRUE(list.HasChildSchema());
  EXPECT_EQ(list.GetChildSchema().GetDescription(), "item");
  EXPECT_EQ(list.GetChildrenLimit(), std::make_pair(1u, 4u));
  // The copy owns a child schema of its own: the contents compare equal but the addresses differ,
  // so changing one list's child cannot alter the other's.
  const JsonSchema copy(list);
  EXPECT_EQ(copy, list);
  EXPECT_NE(&copy.GetChildSchema(), &list.GetChildSchema());

  JsonSchema number(Json::intValue, "");
  // An empty limit and an empty list add no group at all. An empty group would otherwise show up
  // in the size and in the description.
  number.AddConstraint(ValueLimit()).AddConstraints(ValueLimitList());
  EXPECT_TRUE(number.GetLimits().groups.empty());
  // Each call adds one group, so there are two. RemoveLastConstraint drops the newer "=1" group
  // and leaves ">0".
  number.AddConstraint(ValueLimit(ELimitType::MoreThan, 0)).AddConstraints({ValueLimit(ELimitType::Equal, 1)});
  EXPECT_EQ(number.GetLimits().groups.size(), 2u);
  number.RemoveLastConstraint();
  EXPECT_EQ(number.GetLimits().Description(), ">0");
  bool modified = false;
  // Modify runs the callback on the node and returns the node for chaining; a null callback is
  // skipped.
  number.Modify([&](JsonSchema&) { modified = true; }).Modify(nullptr);
  EXPECT_TRUE(modified);
}

TEST(JsonSchemaTest, PossibleValuesMakeOneGroupOrNothing)
{
  JsonSchema names(Json::stringValue, "");
  // It is all or nothing: "a" would fit, but the object does not, and no group is left behind by
  // the failed call.
  EXPECT_EQ(ErrorOf<SchemaError>([&] {
              names.SetPossibleVals({"a", ParseJson("{}")});
            }),
            "Type of possible value 'object' is incompatible with schema type 'string'");
  EXPECT_TRUE(names.GetLimits().groups.empty());
  names.SetPossibleVals({"only"});
  ASSERT_EQ(names.GetLimits().groups.size(), 1u);
  // A second call adds a group instead of replacing the first. As groups are joined by AND, this
  // narrows the choice rather than widening it. The number 5 is converted to the text "5" to suit
  // the schema type.
  names.SetPossibleVals({"a", 5});
  ASSERT_EQ(names.GetLimits().groups.size(), 2u);
  EXPECT_EQ(names.GetLimits().groups[1].Description(), "=\"a\" (or) =\"5\"");
  EXPECT_TRUE(names.GetLimits().groups[1].IsOnlyOptions());

  JsonSchema flags(Json::booleanValue, "");
  EXPECT_EQ(ErrorOf<SchemaError>([&] { flags.SetPossibleVals({true}); }),
            "Cannot add possible values to objects, arrays or boolean types");
  JsonSchema big(Json::uintValue, "");
  // The largest unsigned 64-bit value must survive as an option too, without passing through a
  // signed or real type.
  big.SetPossibleVals({Json::UInt64(18446744073709551615ull)});
  EXPECT_EQ(big.GetLimits().groups[0][0].value.asUInt64(), 18446744073709551615ull);
}

TEST(JsonSchemaTest, ForEachChildMatchingVisitsMembersAtPatternDepth)
{
  JsonSchema root(Json::objectValue, "");
  root.AddMember("a.port", JsonSchema(Json::uintValue, ""));
  root.AddMember("b.port", JsonSchema(Json::uintValue, ""));
  root.AddMember("b.host", JsonSchema(Json::stringValue, ""));
  root.AddMember("c", JsonSchema(Json::intValue, ""));
  JsonSchema list(Json::arrayValue, "");
  // "port" here belongs to the child schema of the array, not to its members, so the walk must not
  // report it under "d".
  list.SetChildSchema(JsonSchema({{"port", JsonSchema(Json::uintValue, "")}}, "", true), 0, 0);
  root.AddMember("d", list);

  std::vector<std::string> visited;
  // The pattern has two steps, so only members at depth two can match: "b.host" fails on its name,
  // and "c" is too short.
  root.ForEachChildMatching("*.port", [&](const JsonPath& path, JsonSchema&) { visited.push_back(path.ToString()); });
  EXPECT_EQ(visited, (std::vector<std::string>{"a.port", "b.port"}));

  visited.clear();
  JsonSchema* seen = nullptr;
  // An empty pattern selects the node it is called on, once, with the empty path.
  root.ForEachChildMatching(JsonPathPattern(), [&](const JsonPath& path, JsonSchema& node) {
    visited.push_back(path.ToString());
    seen = &node;
  });
  EXPECT_EQ(visited, (std::vector<std::string>{""}));
  EXPECT_EQ(seen, &root);
}

TEST(JsonSchemaTest, RulesetAddsLimitGroupsToSelectedMembers)
{
  JsonSchema root(Json::objectValue, "");
  // This member starts with a group of its own, to show that rules add to existing limits and do
  // not replace them.
  root.AddMember("net.port", JsonSchema(Json::uintValue, "").AddConstraint(ValueLimit(ELimitType::MoreThan, 0)));
  root.AddMember("net.timeout", JsonSchema(Json::uintValue, ""));
  root.AddMember("net.inner.deep", JsonSchema(Json::uintValue, ""));
  root.AddMember("other", JsonSchema(Json::uintValue, ""));

  ParameterRuleset rules;
  ParameterRule below100;
  below100.restrictions = EParameterRestrictions::Hidden;
  below100.limits.Add(ValueLimit(ELimitType::LessThan, 100));
  // The step of a rule is not carried over by Apply: "net.port" still reports 1.0 below.
  below100.limits.interval = 9.0;
  rules[JsonPathPattern("net.*")] = below100;
  ParameterRule portOnly;
  portOnly.limits.Add(ValueLimit(ELimitType::NotEqual, 22));
  rules[JsonPathPattern("net.port")] = portOnly;
  // All matching rules are applied, whereas ParameterRuleset::Find returns just one. "net.*" sorts
  // before "net.port", so "net.port" gets "<100" first and "!=22" second, after its own ">0".
  rules.Apply(root);

  EXPECT_EQ(root.GetMember("net.port").GetLimits().Description(), ">0 AND <100 AND !=22");
  EXPECT_EQ(root.GetMember("net.port").GetLimits().interval, 1.0);
  EXPECT_EQ(root.GetMember("net.timeout").GetLimits().Description(), "<100");
  // The object member 'inner' is selected too (its limits are never tested), but not below it.
  EXPECT_EQ(root.GetMember("net.inner").GetLimits().Description(), "<100");
  EXPECT_EQ(root.GetMember("net.inner.deep").GetLimits().Description(), "");
  EXPECT_EQ(root.GetMember("other").GetLimits().Description(), "");
  EXPECT_EQ(root.GetMember("net").GetLimits().Description(), "");
}

TEST(JsonSchemaTest, LimitsSchemaDescribesTheLimitForm)
{
  const JsonSchema& schema = ParameterLimits::Schema();
  // The schema is one shared object, so repeated calls return the same address.
  EXPECT_EQ(&schema, &ParameterLimits::Schema());
  EXPECT_EQ(schema.GetType(), Json::arrayValue);
  EXPECT_FALSE(schema.Required());
  EXPECT_EQ(schema.GetDescription(), "Array of limit groups where AND applies between them");
  EXPECT_EQ(schema.GetChildSchema().GetDescription(), "Array of limits where OR applies between them");

  // The outer array holds groups and the inner ones hold limits; an empty inner group is accepted.
  // A null value passes as well.
  EXPECT_TRUE(schema.Test(ParseJson(R"([[{"type": "LessThan", "value": 5}], []])")));
  EXPECT_TRUE(schema.Test(Json::Value()));
  // rfind with position 0 returns 0 only when the message starts with this text, so the rest of
  // the list of allowed names can change without breaking the test.
  EXPECT_EQ(ErrorOf<SchemaError>([&] {
              schema.TestThrow(ParseJson(R"([[{"type": "Bogus", "value": 5}]])"));
            }).rfind("Member '[0][0].type' doesn't satisfy limits: Value \"Bogus\" is invalid [=\"None\" (or) ", 0),
            0u);
  EXPECT_EQ(ErrorOf<SchemaError>([&] { schema.TestThrow(ParseJson(R"([[{"type": "Equal"}]])")); }),
            "Missing required member '[0][0].value' of type 'null'");
}
}  // namespace
