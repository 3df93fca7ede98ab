/*
 * Builds the relayed client for a subnode reached without TLS: the shared template is instantiated
 * over the library's plain asio client and returned as its base type, with the unsent-bytes share
 * moved into it.
 */
#include "node/HostedNodeImpl.h"

#include <websocketpp/config/asio_no_tls_client.hpp>

namespace serverhub
{
using PlainClient = websocketpp::client<websocketpp::config::asio_client>;

std::shared_ptr<HostedNode> MakePlainHostedNode(const std::string& reference, const ChildEndpointInfo& endpoint,
                                                uint64_t serial, std::shared_ptr<TSubnodeUnsent::FShare> unsentShare,
                                                std::size_t messageBytesMax)
{
  return std::make_shared<HostedNodeImpl<PlainClient>>(reference, endpoint, serial, std::move(unsentShare),
                                                       messageBytesMax);
}
}  // namespace serverhub
