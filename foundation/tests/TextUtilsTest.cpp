#include "foundation/MyUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Pieces = std::vector<std::string>;

TEST(String2Vector, Table)
{
  const struct
  {
    const char* name;
    std::string text;
    std::string delimiter;
    bool skipEmpty;
    Pieces expected;
  } cases[] = {
    {"trailing delimiter gives no empty piece", "a;b;;c;", ";", false, {"a", "b", "", "c"}},
    {"skipped", "a;b;;c;", ";", true, {"a", "b", "c"}},
    {"leading delimiter kept", ";a", ";", false, {"", "a"}},
    {"leading delimiter skipped", ";a", ";", true, {"a"}},
    {"empty text", "", ";", false, {}},
    {"no delimiter", "abc", ";", false, {"abc"}},
    {"only the delimiter kept", ";", ";", false, {""}},
    {"only the delimiter skipped", ";", ";", true, {}},
    {"empty delimiter gives whole text", "a;b", "", false, {"a;b"}},
    {"blanks as in the game log", "a  b c ", " ", true, {"a", "b", "c"}},
    {"multi-character delimiter", "a--b----c--", "--", false, {"a", "b", "", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(MyUtils::string2vector(c.text, c.delimiter, c.skipEmpty), c.expected) << c.name;
}

TEST(Trim, OnlyTrailingBlanksTriggerTheTrim)
{
  const struct
  {
    std::string text;
    std::string expected;
  } cases[] = {
    {"  x ", "x"},          {"  x", "  x"},                                  // no trailing blank: leading blanks stay
    {"x  ", "x"},           {"   ", ""},      {"", ""}, {"\tx\t", "\tx\t"},  // tabs are not blanks
    {" \tx \t ", "\tx \t"}, {" a b ", "a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MyUtils::trim(c.text), c.expected) << "[" << c.text << "]";
    std::string inPlace = c.text;
    MyUtils::trimString(inPlace);
    EXPECT_EQ(inPlace, c.expected) << "[" << c.text << "]";
  }
}

TEST(StringReplace, Table)
{
  const struct
  {
    const char* name;
    std::string text, search, replacement, expected;
  } cases[] = {
    {"inserted text is not searched again", "aa", "a", "aa", "aaaa"},
    {"missing search leaves text", "abc", "x", "y", "abc"},
    {"empty search leaves text", "abc", "", "y", "abc"},
    {"overlapping occurrence not found again", "aaa", "aa", "b", "ba"},
    {"removal", "a--b--", "--", "", "ab"},
    {"one pass of blank collapsing", "a    b", "  ", " ", "a  b"},
    {"empty text", "", "a", "b", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    MyUtils::StringReplace(text, c.search, c.replacement);
    EXPECT_EQ(text, c.expected) << c.name;
  }
  // The game log collapses runs of blanks by repeating until the length stays.
  std::string text = "a      b   c";
  size_t before = 0;
  do {
    before = text.size();
    MyUtils::StringReplace(text, "  ", " ");
  } while (text.size() != before);
  EXPECT_EQ(text, "a b c");
}

TEST(EmailAddress, Table)
{
  const struct
  {
    const char* address;
    bool valid;
  } cases[] = {
    {"a@b.c", true},
    {"a@bc", false},        // no dot in the domain
    {"@b.c", false},        // empty local part
    {"a.@b.c", false},      // local part ends with a dot
    {"a@.b.c", false},      // domain starts with a dot
    {"a@b..c", false},      // two dots in a row
    {"a b@c.d", false},     // blank outside quotes
    {"\"a b\"@c.d", true},  // quoted blank
    {"a@b.c.", true},       // domain may end with a dot
    {"a", false},           // no at sign
    {"a@", false},          // empty domain
    {"", false},
    {"a@b@c.d", false},   // second at sign is a special in the domain
    {"a(b)@c.d", false},  // specials
    {"a@b,c.d", false},
    {"first.last@example.com", true},
    {"\"a\\\"b\"@c.d", true},  // escaped quote inside quotes
    {"\"ab\"x@c.d", false},    // closing quote must be followed by "." or "@"
    {"\"ab\".x@c.d", true},
    {"x.\"ab\"@c.d", true},   // quote may open after a dot
    {"x\"ab\"@c.d", false},   // quote elsewhere is a special
    {"\"ab@c.d", false},      // text ends inside quotes
    {"\"ab\\", false},        // text ends after a backslash
    {"\"a\tb\"@c.d", false},  // tab is not quotable
    {"a\x7F@b.c", false},
    {"a\xC3\xA9@b.c", false},  // bytes above 126
    {"a!#$%&'*+/=?^_`{|}~-@b.c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(MyUtils::IsEmailAddressValid(c.address), c.valid) << c.address;
  EXPECT_FALSE(MyUtils::IsEmailAddressValid(nullptr));
}

TEST(LoggableTicketNumber, Masks)
{
  const struct
  {
    std::string ticket, expected;
  } cases[] = {
    {"1234-5678-9012", "****-****-9012"},
    {"12345678", "****5678"},
    {"1234", "1234"},
    {"123", "123"},
    {"12--345678", "**-**5678"},
    {"-12345", "-*2345"},
    {"1234-", "1234"},
    {"", ""},
    {"-", ""},
    {"--12345", "-*2345"},
  };
  for (const auto& c : cases) EXPECT_EQ(MyUtils::CreateLoggableTicketNumber(c.ticket), c.expected) << c.ticket;
}

TEST(UnescapeXml, Table)
{
  const struct
  {
    std::string text, expected;
  } cases[] = {
    {"&lt;a&gt;", "<a>"},   {"&quot;x&apos;", "\"x'"},
    {"&amp;amp;", "&amp;"},  // one level only
    {"&amp;lt;", "<"},       // &amp; is undone before &lt;
    {"&#60;", "&#60;"},      // numeric references stay
    {"&lt", "&lt"},         {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    MyUtils::UnescapeXml(text);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}
}  // namespace
