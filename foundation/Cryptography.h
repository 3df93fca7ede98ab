#pragma once

#include "ground/Hex.h"
#include "ground/Random.h"

#include <cstddef>
#include <string>

// Digests, checksums and a triple-DES block routine. The hex helpers and the random draws
// live on the ground floor, where the framework uses them too; this header brings them
// along for the callers that know them from here.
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

// Whether two secrets (hashes, signatures) are equal, in a time that tells nothing of where
// they differ.
bool SecretsEqual(const std::string& given, const std::string& expected);

// ---- Triple DES (three-key EDE, ECB, no padding) ----------------------------------------
// Each 8-byte block of in goes independently to the same offset of out (in == out is fine).
// -1 (nothing written) for a null pointer or a count that is negative or not a multiple of
// 8; otherwise 0. Keys are 8 bytes each; their parity is not checked.
int Encrypt_3DES(unsigned char* in, int count, unsigned char* out, const unsigned char* key1, const unsigned char* key2,
                 const unsigned char* key3);
int Decrypt_3DES(unsigned char* in, int count, unsigned char* out, const unsigned char* key1, const unsigned char* key2,
                 const unsigned char* key3);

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
