/*
 * Pins down how query texts become a map of pairs and how values are percent-decoded and encoded.
 * Values are decoded while parsing and encoded again by ToString, whereas keys are kept as written
 * when parsed. Tables cover each direction alone, and a round trip over all byte values ties
 * encoder and decoder together. The last test sets two splitting helpers side by side.
 */
#include "foundation/MyUtils.h"
#include "foundation/WebUtils.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{
using Pairs = std::map<std::string, std::string>;

TEST(QueryString, ParseTable)
{
  // Only the first equals sign divides key from value, and only one leading question mark is
  // dropped.
  const struct
  {
    const char* name;
    std::string text;
    Pairs expected;
  } cases[] = {
    {"leading question mark dropped", "?a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"without question mark", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"empty piece skipped", "a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
    {"key alone has empty value", "a", {{"a", ""}}},
    {"value keeps later equals signs", "a=b=c", {{"a", "b=c"}}},
    {"empty value", "a=", {{"a", ""}}},
    {"empty key", "=x", {{"", "x"}}},
    {"later key wins", "a=1&a=2", {{"a", "2"}}},
    {"keys are not decoded", "%41=%41", {{"%41", "A"}}},
    {"only question mark", "?", {}},
    {"empty text", "", {}},
    {"second question mark kept in key", "??a=1", {{"?a", "1"}}},
    {"session stream game", "game=12", {{"game", "12"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryString(c.text).Pairs(), c.expected) << c.name;
}

TEST(QueryString, DecodeTable)
{
  // Decoding is a single pass from left to right over escapes with upper-case hex digits. In
  // "%2541" the "%25" becomes a percent sign and the scan goes on after it, leaving "%41". In
  // "%%41" the first percent starts no valid escape and stays, then "%41" becomes "A".
  const struct
  {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
    {"two escapes", "%41%42", "AB"},
    {"lower-case hex stays", "%4a", "%4a"},
    {"lower-case slash stays", "%2f", "%2f"},
    {"upper-case slash decodes", "%2F", "/"},
    {"plus stays plus", "x+y", "x+y"},
    {"decoded percent is not decoded again", "%2541", "%41"},
    {"escaped percent at the end", "a%25", "a%"},
    {"short text unchanged", "%4", "%4"},
    {"two characters unchanged", "%%", "%%"},
    {"incomplete escape at the end", "ab%4", "ab%4"},
    {"lone percent at the end", "abc%", "abc%"},
    {"percent before an escape", "%%41", "%A"},
    {"non-hex stays", "%G1", "%G1"},
    {"byte above 0x7F", "%E9", "\xE9"},
    {"zero byte", "a%00b", std::string("a\0b", 3)},
    {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryString::decodeURIComponent(c.text), c.expected) << c.name;
}

TEST(QueryString, EncodeTable)
{
  // Escapes are written with upper-case hex digits, the only form the decoder accepts.
  const struct
  {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
    {"space", "a b", "a%20b"},
    {"unreserved set stays", "x,y+z", "x,y+z"},
    {"all kept characters", "AZaz09!'()*+,-._~", "AZaz09!'()*+,-._~"},
    {"line feed", "\n", "%0A"},
    {"high byte upper-case hex", "\xE9", "%E9"},
    {"reserved characters", "/?#[]@$&=;:%\"", "%2F%3F%23%5B%5D%40%24%26%3D%3B%3A%25%22"},
    {"zero byte", std::string("\0", 1), "%00"},
    {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryString::encodeURIComponent(c.text), c.expected) << c.name;
}

TEST(QueryString, EveryByteRoundTripsThroughEncodeAndDecode)
{
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // This holds because the encoder escapes the percent sign itself, so no plain text can look like
  // an escape.
  EXPECT_EQ(QueryString::decodeURIComponent(QueryString::encodeURIComponent(all)), all);
}

TEST(QueryString, GetMergeAndToString)
{
  const QueryString q("b=x%20y&a=1");
  EXPECT_EQ(q.Get("a", "fb"), "1");
  EXPECT_EQ(q.Get("missing", "fb"), "fb");
  // The map sorts by key, so a comes first although b was given first.
  EXPECT_EQ(q.ToString(), "a=1&b=x%20y");
  EXPECT_EQ(QueryString().ToString(), "");

  // On a shared key the object's own value wins: a stays 1, and only c is added.
  const QueryString merged = q.Merge(QueryString("a=2&c=3"));
  EXPECT_EQ(merged.Pairs(), (Pairs{{"a", "1"}, {"b", "x y"}, {"c", "3"}}));
}

// yutils::Split keeps the empty piece after a trailing delimiter; string2vector never does.
TEST(QueryString, SplitAndString2VectorDifferOnTrailingDelimiter)
{
  using V = std::vector<std::string>;
  EXPECT_EQ(yutils::Split("a;b;", ";", false), (V{"a", "b", ""}));
  EXPECT_EQ(MyUtils::string2vector("a;b;", ";", false), (V{"a", "b"}));
  // Both helpers keep the empty piece before a lone delimiter; they differ in the one after it.
  EXPECT_EQ(yutils::Split(";", ";", false), (V{"", ""}));
  EXPECT_EQ(MyUtils::string2vector(";", ";", false), (V{""}));
}
}  // namespace
