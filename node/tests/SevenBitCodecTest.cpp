#include "node/SevenBitCodec.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{
using serverhub::BinToUTF8;
using serverhub::UTF8ToBin;

std::string Bytes(std::initializer_list<int> values)
{
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string RandomBytes(std::size_t n, uint32_t seed)
{
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// The layout written out bit by bit, one byte at a time: an independent reading of the
// format to hold the parallel code against.
std::string ReferenceEncode(const std::string& in)
{
  const std::size_t n = in.size();
  std::string out(n + (n + 6) / 7, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(in[i]);
    out[i] = static_cast<char>(b >> 1);
    const std::size_t block = i / 7;
    const std::size_t blockSize = std::min<std::size_t>(7, n - block * 7);
    const std::size_t bit = blockSize - 1 - (i % 7);
    out[n + block] = static_cast<char>(out[n + block] | ((b & 1) << bit));
  }
  return out;
}

std::string ReferenceDecode(const std::string& in)
{
  const std::size_t length = 7 * in.size() / 8;
  std::string out(length, '\0');
  for (std::size_t j = 0; j < length; ++j) {
    const std::size_t block = j / 7;
    const std::size_t blockSize = std::min<std::size_t>(7, length - block * 7);
    const std::size_t bit = blockSize - 1 - (j % 7);
    const unsigned char low = (static_cast<unsigned char>(in[length + block]) >> bit) & 1;
    out[j] = static_cast<char>(static_cast<unsigned char>(static_cast<unsigned char>(in[j]) << 1) | low);
  }
  return out;
}

bool AllSevenBit(const std::string& s)
{
  for (char c : s)
    if (static_cast<unsigned char>(c) > 127) return false;
  return true;
}

struct KnownCase
{
  const char* name;
  std::string bytes;
  std::string encoded;
};

TEST(SevenBitCodec, KnownEncodings)
{
  const std::vector<KnownCase> cases = {
    {"empty", "", ""},
    {"single 0xFF", Bytes({0xFF}), Bytes({0x7F, 0x01})},
    {"abc", "abc", Bytes({0x30, 0x31, 0x31, 0x05})},
    {"single zero", Bytes({0x00}), Bytes({0x00, 0x00})},
    // Low bits of a full block: first byte in bit 6, last in bit 0.
    {"seven bytes, first odd", Bytes({1, 0, 0, 0, 0, 0, 0}), Bytes({0, 0, 0, 0, 0, 0, 0, 0x40})},
    {"seven bytes, last odd", Bytes({0, 0, 0, 0, 0, 0, 1}), Bytes({0, 0, 0, 0, 0, 0, 0, 0x01})},
    // The eighth byte starts a block of its own, whose only low bit is bit 0.
    {"eight bytes of 0xFF", std::string(8, '\xFF'), std::string(8, '\x7F') + Bytes({0x7F, 0x01})},
  };
  for (const KnownCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BinToUTF8(c.bytes), c.encoded);
    EXPECT_EQ(UTF8ToBin(c.encoded), c.bytes);
  }
}

TEST(SevenBitCodec, EncodedLengthsAroundTheBlockSize)
{
  const std::vector<std::pair<std::size_t, std::size_t>> lengths = {{0, 0},   {1, 2},   {6, 7},   {7, 8},   {8, 10},
                                                                    {13, 15}, {14, 16}, {15, 18}, {21, 24}, {22, 26}};
  for (const auto& [in, out] : lengths) {
    SCOPED_TRACE(in);
    const std::string bytes = RandomBytes(in, static_cast<uint32_t>(in));
    const std::string text = BinToUTF8(bytes);
    EXPECT_EQ(text.size(), out);
    EXPECT_TRUE(AllSevenBit(text));
    EXPECT_EQ(text, ReferenceEncode(bytes));
    EXPECT_EQ(UTF8ToBin(text), bytes);
  }
}

TEST(SevenBitCodec, RoundTripsEveryLengthUpToSeveralBlocks)
{
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string bytes = RandomBytes(n, static_cast<uint32_t>(1000 + n));
    const std::string text = BinToUTF8(bytes);
    ASSERT_EQ(text, ReferenceEncode(bytes)) << n;
    ASSERT_TRUE(AllSevenBit(text)) << n;
    ASSERT_EQ(UTF8ToBin(text), bytes) << n;
  }
  // Every byte value, in every position of a block.
  std::string all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  for (std::size_t shift = 0; shift < 7; ++shift) {
    const std::string bytes = std::string(shift, 'x') + all;
    EXPECT_EQ(UTF8ToBin(BinToUTF8(bytes)), bytes) << shift;
  }
}

struct DecodeCase
{
  const char* name;
  std::string text;
  std::string bytes;
};

TEST(SevenBitCodec, DecodesAnyText)
{
  const std::vector<DecodeCase> cases = {
    {"empty", "", ""},
    {"one character gives nothing", "A", ""},
    // Three characters give two bytes; their low bits are bits 1 and 0 of the third.
    {"three characters", Bytes({0x10, 0x20, 0x02}), Bytes({0x21, 0x40})},
    // Nine characters give seven bytes; the ninth character is never read.
    {"nine characters, last unused", std::string(7, '\x7F') + Bytes({0x7F, 0x55}), std::string(7, '\xFF')},
    // Bit 7 of a character is dropped: 0xC1 reads as 0x41.
    {"bit 7 ignored in payload", Bytes({0xC1, 0x00}), Bytes({0x82})},
    {"bit 7 ignored in low bits", Bytes({0x00, 0x81}), Bytes({0x01})},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UTF8ToBin(c.text), c.bytes);
    EXPECT_EQ(UTF8ToBin(c.text), ReferenceDecode(c.text));
  }
  const std::string nine = std::string(8, 'a') + "b";
  EXPECT_EQ(UTF8ToBin(nine), UTF8ToBin(std::string(8, 'a') + "z"));

  // Any text, 7-bit or not, of every short length, decodes as the bit layout says.
  for (std::size_t n = 0; n <= 64; ++n) {
    const std::string text = RandomBytes(n, static_cast<uint32_t>(5000 + n));
    ASSERT_EQ(UTF8ToBin(text), ReferenceDecode(text)) << n;
  }
}

// Large inputs take the parallel path; one thread must give the very same bytes.
TEST(SevenBitCodec, ParallelAndSerialGiveTheSameBytes)
{
  for (std::size_t n : {std::size_t(1) << 20, (std::size_t(1) << 22) + 5}) {
    SCOPED_TRACE(n);
    const std::string bytes = RandomBytes(n, static_cast<uint32_t>(n));
    tbb::task_arena serial(1);
    std::string serialText;
    std::string serialBytes;
    serial.execute([&] {
      serialText = BinToUTF8(bytes);
      serialBytes = UTF8ToBin(serialText);
    });
    const std::string parallelText = BinToUTF8(bytes);
    EXPECT_TRUE(parallelText == serialText);
    EXPECT_TRUE(parallelText == ReferenceEncode(bytes));
    EXPECT_TRUE(AllSevenBit(parallelText));
    EXPECT_TRUE(UTF8ToBin(parallelText) == serialBytes);
    EXPECT_TRUE(serialBytes == bytes);
  }
}
}  // namespace
