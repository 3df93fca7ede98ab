/*
 * Makes a throwaway EC key and a certificate signed by that same key in memory, and writes them
 * out in the forms a TLS endpoint can load. The SelfSigned constructor does all the making, so the
 * const writers only serialise the two handles it owns. Failures reported through Check become
 * exceptions. WriteKnownDhParams and ReadFile stand apart and need no SelfSigned object.
 */
#include "TlsTestFiles.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tlstest
{
namespace
{
constexpr long kValiditySeconds = 24L * 3600L;

void Check(bool ok, const char* what)
{
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

struct BioDeleter
{
  // Freeing a file BIO also flushes and closes the file, so the output is complete once the
  // writing method returns.
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BioPtr OpenForWrite(const std::filesystem::path& file)
{
  BioPtr bio(BIO_new_file(file.c_str(), "wb"));
  Check(bio != nullptr, "cannot open output file");
  return bio;
}

void AddExtension(X509* certificate, int nid, const char* value)
{
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(extension != nullptr, "extension");
  // X509_add_ext appends (-1) a copy, so the local extension still has to be freed here.
  Check(X509_add_ext(certificate, extension, -1) == 1, "add extension");
  X509_EXTENSION_free(extension);
}
}  // namespace

SelfSigned::SelfSigned(const std::string& commonName)
{
  key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EC key");
  certificate = X509_new();
  Check(certificate != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  Check(X509_set_version(certificate, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1, "serial");
  // Starting a minute in the past keeps the certificate valid for a peer whose clock lags
  // slightly.
  X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
  X509_gmtime_adj(X509_getm_notAfter(certificate), kValiditySeconds);
  X509_NAME* name = X509_get_subject_name(certificate);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                                   -1, -1, 0) == 1,
        "subject");
  // The issuer is a copy of the subject, so the CN must already have been added.
  Check(X509_set_issuer_name(certificate, name) == 1, "issuer");
  Check(X509_set_pubkey(certificate, key) == 1, "public key");
  AddExtension(certificate, NID_basic_constraints, "critical,CA:TRUE");
  // Clients match the address against this entry, so commonName can vary freely between
  // certificates.
  AddExtension(certificate, NID_subject_alt_name, "IP:127.0.0.1");
  // Signing comes last because the signature covers every field set above; the result is the
  // signature's size, hence "> 0".
  Check(X509_sign(certificate, key, EVP_sha256()) > 0, "sign");
}

SelfSigned::~SelfSigned()
{
  X509_free(certificate);
  EVP_PKEY_free(key);
}

void SelfSigned::WriteCertificatePem(const std::filesystem::path& file) const
{
  BioPtr bio = OpenForWrite(file);
  Check(PEM_write_bio_X509(bio.get(), certificate) == 1, "write certificate");
}

void SelfSigned::WriteKeyPem(const std::filesystem::path& file, const std::string& password) const
{
  BioPtr bio = OpenForWrite(file);
  // A null cipher writes the key unencrypted.
  if (password.empty()) {
    Check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  } else {
    std::vector<unsigned char> pass(password.begin(), password.end());
    Check(PEM_write_bio_PrivateKey(bio.get(), key, EVP_aes_256_cbc(), pass.data(), static_cast<int>(pass.size()),
                                   nullptr, nullptr) == 1,
          "write encrypted key");
  }
}

void SelfSigned::WriteKeyDer(const std::filesystem::path& file) const
{
  BioPtr bio = OpenForWrite(file);
  Check(i2d_PrivateKey_bio(bio.get(), key) == 1, "write DER key");
}

std::string SelfSigned::CertificateDer() const
{
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, and the caller must release it
  // with OPENSSL_free.
  const int length = i2d_X509(certificate, &der);
  Check(length > 0, "certificate DER");
  std::string text(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return text;
}

void WriteKnownDhParams(const std::filesystem::path& file)
{
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  Check(ctx != nullptr, "DH context");
  EVP_PKEY* params = nullptr;
  // The outcome is kept rather than checked at once, so that the context is freed before Check can
  // throw.
  const bool ok = EVP_PKEY_paramgen_init(ctx) > 0 && EVP_PKEY_CTX_set_dh_nid(ctx, NID_ffdhe2048) > 0 &&
                  EVP_PKEY_paramgen(ctx, &params) > 0;
  EVP_PKEY_CTX_free(ctx);
  Check(ok, "ffdhe2048");
  BioPtr bio = OpenForWrite(file);
  const bool written = PEM_write_bio_Parameters(bio.get(), params) == 1;
  EVP_PKEY_free(params);
  Check(written, "write DH parameters");
}

std::string ReadFile(const std::filesystem::path& file)
{
  // A file that cannot be opened gives an empty string, just as an empty file does.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace tlstest
