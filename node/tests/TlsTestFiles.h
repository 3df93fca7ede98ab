#pragma once

#include "framework/tests/TempDir.h"

#include <filesystem>
#include <memory>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace tlstest
{
// A fresh EC P-256 key with a self-signed certificate for 127.0.0.1 (also a CA, so a client
// can trust it directly). Built with OpenSSL's API: no program is run. Certificates that one
// client trusts together need different names: a trust store finds issuers by name.
class SelfSigned
{
 public:
  explicit SelfSigned(const std::string& commonName = "127.0.0.1");
  ~SelfSigned();
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  void WriteCertificatePem(const std::filesystem::path& file) const;
  // Encrypted with AES-256-CBC under the password when one is given.
  void WriteKeyPem(const std::filesystem::path& file, const std::string& password = "") const;
  void WriteKeyDer(const std::filesystem::path& file) const;
  std::string CertificateDer() const;

 private:
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
};

// The well-known ffdhe2048 group as a PEM "DH PARAMETERS" file: instant, unlike generating.
void WriteKnownDhParams(const std::filesystem::path& file);

// A directory under the system's temporary directory, removed with everything in it.
using TempDir = fwtest::TempDir;

std::string ReadFile(const std::filesystem::path& file);
}  // namespace tlstest
