#include "ground/Random.h"

#include "ground/Hex.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace
{
bool IsLowerHex(const std::string& text)
{
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Computed here from the standard engine alone: seed values are the characters as signed
// 8-bit numbers, each output byte group is one engine output shifted right by one.
std::vector<unsigned char> ExpectedSeededBytes(const std::string& seed, size_t n)
{
  std::vector<uint32_t> values;
  for (size_t i = 0; i < seed.size() && i < 624; ++i)
    values.push_back(static_cast<uint32_t>(static_cast<int>(static_cast<signed char>(seed[i]))));
  std::seed_seq seq(values.begin(), values.end());
  std::mt19937 engine(seq);
  std::vector<unsigned char> bytes;
  while (bytes.size() < n) {
    const uint32_t draw = engine() >> 1;
    for (int b = 0; b < 4 && bytes.size() < n; ++b) bytes.push_back(static_cast<unsigned char>(draw >> (8 * b)));
  }
  return bytes;
}

TEST(RandomIds, SeededIdIsStableAndMatchesTheEngine)
{
  const struct
  {
    const char* name;
    std::string seed;
    size_t n;
  } cases[] = {
    {"subnode name", "subnode-a", 8}, {"high characters", "\xC3\xA9\xFF\x80", 8},
    {"odd length", "x", 5},           {"seed longer than the state", std::string(1000, 'q'), 12},
    {"long output", "node", 1001},
  };
  for (const auto& c : cases) {
    const std::string id = crypto::GenRandID(c.n, c.seed.data(), c.seed.size());
    EXPECT_EQ(id, crypto::GenRandID(c.n, c.seed.data(), c.seed.size())) << c.name;
    const auto expected = ExpectedSeededBytes(c.seed, c.n);
    EXPECT_EQ(id, crypto::BytesToHex(expected.data(), expected.size(), false)) << c.name;
  }
  // Pinned: a subnode's identifier must not change between releases.
  EXPECT_EQ(crypto::GenRandID(8, "subnode-a", 9), "c483b22de9a0af28");
  EXPECT_EQ(crypto::GenRandID(12, "x", 1), "7c1c81709ec93e58f7a62422");
  EXPECT_NE(crypto::GenRandID(8, "subnode-a", 9), crypto::GenRandID(8, "subnode-b", 9));
  // Only the first 624 seed characters count.
  const std::string longSeed(624, 'q');
  EXPECT_EQ(crypto::GenRandID(8, longSeed.data(), 624), crypto::GenRandID(8, (longSeed + "zz").data(), 626));
}

TEST(RandomIds, SeededBytesShape)
{
  // Five bytes use two draws and keep one byte of the second; the top byte of every whole
  // group is below 0x80 (31-bit draws).
  std::vector<char> five(5);
  crypto::RandomBytes(five.data(), 5, "seed", 4);
  const auto expected = ExpectedSeededBytes("seed", 8);
  EXPECT_EQ(std::memcmp(five.data(), expected.data(), 5), 0);
  std::vector<char> many(4000);
  crypto::RandomBytes(many.data(), many.size(), "seed", 4);
  for (size_t i = 3; i < many.size(); i += 4) ASSERT_LT(static_cast<unsigned char>(many[i]), 0x80) << i;
  const uint64_t num = crypto::GenNumID("seed", 4);
  uint64_t fromBytes = 0;
  for (int b = 0; b < 8; ++b) fromBytes |= uint64_t(expected[b]) << (8 * b);
  EXPECT_EQ(num, fromBytes);
}

TEST(RandomIds, UnseededIdsAreDistinctLowerHex)
{
  EXPECT_EQ(crypto::GenRandID(0), "");
  constexpr int kDraws = 100000;
  std::unordered_set<std::string> seen;
  seen.reserve(kDraws);
  for (int i = 0; i < kDraws; ++i) {
    const std::string id = crypto::GenRandID(12);
    ASSERT_EQ(id.size(), 24u);
    ASSERT_TRUE(IsLowerHex(id)) << id;
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
  // A null seed with a length, or a seed of length 0, is unseeded too.
  EXPECT_NE(crypto::GenRandID(12, nullptr, 5), crypto::GenRandID(12, nullptr, 5));
  EXPECT_NE(crypto::GenRandID(12, "abc", 0), crypto::GenRandID(12, "abc", 0));
  EXPECT_NE(crypto::GenNumID(), crypto::GenNumID());
}

TEST(RandomIds, UnseededBytesUseAllBits)
{
  // The CSPRNG fills every byte, the fourth of each group included.
  std::vector<char> bytes(4000);
  crypto::RandomBytes(bytes.data(), bytes.size());
  bool highSeen = false;
  for (size_t i = 3; i < bytes.size(); i += 4) highSeen = highSeen || static_cast<unsigned char>(bytes[i]) >= 0x80;
  EXPECT_TRUE(highSeen);
}

TEST(SysRandom, FillsTheBuffer)
{
  std::vector<unsigned char> a(64, 0), b(64, 0);
  EXPECT_EQ(sysrandom(a.data(), a.size()), a.size());
  EXPECT_EQ(sysrandom(b.data(), b.size()), b.size());
  EXPECT_NE(a, b);
  EXPECT_EQ(sysrandom(nullptr, 5), 0u);
}
}  // namespace
