#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Every unseeded draw (random IDs, token numbers, chances, floats) comes from OpenSSL's
// CSPRNG: such values can end up acting as credentials, and a Mersenne Twister's state can be
// recovered from its output. Only seeded draws use a private std::mt19937, so that a seed
// (such as a subnode's name) gives the same bytes on every run and every machine.
// A failure of the CSPRNG throws std::runtime_error rather than hand out a weak value.
namespace crypto
{
// With a seed (non-null, seedLen > 0): a pure function of the first 624 seed characters
// (std::seed_seq of the characters as signed 8-bit values, a private std::mt19937, each
// 31-bit draw (the output shifted right by one) stored little-endian, four bytes per draw,
// the last draw's low bytes for a tail). Without a seed: n bytes of the CSPRNG.
void RandomBytes(char* out, size_t n, const char* seed = nullptr, size_t seedLen = 0);
// RandomBytes written as 2n lowercase hex characters.
std::string GenRandID(size_t n, const char* seed = nullptr, size_t seedLen = 0);
// Eight RandomBytes read as a little-endian 64-bit number.
uint64_t GenNumID(const char* seed = nullptr, size_t seedLen = 0);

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

// Reads n bytes from /dev/urandom into buf; returns the number of bytes read (n unless the
// device cannot be opened or read).
size_t sysrandom(void* buf, size_t n);
