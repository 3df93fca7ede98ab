/*
 * Pins down the edges of the formatting helpers: where Format cuts, when a scoped action fires,
 * and how a container prints under each bracket style.
 */
#include "ground/FormatHelpers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(FormatHelpers, FormatCutsAt510Characters)
{
  const std::string longText(600, 'x');
  EXPECT_EQ(yutils::Format("%s", longText.c_str()), std::string(510, 'x'));
  const std::string exact(510, 'y');
  EXPECT_EQ(yutils::Format("%s", exact.c_str()), exact);
  // One character over the limit: the 511th is lost and the first 510 stay.
  EXPECT_EQ(yutils::Format("%s", (exact + "z").c_str()), exact);
  EXPECT_EQ(yutils::Format("level %d of %s", 3, "LEVEL4"), "level 3 of LEVEL4");
  EXPECT_EQ(yutils::Format("%s", ""), "");
}

TEST(FormatHelpers, ScopedActionRunsItsFunctionOnceWhenTheScopeEnds)
{
  int runs = 0;
  {
    yutils::ScopedAction action([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
  {
    // The scope must end quietly, although calling an empty std::function throws
    // std::bad_function_call.
    yutils::ScopedAction empty{std::function<void()>()};
  }
}

TEST(FormatHelpers, PrintContainerBracketsAndSeparators)
{
  // Listed out of order on purpose: std::set iterates in ascending order, so 3, 7, 12 is expected.
  const std::set<int> values{12, 3, 7};
  const std::set<int> none;
  struct Case
  {
    const std::set<int>* values;
    MyUtils::PrintContainerBracketType brackets;
    const char* expected;
  };
  // The value cast from 9 is expected to print without brackets, and an empty range without
  // separators.
  const Case cases[] = {
    {&values, MyUtils::SquareBrackets, "[3, 7, 12]"},
    {&values, MyUtils::CurlyBraces, "{3, 7, 12}"},
    {&values, MyUtils::NoBrackets, "3, 7, 12"},
    {&values, static_cast<MyUtils::PrintContainerBracketType>(9), "3, 7, 12"},
    {&none, MyUtils::SquareBrackets, "[]"},
    {&none, MyUtils::CurlyBraces, "{}"},
    {&none, MyUtils::NoBrackets, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MyUtils::PrintContainer(c.values->begin(), c.values->end(), ", ", c.brackets), c.expected) << c.expected;
}
