#include "wallet/http/tests/SignedClient.h"

#include "wallet/http/HttpSignature.h"

#include <utility>

namespace wallet_testing
{
namespace
{
// An "Expires" this far ahead.
constexpr long long ExpiresAheadMs = 60000;
}  // namespace

SignedClient::SignedClient(uint16_t serverPort, std::string signatureSalt, std::string sourceAddress) :
    port(serverPort),
    salt(std::move(signatureSalt)),
    source(std::move(sourceAddress))
{
}

HttpAnswer SignedClient::Send(const std::string& target, const std::string& body, const std::string& method,
                              std::chrono::milliseconds timeout)
{
  const std::string expires = ExpiresIn(ExpiresAheadMs);
  HttpAnswer answer =
    SendHttp(port, method, target, {{"Expires", expires}, {"Authorization", nano_http::Signature(salt, expires, body)}},
             body, timeout, source);
  // SendHttp throws when it cannot connect: an answer, even none, came on a new connection.
  ++connects;
  answer.salt = salt;
  return answer;
}
}  // namespace wallet_testing
