/*
 * Checks the byte scrambler, its inverse and the hex and text wrappers around them. A second
 * rendering, written with plain modular arithmetic and bit vectors, reads the same thash tables
 * and serves as the reference: both run on the same bytes and must agree. Other tests undo the
 * scrambling, pin fixed outputs and settle the rules for hex text and zero bytes. Sample data
 * comes from fixed seeds, so a failure repeats.
 */
#include "foundation/THash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<uint8_t>;

// ---- A second, deliberately plain rendering of the scrambler, bit by bit ---------------

int Mod(int value, int modulus) { return ((value % modulus) + modulus) % modulus; }

// The addends are even, which TablesHaveTheirForms checks, so the sum keeps the parity of x even
// when it wraps at 256. An inverse can therefore tell from the result which addend to subtract.
uint8_t AddOnParity(uint8_t x, uint8_t odd, uint8_t even) { return uint8_t(x + (x % 2 == 1 ? odd : even)); }

// Mixes a word of s bytes in place, in eight rounds: XOR and add per byte, a permutation of all n
// bits, then XOR and add again. Each stage can be reversed, which is what unmix relies on. The
// callers here pass s as 1 or 4, matching the 8 and 32 entries of the two bit tables.
void ReferenceMix(uint8_t* w, int s)
{
  const int n = 8 * s;
  const int32_t* p = s == 1 ? thash::singleRemaps : thash::remaps;
  int c = s;
  for (int r = 0; r < 8; ++r) {
    const int a = Mod(thash::mixerShiftOffsets[r], n);
    std::vector<int> t(s);
    std::vector<uint8_t> u(s);
    for (int j = 0; j < s; ++j) {
      // The index is kept because the second half of the round reads the mirrored entry 255 -
      // t[j]. If a is 0 and c is 4, byte 0 uses entry 4 here and entry 251 below.
      t[j] = (a + j + c) % 256;
      u[j] = AddOnParity(uint8_t(w[j] ^ thash::randBytes[t[j]]), thash::mixAddends[0], thash::mixAddends[1]);
    }
    const int b = Mod(thash::mixerMapOffsets[r], n);
    std::vector<int> uBits(n), vBits(n, 0);
    for (int k = 0; k < n; ++k) uBits[k] = (u[k / 8] >> (k % 8)) & 1;
    // Bits are numbered from the lowest bit of byte 0, so k = 13 is bit 5 of byte 1. As p is a
    // permutation, no two bits meet in one place, and it is enough to set the ones in the zeroed
    // vBits.
    for (int k = 0; k < n; ++k)
      if (uBits[k]) vBits[p[(b + k) % n]] = 1;
    for (int j = 0; j < s; ++j) {
      uint8_t v = 0;
      for (int bit = 0; bit < 8; ++bit) v = uint8_t(v | (vBits[8 * j + bit] << bit));
      w[j] = AddOnParity(uint8_t(v ^ thash::randBytes[255 - t[j]]), thash::mixAddends[2], thash::mixAddends[3]);
    }
    c += 4;
  }
}

// The sum is an int and cannot wrap, and half of it is at most 255, a valid index. The form is
// symmetric: F(x) equals F(255 - x).
uint8_t F(unsigned x)
{
  x %= 256;
  return thash::randBytes[(thash::randBytes[x] + thash::randBytes[255 - x]) / 2];
}

