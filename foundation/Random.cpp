#include "foundation/Cryptography.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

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
  if (span == std::numeric_limits<uint64_t>::max())
    return SecureRandomU64();
  const uint64_t range = span + 1;
  // Largest multiple of range that fits; draws at or above it are rejected.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - (std::numeric_limits<uint64_t>::max() % range);
  for (;;) {
    const uint64_t draw = SecureRandomU64();
    if (draw < limit)
      return draw % range;
  }
}

template <typename T>
T UniformBetween(T a, T b)
{
  if (a == b)
    return a;
  const T lo = std::min(a, b);
  const T hi = std::max(a, b);
  // The span is computed unsigned: hi - lo overflows T for the widest ranges.
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  return static_cast<T>(static_cast<uint64_t>(lo) + SecureUniformUpTo(span));
}
}  // namespace

long GetRandomInRange(long a, long b) { return UniformBetween<long>(a, b); }

int GetRandomInRange(int a, int b) { return UniformBetween<int>(a, b); }

float GetRandomInRange(float a, float b)
{
  if (a == b)
    return a;
  const float lo = std::min(a, b);
  const float hi = std::max(a, b);
  float u = static_cast<float>(SecureRandomU32()) / 4294967296.0f;
  // Converting a 32-bit value to float can round up to 2^32, which would give u == 1.
  if (u >= 1.0f)
    u = std::nextafter(1.0f, 0.0f);
  // In double, so a span wider than the float range cannot overflow to infinity; rounding
  // back to float may land on hi, which the half-open range excludes.
  const float value = static_cast<float>(double(lo) + (double(hi) - double(lo)) * double(u));
  return value < hi ? value : std::nextafter(hi, lo);
}

float RandomZeroToOne() { return GetRandomInRange(0.0f, 1.0f); }

bool RandomChance(float p) { return RandomZeroToOne() < std::clamp(p, 0.0f, 1.0f); }

bool RandomChanceIn(unsigned long n)
{
  if (n < 2)
    return true;
  return SecureUniformUpTo(n - 1) == 0;
}
}  // namespace crypto
