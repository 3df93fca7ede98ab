/*
 * Scrambles a byte buffer in place with fixed tables, so that the same length comes out and the
 * step can be undone exactly. HashKey runs four passes (XOR with table bytes, one byte added to
 * all positions, swaps of positions) and then mixes bytes and 4-byte words; HashKeyInverse undoes
 * the same steps in reverse order. This works because each step depends only on position, length
 * and pass, or on something the step itself leaves unchanged. The string forms wrap this in hex,
 * and CredentialConfigValue stores a text by applying the inverse twice.
 */
#include "foundation/THash.h"

#include "ground/Hex.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace thash
{
// A permutation of 0..255: the substitution table of every step.
const uint8_t randBytes[256] = {
  0xB8, 0x96, 0xE3, 0xE4, 0xBF, 0x83, 0xCE, 0x5D, 0x2A, 0xC3, 0x42, 0xA8, 0xA9, 0xCB, 0xF0, 0xAF, 0x09, 0x04, 0x73,
  0x1B, 0xC8, 0x8D, 0x65, 0x0D, 0x59, 0x82, 0x0A, 0xB1, 0x5E, 0x7A, 0xDC, 0xCF, 0x32, 0x8A, 0xE6, 0xBD, 0x71, 0x93,
  0x61, 0xF4, 0x98, 0x3F, 0xA6, 0x29, 0x4A, 0x41, 0x6E, 0x7E, 0xB5, 0x33, 0x44, 0xF8, 0x0C, 0xF6, 0x01, 0x53, 0x28,
  0xB7, 0x7F, 0x49, 0xBB, 0xFE, 0x3A, 0xC1, 0x21, 0xCA, 0xB2, 0x02, 0xEF, 0x56, 0xA0, 0x86, 0x8E, 0xA4, 0x46, 0x69,
  0x63, 0x92, 0x06, 0x2F, 0x85, 0xA7, 0x26, 0xCC, 0x54, 0xFB, 0xC9, 0x62, 0x94, 0x1E, 0x34, 0x66, 0x16, 0x10, 0x2C,
  0xDB, 0x5A, 0xEA, 0xEB, 0x88, 0x51, 0x3E, 0x0F, 0x3B, 0xE1, 0x77, 0x60, 0x74, 0x03, 0x6F, 0xD3, 0x4D, 0xEC, 0xB4,
  0xBA, 0x48, 0x24, 0x3C, 0x4B, 0x22, 0x9B, 0x99, 0xB3, 0x27, 0xBC, 0xAD, 0x2D, 0x47, 0x07, 0xED, 0x30, 0xAC, 0x15,
  0xBE, 0x0B, 0x58, 0xF7, 0x9F, 0xF3, 0xC2, 0x39, 0x25, 0x18, 0xF9, 0xAA, 0x97, 0xAE, 0xDD, 0x95, 0x84, 0x36, 0x1A,
  0x40, 0xCD, 0x17, 0xD1, 0xE5, 0xFA, 0xD6, 0xD0, 0xC7, 0x5C, 0x91, 0x5F, 0xDA, 0xE0, 0x2B, 0x7C, 0x23, 0x7D, 0xD2,
  0xF1, 0x31, 0xF5, 0x6D, 0x50, 0x68, 0xD5, 0xFD, 0xA5, 0x6C, 0x08, 0x11, 0x57, 0x87, 0xC5, 0xEE, 0xFC, 0x64, 0x00,
  0xAB, 0x5B, 0x6B, 0xD8, 0x52, 0xF2, 0xA2, 0x9A, 0x43, 0x05, 0x8B, 0xE7, 0x67, 0x76, 0xB9, 0x13, 0x1D, 0x79, 0xDE,
  0xB0, 0xD7, 0x4E, 0x90, 0x4C, 0xB6, 0x45, 0x8F, 0x12, 0xA3, 0xFF, 0x14, 0x72, 0x4F, 0xD9, 0x8C, 0x35, 0x37, 0x20,
  0x78, 0x2E, 0x80, 0xE8, 0x1F, 0xC4, 0xDF, 0x19, 0x9E, 0xE2, 0x0E, 0xD4, 0x81, 0x70, 0x9D, 0x75, 0x3D, 0x9C, 0xC6,
  0x6A, 0x1C, 0xA1, 0x7B, 0x38, 0x55, 0xE9, 0x89, 0xC0,
};
// A permutation of the bit positions 0..31.
const int32_t remaps[32] = {
  2, 24, 0, 31, 29, 14, 30, 28, 3, 26, 8, 1, 25, 13, 21, 27, 10, 16, 17, 23, 7, 9, 19, 20, 12, 18, 6, 15, 4, 22, 11, 5,
};
// A permutation of the bit positions 0..7.
const int32_t singleRemaps[8] = {2, 6, 1, 0, 3, 7, 5, 4};
// One entry per mix cycle in both arrays; CycleOf reduces them modulo 8 or 32, so negative values
// are fine.
const int32_t mixerShiftOffsets[8] = {-50, -40, -2, -57, -14, 48, -29, 16};
const int32_t mixerMapOffsets[8] = {52, 41, -7, 0, -21, 57, 43, 28};
// Even, so an addition keeps a byte's lowest bit and the mix can be undone.
const uint8_t mixAddends[4] = {10, 204, 226, 108};
}  // namespace thash

