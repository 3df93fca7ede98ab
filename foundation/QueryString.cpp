#include "foundation/WebUtils.h"

namespace
{
// Hand-written forms of the two character classes "%[0-9A-F]{2}" and
// "[!'\(\)*-.0-9A-Za-z_~]": std::regex per byte would cost a regex match for every byte of
// every request's query values.
bool IsUpperHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int UpperHexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

bool StaysUnencoded(unsigned char c)
{
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':  // the range "*-." in the class
    case '_':
    case '~': return true;
    default: return false;
  }
}
}  // namespace

QueryString::QueryString(const std::string& text)
{
  const size_t start = !text.empty() && text[0] == '?' ? 1 : 0;
  for (const std::string& piece : yutils::Split(text.substr(start), "&", /*skipEmpty=*/true)) {
    const size_t eq = piece.find('=');
    if (eq == std::string::npos)
      mPairs[piece].clear();
    else
      mPairs[piece.substr(0, eq)] = decodeURIComponent(piece.substr(eq + 1));
  }
}

std::string QueryString::Get(const std::string& key, const std::string& fallback) const
{
  const auto found = mPairs.find(key);
  return found == mPairs.end() ? fallback : found->second;
}

QueryString QueryString::Merge(const QueryString& other) const
{
  QueryString merged(*this);
  merged.mPairs.insert(other.mPairs.begin(), other.mPairs.end());  // insert keeps existing keys
  return merged;
}

std::string QueryString::ToString() const
{
  std::string text;
  for (const auto& [key, value] : mPairs) {
    if (!text.empty()) text += '&';
    text += key;
    text += '=';
    text += encodeURIComponent(value);
  }
  return text;
}

std::string QueryString::encodeURIComponent(const std::string& text)
{
  static const char kHexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysUnencoded(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += kHexDigits[c >> 4];
      encoded += kHexDigits[c & 0x0F];
    }
  }
  return encoded;
}

std::string QueryString::decodeURIComponent(const std::string& text)
{
  if (text.size() <= 2) return text;
  // One pass from the left: after a hit the scan resumes behind the three characters, so a
  // decoded byte is never read as the start of another sequence. (Decoding in place and
  // stepping one position gives the same text, in quadratic time.)
  std::string decoded;
  decoded.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '%' && i + 2 < text.size() && IsUpperHexDigit(text[i + 1]) && IsUpperHexDigit(text[i + 2])) {
      decoded += static_cast<char>(UpperHexValue(text[i + 1]) * 16 + UpperHexValue(text[i + 2]));
      i += 3;
    } else {
      decoded += text[i];
      ++i;
    }
  }
  return decoded;
}
