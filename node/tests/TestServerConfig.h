#pragma once

// The TLS server configuration of the tests' own servers. The library's server waits up to
// 5 s for the client's TLS close_notify before it reports a closed connection; the tests'
// servers wait 200 ms, so their close handlers run without that pause.

#include "TestCert.h"

#include <websocketpp/config/asio.hpp>

#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <memory>

namespace nodetest
{
// A server context with the certificate. TLS 1.1's handshake signatures need OpenSSL's
// security level 0, so a TLS 1.1-only server has that level: it would serve a client that
// accepts TLS 1.1, and only the client's floor refuses it.
inline std::shared_ptr<boost::asio::ssl::context> ServerTlsContext(const TestCert& cert, TlsOffer offer)
{
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  if (offer == TlsOffer::Tls11Only) {
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_security_level(native, 0);
    SSL_CTX_set_min_proto_version(native, TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_1_VERSION);
    SSL_CTX_set_cipher_list(native, "DEFAULT:@SECLEVEL=0");
  }
  context->use_certificate_chain_file(cert.certPath);
  context->use_private_key_file(cert.keyPath, boost::asio::ssl::context::pem);
  return context;
}

struct TestTlsServerConfig : websocketpp::config::asio_tls
{
  typedef TestTlsServerConfig type;
  struct transport_config : websocketpp::config::asio_tls::transport_config
  {
    static const long timeout_socket_shutdown = 200;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};
}  // namespace nodetest
