/*
 * Turns numbers into text and back in several styles: with the user's separators, in the classic
 * locale, in a chosen base, as English words and as hex. The locale-aware functions format through
 * the shared user_locale, which UpdateLocale rebuilds from a named locale plus a facet fed by the
 * separator globals; until that call it is a copy of the global locale. The char* functions write
 * into buffers owned by the caller, apart from the itoa without an out parameter, which returns a
 * per-thread buffer. Unusable input mostly ends in empty text or a null result rather than an
 * exception.
 */
#include "foundation/MyUtils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace MyUtils
{
char decimal_separator = ',';
char thousand_separator = '.';
// One char of value 3 means groups of three, and the last group size repeats: 1234567 becomes
// 1.234.567.
std::string thousand_grouping(1, '\3');
std::string baseLocaleName = "C";
std::locale user_locale = std::locale();

char myseparators::do_decimal_point() const { return decimal_separator; }
char myseparators::do_thousands_sep() const { return thousand_separator; }
std::string myseparators::do_grouping() const { return thousand_grouping; }

void UpdateLocale(const std::string& name)
{
  baseLocaleName = name;
  const std::locale named(name.c_str());                 // throws std::runtime_error for an unknown name
  // The facet replaces just the number punctuation; the other categories come from the named
  // locale.
  user_locale = std::locale(named, new myseparators());  // the locale owns the facet
}

namespace
{
int ClampDecimals(int decimals) { return std::clamp(decimals, 0, kDecimalsMax); }

// Out-of-range decimals are clamped rather than refused, so -1 formats like 0. For 1234.5 and 2
// decimals the classic locale gives 1234.50, the default separators above give 1.234,50.
std::string FixedText(const std::locale& locale, double value, int decimals)
{
  std::ostringstream stream;
  stream.imbue(locale);
  stream << std::fixed << std::setprecision(ClampDecimals(decimals)) << value;
  return stream.str();
}

// Digits of magnitude in base, most significant first, into digits (no terminator).
// Returns the count, or 0 when more than maxDigits would be needed.
size_t MagnitudeDigits(uint64_t magnitude, unsigned base, char* digits, size_t maxDigits)
{
  static const char kDigitSet[] = "0123456789abcdef";
  char reversed[64];
  size_t count = 0;
  // Testing after the first pass gives zero its single digit. Base 2 needs at most 64 digits, the
  // size of reversed.
  do {
    if (count == maxDigits) return 0;
    reversed[count++] = kDigitSet[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  for (size_t i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
  return count;
}

// Writes value into out (at least kItoaBufferBytes) terminated; empty text when it cannot.
void ItoaInto(int64_t value, char* out, int base)
{
  out[0] = '\0';
  if (base < 2 || base > 16) return;
  // Negative values become a sign plus the magnitude, not two's complement: -255 in base 16 is
  // "-ff".
  const bool negative = value < 0;
  // Unsigned negation keeps the most negative value exact.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char digits[kItoaDigitsMax];
  const size_t count = MagnitudeDigits(magnitude, static_cast<unsigned>(base), digits, kItoaDigitsMax);
  if (count == 0) return;
  size_t pos = 0;
  if (negative) out[pos++] = '-';
  std::memcpy(out + pos, digits, count);
  out[pos + count] = '\0';
}

// Units, teens and tens words; each word carries its blank.
const char* const kUnits[10] = {"", "ONE ", "TWO ", "THREE ", "FOUR ", "FIVE ", "SIX ", "SEVEN ", "EIGHT ", "NINE "};
const char* const kTeens[10] = {"TEN ",     "ELEVEN ",  "TWELVE ",    "THIRTEEN ", "FOURTEEN ",
                                "FIFTEEN ", "SIXTEEN ", "SEVENTEEN ", "EIGHTEEN ", "NINETEEN "};
const char* const kTens[10] = {"",       "",       "TWENTY ",  "THIRTY ", "FOURTY ",
                               "FIFTY ", "SIXTY ", "SEVENTY ", "EIGHTY ", "NINETY "};
const char* const kHundred = "HUNDRED ";
const char* const kZero = "ZERO ";
// Index g is the word of digit group g counted from the right; group 0 has none.
const char* const kScales[] = {"",
                               "THOUNSAND ",
                               "MILLION ",
                               "BILLION ",
                               "TRILLION ",
                               "QUADRILLION ",
                               "QUINTILLION ",
                               "SEXTILLION ",
                               "SEPTILLION ",
                               "OCTILLION ",
                               "NONILLION ",
                               "DECILLION ",
                               "UNDECILLION ",
                               "DUODECILLION ",
                               "TREDECILLION ",
                               "QUATTUORDECILLION ",
                               "QUINDECILLION ",
                               "SEXDECILLION ",
                               "SEPTENDECILLION ",
                               "OCTODECILLION ",
                               "NOVEMDECILLION ",
                               "VIGINTILLION "};
static_assert(sizeof(kScales) / sizeof(kScales[0]) * 3 == kNumberToTextDigitsMax,
              "every group of the longest number has its scale word");

// Lower case is folded onto upper case first: 'f' (102) becomes 70, and 70 - 55 is 15; '7' (55)
// gives 55 - 48 = 7. Callers must supply hex digits, as nothing is checked here.
int HexDigitValueUnchecked(unsigned char c)
{
  int b = c;
  if (b >= 'a') b -= 32;
  return b >= 'A' ? b - 55 : b - 48;
}
}  // namespace

std::string int2str(int64_t value)
{
  std::ostringstream stream;
  stream.imbue(user_locale);
  stream << value;
  return stream.str();
}

std::string double2string(double value)
{
  std::ostringstream stream;
  stream.imbue(user_locale);
  // Without std::fixed the precision counts significant digits: 0.1 + 0.2 shows as 0.3 with the
  // locale's decimal sign, and 1e12, which needs 13 digits, switches to exponent form.
  stream << std::setprecision(12) << value;
  return stream.str();
}

std::string currency2string(double value, int decimals) { return FixedText(user_locale, value, decimals); }

// Independent of UpdateLocale: the decimal sign is a point and digits are not grouped, unlike
// currency2string.
std::string dtos(double value, int decimals) { return FixedText(std::locale::classic(), value, decimals); }

char* itoa(int64_t value, int base)
{
  // One buffer per thread rather than per process: a caller still copies the text before
  // its next call, but two threads no longer write the same bytes.
  thread_local char shared[kItoaBufferBytes];
  ItoaInto(value, shared, base);
  return shared;
}

void itoa(int64_t value, char* out, int base)
{
  if (out == nullptr) return;
  // Zero touches two bytes of out; the path below writes all kItoaBufferBytes.
  if (value == 0 && base >= 2 && base <= 16) {
    out[0] = '0';
    out[1] = '\0';
    return;
  }
  char text[kItoaBufferBytes];
  ItoaInto(value, text, base);
  const size_t len = std::strlen(text);
  std::memcpy(out, text, len);
  // Clears the rest of the buffer, so out must hold kItoaBufferBytes even for a short number. An
  // unsupported base leaves len at 0 and the whole buffer zeroed.
  std::memset(out + len, 0, kItoaBufferBytes - len);
}

// Digits come out least significant first and are reversed at the end. For -255 in base 16 the
// remainders are -15 and -15, both index 20, which is 'f', so "ff-" turns into "-ff". The caller's
// buffer needs up to 66 bytes: 64 binary digits, the sign and the terminator.
char* itoa4(int64_t value, char* out, int base)
{
  if (out == nullptr) return out;
  out[0] = '\0';
  if (base < 2 || base > 36) return out;
  // Symmetric around '0': a negative remainder indexes to the left, so the most negative
  // value needs no negation.
  static const char kSymmetricDigits[] = "zyxwvutsrqponmlkjihgfedcba9876543210123456789abcdefghijklmnopqrstuvwxyz";
  constexpr int kZeroIndex = 35;
  char* p = out;
  int64_t rest = value;
  do {
    const int64_t quotient = rest / base;
    *p++ = kSymmetricDigits[kZeroIndex + static_cast<int>(rest - quotient * base)];
    rest = quotient;
  } while (rest != 0);
  if (value < 0) *p++ = '-';
  *p = '\0';
  std::reverse(out, p);
  return out;
}

// t is not clamped, so values outside 0 to 1 extrapolate.
float lerp(float a, float b, float t) { return a + (b - a) * t; }

double round(double value, unsigned decimals)
{
  const double scale = std::pow(10.0, static_cast<double>(decimals));
  // Halves go towards positive infinity: with 0 decimals 2.5 gives 3 and -2.5 gives -2, where
  // std::round would give -3.
  return std::floor(value * scale + 0.5) / scale;
}

// Copies the leading run of digits and returns its length: "12a4" gives "12" and 2. The output
// needs room for kValidateNumberDigitsMax characters plus the terminator; a longer run is cut
// there. Null input yields empty text.
int ValidateNumber(const char* input, char* output)
{
  if (output == nullptr) return 0;
  int count = 0;
  if (input != nullptr) {
    while (count < kValidateNumberDigitsMax && input[count] >= '0' && input[count] <= '9') {
      output[count] = input[count];
      ++count;
    }
  }
  output[count] = '\0';
  return count;
}

// Walks the digits from the left and adds words group by group: "1000012" gives "ONE MILLION
// TWELVE ", with the last word's blank kept. Text with a non-digit or too many digits leaves the
// output empty. The caller must size the output for the longest wording, since no capacity is
// passed.
void NumberToText(const char* digits, char* output)
{
  if (output == nullptr) return;
  output[0] = '\0';
  if (digits == nullptr) return;
  if (std::strcmp(digits, "0") == 0) {
    std::strcpy(output, kZero);
    return;
  }
  // Refuse before reading further than one past the limit.
  size_t len = 0;
  while (digits[len] != '\0') {
    if (digits[len] < '0' || digits[len] > '9' || len == kNumberToTextDigitsMax) return;
    ++len;
  }
  std::string words;
  bool groupHasDigit = false;
  for (size_t i = 0; i < len; ++i) {
    const size_t position = len - i;  // from the right, starting at 1
    // Positions 1 to 3 form group 0, 4 to 6 group 1. Tens and units share a group, so this value
    // still holds after a teen has consumed both digits.
    const size_t group = (position - 1) / 3;
    const int digit = digits[i] - '0';
    bool atUnits = false;
    switch (position % 3) {
      case 0:  // hundreds
        groupHasDigit = false;
        if (digit != 0) {
          words += kUnits[digit];
          words += kHundred;
          groupHasDigit = true;
        }
        break;
      case 2:  // tens
        if (i == 0) groupHasDigit = false;
        if (digit == 1) {
          ++i;  // a teen takes the units digit with it
          words += kTeens[digits[i] - '0'];
          groupHasDigit = true;
          atUnits = true;
        } else if (digit >= 2) {
          words += kTens[digit];
          groupHasDigit = true;
        }
        break;
      default:  // units
        if (i == 0) groupHasDigit = false;
        if (digit != 0) {
          words += kUnits[digit];
          groupHasDigit = true;
        }
        atUnits = true;
        break;
    }
    // The scale word waits for the group's last digit, and a group of three zeros gets none.
    if (atUnits && groupHasDigit && group >= 1) words += kScales[group];
  }
  std::memcpy(output, words.c_str(), words.size() + 1);
}

// On entry *count is the output capacity in bytes, on return the number written; text beyond the
// capacity is dropped. "ABC" gives the two bytes AB and C0. A null argument returns before *count
// is changed.
unsigned char* ASCIIHexToBinHex(const char* hex, unsigned char* output, uint32_t* count)
{
  if (hex == nullptr || output == nullptr || count == nullptr) return nullptr;
  const uint32_t capacity = *count;
  *count = 0;
  const size_t len = std::strlen(hex);
  const size_t bytes = std::min<size_t>((len + 1) / 2, capacity);
  for (size_t k = bytes; k-- > 0;) {
    const int high = HexDigitValueUnchecked(static_cast<unsigned char>(hex[2 * k]));
    // An odd-length text has no partner for its last character: the low nibble stays 0.
    const int low = 2 * k + 1 < len ? HexDigitValueUnchecked(static_cast<unsigned char>(hex[2 * k + 1])) : 0;
    output[k] = static_cast<unsigned char>((16 * high + low) & 0xFF);
  }
  *count = static_cast<uint32_t>(bytes);
  return output;
}

// *count goes in as bytes and comes back as characters, without the terminator: 3 bytes give 6,
// and the output needs 7.
char* BinHexToASCIIHex(const unsigned char* input, char* output, uint32_t* count)
{
  if (input == nullptr || output == nullptr || count == nullptr) return nullptr;
  static const char kHexDigits[] = "0123456789ABCDEF";
  const uint32_t bytes = *count;
  for (uint32_t i = 0; i < bytes; ++i) {
    output[2 * i] = kHexDigits[input[i] >> 4];
    output[2 * i + 1] = kHexDigits[input[i] & 0x0F];
  }
  output[2 * size_t(bytes)] = '\0';
  *count = 2 * bytes;
  return output;
}
}  // namespace MyUtils
