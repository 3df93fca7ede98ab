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

// ---- Checksums --------------------------------------------------------------------------
// Table-driven CRCs without a final XOR (except Crc_32). A 16-bit checksum continues over
// several non-empty buffers by passing the previous result as init. A null data pointer
// counts as an empty buffer.
namespace crypto
{
// Reflected 0x8005: init 0 is CRC-16/ARC, init 0xFFFF CRC-16/MODBUS. Empty buffer: init.
unsigned short Crc_16(unsigned short init, unsigned char* data, unsigned short len);
// Reflected 0x1021 table (the KERMIT table) in the same reflected update: init 0 is
// CRC-16/KERMIT, init 0xFFFF CRC-16/MCRF4XX. Empty buffer: init.
unsigned short Crc_16_MY(unsigned short init, unsigned char* data, unsigned short len);
// Non-reflected 0x1021: init 0 is CRC-16/XMODEM, init 0xFFFF CRC-16/IBM-3740. Empty: init.
unsigned short Crc_CCITT(unsigned short init, unsigned char* data, unsigned short len);
// Reflected 0x1021 four bits at a time: init 0 is CRC-16/KERMIT. An empty buffer gives 0
// whatever init is.
unsigned short Crc_CCITT_jcm(unsigned short init, unsigned char* data, unsigned short len);
// The same steps as Crc_CCITT_jcm; an empty buffer (or a negative length) gives init.
unsigned short CcittCrcSAS(const unsigned char* data, int len, unsigned short init);
// CRC-32/ISO-HDLC. seed is a previous result to continue from (0 to start), as zlib's crc32
// takes it: the register starts as seed XOR 0xFFFFFFFF. A length of 0 or below gives 0.
unsigned long Crc_32(unsigned long seed, unsigned char* data, short len);
}  // namespace crypto
