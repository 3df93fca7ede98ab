/*
 * Checks the CRC functions against known check values, then checks that data may be fed in pieces,
 * that empty or null buffers are handled, and that the longest lengths work. One table of
 * function, start value and expected result drives the first two tests for the 16-bit functions;
 * Crc_32 has another signature and is checked beside it.
 */
#include "foundation/Cryptography.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

using Crc16Fn = unsigned short (*)(unsigned short, unsigned char*, unsigned short);

// Adapts CcittCrcSAS, which takes the start value last, to the argument order of Crc16Fn so that
// it fits the table.
unsigned short Sas(unsigned short init, unsigned char* data, unsigned short len)
{
  return crypto::CcittCrcSAS(data, len, init);
}

struct Crc16Case
{
  const char* name;
  Crc16Fn fn;
  unsigned short init;
  unsigned short check;  // over "123456789"
};

// The start value is part of a variant's definition: the same function gives 0xBB3D from 0 and
// 0x4B37 from FFFF over the same nine digits.
const Crc16Case kCrc16Cases[] = {
  {"Crc_16 init 0 is CRC-16/ARC", crypto::Crc_16, 0x0000, 0xBB3D},
  {"Crc_16 init FFFF is CRC-16/MODBUS", crypto::Crc_16, 0xFFFF, 0x4B37},
  {"Crc_16_MY init 0 is CRC-16/KERMIT", crypto::Crc_16_MY, 0x0000, 0x2189},
  {"Crc_16_MY init FFFF is CRC-16/MCRF4XX", crypto::Crc_16_MY, 0xFFFF, 0x6F91},
  {"Crc_CCITT init 0 is CRC-16/XMODEM", crypto::Crc_CCITT, 0x0000, 0x31C3},
  {"Crc_CCITT init FFFF is CRC-16/IBM-3740", crypto::Crc_CCITT, 0xFFFF, 0x29B1},
  {"Crc_CCITT_jcm init 0 is CRC-16/KERMIT", crypto::Crc_CCITT_jcm, 0x0000, 0x2189},
  {"Crc_CCITT_jcm init FFFF is CRC-16/MCRF4XX", crypto::Crc_CCITT_jcm, 0xFFFF, 0x6F91},
  {"CcittCrcSAS init 0 is CRC-16/KERMIT", Sas, 0x0000, 0x2189},
};

TEST(Checksums, CheckValues)
{
  auto data = Bytes("123456789");
  for (const Crc16Case& c : kCrc16Cases)
    EXPECT_EQ(c.fn(c.init, data.data(), static_cast<unsigned short>(data.size())), c.check) << c.name;
  EXPECT_EQ(crypto::Crc_32(0, data.data(), static_cast<short>(data.size())), 0xCBF43926UL);
}

// The result of the first piece is the start value of the second, which holds only if a function
// applies no final step that the next call cannot undo or continue. The text has 55 bytes and the
// cuts run from 1 to 54, so neither piece is ever empty; that matters because Crc_CCITT_jcm and
// Crc_32 return 0 for an empty buffer and would lose the running value.
TEST(Checksums, TwoPiecesGiveTheWholeResult)
{
  auto data = Bytes("The quick brown fox jumps over the lazy dog, 0123456789");
  for (const Crc16Case& c : kCrc16Cases) {
    const auto whole = c.fn(c.init, data.data(), static_cast<unsigned short>(data.size()));
    for (unsigned short cut = 1; cut < data.size(); ++cut) {
      const auto first = c.fn(c.init, data.data(), cut);
      const auto both = c.fn(first, data.data() + cut, static_cast<unsigned short>(data.size() - cut));
      ASSERT_EQ(both, whole) << c.name << " cut " << cut;
    }
  }
  const unsigned long whole32 = crypto::Crc_32(0, data.data(), static_cast<short>(data.size()));
  for (short cut = 1; cut < static_cast<short>(data.size()); ++cut) {
    const unsigned long first = crypto::Crc_32(0, data.data(), cut);
    ASSERT_EQ(crypto::Crc_32(first, data.data() + cut, static_cast<short>(data.size() - cut)), whole32) << cut;
  }
}

TEST(Checksums, EmptyBuffers)
{
  unsigned char byte = 0x31;
  EXPECT_EQ(crypto::Crc_16(0x1234, &byte, 0), 0x1234);
  EXPECT_EQ(crypto::Crc_16_MY(0x1234, &byte, 0), 0x1234);
  EXPECT_EQ(crypto::Crc_CCITT(0x1234, &byte, 0), 0x1234);
  // Unlike the three functions above, this one drops the start value when there is no data.
  EXPECT_EQ(crypto::Crc_CCITT_jcm(0x1234, &byte, 0), 0);
  EXPECT_EQ(crypto::CcittCrcSAS(&byte, 0, 0x1234), 0x1234);
  // The length is signed here, and a negative one counts as empty.
  EXPECT_EQ(crypto::CcittCrcSAS(&byte, -5, 0x1234), 0x1234);
  EXPECT_EQ(crypto::Crc_32(0, &byte, 0), 0UL);
  EXPECT_EQ(crypto::Crc_32(0, &byte, -1), 0UL);
  // A running value is not handed through by an empty call, so a caller feeding pieces must skip
  // empty ones.
  EXPECT_EQ(crypto::Crc_32(0x1234, &byte, 0), 0UL);
  // A null buffer counts as empty, whatever length comes with it.
  EXPECT_EQ(crypto::Crc_16(0x1234, nullptr, 100), 0x1234);
  EXPECT_EQ(crypto::Crc_CCITT_jcm(0x1234, nullptr, 100), 0);
  EXPECT_EQ(crypto::CcittCrcSAS(nullptr, 100, 0x1234), 0x1234);
  EXPECT_EQ(crypto::Crc_32(0, nullptr, 100), 0UL);
}

TEST(Checksums, LongestBuffers)
{
  // The length types cap what one call can cover: 65535 bytes for the 16-bit functions,
  // 32767 for Crc_32. Each byte is read once and only inside the buffer (sanitizer build).
  std::vector<unsigned char> data(65535);
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  const auto a = crypto::Crc_16(0, data.data(), 65535);
  // 30000 + 35535 covers all 65535 bytes, and the second length is above 32767, so a length
  // treated as signed 16-bit would show up here.
  const auto b = crypto::Crc_16(crypto::Crc_16(0, data.data(), 30000), data.data() + 30000, 35535);
  EXPECT_EQ(a, b);
  const unsigned long c32 = crypto::Crc_32(0, data.data(), 32767);
  EXPECT_EQ(crypto::Crc_32(crypto::Crc_32(0, data.data(), 100), data.data() + 100, 32667), c32);
}
}  // namespace
