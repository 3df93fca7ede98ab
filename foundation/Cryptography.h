#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Digests, checksums, random numbers and identifiers, hex and a triple-DES block routine.
//
// Every unseeded draw (random IDs, token numbers, chances, floats) comes from OpenSSL's
// CSPRNG: such values can end up acting as credentials, and a Mersenne Twister's state can be
// recovered from its output. Only seeded draws use a private std::mt19937, so that a seed
// (such as a subnode's name) gives the same bytes on every run and every machine.
// A failure of the CSPRNG throws std::runtime_error rather than hand out a weak value.
namespace crypto
{
// a when a == b (no draw); otherwise a uniform integer between the smaller and the larger
// value, both included.
long GetRandomInRange(long a, long b);
int GetRandomInRange(int a, int b);
// a when a == b (no draw); otherwise min + (max - min) * u with u uniform in [0, 1), so the
// value lies in [min, max).
float GetRandomInRange(float a, float b);
// Uniform in [0, 1).
float RandomZeroToOne();
// True with probability p clamped to [0, 1]: 0 is never true, 1 always.
bool RandomChance(float p);
// True for n below 2 without drawing; otherwise true with probability 1/n.
bool RandomChanceIn(unsigned long n);
}  // namespace crypto
