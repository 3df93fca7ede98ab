/*
 * Computes 16-bit and 32-bit CRCs over byte buffers, using tables built at compile time or a
 * multiplication per half byte. The caller passes the starting register, so a long buffer can be
 * fed in pieces by handing each result to the next call. Empty pieces need care, since some
 * functions answer them with 0 instead of the running value.
 */
#include "foundation/Cryptography.h"

#include <array>
#include <cstdint>

namespace crypto
{
namespace
{
using CrcTable = std::array<uint32_t, 256>;

// Entry i: i shifted through eight reflected (least significant bit first) steps.
constexpr CrcTable MakeReflectedTable(uint32_t reflectedPoly)
{
  CrcTable table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    // For i = 1 and 0xA001 the first step shifts out a 1 and leaves 0xA001; seven more steps give
    // 0xC0C1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ reflectedPoly : crc >> 1;
    table[i] = crc;
  }
  return table;
}

// Entry i: i * 256 through eight most-significant-bit-first steps of a 16-bit register.
constexpr CrcTable MakeForward16Table(uint32_t poly)
{
  CrcTable table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    // For i = 1 seven shifts bring 0x0100 to 0x8000, and the eighth leaves 0x1021. The mask drops
    // bits that a 32-bit variable would otherwise keep.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ poly) & 0xFFFF : (crc << 1) & 0xFFFF;
    table[i] = crc;
  }
  return table;
}

constexpr CrcTable CRC_16_TAB = MakeReflectedTable(0xA001);  // 0x8005 reflected
constexpr CrcTable CRC_CCITT_TAB = MakeForward16Table(0x1021);
constexpr CrcTable CRC_32_TAB = MakeReflectedTable(0xEDB88320);  // 0x04C11DB7 reflected
// Our own 16-bit table is the reflected 0x1021 one: any 256 values would do for a private
// checksum, and a catalogued table gives published check values to test against.
constexpr CrcTable CRC_16_MY_TAB = MakeReflectedTable(0x8408);

// A wrong polynomial or shift direction stops the build here.
static_assert(CRC_16_TAB[1] == 0xC0C1 && CRC_16_TAB[255] == 0x4040);
static_assert(CRC_CCITT_TAB[1] == 0x1021 && CRC_CCITT_TAB[255] == 0x1EF0);
static_assert(CRC_32_TAB[1] == 0x77073096 && CRC_32_TAB[255] == 0x2D02EF8D);
static_assert(CRC_16_MY_TAB[1] == 0x1189 && CRC_16_MY_TAB[255] == 0x0F78);

constexpr unsigned kJcmNibbleMultiplier = 0x1081;

unsigned ReflectedTableCrc16(const CrcTable& table, unsigned crc, const unsigned char* data, size_t len)
{
  for (size_t i = 0; i < len; ++i) crc = ((crc >> 8) ^ table[(crc ^ data[i]) & 0xFF]) & 0xFFFF;
  return crc;
}

unsigned NibbleCcitt(unsigned crc, const unsigned char* data, size_t len)
{
  for (size_t i = 0; i < len; ++i) {
    const unsigned b = data[i];
    // The multiplier has bits 0, 7 and 12 set, so the copies of a half byte never overlap and no
    // carry occurs. The low half goes first: byte 0x01 on register 0 gives 0x1081, then 0x0108 ^
    // 0x1081 = 0x1189.
    crc = (crc >> 4) ^ (((crc ^ b) & 0xF) * kJcmNibbleMultiplier);
    crc = (crc >> 4) ^ (((crc ^ (b >> 4)) & 0xF) * kJcmNibbleMultiplier);
  }
  return crc & 0xFFFF;
}
}  // namespace

unsigned short Crc_16(unsigned short init, unsigned char* data, unsigned short len)
{
  if (data == nullptr) return init;
  return static_cast<unsigned short>(ReflectedTableCrc16(CRC_16_TAB, init, data, len));
}

unsigned short Crc_16_MY(unsigned short init, unsigned char* data, unsigned short len)
{
  if (data == nullptr) return init;
  return static_cast<unsigned short>(ReflectedTableCrc16(CRC_16_MY_TAB, init, data, len));
}

unsigned short Crc_CCITT(unsigned short init, unsigned char* data, unsigned short len)
{
  if (data == nullptr) return init;
  unsigned crc = init;
  for (size_t i = 0; i < len; ++i) crc = ((crc << 8) ^ CRC_CCITT_TAB[((crc >> 8) ^ data[i]) & 0xFF]) & 0xFFFF;
  return static_cast<unsigned short>(crc);
}

unsigned short Crc_CCITT_jcm(unsigned short init, unsigned char* data, unsigned short len)
{
  // Empty input gives 0 here, while CcittCrcSAS returns init.
  if (data == nullptr || len == 0) return 0;
  return static_cast<unsigned short>(NibbleCcitt(init, data, len));
}

unsigned short CcittCrcSAS(const unsigned char* data, int len, unsigned short init)
{
  // A negative length must stop here, before the cast turns it into a huge size.
  if (data == nullptr || len <= 0) return init;
  return static_cast<unsigned short>(NibbleCcitt(init, data, static_cast<size_t>(len)));
}

unsigned long Crc_32(unsigned long seed, unsigned char* data, short len)
{
  if (data == nullptr || len <= 0) return 0;
  // The inversion here undoes the one at the end of a previous call, which is what makes chaining
  // work.
  uint32_t crc = static_cast<uint32_t>(seed) ^ 0xFFFFFFFFu;
  for (short i = 0; i < len; ++i) crc = CRC_32_TAB[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}
}  // namespace crypto