// Scrambles v in place. Four rounds each XOR table bytes chosen by position, add one common byte
// to short buffers and swap bytes around; the mixer then runs once over the result. An empty
// buffer stays as it is.
void ReferenceHashKey(Bytes& v)
{
  const size_t L = v.size();
  if (L == 0) return;
  if (L == 1) {
    ReferenceMix(&v[0], 1);
    return;
  }
  // The number of bytes needed to span L positions: 1 for 2 to 256, 2 for 257 to 65536, 3 from
  // 65537. The small subtraction keeps rounding errors from lifting an exact 256 or 65536 to the
  // next step.
  const unsigned g = static_cast<unsigned>(std::ceil(std::log2(double(L)) / 8.0 - 1e-12));
  for (uint64_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < L; ++j) {
      uint64_t A = L + 5 + i - j;
      // This can pass below zero and wrap: L = 100, i = 0, j = 98 gives 7 - 24. Only the lowest
      // two bits are used afterwards, and wrapping at 2^64 leaves them right.
      if (j % 3 == 2) A -= j / 4;
      const uint64_t sel = ((A * (uint64_t(1) << (j % 3))) ^ (L + i + j)) % 4;
      const int e = thash::remaps[8 * sel];
      // e lies in 0..31 and the offset is 1, 2, 4 or 8, so the index into randBytes is at most 39.
      v[j] ^= thash::randBytes[thash::remaps[31 - e] + (1 << i)];
    }
    if (L < 512) {
      std::vector<uint8_t> d(L);
      // The differences are cyclic: the first byte is compared with the last. Adding the same r to
      // every byte leaves them all unchanged, so an inverse can compute r again from the shifted
      // bytes.
      d[0] = uint8_t(v[0] - v[L - 1]);
      for (size_t l = 1; l < L; ++l) d[l] = uint8_t(v[l] - v[l - 1]);
      const int spread = *std::max_element(d.begin(), d.end()) - *std::min_element(d.begin(), d.end());
      const uint8_t r = thash::randBytes[(spread + spread / 4) % 256];
      for (auto& byte : v) byte = uint8_t(byte + r);
    }
    for (size_t k = 0; k < L; ++k) {
      int64_t oSigned = int64_t(L) + 1 + int64_t(i) + int64_t(k / 3) + int64_t(k / 5) - int64_t(k % 3);
      if (k % 3 == 2) oSigned -= int64_t(k / 4);
      unsigned o = unsigned(((oSigned % 256) + 256) % 256);
      uint64_t h = 1;
      // Multiplies g factors, two per turn and one more for an odd g. For g = 3 these are F(o),
      // F(o + 1) and, after o has moved on by 3, F(o + 3).
      for (unsigned l = 0; l < 2 * (g / 2); l += 2) {
        h = h * F(o) * F(o + l + 1);
        o = (o + 2 * l + 3) % 256;
      }
      if (g % 2 == 1) h = h * F(o);
      // The partner depends on L, i and k but not on the content, so the swaps can be undone by
      // running them backwards.
      std::swap(v[k], v[h % L]);
    }
  }
  // The order counts, as byte 0 is mixed alone before the first word covers it again. For L = 7
  // the steps are byte 0, bytes 0 to 3 as a word, byte 5, byte 6; an inverse has to take the word
  // first and byte 0 after it.
  if (L % 4 != 0) ReferenceMix(&v[0], 1);
  for (size_t m = 0; m < L / 4; ++m) ReferenceMix(&v[4 * m], 4);
  if (L % 4 == 3) {
    ReferenceMix(&v[L - 2], 1);
    ReferenceMix(&v[L - 1], 1);
  } else if (L % 4 == 2) {
    ReferenceMix(&v[L - 1], 1);
  }
}

// The standard fixes the number sequence of mt19937, so a length and seed give the same bytes on
// every platform.
Bytes Sample(size_t len, uint32_t seed)
{
  std::mt19937 engine(seed);
  Bytes v(len);
  for (auto& b : v) b = uint8_t(engine());
  return v;
}

// Takes a copy, so the caller's buffer stays available as input for the reference.
Bytes Scrambled(Bytes v)
{
  HashKey(v.data(), v.size());
  return v;
}

// ---- Tests ---------------------------------------------------------------------------------

TEST(HashKey, TablesHaveTheirForms)
{
  EXPECT_EQ(std::set<int>(thash::randBytes, thash::randBytes + 256).size(), 256u);
  // A repeated entry would send two bits to the same place and lose one, and the mixer could no
  // longer be undone.
  std::set<int> bits(thash::remaps, thash::remaps + 32);
  EXPECT_EQ(bits.size(), 32u);
  EXPECT_EQ(*bits.rbegin(), 31);
  std::set<int> single(thash::singleRemaps, thash::singleRemaps + 8);
  EXPECT_EQ(single.size(), 8u);
  EXPECT_EQ(*single.rbegin(), 7);
  for (uint8_t addend : thash::mixAddends) EXPECT_EQ(addend % 2, 0);
}

TEST(HashKey, MatchesThePlainRendering)
{
  std::vector<size_t> lengths;
  for (size_t len = 0; len <= 70; ++len) lengths.push_back(len);
  // These lengths surround the points where the code changes its path: 256 and 65536 for the
  // factor count g, 512 for the spread step. The run from 0 to 70 covers each remainder modulo 4
  // many times.
  for (size_t len : {255, 256, 257, 258, 510, 511, 512, 513, 600, 1023, 1024, 4099, 65536, 65537})
    lengths.push_back(len);
  for (size_t len : lengths) {
    for (uint32_t seed : {1u, 2u}) {
      Bytes expected = Sample(len, seed * 7919 + uint32_t(len));
      const Bytes actual = Scrambled(expected);
      ReferenceHashKey(expected);
      ASSERT_EQ(actual, expected) << "length " << len;
    }
  }
  // Constant buffers too (every cyclic difference zero).
  for (size_t len : {2, 3, 4, 511, 512}) {
    Bytes zeros(len, 0);
    Bytes expected = zeros;
    ReferenceHashKey(expected);
    EXPECT_EQ(Scrambled(zeros), expected) << len;
  }
}

