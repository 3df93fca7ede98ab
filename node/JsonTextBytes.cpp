#include "node/JsonTextBytes.h"

#include <cstdint>

namespace serverhub
{
namespace
{
// The bytes an escape \uXXXX takes.
constexpr std::size_t EscapeBytes = 6;
constexpr uint32_t ReplacementCharacter = 0xFFFD;

// The character beyond ASCII that starts at text[at], as the writer decodes it: the lead byte
// says how many bytes it takes (the bytes after it are taken as they are), and a character
// encoded longer than it needs, a surrogate, or one cut off by the end of the text stands for
// the replacement character. Sets the bytes it takes.
uint32_t DecodeAt(const std::string& text, std::size_t at, std::size_t& length)
{
  const auto byte = [&](std::size_t i) { return uint32_t(static_cast<unsigned char>(text[at + i])); };
  const std::size_t left = text.size() - at;
  const uint32_t first = byte(0);
  length = 1;
  if (first < 0xE0) {
    if (left < 2) return ReplacementCharacter;
    length = 2;
    const uint32_t point = ((first & 0x1F) << 6) | (byte(1) & 0x3F);
    return point < 0x80 ? ReplacementCharacter : point;
  }
  if (first < 0xF0) {
    if (left < 3) return ReplacementCharacter;
    length = 3;
    const uint32_t point = ((first & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    if (point >= 0xD800 && point <= 0xDFFF) return ReplacementCharacter;
    return point < 0x800 ? ReplacementCharacter : point;
  }
  if (first < 0xF8) {
    if (left < 4) return ReplacementCharacter;
    length = 4;
    const uint32_t point =
      ((first & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    return point < 0x10000 ? ReplacementCharacter : point;
  }
  return ReplacementCharacter;
}
}  // namespace

std::size_t JsonStringBytes(const std::string& text)
{
  std::size_t bytes = 2;  // the quotes
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      switch (byte) {
        case '"':
        case '\\':
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t': bytes += 2; break;
        default: bytes += byte < 0x20 ? EscapeBytes : 1;
      }
      ++at;
      continue;
    }
    std::size_t length = 1;
    const uint32_t point = DecodeAt(text, at, length);
    bytes += point < 0x10000 ? EscapeBytes : 2 * EscapeBytes;
    at += length;
  }
  return bytes;
}
}  // namespace serverhub
