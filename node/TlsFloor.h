#pragma once

// The oldest TLS protocol the node speaks, on every link it opens: the hub's registration
// and link, and the relay's WebSocket and HTTP clients towards secure subnodes. Set in code
// on each context, so the floor holds whatever the platform's OpenSSL configuration allows.

struct ssl_ctx_st;

namespace serverhub
{
// Sets TLS 1.2 as the context's lowest protocol version; throws std::runtime_error when
// OpenSSL refuses.
void SetTlsVersionFloor(ssl_ctx_st* context);
}  // namespace serverhub