TEST(HashKey, MixMatchesAndUndoes)
{
  for (int b = 0; b < 256; ++b) {
    uint8_t x = uint8_t(b), y = uint8_t(b);
    mix(&x, 1);
    ReferenceMix(&y, 1);
    ASSERT_EQ(x, y);
    unmix(&x, 1);
    ASSERT_EQ(x, b);
  }
  std::set<uint8_t> images;
  for (int b = 0; b < 256; ++b) {
    uint8_t x = uint8_t(b);
    mix(&x, 1);
    images.insert(x);
  }
  EXPECT_EQ(images.size(), 256u);  // a bijection on bytes
  // Four-byte words are too many to try in full, unlike the single bytes above, so 2000 seeded
  // samples stand for them.
  for (uint32_t seed = 0; seed < 2000; ++seed) {
    Bytes w = Sample(4, seed), ref = w;
    const Bytes original = w;
    mix(w.data(), 4);
    ReferenceMix(ref.data(), 4);
    ASSERT_EQ(w, ref);
    unmix(w.data(), 4);
    ASSERT_EQ(w, original);
  }
  uint8_t three[3] = {1, 2, 3};
  mix(three, 3);  // not a word size: unchanged
  EXPECT_EQ(three[0], 1);
  EXPECT_EQ(three[2], 3);
}

TEST(HashKey, OneByteIsTheOneByteMixAlone)
{
  for (int b = 0; b < 256; ++b) {
    uint8_t viaHash = uint8_t(b), viaMix = uint8_t(b);
    HashKey(&viaHash, 1);
    mix(&viaMix, 1);
    ASSERT_EQ(viaHash, viaMix);
  }
}

TEST(HashKey, InverseRoundTripsForEveryLengthUpTo600)
{
  for (size_t len = 0; len <= 600; ++len) {
    const Bytes original = Sample(len, uint32_t(len));
    Bytes v = original;
    HashKey(v.data(), v.size());
    // A short buffer may happen to scramble to itself, so a change is demanded only from 8 bytes
    // on, where such a match is very unlikely.
    if (len >= 8) {
      ASSERT_NE(v, original) << len;
    }
    HashKeyInverse(v.data(), v.size());
    ASSERT_EQ(v, original) << "length " << len;
    // And the other way round.
    HashKeyInverse(v.data(), v.size());
    HashKey(v.data(), v.size());
    ASSERT_EQ(v, original) << "length " << len;
  }
  // 70000 lies above 65536 and so takes the path with three factors per swap, which the loop up to
  // 600 does not reach.
  for (size_t len : {2048, 70000}) {
    const Bytes original = Sample(len, 99);
    Bytes v = original;
    HashKey(v.data(), v.size());
    HashKeyInverse(v.data(), v.size());
    ASSERT_EQ(v, original) << len;
  }
}

TEST(HashKey, SpreadStepStopsAt512)
{
  // Below 512 bytes a uniform shift of every input byte changes no cyclic difference, so the
  // spread step adds the same byte: the outputs of x and x + 1 differ only through the other
  // steps. The plain rendering above checks the exact outputs; here both sides of the limit
  // must also round-trip with constant and alternating buffers.
  for (size_t len : {510, 511, 512, 513}) {
    for (const Bytes& original : {Bytes(len, 0x00), Bytes(len, 0xFF), Sample(len, 5)}) {
      Bytes v = original;
      HashKey(v.data(), v.size());
      Bytes expected = original;
      ReferenceHashKey(expected);
      ASSERT_EQ(v, expected) << len;
      HashKeyInverse(v.data(), v.size());
      ASSERT_EQ(v, original) << len;
    }
  }
}

TEST(HashKey, PinnedOutputs)
{
  // Configuration files in use hold values made with these tables: the outputs must never
  // change.
  EXPECT_EQ(HashKey(std::string("00"), true), HashKey("\x00", 1, true));
  EXPECT_EQ(HashKey("SYSDBA", 6, true), "D092A169B82A");
  EXPECT_EQ(HashKey("masterkey", 9, true), "D9D1405FD3057FFB8C");
  EXPECT_EQ(CredentialConfigValue("SYSDBA"), "75880D8DF2FD");
  EXPECT_EQ(CredentialConfigValue("masterkey"), "4C76073312679B9101");
}

