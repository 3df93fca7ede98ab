/*
 * Runs yutils::Split over a table of inputs and compares the pieces it returns with the expected
 * ones. One loop checks every row, so a new case needs only a new row, and the row's name is
 * printed when it fails.
 */
#include "ground/Split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Pieces = std::vector<std::string>;

struct SplitCase
{
  const char* name;
  std::string text;
  std::string delimiter;
  // When true, empty pieces are dropped: "a::b" gives a and b instead of a, an empty piece and b.
  bool skipEmpty;
  Pieces expected;
};

TEST(Split, Table)
{
  // Empty text gives no pieces even when empty ones are kept, while a lone delimiter gives two.
  const SplitCase cases[] = {
    {"trailing delimiter keeps empty last piece", "a:b:", ":", false, {"a", "b", ""}},
    {"trailing delimiter skipped", "a:b:", ":", true, {"a", "b"}},
    {"lone delimiter gives two empty pieces", ":", ":", false, {"", ""}},
    {"lone delimiter skipped gives nothing", ":", ":", true, {}},
    {"empty text", "", ":", false, {}},
    {"empty text skipped", "", ":", true, {}},
    {"no delimiter gives whole text", "abc", ":", false, {"abc"}},
    {"leading delimiter gives empty first piece", ":a", ":", false, {"", "a"}},
    {"double delimiter", "a::b", ":", false, {"a", "", "b"}},
    {"double delimiter skipped", "a::b", ":", true, {"a", "b"}},
    {"one dot gives two empty pieces", ".", ".", false, {"", ""}},
    {"json path", "db.username", ".", false, {"db", "username"}},
    {"multi-character delimiter", "a<>b<><>c", "<>", false, {"a", "b", "", "c"}},
    {"delimiter longer than text", "a", "abc", false, {"a"}},
    {"empty delimiter gives whole text", "abc", "", false, {"abc"}},
    {"empty delimiter on empty text", "", "", false, {}},
    {"request path", "/action/123/Transaction", "/", true, {"action", "123", "Transaction"}},
  };
  for (const SplitCase& c : cases) EXPECT_EQ(yutils::Split(c.text, c.delimiter, c.skipEmpty), c.expected) << c.name;
}
}  // namespace
