/*
 * Checks the dotted IPv4 parser: its result codes, the octets it writes and its respect for the
 * given length.
 */
#include "foundation/Ipv4Parse.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
struct Case
{
  const char* text;
  int expected;
};

int Parse(const std::string& text, MyUtils::ipv4_type& out)
{
  // The length is narrowed to uint8_t, so a text here must stay below 256 bytes; 256 would become
  // 0.
  return MyUtils::ipv4_parse(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint8_t>(text.size()), out);
}

TEST(Ipv4Parse, Results)
{
  // Code by code: -1 is an octet above 255, -2 a dot where a digit is due, -3 a dot after the
  // fourth octet, -4 another character, -5 an end right after the third dot, -6 an earlier end.
  // Leading zeros are accepted.
  const Case cases[] = {
    {"192.168.0.1", 0},  {"0.0.0.0", 0},    {"255.255.255.255", 0},
    {"010.001.0.00", 0}, {"256.1.1.1", -1}, {"1.1.1.256", -1},
    {"1.1.1.9999", -1},  {".1.1.1", -2},    {"1..1.1", -2},
    {"1.1.1..", -2},     {"1.1.1.1.1", -3}, {"1.1.1.1.", -3},
    {"1.1.1.x", -4},     {"1.1.1.1 ", -4},  {"a.1.1.1", -4},
    {"1.1.1.", -5},      {"1.1.1", -6},     {"", -6},
    {"1", -6},           {"1.1.", -6},
  };
  for (const Case& c : cases) {
    MyUtils::ipv4_type out{};
    EXPECT_EQ(Parse(c.text, out), c.expected) << '"' << c.text << '"';
  }
}

TEST(Ipv4Parse, OctetsInTextOrder)
{
  MyUtils::ipv4_type out{};
  ASSERT_EQ(Parse("192.168.0.1", out), 0);
  EXPECT_EQ(out.octets[0], 192);
  EXPECT_EQ(out.octets[1], 168);
  EXPECT_EQ(out.octets[2], 0);
  EXPECT_EQ(out.octets[3], 1);
  ASSERT_EQ(Parse("010.9.00.007", out), 0);
  EXPECT_EQ(out.octets[0], 10);
  EXPECT_EQ(out.octets[3], 7);
}

TEST(Ipv4Parse, ReadsExactlyTheGivenLength)
{
  // No terminator needed: the bytes after the length are not read.
  const uint8_t text[] = {'1', '0', '.', '0', '.', '0', '.', '1', '9', '9', '!'};
  MyUtils::ipv4_type out{};
  ASSERT_EQ(MyUtils::ipv4_parse(text, 8, out), 0);
  EXPECT_EQ(out.octets[3], 1);
  EXPECT_EQ(MyUtils::ipv4_parse(text, 11, out), -4);
}

TEST(Ipv4Parse, FailureKeepsTheFourthOctet)
{
  // The sevens show which octets a failed parse has overwritten: a caller that needs the old
  // address must keep a copy.
  MyUtils::ipv4_type out{{7, 7, 7, 7}};
  EXPECT_EQ(Parse("1.2.3.x", out), -4);
  EXPECT_EQ(out.octets[0], 1);
  EXPECT_EQ(out.octets[2], 3);
  EXPECT_EQ(out.octets[3], 7);
}
}  // namespace
