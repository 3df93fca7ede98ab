/*
 * Checks the digest functions and three-key Triple DES against known vectors, against each other
 * and against the md5sum tool. The digest tests pin down where the salt goes, that zero bytes are
 * data, and that hashing a file equals hashing the same bytes in memory. The Triple DES tests
 * cover encryption, decryption, work in place, and refusals that must leave the output alone.
 */
#include "foundation/Cryptography.h"
#include "foundation/MyUtils.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
TEST(Digests, KnownVectorsWithTheSaltOnItsSide)
{
  // The salt comes before the data for SHA-1 and SHA-256 but after it for MD5, so "abc" with salt
  // "x" is hashed as xabc or abcx. The pointer overloads get "abcdef" with length 3 and must match
  // the result for "abc", which shows that they stop at the length and not at the terminating
  // zero.
  const struct
  {
    const char* name;
    std::string actual;
    std::string expected;
  } cases[] = {
    {"SHA-256 abc", crypto::HashSHA256("abc", ""), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA-256 salt x first: xabc", crypto::HashSHA256("abc", "x"),
     "d15c609c78b3106ec54b9f5c4c70437636f69f191bff82e430e0b77ec376c310"},
    {"SHA-256 empty", crypto::HashSHA256("", ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA-256 pointer overload", crypto::HashSHA256("abcdef", 3, "x"),
     "d15c609c78b3106ec54b9f5c4c70437636f69f191bff82e430e0b77ec376c310"},
    {"SHA-1 abc", crypto::HashSHA1("abc", ""), "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1 salt x first: xabc", crypto::HashSHA1("abc", "x"), "ef4e07a099cf3fb7e682fd42919eadcddc646d1a"},
    {"SHA-1 empty", crypto::HashSHA1(nullptr, 0, ""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"MD5 abc", crypto::HashMD5("abc", ""), "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5 salt x last: abcx", crypto::HashMD5("abc", "x"), "b1a85930d233609029cc0b18a97b2d5d"},
    {"MD5 empty", crypto::HashMD5("", ""), "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5 pointer overload", crypto::HashMD5("abcdef", 3, "x"), "b1a85930d233609029cc0b18a97b2d5d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(Digests, BinaryDataWithZeroBytes)
{
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and hold just "a".
  const std::string data("a\0b", 3);
  EXPECT_NE(crypto::HashSHA256(data, ""), crypto::HashSHA256("a", ""));
  EXPECT_EQ(crypto::HashSHA256(data.data(), data.size(), "s"), crypto::HashSHA256("s" + data, ""));
  EXPECT_EQ(crypto::HashMD5(data.data(), data.size(), "s"), crypto::HashMD5(data + "s", ""));
}

class TempDir : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char pattern[] = "/tmp/ekvar-digest-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

std::string Md5Hex(const unsigned char* digest) { return crypto::BytesToHex(digest, crypto::kMD5Bytes, false); }

// Sizes of 0, 3, 262144 and 524305 bytes cover no data, less than a chunk, a full chunk with
// nothing after it, and two chunks with 17 bytes left. Each file digest is compared with two
// in-memory functions.
TEST_F(TempDir, FileMd5)
{
  const struct
  {
    const char* name;
    size_t size;
  } cases[] = {{"empty", 0}, {"small", 3}, {"exactly one chunk", 262144}, {"two chunks and a tail", 2 * 262144 + 17}};
  for (const auto& c : cases) {
    std::string content(c.size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    const std::filesystem::path path = dir / c.name;
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before it is read back.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    unsigned char fromFile[crypto::kMD5Bytes];
    unsigned char fromMemory[crypto::kMD5Bytes];
    ASSERT_TRUE(crypto::Calculate_File_MD5(path.string(), fromFile)) << c.name;
    ASSERT_TRUE(
      crypto::Calculate_MD5(reinterpret_cast<const unsigned char*>(content.data()), content.size(), fromMemory));
    EXPECT_EQ(Md5Hex(fromFile), Md5Hex(fromMemory)) << c.name;
    EXPECT_EQ(Md5Hex(fromFile), crypto::HashMD5(content, "")) << c.name;
  }
  unsigned char out[crypto::kMD5Bytes];
  EXPECT_FALSE(crypto::Calculate_File_MD5((dir / "missing").string(), out));
  EXPECT_FALSE(crypto::Calculate_File_MD5(dir.string(), out));  // a directory reads nothing
}

TEST(Digests, OwnExecutableMatchesMd5sum)
{
  unsigned char digest[crypto::kMD5Bytes];
  ASSERT_TRUE(crypto::Calculate_MyMD5(digest));
  // The link names the running test binary, so md5sum reads the same file that Calculate_MyMD5 is
  // expected to hash.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> lines;
  MyUtils::SystemExec("md5sum '" + self + "'", lines);
  ASSERT_EQ(lines.size(), 1u);
  // md5sum prints the digest first, as 32 lower-case hex digits, followed by the file name.
  EXPECT_EQ(lines[0].substr(0, 32), Md5Hex(digest));
}

TEST(TripleDes, PublishedVectorAndRoundTrip)
{
  // Three-key EDE example with keys 0123456789ABCDEF, 23456789ABCDEF01, 456789ABCDEF0123.
  const unsigned char k1[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const unsigned char k2[8] = {0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01};
  const unsigned char k3[8] = {0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
  // 24 bytes, three whole blocks of 8. The spelling is part of the vector: another letter would
  // change the expected ciphertext.
  std::string plain = "The qufck brown fox jump";
  std::vector<unsigned char> in(plain.begin(), plain.end());
  std::vector<unsigned char> cipher(in.size());
  ASSERT_EQ(crypto::Encrypt_3DES(in.data(), static_cast<int>(in.size()), cipher.data(), k1, k2, k3), 0);
  EXPECT_EQ(crypto::BytesToHex(cipher.data(), cipher.size(), true), "A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900");
  std::vector<unsigned char> back(cipher.size());
  ASSERT_EQ(crypto::Decrypt_3DES(cipher.data(), static_cast<int>(cipher.size()), back.data(), k1, k2, k3), 0);
  EXPECT_EQ(back, in);
  // In place, block by block.
  ASSERT_EQ(crypto::Encrypt_3DES(in.data(), static_cast<int>(in.size()), in.data(), k1, k2, k3), 0);
  EXPECT_EQ(in, cipher);
  // Zero bytes: nothing to do, success.
  EXPECT_EQ(crypto::Encrypt_3DES(in.data(), 0, back.data(), k1, k2, k3), 0);
}

TEST(TripleDes, Refusals)
{
  const unsigned char key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char in[16] = {};
  unsigned char out[16];
  const struct
  {
    const char* name;
    unsigned char* in;
    int count;
    unsigned char* out;
    const unsigned char* key;
  } cases[] = {
    {"count 12 is not whole blocks", in, 12, out, key},
    {"count 1", in, 1, out, key},
    {"negative count", in, -8, out, key},
    {"null input", nullptr, 8, out, key},
    {"null output", in, 8, nullptr, key},
    {"null key", in, 8, out, nullptr},
  };
  for (const auto& c : cases) {
    // Filled anew for each case, so that any byte written before a refusal shows up as a change
    // from 0xAA.
    std::fill(out, out + sizeof(out), 0xAA);
    EXPECT_EQ(crypto::Encrypt_3DES(c.in, c.count, c.out, c.key, key, key), -1) << c.name;
    // The case's key is passed third here and first for encryption, because decryption starts with
    // the third key; a null is thus tried in the position each direction uses first.
    EXPECT_EQ(crypto::Decrypt_3DES(c.in, c.count, c.out, key, key, c.key), -1) << c.name;
    for (unsigned char b : out) ASSERT_EQ(b, 0xAA) << c.name << ": wrote despite refusing";
  }
}
}  // namespace
