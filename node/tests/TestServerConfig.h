#pragma once

// The TLS server configuration of the tests' own servers. The library's server waits up to
// 5 s for the client's TLS close_notify before it reports a closed connection; the tests'
// servers wait 200 ms, so their close handlers run without that pause.

#include <websocketpp/config/asio.hpp>

namespace nodetest
{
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
