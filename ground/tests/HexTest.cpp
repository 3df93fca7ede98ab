#include "ground/Hex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(Hex, Table)
{
  const unsigned char bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(crypto::BytesToHex(bytes, 2, false), "0aff");
  EXPECT_EQ(crypto::BytesToHex(bytes, 2, true), "0AFF");
  EXPECT_EQ(crypto::BytesToHex("\x0a\xff", 2, false), "0aff");
  EXPECT_EQ(crypto::BytesToHex(bytes, 0, true), "");

  const struct
  {
    std::string hex;
    std::vector<unsigned char> bytes;
  } cases[] = {
    {"abc", {0x0A, 0xBC}}, {"0AfF", {0x0A, 0xFF}}, {"", {}},
    {"f", {0x0F}},         {"zz", {0x00}},  // not hex: strtol reads nothing
    {"1z", {0x01}},                         // strtol stops at the first non-digit
    {"-1", {0xFF}},                         // strtol takes the sign; the low 8 bits remain
    {"0x", {0x00}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> out{0x55, 0x66};  // cleared first
    crypto::HexToBytes(c.hex, out);
    EXPECT_EQ(out, c.bytes) << c.hex;
  }
}
}  // namespace
