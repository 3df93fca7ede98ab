/*
 * Makes an EC key and a certificate signed with that same key, and writes each to a PEM file for a
 * test server to load. The certificate is filled in field by field and signed at the end. A failed
 * step that goes through Check ends in an exception.
 */
#include "TestCert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace nodetest
{
namespace
{
void Check(bool ok, const char* what)
{
  if (!ok) throw std::runtime_error(std::string("OpenSSL failed: ") + what);
}

void AddExtension(X509* cert, int nid, const std::string& value)
{
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate is both issuer and subject. The "hash" value is computed from its public key,
  // so the key must be set before this is called.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  Check(extension != nullptr, "extension");
  const int added = X509_add_ext(cert, extension, -1);
  // X509_add_ext adds a copy, so this one is freed here, before Check can throw.
  X509_EXTENSION_free(extension);
  Check(added == 1, "add extension");
}

void WriteFile(const std::string& path, const std::function<int(FILE*)>& write)
{
  FILE* file = std::fopen(path.c_str(), "w");
  Check(file != nullptr, "open output file");
  const int written = write(file);
  // Closed before the check, so a failed write doesn't leak the file.
  std::fclose(file);
  Check(written == 1, "write PEM");
}
}  // namespace

TestCert MakeSelfSignedCert(const std::filesystem::path& dir, const std::string& baseName,
                            const std::string& commonName, const std::string& subjectAltName)
{
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Check(key != nullptr, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  Check(cert != nullptr, "X509_new");

  // Versions count from zero: 2 means X.509 v3, which extensions need.
  Check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[8];
  Check(RAND_bytes(serial, sizeof(serial)) == 1, "serial");
  // With the top bit clear, the serial number fits in 8 bytes as a positive DER integer.
  serial[0] &= 0x7f;
  BIGNUM* serialNumber = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(serialNumber, X509_get_serialNumber(cert.get()));
  BN_free(serialNumber);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), NID_subject_alt_name, subjectAltName);
  // Signed last, since the signature covers all the fields above. The result is the signature's
  // size, hence the comparison with 0.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCert result{(dir / (baseName + "-cert.pem")).string(), (dir / (baseName + "-key.pem")).string()};
  WriteFile(result.certPath, [&](FILE* file) { return PEM_write_X509(file, cert.get()); });
  // No cipher is given, so the key is written unencrypted and loads without a password.
  WriteFile(result.keyPath,
            [&](FILE* file) { return PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return result;
}
}  // namespace nodetest
