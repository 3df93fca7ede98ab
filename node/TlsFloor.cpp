/*
 * Turns a refusal by OpenSSL into an exception, so callers cannot overlook a missing floor.
 */
#include "node/TlsFloor.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace serverhub
{
void SetTlsVersionFloor(SSL_CTX* context)
{
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
    throw std::runtime_error("Could not set TLS 1.2 as the lowest protocol version");
}
}  // namespace serverhub