TEST(HashKey, StringOverloads)
{
  EXPECT_EQ(HashKey(std::string(), true), "");
  EXPECT_EQ(HashKey(std::string(), false), "");
  EXPECT_EQ(HashKey(nullptr, 0, true), "");

  // Three hex characters are two bytes, the last with a low nibble of 0.
  const uint8_t twoBytes[2] = {0xAB, 0xC0};
  EXPECT_EQ(HashKey(std::string("abc"), true), HashKey(twoBytes, 2, true));
  EXPECT_EQ(HashKey(std::string("abc"), true).size(), 4u);
  EXPECT_EQ(HashKey(std::string("ABC0"), true), HashKey(std::string("abc"), true));
  // Non-hex characters count as 0.
  EXPECT_EQ(HashKey(std::string("zz"), true), HashKey(std::string("00"), true));

  for (size_t len : {1, 2, 5, 64, 300}) {
    const Bytes v = Sample(len, 3);
    const std::string hex = HashKey(v.data(), v.size(), true);
    ASSERT_EQ(hex.size(), 2 * len);
    ASSERT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    EXPECT_EQ(hex, bytesToHex(Scrambled(v).data(), len));
    // The hex text of the input goes the same way.
    EXPECT_EQ(HashKey(bytesToHex(v.data(), v.size()), true), hex);
  }
}

TEST(HashKey, CStringResultIsCutAtAZeroByte)
{
  // Choose the scrambled bytes, then unscramble them to get the input.
  Bytes wanted = {'A', 'B', 0, 'C', 'D'};
  Bytes input = wanted;
  HashKeyInverse(input.data(), input.size());
  // The text ends before the zero at index 2, while the hex form below shows all five bytes.
  EXPECT_EQ(HashKey(input.data(), input.size(), false), "AB");
  EXPECT_EQ(HashKey(input.data(), input.size(), true), "4142004344");
  wanted = {0, 'x', 'y'};
  input = wanted;
  HashKeyInverse(input.data(), input.size());
  EXPECT_EQ(HashKey(input.data(), input.size(), false), "");
  wanted = {'x', 'y', 'z'};
  input = wanted;
  HashKeyInverse(input.data(), input.size());
  // With no zero among the bytes, the text must still end after exactly three.
  EXPECT_EQ(HashKey(input.data(), input.size(), false), "xyz");
}

TEST(HashKey, HexToBytesRules)
{
  // 77 is a marker: empty text returns null and leaves len untouched, so a caller must test the
  // pointer before using len.
  size_t len = 77;
  EXPECT_EQ(hexToBytes("", len), nullptr);
  EXPECT_EQ(len, 77u);
  // An odd length is filled up on the right: "abc" gives AB C0, not 0A BC. A non-hex character
  // counts as 0 in its own place, so "g1" is 01 and "1g" is 10.
  const struct
  {
    std::string hex;
    Bytes bytes;
  } cases[] = {
    {"abc", {0xAB, 0xC0}}, {"0aFf", {0x0A, 0xFF}}, {"g1", {0x01}}, {"1g", {0x10}}, {"-", {0x00}},
  };
  for (const auto& c : cases) {
    const auto bytes = hexToBytes(c.hex, len);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(Bytes(bytes.get(), bytes.get() + len), c.bytes) << c.hex;
  }
  EXPECT_EQ(bytesToHex(nullptr, 0), "");
  const uint8_t raw[2] = {0x0A, 0xFF};
  EXPECT_EQ(bytesToHex(raw, 2), "0AFF");
}

TEST(CredentialConfigValue, TheDatabaseRoadGivesThePlainTextBack)
{
  // The wallet scrambles the configured text once into hex, the connection scrambles that
  // hex once more and reads the bytes as text.
  const std::vector<std::string> plains = {"SYSDBA",
                                           "masterkey",
                                           "x",
                                           "",
                                           "p@ss w0rd!\"'\\",
                                           "\xC3\xA9t\xC3\xA9",
                                           std::string(300, 'k'),
                                           std::string(600, 'z')};
  for (const std::string& plain : plains) {
    const std::string configured = CredentialConfigValue(plain);
    ASSERT_EQ(configured.size(), 2 * plain.size());
    EXPECT_EQ(configured.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // The inner call reads the hex, scrambles the bytes and returns hex; the outer one does the
    // same but returns text. CredentialConfigValue must therefore undo the scrambling twice.
    EXPECT_EQ(HashKey(HashKey(configured, true), false), plain) << plain;
  }
  // A zero byte would cut the text that comes back, so it is refused. The explicit length 3 keeps
  // the string constructor from stopping at that zero itself.
  EXPECT_THROW(CredentialConfigValue(std::string("a\0b", 3)), std::invalid_argument);
}
}  // namespace