namespace
{
using namespace thash;

// Cannot exceed the eight entries of the mixer offset arrays.
constexpr int kMixCycles = 8;
// The pass number also enters the table indexes and swap partners, so another count changes every
// multi-byte result and values already stored no longer decode.
constexpr int kPasses = 4;
// The spread step only runs on shorter inputs.
constexpr size_t kSpreadLengthLimit = 512;

uint32_t PositiveModulo(int32_t value, uint32_t modulus)
{
  // In C++ % keeps the sign of the value, hence the second step: -50 with modulus 32 gives -18,
  // then 14.
  const int32_t m = static_cast<int32_t>(modulus);
  return static_cast<uint32_t>(((value % m) + m) % m);
}

uint8_t AddByParity(uint8_t x, uint8_t oddAddend, uint8_t evenAddend)
{
  // With addends 10 and 204, x = 5 is odd and becomes 15; 15 is still odd, so SubtractByParity
  // picks 10 again and returns 5. Overflow wraps modulo 256 and is undone the same way.
  return static_cast<uint8_t>(x + ((x & 1) ? oddAddend : evenAddend));
}

uint8_t SubtractByParity(uint8_t x, uint8_t oddAddend, uint8_t evenAddend)
{
  return static_cast<uint8_t>(x - ((x & 1) ? oddAddend : evenAddend));
}

uint32_t LoadWord(const uint8_t* bytes, size_t size)
{
  uint32_t w = 0;
  // Lowest byte first whatever the machine's byte order: 01 02 03 04 loads as 0x04030201. The size
  // may be at most 4.
  for (size_t j = 0; j < size; ++j) w |= uint32_t(bytes[j]) << (8 * j);
  return w;
}

void StoreWord(uint32_t w, uint8_t* bytes, size_t size)
{
  for (size_t j = 0; j < size; ++j) bytes[j] = static_cast<uint8_t>(w >> (8 * j));
}

uint8_t ByteOf(uint32_t w, size_t j) { return static_cast<uint8_t>(w >> (8 * j)); }

struct MixCycle
{
  uint32_t bits;          // N
  const int32_t* bitMap;  // P
  uint32_t shift;         // a
  uint32_t rotation;      // b
  uint32_t counter;       // c
};

MixCycle CycleOf(size_t size, int r)
{
  const uint32_t bits = static_cast<uint32_t>(8 * size);
  return {bits, size == 1 ? singleRemaps : remaps, PositiveModulo(mixerShiftOffsets[r], bits),
          PositiveModulo(mixerMapOffsets[r], bits), static_cast<uint32_t>(size + 4 * r)};
}

// (rotation + k) mod bits, both below bits: one subtraction instead of a division per bit.
uint32_t MapSlot(const MixCycle& cycle, uint32_t k)
{
  // For size 4 in cycle 0 the rotation is 52 mod 32 = 20: bit 15 gives 35, which wraps to slot 3,
  // and remaps[3] sends it to bit 31.
  const uint32_t slot = cycle.rotation + k;
  return slot >= cycle.bits ? slot - cycle.bits : slot;
}

uint8_t TableIndex(const MixCycle& cycle, size_t j)
{
  return static_cast<uint8_t>((cycle.shift + j + cycle.counter) & 0xFF);
}

// Each cycle XORs and adds per byte, permutes the bits of the whole word, then XORs and adds again
// with the mirrored table index. Every one of these steps is a bijection, which is what lets
// UnmixWord recover the input.
void MixWord(uint8_t* bytes, size_t size)
{
  uint32_t w = LoadWord(bytes, size);
  for (int r = 0; r < kMixCycles; ++r) {
    const MixCycle cycle = CycleOf(size, r);
    uint32_t u = 0;
    for (size_t j = 0; j < size; ++j) {
      const uint8_t x = ByteOf(w, j) ^ randBytes[TableIndex(cycle, j)];
      u |= uint32_t(AddByParity(x, mixAddends[0], mixAddends[1])) << (8 * j);
    }
    // Branch-free: the bits are random, so a test per bit would mispredict half the time.
    uint32_t v = 0;
    for (uint32_t k = 0; k < cycle.bits; ++k) v |= ((u >> k) & 1u) << cycle.bitMap[MapSlot(cycle, k)];
    uint32_t next = 0;
    for (size_t j = 0; j < size; ++j) {
      const uint8_t y = ByteOf(v, j) ^ randBytes[255 - TableIndex(cycle, j)];
      next |= uint32_t(AddByParity(y, mixAddends[2], mixAddends[3])) << (8 * j);
    }
    w = next;
  }
  StoreWord(w, bytes, size);
}

void UnmixWord(uint8_t* bytes, size_t size)
{
  uint32_t w = LoadWord(bytes, size);
  // The cycles run backwards because each has its own shift, rotation and counter; within a cycle
  // the second addition and XOR are undone first.
  for (int r = kMixCycles - 1; r >= 0; --r) {
    const MixCycle cycle = CycleOf(size, r);
    uint32_t v = 0;
    for (size_t j = 0; j < size; ++j) {
      const uint8_t y = SubtractByParity(ByteOf(w, j), mixAddends[2], mixAddends[3]);
      v |= uint32_t(y ^ randBytes[255 - TableIndex(cycle, j)]) << (8 * j);
    }
    uint32_t u = 0;
    // Reads bit k back from the place where MixWord put it, using the same slot.
    for (uint32_t k = 0; k < cycle.bits; ++k) u |= ((v >> cycle.bitMap[MapSlot(cycle, k)]) & 1u) << k;
    uint32_t previous = 0;
    for (size_t j = 0; j < size; ++j) {
      const uint8_t x = SubtractByParity(ByteOf(u, j), mixAddends[0], mixAddends[1]);
      previous |= uint32_t(x ^ randBytes[TableIndex(cycle, j)]) << (8 * j);
    }
    w = previous;
  }
  StoreWord(w, bytes, size);
}

// Table factors per position in the exchange step: ceil(log2(len) / 8), len >= 2.
unsigned FactorsPerPosition(size_t len)
{
  // Length 256 gives 8 bits and one factor; 257 gives 9 bits and two, since a single table byte
  // cannot reach past partner 255.
  unsigned bitsOfLog = 0;  // ceil(log2(len)) = bit length of len - 1
  for (size_t x = len - 1; x != 0; x >>= 1) ++bitsOfLog;
  return (bitsOfLog + 7) / 8;
}

void TableStep(uint8_t* v, size_t len, unsigned pass)
{
  for (size_t j = 0; j < len; ++j) {
    // Unsigned 64-bit on purpose: A wraps below zero for long inputs.
    uint64_t a = uint64_t(len) + 5 + pass - j;
    if (j % 3 == 2) a -= j / 4;
    // For len 4, pass 0, j 0: a is 9, (9 ^ 4) % 4 is 1, e is remaps[8] = 3, and the byte used is
    // randBytes[remaps[28] + 1], index 5. The index never passes 31 + 8 = 39.
    const uint64_t sel = ((a << (j % 3)) ^ (uint64_t(len) + pass + j)) % 4;
    const int32_t e = remaps[8 * sel];
    v[j] ^= randBytes[remaps[31 - e] + (1 << pass)];
  }
}

// The byte added to every position; it depends only on the cyclic differences, which the
// addition leaves as they are, so the inverse finds the same byte.
uint8_t SpreadAddend(const uint8_t* v, size_t len)
{
  uint8_t lo = 255;
  uint8_t hi = 0;
  for (size_t l = 0; l < len; ++l) {
    // The first byte is compared with the last, closing the circle. For 10, 12, 15 the differences
    // are 251, 2 and 3, so the spread is 249 and the table index (249 + 62) % 256 = 55.
    const uint8_t d = static_cast<uint8_t>(v[l] - v[l == 0 ? len - 1 : l - 1]);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  const unsigned spread = hi - lo;
  return randBytes[(spread + spread / 4) % 256];
}

uint8_t F(uint64_t x)
{
  const uint8_t i = static_cast<uint8_t>(x);
  // The average of two table bytes is at most 255, so it is a valid index.
  return randBytes[(unsigned(randBytes[i]) + randBytes[255 - i]) / 2];
}

size_t ExchangePartner(size_t k, size_t len, unsigned pass, unsigned factors)
{
  // Built from position, length and pass alone, never from the buffer: the inverse must find the
  // same partner after the contents have moved. For k 5, len 10, pass 0 this gives 11, then 10
  // after the next line.
  uint64_t o = uint64_t(len) + 1 + pass + k / 3 + k / 5 - k % 3;
  if (k % 3 == 2) o -= k / 4;
  o %= 256;
  uint64_t h = 1;
  for (uint64_t l = 0; l < 2 * (factors / 2); l += 2) {
    h = h * F(o) * F(o + l + 1);
    o = (o + 2 * l + 3) % 256;
  }
  if (factors % 2 == 1) h *= F(o);
  return static_cast<size_t>(h % len);
}

void FinalMix(uint8_t* v, size_t len)
{
  // Byte 0 is mixed alone and, from length 4 on, again within the first word, so the order
  // matters. Length 7 mixes byte 0, the word 0..3, then bytes 5 and 6.
  if (len % 4 != 0) MixWord(v, 1);
  for (size_t m = 0; m < len / 4; ++m) MixWord(v + 4 * m, 4);
  if (len % 4 == 3) {
    MixWord(v + len - 2, 1);
    MixWord(v + len - 1, 1);
  } else if (len % 4 == 2) {
    MixWord(v + len - 1, 1);
  }
}

void FinalUnmix(uint8_t* v, size_t len)
{
  if (len % 4 == 3) {
    UnmixWord(v + len - 1, 1);
    UnmixWord(v + len - 2, 1);
  } else if (len % 4 == 2) {
    UnmixWord(v + len - 1, 1);
  }
  for (size_t m = 0; m < len / 4; ++m) UnmixWord(v + 4 * m, 4);
  // Last, because FinalMix did it first: the first word overlaps byte 0 and must be undone before
  // it.
  if (len % 4 != 0) UnmixWord(v, 1);
}

int NibbleOf(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Any other character counts as zero instead of failing, so hexToBytes does not report malformed
  // input.
  return 0;
}
}  // namespace

void mix(void* data, size_t size)
{
  // Bit maps exist only for 8 and 32 bits; other sizes and null leave the data untouched without a
  // report.
  if (data != nullptr && (size == 1 || size == 4)) MixWord(static_cast<uint8_t*>(data), size);
}

void unmix(void* data, size_t size)
{
  if (data != nullptr && (size == 1 || size == 4)) UnmixWord(static_cast<uint8_t*>(data), size);
}

void HashKey(void* data, size_t len)
{
  auto* v = static_cast<uint8_t*>(data);
  if (v == nullptr || len == 0) return;
  // A single byte has no partner to swap with, and FactorsPerPosition needs a length of at least
  // 2.
  if (len == 1) {
    MixWord(v, 1);
    return;
  }
  const unsigned factors = FactorsPerPosition(len);
  for (unsigned pass = 0; pass < kPasses; ++pass) {
    TableStep(v, len, pass);
    if (len < kSpreadLengthLimit) {
      const uint8_t r = SpreadAddend(v, len);
      for (size_t l = 0; l < len; ++l) v[l] = static_cast<uint8_t>(v[l] + r);
    }
    // The swaps are applied one after another and may touch a position repeatedly, so the inverse
    // walks k from the end down.
    for (size_t k = 0; k < len; ++k) std::swap(v[k], v[ExchangePartner(k, len, pass, factors)]);
  }
  FinalMix(v, len);
}

void HashKeyInverse(void* data, size_t len)
{
  auto* v = static_cast<uint8_t*>(data);
  if (v == nullptr || len == 0) return;
  if (len == 1) {
    UnmixWord(v, 1);
    return;
  }
  const unsigned factors = FactorsPerPosition(len);
  FinalUnmix(v, len);
  for (unsigned pass = kPasses; pass-- > 0;) {
    for (size_t k = len; k-- > 0;) std::swap(v[k], v[ExchangePartner(k, len, pass, factors)]);
    if (len < kSpreadLengthLimit) {
      // Run on the shifted bytes, this still yields the byte HashKey added, as long as the swaps
      // have been undone first.
      const uint8_t r = SpreadAddend(v, len);
      for (size_t l = 0; l < len; ++l) v[l] = static_cast<uint8_t>(v[l] - r);
    }
    TableStep(v, len, pass);  // an XOR with values of the position alone: its own inverse
  }
}

std::string HashKey(const void* data, size_t len, bool asHex)
{
  if (data == nullptr || len == 0) return std::string();
  // One byte longer than the input: the terminator of the C-string reading.
  std::vector<uint8_t> copy(len + 1, 0);
  std::memcpy(copy.data(), data, len);
  HashKey(copy.data(), len);
  if (asHex) return bytesToHex(copy.data(), len);
  // Reading stops at the first zero byte: a result of 41 00 42 returns just "A". Only the hex form
  // carries every byte.
  return std::string(reinterpret_cast<const char*>(copy.data()));
}

std::string HashKey(const std::string& hex, bool asHex)
{
  // hexToBytes returns null for empty text without setting the length.
  size_t len = 0;
  const std::unique_ptr<unsigned char[]> bytes = hexToBytes(hex, len);
  if (!bytes) return std::string();
  return HashKey(bytes.get(), len, asHex);
}

std::string CredentialConfigValue(const std::string& plain)
{
  // The plain text comes back through HashKey applied twice, and its non-hex result would be cut
  // at a zero byte.
  if (plain.find('\0') != std::string::npos) throw std::invalid_argument("A credential cannot hold a zero byte");
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  HashKeyInverse(bytes.data(), bytes.size());
  HashKeyInverse(bytes.data(), bytes.size());
  return bytesToHex(bytes.data(), bytes.size());
}

std::unique_ptr<unsigned char[]> hexToBytes(const std::string& hex, size_t& outLen)
{
  if (hex.empty()) return nullptr;
  // An odd digit count rounds up and the last digit fills the high half: "ABC" becomes AB C0.
  outLen = (hex.size() + 1) / 2;
  // The trailing () zeroes the array, which the |= below relies on.
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[outLen]());
  for (size_t i = 0; i < hex.size(); ++i) {
    const int nibble = NibbleOf(hex[i]);
    bytes[i / 2] |= static_cast<unsigned char>(i % 2 == 0 ? nibble << 4 : nibble);
  }
  return bytes;
}

std::string bytesToHex(const unsigned char* data, size_t len) { return crypto::BytesToHex(data, len, /*upper=*/true); }
