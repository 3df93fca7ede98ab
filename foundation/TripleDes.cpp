// The DES_* calls are deprecated in OpenSSL 3 but still the plain block routine we need:
// three-key EDE on single blocks, no padding, no chaining, key parity not consulted.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "foundation/Cryptography.h"

#include <openssl/des.h>

#include <algorithm>

namespace crypto
{
namespace
{
constexpr int kBlockBytes = 8;

int Run3Des(unsigned char* in, int count, unsigned char* out, const unsigned char* key1, const unsigned char* key2,
            const unsigned char* key3, int direction)
{
  if (in == nullptr || out == nullptr || key1 == nullptr || key2 == nullptr || key3 == nullptr || count < 0 ||
      count % kBlockBytes != 0)
    return -1;
  DES_key_schedule schedules[3];
  const unsigned char* keys[3] = {key1, key2, key3};
  for (int k = 0; k < 3; ++k) {
    DES_cblock block;
    std::copy(keys[k], keys[k] + kBlockBytes, block);
    // DES_set_key_unchecked is what DES_set_key does without the (off by default) checks;
    // a weak or odd-parity key is used as it is.
    DES_set_key_unchecked(&block, &schedules[k]);
  }
  for (int offset = 0; offset < count; offset += kBlockBytes) {
    DES_cblock input;
    DES_cblock output;
    std::copy(in + offset, in + offset + kBlockBytes, input);
    DES_ecb3_encrypt(&input, &output, &schedules[0], &schedules[1], &schedules[2], direction);
    std::copy(output, output + kBlockBytes, out + offset);
  }
  return 0;
}
}  // namespace

int Encrypt_3DES(unsigned char* in, int count, unsigned char* out, const unsigned char* key1, const unsigned char* key2,
                 const unsigned char* key3)
{
  return Run3Des(in, count, out, key1, key2, key3, DES_ENCRYPT);
}

int Decrypt_3DES(unsigned char* in, int count, unsigned char* out, const unsigned char* key1, const unsigned char* key2,
                 const unsigned char* key3)
{
  return Run3Des(in, count, out, key1, key2, key3, DES_DECRYPT);
}
}  // namespace crypto
