/*
 * Pins down how JSON paths are parsed, printed, cut, ordered and applied to documents, and how
 * patterns match them. Larger sets of cases sit in tables whose loops print the failing row, while
 * single calls cover errors and edge cases. Paths are mostly built from text; steps are built
 * directly where text could not express them or where the parser should stay out of the test.
 * Documents are compared as whole parsed values, so an unwanted side change fails as well.
 */
#include "config/JsonPath.h"

#include <set>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "config/tests/TestJson.h"

namespace
{
using Arg = JsonPath::Argument;

using configtest::ParseJson;

// Steps written as "name" or "[index]" to keep the table readable; "<empty>" is a named
// step with an empty name.
std::vector<std::string> Describe(const JsonPath& path)
{
  // The "name:" prefix keeps the two kinds of step apart: a step named "[3]" shows as "name:[3]",
  // the index 3 as "[3]".
  std::vector<std::string> out;
  for (const Arg& step : path.Parts()) {
    if (step.IsIndex())
      out.push_back("[" + std::to_string(step.index) + "]");
    else
      out.push_back(step.name.empty() ? "<empty>" : "name:" + step.name);
  }
  return out;
}

struct ParseCase
{
  const char* text;
  std::vector<std::string> steps;
};

// Brackets that do not hold a usable index become a name, closing bracket included. Large numbers
// go two ways: 4294967297 is 2^32 + 1 and ends as index 1, its low 32 bits, while 2147483648 stays
// a name. A plus sign or space before the digits is accepted, a space after them is not.
TEST(JsonPathTest, ParsesTextIntoSteps)
{
  const std::vector<ParseCase> cases = {
    {"", {}},
    {"a.b[2].c", {"name:a", "name:b", "[2]", "name:c"}},
    {"a[1]b", {"name:a", "[1]", "name:b"}},
    {"[3]", {"[3]"}},
    {"a.[1]", {"name:a", "[1]"}},
    {"a[1][2]", {"name:a", "[1]", "[2]"}},
    {".a", {"<empty>", "name:a"}},
    {"a.", {"name:a", "<empty>"}},
    {"a..b", {"name:a", "<empty>", "name:b"}},
    {".", {"<empty>", "<empty>"}},
    {"a[x]", {"name:a", "name:x]"}},
    {"[x]", {"name:x]"}},
    {"a[1", {"name:a", "name:1"}},
    {"a[", {"name:a"}},
    {"a[-1]", {"name:a", "name:-1]"}},
    {"a[4294967297]", {"name:a", "[1]"}},
    {"a[2147483648]", {"name:a", "name:2147483648]"}},
    {"a[99999999999999999999]", {"name:a", "name:99999999999999999999]"}},
    {"a[]", {"name:a", "[0]"}},
    {"a[+7]", {"name:a", "[7]"}},
    {"a[ 7]", {"name:a", "[7]"}},
    {"a[7 ]", {"name:a", "name:7 ]"}},
    {"a[7x]", {"name:a", "name:7x]"}},
    {"a[[1]", {"name:a", "[1]"}},
    {"*.b", {"name:*", "name:b"}},
  };
  for (const ParseCase& c : cases) EXPECT_EQ(Describe(JsonPath(c.text)), c.steps) << "text '" << c.text << "'";
}

TEST(JsonPathTest, PrintsTextForm)
{
  EXPECT_EQ(JsonPath("a.b[2].c").ToString(), "a.b[2].c");
  // A dot goes before a name that follows another step, not before an index or at the start.
  EXPECT_EQ(JsonPath(std::vector<Arg>{Arg::Index(0), Arg("x")}).ToString(), "[0].x");
  EXPECT_EQ(JsonPath(std::vector<Arg>{Arg(""), Arg("a")}).ToString(), ".a");
  EXPECT_EQ(JsonPath("a[1][2]").ToString(), "a[1][2]");
  EXPECT_EQ(JsonPath("").ToString(), "");
  // No quoting: a name holding a dot reads back as two steps.
  const JsonPath dotted(Arg("a.b"));
  EXPECT_EQ(dotted.ToString(), "a.b");
  EXPECT_EQ(JsonPath(dotted.ToString()).NumParts(), 2u);
  EXPECT_EQ(std::string(Arg::Index(12)), "[12]");
}

// The count given to Splice may run past the end: 5 steps from position 1 of 3 give the last two.
// Starting at position 3 gives an empty path, and starting at 4 throws. An empty path is its own
// parent, but First and Last refuse it.
TEST(JsonPathTest, FirstLastParentChildAndSplice)
{
  const JsonPath path("a.b.c");
  EXPECT_EQ(path.First().name, "a");
  EXPECT_EQ(path.Last().name, "c");
  EXPECT_EQ(path.Parent(), JsonPath("a.b"));
  EXPECT_EQ(JsonPath("a").Parent(), JsonPath());
  EXPECT_EQ(JsonPath().Parent(), JsonPath());
  EXPECT_EQ(JsonPath("a").Child(Arg::Index(3)).ToString(), "a[3]");

  EXPECT_EQ(path.Splice(1, 5), JsonPath("b.c"));
  EXPECT_EQ(path.Splice(3, 1), JsonPath());
  EXPECT_EQ(path.Splice(0, 0), JsonPath());
  try {
    path.Splice(4, 1);
    // Reached only when nothing was thrown; FAIL returns from the test, so the handler below does
    // not see it.
    FAIL() << "splice beyond the end must throw";
  } catch (const JsonPathError& e) {
    EXPECT_STREQ(e.what(), "Path does not contain 4 arguments");
  }

  const JsonPath empty;
  try {
    empty.First();
    FAIL();
  } catch (const JsonPathError& e) {
    EXPECT_STREQ(e.what(), "Path is empty, therefore you cannot call First()");
  }
  try {
    empty.Last();
    FAIL();
  } catch (const JsonPathError& e) {
    EXPECT_STREQ(e.what(), "Path is empty, therefore you cannot call Last()");
  }
}

TEST(JsonPathTest, MakeCreatesMissingValuesAndPadsArrays)
{
  Json::Value root;
  Json::Value& made = JsonPath("a[2]").Make(root);
  // Make returns a reference into the document, so this assignment fills the third element; the
  // two before it were padded with null.
  made = 7;
  EXPECT_EQ(root, ParseJson(R"({"a": [null, null, 7]})"));

  Json::Value nested;
  JsonPath("x.y.z").Make(nested) = "v";
  EXPECT_EQ(nested, ParseJson(R"({"x": {"y": {"z": "v"}}})"));

  // An existing value is returned, not replaced.
  Json::Value existing = ParseJson(R"({"a": {"b": 1}})");
  EXPECT_EQ(JsonPath("a.b").Make(existing), 1);
  EXPECT_EQ(&JsonPath().Make(existing), &existing);

  // The index applies as its low 32 bits.
  Json::Value wrapped;
  // Built from steps, so the parser cannot reduce the number first. The index 2^32 + 1 acts as 1,
  // hence one null of padding.
  JsonPath(std::vector<Arg>{Arg("a"), Arg::Index((int64_t(1) << 32) + 1)}).Make(wrapped) = true;
  EXPECT_EQ(wrapped, ParseJson(R"({"a": [null, true]})"));
}

struct MakeErrorCase
{
  const char* document;
  const char* path;
  const char* message;
};

// In each row the last step asks for an object or array where the document holds something else.
TEST(JsonPathTest, MakeRefusesTheWrongContainerAndKeepsTheDocument)
{
  const std::vector<MakeErrorCase> cases = {
    {R"({"a": 5})", "a.b", "a.b is not an object"},
    {R"({"a": {}})", "a[0]", "a[0] is not an array"},
    {R"([1, 2])", "a", "a is not an object"},
    {R"({"a": [1]})", "a.x", "a.x is not an object"},
    {R"({"a": [{"b": "t"}]})", "a[0].b[1]", "a[0].b[1] is not an array"},
  };
  for (const MakeErrorCase& c : cases) {
    Json::Value root = ParseJson(c.document);
    // A full copy, to show that a refused Make leaves the document as it was.
    const Json::Value before = root;
    try {
      JsonPath(c.path).Make(root);
      // Records the failure without leaving the test, so the comparison below and the remaining
      // rows still run.
      ADD_FAILURE() << c.path << " should not be made";
    } catch (const JsonPathError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(root, before) << c.path;
  }
}

TEST(JsonPathTest, ResolveFindsOnlyExistingValues)
{
  const Json::Value root = ParseJson(R"({"a": [10, 20, 30], "o": {"k": null}})");
  EXPECT_EQ(JsonPath("a[3]").Resolve(root), nullptr);
  // ASSERT stops the test here, as the next line would otherwise dereference a null pointer.
  ASSERT_NE(JsonPath("a[2]").Resolve(root), nullptr);
  EXPECT_EQ(*JsonPath("a[2]").Resolve(root), 30);
  EXPECT_EQ(JsonPath("a.x").Resolve(root), nullptr);
  // An index into an object counts as not found and raises no error, unlike in Make.
  EXPECT_EQ(JsonPath("o[0]").Resolve(root), nullptr);
  ASSERT_NE(JsonPath("o.k").Resolve(root), nullptr);  // a member holding null exists
  EXPECT_EQ(JsonPath().Resolve(root), &root);

  const Json::Value array = ParseJson("[1]");
  EXPECT_EQ(JsonPath("a").Resolve(array), nullptr);

  Json::Value out = "untouched";
  EXPECT_FALSE(JsonPath("missing").Resolve(root, out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(JsonPath("a[1]").Resolve(root, out));
  EXPECT_EQ(out, 20);
}

// Erase reports false for a missing parent, for a parent that cannot hold members, and for the
// empty path, and changes nothing in those cases.
TEST(JsonPathTest, EraseRemovesMembersAndShiftsElements)
{
  Json::Value root = ParseJson(R"({"a": {"b": 1, "c": 2}})");
  EXPECT_TRUE(JsonPath("a.b").Erase(root));
  EXPECT_EQ(root, ParseJson(R"({"a": {"c": 2}})"));

  Json::Value unchanged = ParseJson(R"({"a": 1})");
  EXPECT_FALSE(JsonPath("x.y").Erase(unchanged));
  EXPECT_FALSE(JsonPath("a.y").Erase(unchanged));
  EXPECT_FALSE(JsonPath().Erase(unchanged));
  EXPECT_EQ(unchanged, ParseJson(R"({"a": 1})"));

  Json::Value array = ParseJson(R"({"a": [1, 2]})");
  EXPECT_TRUE(JsonPath("a[0]").Erase(array));
  EXPECT_EQ(array, ParseJson(R"({"a": [2]})"));
  // The earlier erase moved 2 down to index 0, so index 1 no longer exists.
  EXPECT_FALSE(JsonPath("a[1]").Erase(array));

  Json::Value middle = ParseJson(R"([1, 2, 3, 4])");
  EXPECT_TRUE(JsonPath("[1]").Erase(middle));
  EXPECT_EQ(middle, ParseJson(R"([1, 3, 4])"));
}

// The empty path comes first, an index before any name, and a path before its own extensions.
// Names compare by character code, which puts "*" before "a" and "Z" before "a".
TEST(JsonPathTest, OrdersStepsAndPaths)
{
  // Each path precedes the next one.
  const std::vector<JsonPath> ordered = {JsonPath(),      JsonPath("[5]"), JsonPath("*"),     JsonPath("a"),
                                         JsonPath("a.b"), JsonPath("a.c"), JsonPath("a.c.d"), JsonPath("b")};
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_TRUE(ordered[i] < ordered[i + 1]) << ordered[i].ToString() << " < " << ordered[i + 1].ToString();
    // The reverse check shows that the order is strict and not merely "less or equal".
    EXPECT_FALSE(ordered[i + 1] < ordered[i]);
  }
  // Indexes compare as numbers; as text, 10 would come before 2.
  EXPECT_TRUE(Arg::Index(2) < Arg::Index(10));
  EXPECT_TRUE(Arg::Index(1000000) < Arg("0"));
  EXPECT_TRUE(Arg("a") < Arg("ab"));
  EXPECT_TRUE(Arg("Z") < Arg("a"));
  EXPECT_FALSE(JsonPath("a") < JsonPath("a"));

  std::set<JsonPath> set = {JsonPath("b"), JsonPath("a.b"), JsonPath("a")};
  EXPECT_EQ(set.begin()->ToString(), "a");
}

struct MatchCase
{
  const char* pattern;
  const char* path;
  bool matches;
};

// A path shorter than its pattern matches as long as its steps do, so "a.b.c" accepts "a.b" and
// even the empty path matches "a". A longer path is refused by "a.b", but accepted by "a.*", whose
// final star also covers the steps below.
TEST(JsonPathPatternTest, MatchesPathsByPattern)
{
  const std::vector<MatchCase> cases = {
    {"a.*", "a", true},
    {"a.*", "a.x", true},
    {"a.*", "a[3]", true},
    {"a.*", "a.x.y", true},
    {"a.*", "b.x", false},
    {"a.b.c", "a.b", true},
    {"a.b", "a.b.c", false},
    {"a.b", "a.c", false},
    {"*.b", "x.b", true},
    // A failing step right after a wildcard still matches.
    {"*.b", "x.c", true},
    {"*.b", "[0].b", true},
    {"a.*.c", "a.x.d", true},
    {"a", "", true},
    {"", "", true},
    {"", "a", false},
    {"a", "b", false},
    {".a", ".a", true},
    {".a", "x.a", false},
    {"*", "[0]", true},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(JsonPathPattern(c.pattern).Match(JsonPath(c.path)), c.matches)
      << "pattern '" << c.pattern << "' path '" << c.path << "'";

  // An empty-named pattern step matches only an empty-named step, not an index.
  const JsonPathPattern emptyStep(std::vector<Arg>{Arg("")});
  EXPECT_FALSE(emptyStep.Match(JsonPath(std::vector<Arg>{Arg(""), Arg("z")})));
  EXPECT_TRUE(emptyStep.Match(JsonPath(std::vector<Arg>{Arg("")})));
  EXPECT_FALSE(emptyStep.Match(JsonPath("[0]")));
  EXPECT_TRUE(JsonPathPattern::ArgMatch(Arg(""), Arg("")));
  EXPECT_FALSE(JsonPathPattern::ArgMatch(Arg(""), Arg::Index(0)));
  // A star is a wildcard only as the whole name; inside a longer name it is an ordinary character.
  EXPECT_FALSE(JsonPathPattern::ArgMatch(Arg("*x"), Arg("y")));
  EXPECT_TRUE(JsonPathPattern::ArgMatch(Arg("*"), Arg::Index(7)));
}

// MatchNum counts matching steps from the front and stops at the first mismatch: "a.*.c" against
// "a.x.d.e" gives 2, because "c" does not match "d". The shorter side caps the count.
TEST(JsonPathPatternTest, CountsAndFirstStepMatches)
{
  EXPECT_EQ(JsonPathPattern("a.*.c").MatchNum(JsonPath("a.x.d.e")), 2u);
  EXPECT_EQ(JsonPathPattern("a.b").MatchNum(JsonPath("a.b.c")), 2u);
  EXPECT_EQ(JsonPathPattern("a").MatchNum(JsonPath()), 0u);
  EXPECT_EQ(JsonPathPattern("x").MatchNum(JsonPath("a")), 0u);
  EXPECT_TRUE(JsonPathPattern("*").MatchFirst(JsonPath("[0]")));
  EXPECT_FALSE(JsonPathPattern("a").MatchFirst(JsonPath("b")));
  // With no first step on either side there is nothing to match, so MatchFirst is false, although
  // Match accepts an empty path for the pattern "a".
  EXPECT_FALSE(JsonPathPattern().MatchFirst(JsonPath("a")));
  EXPECT_FALSE(JsonPathPattern("a").MatchFirst(JsonPath()));
}
}  // namespace
