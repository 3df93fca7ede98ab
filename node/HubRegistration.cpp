// Registration at the Vudide Zuz: POST "reg" over HTTPS with the node's info; the reply's
// body is the node ID.

#include "node/TNode.h"

#include "ground/FormatHelpers.h"
#include "node/TlsFloor.h"

#include <cpprest/http_client.h>

#include <boost/asio/ssl/context.hpp>

#include <stdexcept>

std::string TNode::RegisterAtHub()
{
  // The library's default client settings (the hub's certificate is verified), and TLS 1.2
  // or newer as on the link.
  web::http::client::http_client_config config;
  config.set_ssl_context_callback(
    [](boost::asio::ssl::context& context) { serverhub::SetTlsVersionFloor(context.native_handle()); });
  web::http::client::http_client client("https://" + hubAddress, config);
  web::http::http_request request(web::http::methods::POST);
  request.set_request_uri(web::uri("reg"));
  request.set_body(NodeJsonLine(info), "text/plain; charset=utf-8");

  web::http::http_response response = client.request(request, stopSource->get_token()).get();
  if (response.status_code() != web::http::status_codes::OK) {
    throw std::runtime_error(
      yutils::Format("Registration returned %d: %s", int(response.status_code()), response.reason_phrase().c_str()));
  }

  std::string id = response.extract_utf8string(/*ignore_content_type=*/true).get();
  {
    ScopedLock lock(nodeId);
    *nodeId = id;
  }
  if (id.empty()) throw std::runtime_error("No ID was received as register response");
  return id;
}
