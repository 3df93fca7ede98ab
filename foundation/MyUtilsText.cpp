/*
 * Splits, trims, replaces and checks text, and masks ticket numbers for logs. StringReplace does
 * the work of UnescapeXml, and string2vector gives CreateLoggableTicketNumber the piece lengths it
 * needs to put the dashes back. The functions share no state; trimString, StringReplace and
 * UnescapeXml change their argument in place.
 */
#include "foundation/MyUtils.h"

#include "ground/Split.h"

#include <cstring>

namespace MyUtils
{
std::vector<std::string> string2vector(const std::string& text, const std::string& delimiter, bool skipEmpty)
{
  // yutils::Split, but a text that ends in the delimiter has no empty piece after it.
  std::vector<std::string> pieces = yutils::Split(text, delimiter, skipEmpty);
  // Drops at most one piece, so a text ending in two delimiters still keeps an empty piece when
  // skipEmpty is false.
  if (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

void trimString(std::string& text)
{
  const size_t last = text.find_last_not_of(' ');
  if (last == std::string::npos) {
    text.clear();  // blanks only (or empty)
    return;
  }
  if (last + 1 == text.size()) return;  // no trailing blank: leading blanks stay too
  text.erase(last + 1);
  // A non-blank character is known to exist here, so the search cannot return npos.
  text.erase(0, text.find_first_not_of(' '));
}

std::string trim(std::string text)
{
  trimString(text);
  return text;
}

void StringReplace(std::string& text, const std::string& search, const std::string& replacement)
{
  // An empty search text would match at each position and the loop would not end.
  if (search.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(search, pos)) != std::string::npos) {
    text.replace(pos, search.size(), replacement);
    // Continues behind the inserted text, so replacing "a" with "aa" does not match its own
    // output.
    pos += replacement.size();
  }
}

namespace
{
bool IsPrintable(unsigned char c) { return c >= 33 && c <= 126; }
bool IsQuotable(unsigned char c) { return c >= 32 && c <= 126; }

// strchr also finds the terminator of its list, hence the extra test for '\0'.
bool IsSpecial(unsigned char c) { return std::strchr("()<>@,;:\\\"[]", c) != nullptr && c != '\0'; }

bool IsPlainAddressByte(unsigned char c) { return IsPrintable(c) && !IsSpecial(c); }
}  // namespace

bool IsEmailAddressValid(const char* address)
{
  if (address == nullptr) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(address);
  const unsigned char* const start = p;

  // Local part: up to the first "@" outside quotes.
  for (; *p != '\0' && *p != '@'; ++p) {
    if (*p == '"') {
      const bool mayOpen = p == start || p[-1] == '.' || p[-1] == '"';
      if (!mayOpen) return false;
      for (++p;; ++p) {
        if (*p == '\0') return false;  // the text ended inside the quotes
        if (*p == '\\') {
          ++p;
          if (*p == '\0' || !IsQuotable(*p)) return false;
          continue;
        }
        if (*p == '"') break;
        if (!IsQuotable(*p)) return false;
      }
      // p is on the closing quote: "." or "@" must follow.
      if (p[1] != '.' && p[1] != '@') return false;
      // The loop's own increment steps over the closing quote.
      continue;
    }
    if (!IsPlainAddressByte(*p)) return false;
  }
  if (*p != '@' || p == start || p[-1] == '.') return false;

  // Domain part.
  const unsigned char* const domain = ++p;
  if (*domain == '\0' || *domain == '.') return false;
  bool hasDot = false;
  for (; *p != '\0'; ++p) {
    if (!IsPlainAddressByte(*p)) return false;
    if (*p == '.') {
      if (p[-1] == '.') return false;
      hasDot = true;
    }
  }
  return hasDot;
}

// Masks all but the last four characters, not counting dashes: "1234-5678" becomes "****-5678".
// Numbers of four characters or fewer stay readable.
std::string CreateLoggableTicketNumber(const std::string& ticketNumber)
{
  std::string masked;
  for (const char c : ticketNumber)
    if (c != '-') masked += c;
  constexpr size_t kVisibleDigits = 4;
  if (masked.size() > kVisibleDigits)
    masked.replace(0, masked.size() - kVisibleDigits, masked.size() - kVisibleDigits, '*');

  std::string result;
  size_t next = 0;
  bool first = true;
  for (const std::string& piece : string2vector(ticketNumber, "-", /*skipEmpty=*/false)) {
    if (!piece.empty()) {
      if (!first) result += '-';
      result.append(masked, next, piece.size());
      next += piece.size();
    }
    // Cleared for an empty piece too, so a leading dash survives: "-12345" gives "-*2345".
    first = false;
  }
  return result;
}

void UnescapeXml(std::string& text)
{
  StringReplace(text, "&quot;", "\"");
  StringReplace(text, "&apos;", "'");
  StringReplace(text, "&amp;", "&");
  StringReplace(text, "&lt;", "<");
  StringReplace(text, "&gt;", ">");
}
}  // namespace MyUtils
