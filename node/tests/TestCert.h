#pragma once

#include <filesystem>
#include <string>

namespace nodetest
{
// A self-signed certificate and its key, as PEM files.
struct TestCert
{
  std::string certPath;
  std::string keyPath;
};

// What a test server offers in its TLS handshakes.
enum class TlsOffer
{
  Modern,     // OpenSSL's defaults
  Tls11Only,  // TLS 1.1 and nothing else, for the node to refuse
};

// An EC P-256 key and a self-signed certificate for the common name, valid from an hour ago
// for a day, with the given subjectAltName (OpenSSL's text form, for example
// "IP:127.0.0.1,DNS:localhost"). Throws std::runtime_error when OpenSSL fails.
TestCert MakeSelfSignedCert(const std::filesystem::path& dir, const std::string& baseName,
                            const std::string& commonName, const std::string& subjectAltName);
}  // namespace nodetest
