/*
 * Computes salted hex digests, raw MD5 of buffers and files, and compares secrets, on OpenSSL's
 * EVP interface. The in-memory hashes pass their input as a list of pieces to DigestOf, which runs
 * them through one context; HexDigestOf turns the result into text. The file MD5 drives a context
 * of its own, chunk by chunk, so a large file is never held in memory whole. Calls share no state.
 */
#include "foundation/Cryptography.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace crypto
{
namespace
{
struct DigestContextDeleter
{
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;

// One run of input bytes; data may be null when len is 0, because DigestOf skips empty pieces.
struct Piece
{
  const void* data;
  size_t len;
};

// Digest of the pieces in order into out (EVP_MAX_MD_SIZE); the digest's size, 0 on failure.
unsigned DigestOf(const EVP_MD* md, std::initializer_list<Piece> pieces, unsigned char* out)
{
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return 0;
  for (const Piece& piece : pieces)
    if (piece.len > 0 && EVP_DigestUpdate(ctx.get(), piece.data, piece.len) != 1) return 0;
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &size) != 1) return 0;
  return size;
}

// A size of 0 can only mean failure, so the empty text is never a real digest.
std::string HexDigestOf(const EVP_MD* md, std::initializer_list<Piece> pieces)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned size = DigestOf(md, pieces, digest);
  return size == 0 ? std::string() : BytesToHex(digest, size, /*upper=*/false);
}

constexpr size_t kFileChunkBytes = 262144;
}  // namespace

std::string HashSHA256(const char* data, size_t len, const std::string& salt)
{
  // A null data pointer counts as no bytes whatever len says, leaving the digest of the salt
  // alone.
  return HexDigestOf(EVP_sha256(), {{salt.data(), salt.size()}, {data, data ? len : 0}});
}

std::string HashSHA256(const std::string& data, const std::string& salt)
{
  return HashSHA256(data.data(), data.size(), salt);
}

std::string HashSHA1(const char* data, size_t len, const std::string& salt)
{
  return HexDigestOf(EVP_sha1(), {{salt.data(), salt.size()}, {data, data ? len : 0}});
}

std::string HashSHA1(const std::string& data, const std::string& salt)
{
  return HashSHA1(data.data(), data.size(), salt);
}

std::string HashMD5(const char* data, size_t len, const std::string& salt)
{
  return HexDigestOf(EVP_md5(), {{data, data ? len : 0}, {salt.data(), salt.size()}});
}

std::string HashMD5(const std::string& data, const std::string& salt)
{
  return HashMD5(data.data(), data.size(), salt);
}

bool Calculate_MD5(const unsigned char* data, size_t len, unsigned char* out)
{
  if (out == nullptr) return false;
  // DigestOf needs room for EVP_MAX_MD_SIZE bytes, while out has only kMD5Bytes; the local buffer
  // also leaves out untouched on failure.
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (DigestOf(EVP_md5(), {{data, data ? len : 0}}, digest) != kMD5Bytes) return false;
  std::copy(digest, digest + kMD5Bytes, out);
  return true;
}

bool Calculate_File_MD5(const std::string& path, unsigned char* out)
{
  if (out == nullptr) return false;
  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) return false;
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return false;
  std::unique_ptr<char[]> chunk(new char[kFileChunkBytes]);
  for (;;) {
    file.read(chunk.get(), kFileChunkBytes);
    const std::streamsize got = file.gcount();
    // Bytes are hashed before the end is tested, because the last read is usually short: 300000
    // bytes arrive as 262144, then 37856 with eof set.
    if (got > 0 && EVP_DigestUpdate(ctx.get(), chunk.get(), static_cast<size_t>(got)) != 1) return false;
    if (file.bad()) return false;  // a read error is not the end of the file: the digest would be wrong
    if (got == 0 || file.eof()) break;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1 || size != kMD5Bytes) return false;
  std::copy(digest, digest + kMD5Bytes, out);
  return true;
}

bool Calculate_MyMD5(unsigned char* out)
{
  if (out == nullptr) return false;
  // Calculate_File_MD5 writes out only on success, so after a later failure the caller finds
  // zeros, not old bytes.
  std::fill(out, out + kMD5Bytes, 0);
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  if (self.empty()) return false;
  return Calculate_File_MD5(self.string(), out);
}
bool SecretsEqual(const std::string& given, const std::string& expected)
{
  // Sizes must match first, as CRYPTO_memcmp reads the same count from both; unlike memcmp it does
  // not stop at the first difference.
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}
}  // namespace crypto
