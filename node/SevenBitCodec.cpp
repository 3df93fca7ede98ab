#include "node/SevenBitCodec.h"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cassert>
#include <cstddef>

namespace serverhub
{
namespace
{
// One low-bit byte serves this many payload bytes: 7 bits, bit 7 stays clear.
constexpr std::size_t kBlockBytes = 7;

// floor(7 * n / 8) without the product, which could overflow for huge n.
std::size_t DecodedLength(std::size_t n) { return n - (n + kBlockBytes) / (kBlockBytes + 1); }

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }
}  // namespace

std::string BinToUTF8(const std::string& bytes)
{
  const std::size_t n = bytes.size();
  std::string out(n + (n + kBlockBytes - 1) / kBlockBytes, '\0');
  if (n == 0) return out;
  // Each block writes only its own high-bit bytes and its own low-bit byte: no lock needed.
  tbb::parallel_for(std::size_t(0), n, kBlockBytes, [&](std::size_t first) {
    const std::size_t end = std::min(n, first + kBlockBytes);
    unsigned char lowBits = 0;
    for (std::size_t i = first; i < end; ++i) {
      const unsigned char b = Byte(bytes[i]);
      out[i] = static_cast<char>(b >> 1);
      lowBits = static_cast<unsigned char>((lowBits << 1) | (b & 1u));
    }
    out[n + first / kBlockBytes] = static_cast<char>(lowBits);
  });
  return out;
}

std::string UTF8ToBin(const std::string& text)
{
  const std::size_t length = DecodedLength(text.size());
  std::string out(length, '\0');
  if (length == 0) return out;
  // length + ceil(length / 7) <= text.size(), so every block's low-bit character exists.
  assert(length + (length + kBlockBytes - 1) / kBlockBytes <= text.size());
  tbb::parallel_for(std::size_t(0), length, kBlockBytes, [&](std::size_t first) {
    const std::size_t end = std::min(length, first + kBlockBytes);
    unsigned char lowBits = Byte(text[length + first / kBlockBytes]);
    for (std::size_t j = end; j-- > first;) {
      out[j] = static_cast<char>(static_cast<unsigned char>(Byte(text[j]) << 1) | (lowBits & 1u));
      lowBits >>= 1;
    }
  });
  return out;
}
}  // namespace serverhub
