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
// ---- Digests (lowercase hex) --------------------------------------------------------------
// SHA-256 over the salt bytes, then the data bytes: 64 characters.
std::string HashSHA256(const char* data, size_t len, const std::string& salt);
std::string HashSHA256(const std::string& data, const std::string& salt);
// SHA-1 over salt, then data: 40 characters.
std::string HashSHA1(const char* data, size_t len, const std::string& salt);
std::string HashSHA1(const std::string& data, const std::string& salt);
// MD5 over data, then salt (the other order than the SHA functions): 32 characters; empty
// when OpenSSL fails.
std::string HashMD5(const char* data, size_t len, const std::string& salt);
std::string HashMD5(const std::string& data, const std::string& salt);

constexpr size_t kMD5Bytes = 16;
// Raw MD5 into out (kMD5Bytes); false when OpenSSL fails.
bool Calculate_MD5(const unsigned char* data, size_t len, unsigned char* out);
// Raw MD5 of a file's contents; false when it cannot be opened or read, or OpenSSL fails.
bool Calculate_File_MD5(const std::string& path, unsigned char* out);
// Clears out, then the file MD5 of the running executable ("/proc/self/exe"); false when the
// link resolves to an empty path. A failure to resolve the link throws filesystem_error.
bool Calculate_MyMD5(unsigned char* out);

// ---- Triple DES (three-key EDE, ECB, no padding) ----------------------------------------
// Each 8-byte block of in goes independently to the same offset of out (in == out is fine).
// -1 (nothing written) for a null pointer or a count that is negative or not a multiple of
// 8; otherwise 0. Keys are 8 bytes each; their parity is not checked.
int Encrypt_3DES(unsigned char* in, int count, unsigned char* out, const unsigned char* key1,
                 const unsigned char* key2, const unsigned char* key3);
int Decrypt_3DES(unsigned char* in, int count, unsigned char* out, const unsigned char* key1,
                 const unsigned char* key2, const unsigned char* key3);

// ---- Hex ----------------------------------------------------------------------------------
// Two digits per byte, high nibble first; "A".."F" when upper, else "a".."f".
std::string BytesToHex(const unsigned char* data, size_t len, bool upper);
std::string BytesToHex(const char* data, size_t len, bool upper);
// out is cleared, then gets one byte per two characters (strtol base 16, low 8 bits); an odd
// length counts as if a leading "0" were there.
void HexToBytes(const std::string& hex, std::vector<unsigned char>& out);

// ---- Random bytes and identifiers ---------------------------------------------------------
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
