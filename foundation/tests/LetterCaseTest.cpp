/*
 * Checks letter case conversion of UTF-8 text and the decoder for single code points. The
 * conversion tests first hold the two letter maps against each other and against the functions,
 * then run a table of special letters and malformed bytes through both directions. The decoder
 * tests fix the value returned and how far the read pointer moves, for zero-terminated text and
 * for text bounded by an end pointer.
 */
#include "foundation/MyUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace
{
// Encodes a code point in one to four bytes, by size. For 0xE9 the top bits give 0xC0 | 3 = C3 and
// the low six give 0x80 | 0x29 = A9. Surrogates are not refused.
std::string Utf8(uint32_t cp)
{
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

uint32_t CodePointOf(const std::string& text) { return MyUtils::GetUTF8CodePoint(text.c_str(), nullptr); }

TEST(LetterCase, The202PairsMapBothWays)
{
  const auto& upper = MyUtils::TSpecialChars::ToUpperMap();
  const auto& lower = MyUtils::TSpecialChars::ToLowerMap();
  ASSERT_EQ(upper.size(), 202u);
  ASSERT_EQ(lower.size(), 202u);
  std::set<uint32_t> blocks;
  for (const auto& [lo, up] : upper) {
    ASSERT_EQ(lo.size(), 2u);
    ASSERT_EQ(up.size(), 2u);
    // Together with the equal sizes this makes the maps exact inverses; at() throws if a capital
    // has no entry.
    EXPECT_EQ(lower.at(up), lo);
    EXPECT_EQ(MyUtils::ToUppercase(lo, false), up);
    EXPECT_EQ(MyUtils::ToLowercase(up, false), lo);
    blocks.insert(CodePointOf(lo) >> 8);
  }
  // The shift by 8 keeps the block number, so the pairs must reach into each of the four blocks
  // from U+0000 to U+03FF and no further.
  EXPECT_EQ(blocks, (std::set<uint32_t>{0x00, 0x01, 0x02, 0x03}));
}

TEST(LetterCase, Table)
{
  const struct
  {
    const char* name;
    std::string text;
    // When set, the result is the converted first character alone and the rest of the text is
    // dropped.
    bool firstOnly;
    std::string upper;
    std::string lower;
  } cases[] = {
    {"e acute", Utf8(0xE9), false, Utf8(0xC9), Utf8(0xE9)},
    {"y diaeresis to U+0178", Utf8(0xFF), false, Utf8(0x178), Utf8(0xFF)},
    {"dotless i to capital I with dot", Utf8(0x131), false, Utf8(0x130), Utf8(0x131)},
    {"capital I with dot to dotless i", Utf8(0x130), false, Utf8(0x130), Utf8(0x131)},
    {"sharp s unchanged, ASCII around it converted", "a" + Utf8(0xDF) + "B", false, "A" + Utf8(0xDF) + "B",
     "a" + Utf8(0xDF) + "b"},
    {"Cyrillic unchanged", Utf8(0x436) + Utf8(0x416), false, Utf8(0x436) + Utf8(0x416), Utf8(0x436) + Utf8(0x416)},
    {"Armenian unchanged", Utf8(0x561), false, Utf8(0x561), Utf8(0x561)},
    {"accented Greek vowel unchanged", Utf8(0x3AC), false, Utf8(0x3AC), Utf8(0x3AC)},
    {"final sigma unchanged", Utf8(0x3C2), false, Utf8(0x3C2), Utf8(0x3C2)},
    {"Greek alpha", Utf8(0x3B1), false, Utf8(0x391), Utf8(0x3B1)},
    {"first only keeps the first character alone", Utf8(0xE9) + "a", true, Utf8(0xC9), Utf8(0xE9)},
    {"first only on ASCII", "ab", true, "A", "a"},
    {"empty text", "", false, "", ""},
    {"euro sign (3 bytes) passes", Utf8(0x20AC) + "x", false, Utf8(0x20AC) + "X", Utf8(0x20AC) + "x"},
    {"stray continuation byte kept", "\x80z", false, "\x80Z", "\x80z"},
    {"truncated sequence at the end kept", "a\xC3", false, "A\xC3", "a\xC3"},
    {"truncated 3-byte sequence at the end kept", "\xE2\x82", false, "\xE2\x82", "\xE2\x82"},
    {"0xFF byte kept", "\xFFq", false, "\xFFQ", "\xFFq"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MyUtils::ToUppercase(c.text, c.firstOnly), c.upper) << c.name;
    EXPECT_EQ(MyUtils::ToLowercase(c.text, c.firstOnly), c.lower) << c.name;
  }
}

TEST(LetterCase, FirstOnlyOnEmptyTextThrows)
{
  // Empty text is fine without the flag, as the table shows, but throws with it, so callers must
  // check for it first.
  EXPECT_THROW(MyUtils::ToUppercase("", true), std::out_of_range);
  EXPECT_THROW(MyUtils::ToLowercase("", true), std::out_of_range);
}

TEST(Utf8CodePoint, Table)
{
  const struct
  {
    const char* name;
    std::string bytes;  // the test adds the terminator
    // 0xFFFFFFFF means no code point. A result of 0 does not prove the end of the text, since the
    // overlong C0 80 gives 0 as well.
    uint32_t expected;
    // Can be 0: on a stray continuation byte or 0xFE the pointer stays put, so a loop over text
    // must step on by itself or it never ends. Refused but well-formed sequences, such as
    // surrogates and the five-byte form, are passed over whole.
    size_t advance;
  } cases[] = {
    {"ASCII", "A", 0x41, 1},
    {"two bytes", "\xC3\xA9", 0xE9, 2},
    {"euro sign", "\xE2\x82\xAC", 0x20AC, 3},
    {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
    {"surrogate", "\xED\xA0\x80", 0xFFFFFFFF, 3},
    {"last surrogate", "\xED\xBF\xBF", 0xFFFFFFFF, 3},
    {"just below the surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
    {"continuation byte", "\x80", 0xFFFFFFFF, 0},
    {"0xFE", "\xFE", 0xFFFFFFFF, 0},
    {"five-byte form", "\xF8\x88\x80\x80\x80", 0xFFFFFFFF, 5},
    {"six-byte form", "\xFC\x84\x80\x80\x80\x80", 0xFFFFFFFF, 6},
    {"overlong form not refused", "\xC0\x80", 0, 2},
    {"truncated two-byte sequence stops at the terminator", "\xC3", 0xFFFFFFFF, 1},
    {"truncated four-byte sequence stops at the terminator", "\xF0\x9F", 0xFFFFFFFF, 2},
    {"truncated six-byte form stops at the terminator", "\xFC\x84", 0xFFFFFFFF, 2},
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so the sanitizer sees any read past the terminator.
    auto* text = new char[c.bytes.size() + 1];
    std::copy(c.bytes.begin(), c.bytes.end(), text);
    // The terminator is what stops the decoder inside a truncated sequence: F0 9F moves on by 2,
    // to the zero, and not by 4.
    text[c.bytes.size()] = '\0';
    const char* next = nullptr;
    EXPECT_EQ(MyUtils::GetUTF8CodePoint(text, &next), c.expected) << c.name;
    EXPECT_EQ(static_cast<size_t>(next - text), c.advance) << c.name;
    EXPECT_EQ(MyUtils::GetUTF8CodePoint(text, nullptr), c.expected) << c.name;
    delete[] text;
  }
}

TEST(Utf8CodePoint, BoundedFormStopsAtTheEnd)
{
  const std::string text = "\xE2\x82\xAC";
  const char* next = nullptr;
  for (size_t len = 0; len < text.size(); ++len) {
    auto* bytes = new char[len == 0 ? 1 : len];  // exactly len bytes, no terminator
    std::copy(text.begin(), text.begin() + len, bytes);
    // With 0, 1 or 2 of the three bytes there is no code point, and next still moves to the end,
    // so a reader does not meet the fragment twice.
    EXPECT_EQ(MyUtils::GetUTF8CodePoint(bytes, bytes + len, &next), MyUtils::kNoCodePoint) << len;
    EXPECT_EQ(next, bytes + len);
    delete[] bytes;
  }
  // All three bytes together give 2 << 12 | 2 << 6 | 0x2C = 0x20AC.
  EXPECT_EQ(MyUtils::GetUTF8CodePoint(text.data(), text.data() + 3, &next), 0x20ACu);
  EXPECT_EQ(next, text.data() + 3);
}
}  // namespace
