#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// The credential scrambler: a fixed, keyless, length-preserving scrambling of byte strings.
//
// This is obfuscation, not encryption: anyone with this code (or the inverse below) turns a
// scrambled value back into the original. It only keeps the database credentials out of
// plain sight in the configuration file, which must be protected by its file permissions.
// Values written to configuration files work only with these tables: never change them.
//
// Pure functions over constant tables and the caller's buffers: safe from any thread.

// Scrambles len bytes in place. Equal inputs give equal outputs on every run.
void HashKey(void* data, size_t len);
// Scrambles a copy: upper-case hex (2 * len characters) when asHex, otherwise the scrambled
// bytes read as a C string (cut at the first zero byte among them).
std::string HashKey(const void* data, size_t len, bool asHex);
// The bytes of hex (hexToBytes rules) scrambled as above; an empty text gives "".
std::string HashKey(const std::string& hex, bool asHex);

// Undoes HashKey(void*, size_t): HashKeyInverse(HashKey(x)) == x for every length.
void HashKeyInverse(void* data, size_t len);

// The configuration text (db.username / db.password) for a plain credential. The wallet
// turns the configured text into HashKey(text, true) and the database connection turns that
// into HashKey(..., false), so the value written here is the upper-case hex of the plain
// bytes unscrambled twice. Throws std::invalid_argument for a text holding a zero byte, which
// the C-string end of that road would cut.
std::string CredentialConfigValue(const std::string& plain);

// Null for an empty text; otherwise (n + 1) / 2 bytes for n characters, outLen set to that
// count. 0-9, A-F and a-f give their nibble, any other character 0; an odd length leaves
// the last low nibble 0.
std::unique_ptr<unsigned char[]> hexToBytes(const std::string& hex, size_t& outLen);
// Upper-case hex, two characters per byte.
std::string bytesToHex(const unsigned char* data, size_t len);

// One round of the scrambler's mix on a word of size 1 or 4 bytes (4: little-endian 32-bit),
// in place; any other size is left unchanged. unmix undoes it.
void mix(void* data, size_t size);
void unmix(void* data, size_t size);

// The scrambler's constant tables, for tests that check the algorithm against them.
namespace thash
{
extern const uint8_t randBytes[256];
extern const int32_t remaps[32];
extern const int32_t singleRemaps[8];
extern const int32_t mixerShiftOffsets[8];
extern const int32_t mixerMapOffsets[8];
// The four even byte addends of the mix: [0]/[1] for an odd/even byte after the first
// substitution, [2]/[3] after the second.
extern const uint8_t mixAddends[4];
}  // namespace thash
