#pragma once

// Signatures of the wallet's HTTP requests and replies: the lowercase hex SHA-256 of the
// shared salt, the "Expires" text and the body, each exactly as sent.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nano_http
{
std::string Signature(const std::string& salt, const std::string& expires, const std::string& body);
// Equal length and bytes, compared in constant time so that the comparison tells nothing
// about how much of a forged signature was right.
bool SignatureMatches(const std::string& salt, const std::string& given, const std::string& expires,
                      const std::string& body);

// What an Expires text says, read as strtoul reads it in base 10 (leading blanks and a plus
// accepted); a minus only in the text -1.
struct FExpires
{
  enum class EKind
  {
    // Characters left after the number, no digit at all, or a minus before any number but 1.
    NotANumber,
    // A number that does not fit 64 bits (strtoul would give the largest).
    TooLarge,
    // The text -1 (after blanks), which the interface reads as the largest number: never.
    Never,
    // Milliseconds since the epoch.
    Time,
  };
  EKind kind = EKind::NotANumber;
  // As strtoul reads it; the largest number for Never.
  uint64_t ms = 0;
};
FExpires ReadExpires(const std::string& text);
// The request target's path (up to the first "?") split at "/", empty pieces dropped.
std::vector<std::string> PathFragments(const std::string& target);
// The path up to the first "?", and the text after it.
std::string TargetPath(const std::string& target);
std::string TargetQuery(const std::string& target);
// The longest reason phrase sent: a status line stays far below what clients accept (some
// refuse one over 8 KB), whatever text a request echoes into it.
constexpr std::size_t ReasonPhraseLengthMax = 512;
// Every reason phrase goes through this: control bytes (0x00-0x1F, 0x7F: line breaks and tabs
// included) are removed, since a status line cannot carry them and they could split the
// response, and the text is cut to ReasonPhraseLengthMax bytes without splitting a UTF-8
// character.
std::string ReasonPhrase(const std::string& text);
// A signed 64-bit number as strtol reads it in base 10 (leading blanks and a sign accepted,
// saturating at the limits); nothing when characters are left or no digit is there.
std::optional<int64_t> ParseSigned(const std::string& text);
}  // namespace nano_http
