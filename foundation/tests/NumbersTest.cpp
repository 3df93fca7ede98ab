/*
 * Checks the time, number, text and hex helpers of MyUtils, mostly through tables of inputs and
 * exact outputs. Where the extent of a write matters, buffers are filled with marker bytes first,
 * so that a missing terminator or a write past the limit shows. The locale test changes state
 * shared by the whole process and puts it back at its end, since the classic-locale test expects
 * plain digits without grouping.
 */
#include "foundation/MyUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// shape: 'd' stands for any decimal digit, every other character for itself.
bool HasShape(const std::string& text, const std::string& shape)
{
  // Equal sizes are settled first, so the loop can index both texts with the same i.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(TimeTexts, Forms)
{
  // The clock moves between runs, so only the layout is checked, not the values.
  EXPECT_PRED2(HasShape, MyUtils::GetCurrentTimeString(), "dd:dd:dd");
  EXPECT_PRED2(HasShape, MyUtils::GetCurrentTimeStampString(), "dd:dd:dd dddd-dd-dd");
  EXPECT_PRED2(HasShape, MyUtils::GetCurrentDateString(), "dddd-dd-dd");
}

TEST(CompareTimes, Table)
{
  // With tolerance 0 the rows expect a >= b without an upper limit: 0xFFFFFFFF against 0 matches,
  // 99 against 100 does not. With tolerance 50 the limit is exclusive: 149 against 100 matches,
  // 150 does not.
  const struct
  {
    uint32_t a, b, tolerance;
    bool expected;
  } cases[] = {
    {100, 100, 0, true},   {99, 100, 0, false},  {200, 100, 50, false},    {120, 100, 50, true},
    {150, 100, 50, false}, {149, 100, 50, true}, {0xFFFFFFFF, 0, 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MyUtils::CompareTimes(c.a, c.b, c.tolerance), c.expected) << c.a << " " << c.b << " " << c.tolerance;
}

TEST(NumberFormatting, ClassicLocale)
{
  EXPECT_EQ(MyUtils::dtos(0.1, 2), "0.10");
  EXPECT_EQ(MyUtils::dtos(1234.5, 2), "1234.50");
  EXPECT_EQ(MyUtils::dtos(1234.5, 12), "1234.500000000000");
  EXPECT_EQ(MyUtils::dtos(2.5, 0), "2");  // round-half-even of the C library's fixed format
  // A negative count of decimals acts like 0, so there is no decimal point either.
  EXPECT_EQ(MyUtils::dtos(1.0, -3), "1");
  // A huge count is cut to kDecimalsMax; the 2 stands for the leading "1" and the decimal point.
  EXPECT_EQ(MyUtils::dtos(1.0, 1000000000).size(), 2u + MyUtils::kDecimalsMax);
  EXPECT_EQ(MyUtils::double2string(0.1), "0.1");
  // double2string keeps 12 significant digits and, as 0.1 shows, adds no trailing zeros.
  EXPECT_EQ(MyUtils::double2string(1.0 / 3.0), "0.333333333333");
  EXPECT_EQ(MyUtils::int2str(1234567), "1234567");
  EXPECT_EQ(MyUtils::int2str(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(MyUtils::currency2string(1234.5, 2), "1234.50");
}

TEST(NumberFormatting, UserLocaleWithOwnSeparators)
{
  // The user locale is global to the process; without this copy the grouping set below would leak
  // into other tests.
  const std::locale saved = MyUtils::user_locale;
  MyUtils::UpdateLocale("C");
  EXPECT_EQ(MyUtils::baseLocaleName, "C");
  EXPECT_EQ(MyUtils::int2str(1234567), "1.234.567");
  EXPECT_EQ(MyUtils::int2str(-1234), "-1.234");
  EXPECT_EQ(MyUtils::currency2string(1234.5, 2), "1.234,50");
  EXPECT_EQ(MyUtils::double2string(1234.25), "1.234,25");
  // New separators show in a locale built after the change.
  MyUtils::thousand_separator = ' ';
  MyUtils::UpdateLocale("C");
  EXPECT_EQ(MyUtils::int2str(1234567), "1 234 567");
  // Puts the separator back and rebuilds the locale, because the checks after the failed update
  // expect dots again.
  MyUtils::thousand_separator = '.';
  MyUtils::UpdateLocale("C");
  EXPECT_EQ(MyUtils::dtos(1234.5, 2), "1234.50");  // always classic

  // The failing call still leaves its name in baseLocaleName while user_locale stays as it was, so
  // the cleanup below has to reset both.
  EXPECT_THROW(MyUtils::UpdateLocale("no_such_locale.XYZ"), std::runtime_error);
  EXPECT_EQ(MyUtils::baseLocaleName, "no_such_locale.XYZ");
  EXPECT_EQ(MyUtils::int2str(1234567), "1.234.567");  // user locale kept
  MyUtils::user_locale = saved;
  MyUtils::baseLocaleName = "C";
}

TEST(Itoa, SharedBuffer)
{
  // Bases 2 to 16 are accepted, others give an empty text. 1073741823 is 2^30 - 1, thirty ones in
  // base 2, and still fits; adding one needs a 31st digit.
  const struct
  {
    int64_t value;
    int base;
    const char* expected;
  } cases[] = {
    {-255, 16, "-ff"},
    {0, 10, "0"},
    {255, 2, "11111111"},
    {1073741823, 2, "111111111111111111111111111111"},
    {1073741824, 2, ""},  // 31 digits do not fit
    {INT64_MIN, 16, "-8000000000000000"},
    {INT64_MAX, 10, "9223372036854775807"},
    {10, 1, ""},
    {10, 17, ""},
    {10, 0, ""},
  };
  for (const auto& c : cases) EXPECT_STREQ(MyUtils::itoa(c.value, c.base), c.expected) << c.value << " base " << c.base;
}

TEST(Itoa, CallersBufferIsFullyWritten)
{
  char out[MyUtils::kItoaBufferBytes];
  // The filler proves that the zeros found below were written by itoa and were not there before.
  std::memset(out, 'x', sizeof(out));
  MyUtils::itoa(-255, out, 16);
  EXPECT_STREQ(out, "-ff");
  // "-ff" takes indexes 0 to 2, so everything from 3 to the end of the buffer must be zero.
  for (size_t i = 3; i < sizeof(out); ++i) ASSERT_EQ(out[i], '\0') << i;

  std::memset(out, 'x', sizeof(out));
  MyUtils::itoa(0, out, 10);
  EXPECT_STREQ(out, "0");
  EXPECT_EQ(out[2], 'x');  // zero writes only "0" and its terminator
}

TEST(Itoa4, Table)
{
  // Bases 2 to 36 are accepted here. INT64_MIN has no positive counterpart in int64_t, and in base
  // 2 it needs the most room: a sign, 64 digits and the terminator, 66 bytes.
  const struct
  {
    int64_t value;
    int base;
    const char* expected;
  } cases[] = {
    {255, 37, ""},
    {255, 1, ""},
    {-10, 2, "-1010"},
    {255, 16, "ff"},
    {35, 36, "z"},
    {-35, 36, "-z"},
    {0, 10, "0"},
    {INT64_MIN, 10, "-9223372036854775808"},
    {INT64_MIN, 2, "-1000000000000000000000000000000000000000000000000000000000000000"},
    {INT64_MAX, 36, "1y2p0ij32e8e7"},
  };
  for (const auto& c : cases) {
    char out[MyUtils::kItoa4BufferBytes];
    EXPECT_STREQ(MyUtils::itoa4(c.value, out, c.base), c.expected) << c.value << " base " << c.base;
  }
}

TEST(Rounding, Table)
{
  // Halves go up towards positive infinity, so -2.5 gives -2.0 and -1.5 gives -1.0, where
  // std::round would go away from zero to -3.0 and -2.0.
  EXPECT_EQ(MyUtils::round(2.5, 0), 3.0);
  EXPECT_EQ(MyUtils::round(-2.5, 0), -2.0);
  EXPECT_EQ(MyUtils::round(1.234, 2), 1.23);
  EXPECT_EQ(MyUtils::round(1.236, 2), 1.24);
  EXPECT_EQ(MyUtils::round(-1.5, 0), -1.0);
  EXPECT_FLOAT_EQ(MyUtils::lerp(2.0f, 4.0f, 0.25f), 2.5f);
}

TEST(ValidateNumber, Table)
{
  // Only the leading run of digits is copied and counted. A sign is not a digit, so "-5" stops at
  // once with count 0 and an empty text.
  const struct
  {
    std::string input;
    int count;
    std::string output;
  } cases[] = {
    {"123abc", 3, "123"},
    {"abc", 0, ""},
    {"", 0, ""},
    {"0042", 4, "0042"},
    {"-5", 0, ""},
    {std::string(99, '7'), 99, std::string(99, '7')},
    {std::string(500, '7'), 99, std::string(99, '7')},  // the run is capped, never overflows
  };
  for (const auto& c : cases) {
    // One byte more than the digit cap, for the terminator that the longest run still needs.
    char out[MyUtils::kValidateNumberDigitsMax + 1];
    EXPECT_EQ(MyUtils::ValidateNumber(c.input.c_str(), out), c.count) << c.input;
    EXPECT_EQ(std::string(out), c.output) << c.input;
  }
}

std::string NumberText(const std::string& digits)
{
  // The filler makes the empty results meaningful: refused input must still get a terminator at
  // index 0.
  std::vector<char> out(MyUtils::kNumberToTextOutputBytes, 'x');
  MyUtils::NumberToText(digits.c_str(), out.data());
  return out.data();
}

TEST(NumberToText, Table)
{
  // Digits are read in groups of three from the right, and a group of zeros adds no words: 1010010
  // splits into 1, 010 and 010. A lone "0" is the exception that yields a word, while "00" and
  // "000" yield none. Every word is followed by a space, the last one too.
  const struct
  {
    std::string digits;
    std::string words;
  } cases[] = {
    {"0", "ZERO "},
    {"", ""},
    {"000", ""},
    {"00", ""},
    {"007", "SEVEN "},
    {"1000", "ONE THOUNSAND "},
    {"1000001", "ONE MILLION ONE "},
    {"215", "TWO HUNDRED FIFTEEN "},
    {"20", "TWENTY "},
    {"110", "ONE HUNDRED TEN "},
    {"1" + std::string(15, '0'), "ONE QUADRILLION "},
    {"40", "FOURTY "},
    {"19", "NINETEEN "},
    {"11000", "ELEVEN THOUNSAND "},
    {"100000", "ONE HUNDRED THOUNSAND "},
    {"1010010", "ONE MILLION TEN THOUNSAND TEN "},
    {"999999", "NINE HUNDRED NINETY NINE THOUNSAND NINE HUNDRED NINETY NINE "},
    {"1" + std::string(63, '0'), "ONE VIGINTILLION "},
    {"12a", ""},                 // not digits only: refused
    {std::string(67, '1'), ""},  // more digits than groups have names: refused
  };
  for (const auto& c : cases) EXPECT_EQ(NumberText(c.digits), c.words) << c.digits;
}

TEST(NumberToText, LongestNumberFitsItsBuffer)
{
  // 66 digits fill 22 groups of three, and the top group counts units of 10^63, the largest named
  // one.
  const std::string text = NumberText(std::string(66, '7'));
  EXPECT_LT(text.size(), MyUtils::kNumberToTextOutputBytes);
  EXPECT_EQ(text.find("SEVEN HUNDRED SEVENTY SEVEN VIGINTILLION "), 0u);
  const std::string longest = NumberText(std::string(66, '8'));  // the longest words
  EXPECT_LE(longest.size(), 868u);
}

TEST(HexConverters, AsciiToBin)
{
  // Letters count as their upper-case code minus 55, so 'A' is 10 and an unchecked 'g' is 16. In
  // "g0" that makes 16 * 16 = 256, of which the byte keeps 0x00.
  const struct
  {
    const char* name;
    std::string hex;
    uint32_t capacity;
    std::vector<unsigned char> bytes;
  } cases[] = {
    {"mixed case", "0aFF", 8, {0x0A, 0xFF}},
    {"capacity cuts the tail", "0aFF", 1, {0x0A}},
    {"capacity 0 writes nothing", "0aFF", 0, {}},
    {"empty text", "", 4, {}},
    {"odd length gets low nibble 0", "abc", 4, {0xAB, 0xC0}},
    {"odd length cut by capacity", "abc", 1, {0xAB}},
    {"digits unchecked", "g0", 1, {static_cast<unsigned char>((16 * ('G' - 55)) & 0xFF)}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> out(c.capacity + 1, 0xEE);  // one guard byte
    // count goes in as the capacity of out and comes back as the number of bytes written.
    uint32_t count = c.capacity;
    EXPECT_EQ(MyUtils::ASCIIHexToBinHex(c.hex.c_str(), out.data(), &count), out.data()) << c.name;
    EXPECT_EQ(count, c.bytes.size()) << c.name;
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + count), c.bytes) << c.name;
    EXPECT_EQ(out[c.capacity], 0xEE) << c.name << ": wrote past capacity";
  }
  unsigned char out[4];
  uint32_t count = 4;
  // A null for any of the three pointers is answered with null.
  EXPECT_EQ(MyUtils::ASCIIHexToBinHex(nullptr, out, &count), nullptr);
  EXPECT_EQ(MyUtils::ASCIIHexToBinHex("00", nullptr, &count), nullptr);
  EXPECT_EQ(MyUtils::ASCIIHexToBinHex("00", out, nullptr), nullptr);
}

TEST(HexConverters, BinToAscii)
{
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
  // Two characters for each byte plus the terminator: 9 for these four bytes.
  char out[2 * sizeof(bytes) + 1];
  // count goes in as the number of bytes and comes back as the number of characters without the
  // terminator, here 4 and then 8.
  uint32_t count = sizeof(bytes);
  EXPECT_EQ(MyUtils::BinHexToASCIIHex(bytes, out, &count), out);
  EXPECT_STREQ(out, "0AFF007B");
  EXPECT_EQ(count, 8u);
  count = 0;
  EXPECT_STREQ(MyUtils::BinHexToASCIIHex(bytes, out, &count), "");
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(MyUtils::BinHexToASCIIHex(nullptr, out, &count), nullptr);
  EXPECT_EQ(MyUtils::BinHexToASCIIHex(bytes, nullptr, &count), nullptr);
  EXPECT_EQ(MyUtils::BinHexToASCIIHex(bytes, out, nullptr), nullptr);

  // Round trip through both converters.
  std::vector<unsigned char> all(256);
  // The index is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<unsigned char>(i);
  std::vector<char> hex(2 * all.size() + 1);
  uint32_t n = static_cast<uint32_t>(all.size());
  MyUtils::BinHexToASCIIHex(all.data(), hex.data(), &n);
  std::vector<unsigned char> back(all.size());
  // The way back takes the text's length from its terminator, so only the room in back is passed.
  uint32_t capacity = static_cast<uint32_t>(back.size());
  MyUtils::ASCIIHexToBinHex(hex.data(), back.data(), &capacity);
  EXPECT_EQ(back, all);
}
}  // namespace
