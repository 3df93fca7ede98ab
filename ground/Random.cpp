#include "ground/Random.h"

#include "ground/Hex.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

namespace crypto
{
namespace
{
void SecureRandomFill(void* out, size_t n)
{
  // RAND_bytes takes an int count; fill in slices so a large n never truncates.
  auto* bytes = static_cast<unsigned char*>(out);
  constexpr size_t kSliceBytesMax = 1 << 20;
  while (n > 0) {
    const size_t slice = std::min(n, kSliceBytesMax);
    if (RAND_bytes(bytes, static_cast<int>(slice)) != 1)
      throw std::runtime_error("OpenSSL random number generator failed");
    bytes += slice;
    n -= slice;
  }
}

uint64_t SecureRandomU64()
{
  uint64_t value = 0;
  SecureRandomFill(&value, sizeof(value));
  return value;
}

uint32_t SecureRandomU32()
{
  uint32_t value = 0;
  SecureRandomFill(&value, sizeof(value));
  return value;
}

// Uniform in [0, span] by rejection, so no value is favoured (a plain modulo would be).
uint64_t SecureUniformUpTo(uint64_t span)
{
  if (span == std::numeric_limits<uint64_t>::max()) return SecureRandomU64();
  const uint64_t range = span + 1;
  // Largest multiple of range that fits; draws at or above it are rejected.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % range);
  for (;;) {
    const uint64_t draw = SecureRandomU64();
    if (draw < limit) return draw % range;
  }
}

template <typename T>
T UniformBetween(T a, T b)
{
  if (a == b) return a;
  const T lo = std::min(a, b);
  const T hi = std::max(a, b);
  // The span is computed unsigned: hi - lo overflows T for the widest ranges.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  return static_cast<T>(static_cast<uint64_t>(lo) + SecureUniformUpTo(span));
}
}  // namespace

void RandomBytes(char* out, size_t n, const char* seed, size_t seedLen)
{
  if (out == nullptr || n == 0) return;
  if (seed == nullptr || seedLen == 0) {
    SecureRandomFill(out, n);
    return;
  }
  // At most the engine's state size in seed values; each character as a signed 8-bit value
  // widened to 32 bits, so 0x80..0xFF give 2^32 - 128 .. 2^32 - 1.
  constexpr size_t kSeedValuesMax = std::mt19937::state_size;
  std::vector<uint32_t> seedValues;
  seedValues.reserve(std::min(seedLen, kSeedValuesMax));
  for (size_t i = 0; i < seedLen && i < kSeedValuesMax; ++i)
    seedValues.push_back(static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(seed[i]))));
  std::seed_seq sequence(seedValues.begin(), seedValues.end());
  std::mt19937 engine(sequence);
  for (size_t pos = 0; pos < n; pos += 4) {
    // A uniform draw over 0..2^31-1 from this engine is its output shifted right by one;
    // written out so the bytes do not depend on a library's distribution code.
    const uint32_t draw = static_cast<uint32_t>(engine()) >> 1;
    for (size_t b = 0; b < 4 && pos + b < n; ++b) out[pos + b] = static_cast<char>(draw >> (8 * b));
  }
}

std::string GenRandID(size_t n, const char* seed, size_t seedLen)
{
  std::vector<char> bytes(n);
  RandomBytes(bytes.data(), n, seed, seedLen);
  return BytesToHex(bytes.data(), n, /*upper=*/false);
}

uint64_t GenNumID(const char* seed, size_t seedLen)
{
  char bytes[8];
  RandomBytes(bytes, sizeof(bytes), seed, seedLen);
  uint64_t value = 0;
  for (int b = 0; b < 8; ++b) value |= uint64_t(static_cast<unsigned char>(bytes[b])) << (8 * b);
  return value;
}

long GetRandomInRange(long a, long b) { return UniformBetween<long>(a, b); }

int GetRandomInRange(int a, int b) { return UniformBetween<int>(a, b); }

float GetRandomInRange(float a, float b)
{
  if (a == b) return a;
  const float lo = std::min(a, b);
  const float hi = std::max(a, b);
  float u = static_cast<float>(SecureRandomU32()) / 4294967296.0f;
  // Converting a 32-bit value to float can round up to 2^32, which would give u == 1.
  if (u >= 1.0f) u = std::nextafter(1.0f, 0.0f);
  // In double, so a span wider than the float range cannot overflow to infinity; rounding
  // back to float may land on hi, which the half-open range excludes.
  const float value = static_cast<float>(double(lo) + (double(hi) - double(lo)) * double(u));
  return value < hi ? value : std::nextafter(hi, lo);
}

float RandomZeroToOne() { return GetRandomInRange(0.0f, 1.0f); }

bool RandomChance(float p) { return RandomZeroToOne() < std::clamp(p, 0.0f, 1.0f); }

bool RandomChanceIn(unsigned long n)
{
  if (n < 2) return true;
  return SecureUniformUpTo(n - 1) == 0;
}
}  // namespace crypto

size_t sysrandom(void* buf, size_t n)
{
  if (buf == nullptr || n == 0) return 0;
  FILE* device = std::fopen("/dev/urandom", "rb");
  if (device == nullptr) return 0;
  const size_t got = std::fread(buf, 1, n, device);
  std::fclose(device);
  return got;
}
