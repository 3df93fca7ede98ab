#include "node/HostedNodeImpl.h"
#include "node/TlsFloor.h"

#include <websocketpp/config/asio_client.hpp>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

namespace serverhub
{
namespace
{
using TLSClient = websocketpp::client<websocketpp::config::asio_tls_client>;
using SslContext = boost::asio::ssl::context;

// A TLS 1.2 or later client with every compatibility workaround. Local services often
// carry certificates of their own that nothing could verify, so the subnode's certificate
// is checked only when its file asks for it ("tls-verify"): against its own CA file when
// one is named, else the system's trust store, and it must name the address the node
// connects to.
std::shared_ptr<SslContext> MakeSubNodeContext(const ChildEndpointInfo& endpoint)
{
  auto context = std::make_shared<SslContext>(SslContext::tls_client);
  context->set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3);
  SetTlsVersionFloor(context->native_handle());
  if (!endpoint.tlsVerify) {
    context->set_verify_mode(boost::asio::ssl::verify_none);
    return context;
  }
  if (endpoint.tlsCaFile.empty())
    context->set_default_verify_paths();
  else
    context->load_verify_file(endpoint.tlsCaFile);
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  context->set_verify_callback(boost::asio::ssl::host_name_verification(endpoint.ip));
  return context;
}
}  // namespace

class HostedNodeInstanceTLS : public HostedNodeImpl<TLSClient>
{
 public:
  HostedNodeInstanceTLS(const std::string& nodeReference, const ChildEndpointInfo& endpointInfo, uint64_t clientSerial,
                        std::shared_ptr<TSubnodeUnsent::FShare> share, std::size_t messageBytesMax) :
      HostedNodeImpl<TLSClient>(nodeReference, endpointInfo, clientSerial, std::move(share), messageBytesMax),
      tlsContext(MakeSubNodeContext(endpointInfo))
  {
    client.set_tls_init_handler([context = tlsContext](websocketpp::connection_hdl) { return context; });
  }

 private:
  std::shared_ptr<SslContext> tlsContext;
};

std::shared_ptr<HostedNode> MakeTLSHostedNode(const std::string& reference, const ChildEndpointInfo& endpoint,
                                              uint64_t serial, std::shared_ptr<TSubnodeUnsent::FShare> unsentShare,
                                              std::size_t messageBytesMax)
{
  return std::make_shared<HostedNodeInstanceTLS>(reference, endpoint, serial, std::move(unsentShare), messageBytesMax);
}
}  // namespace serverhub
