#pragma once

// The time helpers live on the ground floor, where the log writer uses them too.
#include "ground/MyUtilsTime.h"

#include <cstdint>
#include <locale>
#include <map>
#include <string>
#include <vector>

namespace MyUtils
{
// ---- Numbers ----------------------------------------------------------------------------

// The user locale's number punctuation, read by myseparators. Only start-up code writes them,
// before UpdateLocale: the standard library caches a locale's punctuation at its first use,
// so a locale already used for formatting keeps the values it saw.
extern char decimal_separator;         // ","
extern char thousand_separator;        // "."
extern std::string thousand_grouping;  // one byte 3: groups of three, repeated
extern std::string baseLocaleName;     // the locale the user locale was last built on
// Locale of int2str, double2string and currency2string. Not guarded: UpdateLocale must not
// run while another thread formats numbers.
extern std::locale user_locale;

class myseparators : public std::numpunct<char>
{
 public:
  using std::numpunct<char>::numpunct;

 protected:
  char do_decimal_point() const override;
  char do_thousands_sep() const override;
  std::string do_grouping() const override;
};

// Rebuilds user_locale from the named system locale with myseparators as its punctuation.
// An unknown name throws std::runtime_error; baseLocaleName then already holds the name and
// user_locale keeps its value.
void UpdateLocale(const std::string& name);

std::string int2str(int64_t value);       // user locale, grouped
std::string double2string(double value);  // user locale, 12 significant digits
// User locale, fixed, decimals after the point. decimals is kept within 0..kDecimalsMax:
// the stream would otherwise reserve stack space for any precision asked of it.
std::string currency2string(double value, int decimals);
// Classic locale, fixed: 1234.5 with 2 decimals is "1234.50". Same decimals range.
std::string dtos(double value, int decimals);
constexpr int kDecimalsMax = 100;

// Digits of value in base 2..16 ("0123456789abcdef"), "-" in front of negative values, in a
// 32-character buffer shared by every call on the calling thread (the next call overwrites
// it). A base outside 2..16, or a magnitude needing more than kItoaDigitsMax digits, gives an
// empty text.
char* itoa(int64_t value, int base);
// The same into the caller's buffer of kItoaBufferBytes characters, all of them written
// (the rest with terminators), except that 0 writes only "0" and its terminator.
void itoa(int64_t value, char* out, int base);
constexpr size_t kItoaBufferBytes = 32;
constexpr size_t kItoaDigitsMax = 30;
// Base 2..36 ("0..9a..z"), any 64-bit value including the most negative; any other base
// gives an empty text. out needs kItoa4BufferBytes (64 digits, sign, terminator). Returns out.
char* itoa4(int64_t value, char* out, int base);
constexpr size_t kItoa4BufferBytes = 66;

float lerp(float a, float b, float t);
// floor(value * 10^decimals + 0.5) / 10^decimals: halves go up (2.5 -> 3, -2.5 -> -2).
double round(double value, unsigned decimals);

// Copies the leading decimal digits of input into output (terminated) and returns their
// count. At most kValidateNumberDigitsMax digits are taken; output needs room for them and
// the terminator.
int ValidateNumber(const char* input, char* output);
constexpr int kValidateNumberDigitsMax = 99;

// English words of a decimal number, upper case, each followed by one blank: "215" gives
// "TWO HUNDRED FIFTEEN ". "0" gives "ZERO "; other all-zero or empty texts give an empty
// text; so does a text with anything but digits or with more than kNumberToTextDigitsMax
// digits. output needs kNumberToTextOutputBytes.
void NumberToText(const char* digits, char* output);
constexpr size_t kNumberToTextDigitsMax = 66;
constexpr size_t kNumberToTextOutputBytes = 869;

// Hex text to bytes: pair k is characters 2k and 2k+1, so ceil(L / 2) bytes but at most
// *count (the capacity on entry). Digits are not checked ("a".."f" count as "A".."F").
// An odd-length text's last byte gets a low nibble of 0. *count ends as the bytes written.
// Returns output, or null for any null argument.
unsigned char* ASCIIHexToBinHex(const char* hex, unsigned char* output, uint32_t* count);
// *count bytes to upper-case hex plus terminator (output needs 2 * count + 1); *count ends as
// the characters written. Returns output, or null for any null argument.
char* BinHexToASCIIHex(const unsigned char* input, char* output, uint32_t* count);

// ---- Letter case ------------------------------------------------------------------------

// Registers one letter pair (UTF-8 texts) in both case maps. The 202 pairs of the Latin,
// Latin-1/Extended-A/B and Greek letters are registered during static initialisation;
// afterwards the maps are only read.
class TSpecialChars
{
 public:
  TSpecialChars(const char* lower, const char* upper);
  static std::map<std::string, std::string>& ToUpperMap();
  static std::map<std::string, std::string>& ToLowerMap();
};

// Code point of the UTF-8 character at text, 0xFFFFFFFF when there is none (a byte that
// starts no sequence, a 5- or 6-byte form, a UTF-16 surrogate). *next (when next is given)
// receives the start of the following character. Continuation bytes are not checked, but a
// terminating zero byte ends a truncated sequence: the result is then 0xFFFFFFFF and *next
// points at that zero byte, so nothing past the text is read.
uint32_t GetUTF8CodePoint(const char* text, const char** next);
// The same within [text, end): a sequence running past end gives 0xFFFFFFFF and *next = end.
uint32_t GetUTF8CodePoint(const char* text, const char* end, const char** next);
constexpr uint32_t kNoCodePoint = 0xFFFFFFFF;

// ASCII through the C library's toupper/tolower in the classic locale; other letters through
// the case maps; anything not in them unchanged. With firstOnly the result is the converted
// first character alone (an empty text then throws std::out_of_range).
std::string ToUppercase(const std::string& text, bool firstOnly);
std::string ToLowercase(const std::string& text, bool firstOnly);

// ---- Text -------------------------------------------------------------------------------

// Pieces of text between delimiters. Unlike yutils::Split, a delimiter at the very end never
// gives an empty last piece. An empty delimiter gives the whole text as the only piece.
std::vector<std::string> string2vector(const std::string& text, const std::string& delimiter, bool skipEmpty);
// Only when the text ends with blanks (spaces; tabs and line ends stay) are those and then
// the leading blanks removed; otherwise the text stays as it is, leading blanks included.
void trimString(std::string& text);
std::string trim(std::string text);
// Every occurrence of search replaced; the search resumes after the inserted text, so it is
// never searched again. An empty search text changes nothing.
void StringReplace(std::string& text, const std::string& search, const std::string& replacement);
bool IsEmailAddressValid(const char* address);
// Only the last four characters of the ticket number stay readable; dashes keep their places
// (a run of dashes becomes one, a trailing dash is dropped): "1234-5678-9012" gives
// "****-****-9012".
std::string CreateLoggableTicketNumber(const std::string& ticketNumber);
// Undoes &quot; &apos; &amp; &lt; &gt; in that order; numeric references stay.
void UnescapeXml(std::string& text);

// ---- System -----------------------------------------------------------------------------

// Runs command through the shell (popen) and appends its output to lines, one entry per line
// with its line end removed; a line longer than 1023 characters arrives as several entries.
// lines is not cleared first. A command that cannot be started leaves lines unchanged; the
// exit status is not looked at. Blocks until the command has finished. The command line is
// handed to the shell as it is: never build it from outside input.
void SystemExec(const std::string& command, std::vector<std::string>& lines);
}  // namespace MyUtils
