/*
 * Signs message bodies, checks given signatures, and turns text from requests into reason phrases,
 * expiry times, numbers and path pieces. The functions share no state of their own, so several
 * threads may call them at once. Malformed numbers are reported in the result: ReadExpires leaves
 * its kind at NotANumber and ParseSigned returns an empty optional.
 */
#include "wallet/http/HttpSignature.h"

#include "foundation/Cryptography.h"
#include "foundation/WebUtils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace nano_http
{
std::string Signature(const std::string& salt, const std::string& expires, const std::string& body)
{
  return crypto::HashSHA256(body, salt + expires);
}

bool SignatureMatches(const std::string& salt, const std::string& given, const std::string& expires,
                      const std::string& body)
{
  // The given text must be in lowercase hex, as Signature writes it: the same digits in capitals
  // do not match.
  return crypto::SecretsEqual(given, Signature(salt, expires, body));
}

std::string ReasonPhrase(const std::string& text)
{
  std::string phrase;
  phrase.reserve(std::min(text.size(), ReasonPhraseLengthMax));
  for (const char c : text) {
    // Where char is signed, the bytes of a multi-byte UTF-8 character are negative and would be
    // dropped below as control bytes.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    phrase.push_back(c);
  }
  if (phrase.size() <= ReasonPhraseLengthMax) return phrase;
  std::size_t cut = ReasonPhraseLengthMax;
  // Back to the first byte of a character: continuation bytes are 10xxxxxx.
  while (cut > 0 && (static_cast<unsigned char>(phrase[cut]) & 0xC0) == 0x80) --cut;
  phrase.resize(cut);
  return phrase;
}

FExpires ReadExpires(const std::string& text)
{
  FExpires read;
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a leftover ERANGE would
  // turn a good number into TooLarge.
  errno = 0;
  const unsigned long long value = std::strtoull(begin, &end, 10);
  // Comparing with the full size also refuses a text with a zero byte inside it, where strtoull
  // stops early.
  if (end == begin || end != begin + text.size()) return read;
  // strtoull gives the largest number both for -1 and for any number past 64 bits, and wraps
  // every other negative number (a minus before 2^64 - 1 hours is an hour after the epoch):
  // only the text tells them apart.
  const char* number = begin;
  while (std::isspace(static_cast<unsigned char>(*number))) ++number;
  if (std::strcmp(number, "-1") == 0) {
    read.kind = FExpires::EKind::Never;
    read.ms = static_cast<uint64_t>(value);
    return read;
  }
  if (*number == '-') return read;
  read.ms = static_cast<uint64_t>(value);
  read.kind = errno == ERANGE ? FExpires::EKind::TooLarge : FExpires::EKind::Time;
  return read;
}

std::optional<int64_t> ParseSigned(const std::string& text)
{
  const char* begin = text.c_str();
  char* end = nullptr;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin || end != begin + text.size()) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::string TargetPath(const std::string& target) { return target.substr(0, target.find('?')); }

std::string TargetQuery(const std::string& target)
{
  const std::size_t mark = target.find('?');
  // Later question marks stay in the query: "/a?b?c" gives "b?c".
  return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

std::vector<std::string> PathFragments(const std::string& target)
{
  return yutils::Split(TargetPath(target), "/", /*skipEmpty=*/true);
}
}  // namespace nano_http
