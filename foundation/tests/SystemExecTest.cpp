#include "foundation/MyUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

TEST(SystemExec, LinesAreAppendedWithoutLineEnds)
{
  Lines lines{"kept"};
  MyUtils::SystemExec("printf 'one\\ntwo\\n\\nlast'", lines);
  EXPECT_EQ(lines, (Lines{"kept", "one", "two", "", "last"}));
}

TEST(SystemExec, NoOutputLeavesLinesUnchanged)
{
  Lines lines{"kept"};
  MyUtils::SystemExec("true", lines);
  EXPECT_EQ(lines, (Lines{"kept"}));
  MyUtils::SystemExec("exit 3", lines);
  EXPECT_EQ(lines, (Lines{"kept"}));
}

TEST(SystemExec, LongLineArrivesInPieces)
{
  Lines lines;
  MyUtils::SystemExec("head -c 2500 /dev/zero | tr '\\0' x; echo", lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(1023, 'x'));
  EXPECT_EQ(lines[1], std::string(1023, 'x'));
  EXPECT_EQ(lines[2], std::string(454, 'x'));
}

TEST(SystemExec, ShellRunsTheCommandLine)
{
  Lines lines;
  MyUtils::SystemExec("echo a && echo b | tr b c", lines);
  EXPECT_EQ(lines, (Lines{"a", "c"}));
}
}  // namespace
