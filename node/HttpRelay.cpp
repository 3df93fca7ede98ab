// The "http" relay method: one HTTP request performed on a subnode from the node's workers,
// answered with a JSON description of the response. Every relayed request is answered once:
// by its task, or by the link's loss (which the closed link then does not deliver).

#include "node/HostedNode.h"
#include "node/JsonTextBytes.h"
#include "node/NodeRequestHandler.h"
#include "node/TNode.h"
#include "node/TlsFloor.h"

#include "ground/FormatHelpers.h"

#include <cpprest/containerstream.h>
#include <cpprest/http_client.h>

#include <boost/asio/ssl/context.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

using yserver::Request;
using yserver::RequestError;

struct TNode::HTTPRequest
{
  Request request;
  web::http::client::http_client client;
};

namespace
{
// Every compatibility workaround; no SSL 3.0 and no TLS 1.0 towards subnodes.
constexpr long RelayTlsOptions = SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1;

bool EqualsNoCase(const std::string& a, const std::string& b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Headers about the hub's own connection, not about the request: passed on they would
// contradict the node's framing of the body (a Transfer-Encoding beside its Content-Length),
// switch the subnode to another protocol (Upgrade) or hold the request for an interim answer
// (Expect). The relay's own HTTP client speaks for its connection.
constexpr const char* HopByHopHeaders[] = {"Connection",        "Keep-Alive", "Proxy-Connection",    "TE",    "Trailer",
                                           "Transfer-Encoding", "Upgrade",    "Proxy-Authorization", "Expect"};

std::string LowerCase(std::string text)
{
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The hop-by-hop headers of the hub's request in lower case: the fixed ones, and those its
// Connection header names.
std::set<std::string> HopByHopNames(const Json::Value& headers)
{
  std::set<std::string> names;
  for (const char* name : HopByHopHeaders) names.insert(LowerCase(name));
  for (const std::string& name : headers.getMemberNames()) {
    if (LowerCase(name) != "connection") continue;
    std::istringstream options(headers[name].asString());
    for (std::string option; std::getline(options, option, ',');) {
      const std::size_t first = option.find_first_not_of(" \t");
      if (first == std::string::npos) continue;
      names.insert(LowerCase(option.substr(first, option.find_last_not_of(" \t") + 1 - first)));
    }
  }
  return names;
}

void CheckHeaderText(const std::string& text)
{
  if (text.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("A header name or value holds a line break");
}

// A method or a header name is an HTTP token: anything else (a blank, a line break, a
// colon) would rewrite the request line or the header block sent to the subnode.
void CheckToken(const std::string& text, const char* what)
{
  static constexpr std::string_view symbols = "!#$%&'*+-.^_`|~";
  const bool valid = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           symbols.find(c) != std::string_view::npos;
  });
  if (!valid) throw std::invalid_argument(std::string("Invalid HTTP ") + what + ": '" + text + "'");
}

// Every compatibility workaround, TLS 1.2 or newer, and the CA file a verified subnode
// names (empty: the system's trust store).
void ConfigureRelayContext(boost::asio::ssl::context& context, const std::string& caFile)
{
  context.set_options(RelayTlsOptions);
  serverhub::SetTlsVersionFloor(context.native_handle());
  if (!caFile.empty()) context.load_verify_file(caFile);
}

// How much of an answer's body is taken from the client's buffer at a time.
constexpr std::size_t AnswerReadBytes = 64 * 1024;

// The body of the answer, as it came (what the library's text extraction gives when it
// ignores the content type), if it is at most bytesMax bytes long; nothing when it is longer.
// The library reads the body into a buffer as it arrives; it is taken from there as it
// comes, so no more than about the bound is held before a longer one is refused.
std::optional<std::string> BodyWithin(const web::http::http_response& response, std::size_t bytesMax)
{
  const web::http::http_headers& headers = response.headers();
  if (headers.has(web::http::header_names::content_length) && headers.content_length() > bytesMax) return std::nullopt;
  concurrency::streams::container_buffer<std::string> sink;
  const concurrency::streams::istream body = response.body();
  std::size_t taken = 0;
  for (;;) {
    const std::size_t wanted = std::min(AnswerReadBytes, bytesMax + 1 - taken);
    const std::size_t got = body.read(sink, wanted).get();
    if (got == 0) break;
    taken += got;
    if (taken > bytesMax) return std::nullopt;
  }
  // The buffer may have grown past what was written into it.
  std::string text = std::move(sink.collection());
  text.resize(taken);
  return text;
}

// The node's relay settings, adjusted to one subnode's TLS settings: a subnode whose file
// asks for it ("tls-verify") has its certificate checked.
web::http::client::http_client_config RelayConfigFor(const web::http::client::http_client_config& base,
                                                     const serverhub::ChildEndpointInfo& endpoint)
{
  web::http::client::http_client_config config = base;
  if (!endpoint.secure || !endpoint.tlsVerify) return config;
  config.set_validate_certificates(true);
  const std::string caFile = endpoint.tlsCaFile;
  config.set_ssl_context_callback(
    [caFile](boost::asio::ssl::context& context) { ConfigureRelayContext(context, caFile); });
  return config;
}
}  // namespace

std::unique_ptr<web::http::client::http_client_config> TNode::MakeRelayClientConfig()
{
  // The library's defaults (30 s time-out, server name indication) with certificate checks
  // off: local services often have certificates of their own that cannot be verified.
  auto config = std::make_unique<web::http::client::http_client_config>();
  config->set_validate_certificates(false);
  config->set_ssl_context_callback([](boost::asio::ssl::context& context) {
    ConfigureRelayContext(context, /*caFile=*/"");
    context.set_verify_mode(boost::asio::ssl::verify_none);
  });
  return config;
}

web::http::http_headers GetErrorHeaders()
{
  web::http::http_headers headers;
  headers.add("Server", yutils::Format("ekvarnode %d.%d.%d", NodeVersionMajor, NodeVersionMinor, NodeVersionRevision));
  return headers;
}

namespace serverhub
{
Json::Value ConstructHTTP(int statusCode, const std::string& statusMsg, const std::string& body,
                          const web::http::http_headers& headers)
{
  Json::Value response(Json::objectValue);
  response["statusCode"] = statusCode;
  response["statusMsg"] = statusMsg;
  if (!headers.empty()) {
    Json::Value object(Json::objectValue);
    for (const auto& [name, value] : headers) object[name] = value;
    response["headers"] = object;
  }
  response["body"] = body;
  return response;
}
}  // namespace serverhub

namespace noderelay
{
void HandleHttp(TNode& node, const Request& request)
{
  const std::string target = request.GetParam("target").asString();
  const serverhub::ChildEndpointInfo endpoint = node.GetEndpoint(target);
  if (endpoint.port == 0) throw RequestError(request, "Could not find a sub node by name " + target);
  // Its answer would wait behind the rest: the subnode is not asked.
  if (!node.HubTakesRequests()) {
    node.Reply(request, serverhub::ConstructHTTP(503, serverhub::ReasonHubUnsentOverBound, "", GetErrorHeaders()));
    return;
  }

  try {
    const std::string hostPort = endpoint.ip + ":" + std::to_string(endpoint.port);
    const std::string baseUrl = std::string(endpoint.secure ? "https" : "http") + "://" + hostPort;
    const std::string method = request.GetParam("method").asString();
    CheckToken(method, "method");
    web::http::http_request httpRequest(method);

    const std::string uriText = request.GetParam("uri").asString();
    CheckRelativeUri(uriText);
    const web::uri uri(uriText);
    // Only the subnode's own address is ever reached.
    if (!uri.scheme().empty() || !uri.host().empty())
      throw std::invalid_argument("The URI must be relative to the subnode");
    httpRequest.set_request_uri(uri);

    std::string contentType = "text/plain; charset=utf-8";
    const Json::Value& headers = request.GetParam("headers");
    if (headers.isObject()) {
      const std::set<std::string> hopByHop = HopByHopNames(headers);
      for (const std::string& name : headers.getMemberNames()) {
        // Header names are case-insensitive: a "host" or "content-length" of the hub's
        // would double (or replace) the node's own.
        if (EqualsNoCase(name, "Host") || EqualsNoCase(name, "Content-Length")) continue;
        if (hopByHop.count(LowerCase(name)) != 0) continue;
        const std::string value = headers[name].asString();
        CheckToken(name, "header name");
        CheckHeaderText(value);
        if (EqualsNoCase(name, "Content-Type"))
          contentType = value;
        else
          httpRequest.headers().add(name, value);
      }
    }
    const std::string body = request.GetParam("body").asString();
    // The Host header (host-port) is left to the HTTP library, which writes the same value
    // (a default port left out): it also checks the subnode's certificate against a Host
    // given here, and an address with a port never matches a certificate.
    httpRequest.headers().add("Content-Length", body.size());
    httpRequest.set_body(body, contentType);
    node.DoRequest(request, baseUrl, httpRequest, endpoint);
  } catch (const std::exception& e) {
    node.Reply(request, serverhub::ConstructHTTP(500, e.what(), "", GetErrorHeaders()));
  } catch (...) {
    node.Reply(request, serverhub::ConstructHTTP(500, "unknown error", "", GetErrorHeaders()));
  }
}
}  // namespace noderelay

void TNode::DoRequest(const Request& request, const std::string& baseUrl, const web::http::http_request& httpRequest,
                      const serverhub::ChildEndpointInfo& endpoint)
{
  if (!TakesRelayWork()) throw std::runtime_error("Node is shutting down");
  const auto refuseWhenFull = [this](bool full) {
    if (!full) return;
    if (relayedRequestsWarning.Due())
      Log(logs::EVerbosity::Warning, "Refused a relayed HTTP request: %zu at once is the limit (max-relayed-requests)",
          relayedRequestsMax);
    throw std::runtime_error("Too many relayed HTTP requests (limit " + std::to_string(relayedRequestsMax) + ")");
  };
  // Refused before its HTTP client is built; looked at again when it goes in (only the
  // link's thread adds requests).
  {
    ScopedLock lock(pendingRequests);
    refuseWhenFull(pendingRequests->size() >= relayedRequestsMax);
  }
  auto pending = std::make_shared<HTTPRequest>(
    HTTPRequest{request, web::http::client::http_client(baseUrl, RelayConfigFor(*relayClientConfig, endpoint))});
  bool full = false;
  {
    ScopedLock lock(pendingRequests);
    full = pendingRequests->size() >= relayedRequestsMax;
    if (!full) pendingRequests->insert(pending);
  }
  refuseWhenFull(full);

  std::weak_ptr<HTTPRequest> weak = pending;
  DoAsyncTask([this, request, httpRequest, weak] {
    const std::shared_ptr<HTTPRequest> held = weak.lock();
    if (!held) return;  // the link's loss has answered it already

    // True once this task has taken the request out of the pending set: from then on the
    // answer is this task's, whatever happens.
    bool taken = false;
    const auto takeOut = [this, &held, &taken] {
      ScopedLock lock(pendingRequests);
      taken = pendingRequests->erase(held) == 1;
      return taken;
    };

    std::string failure;
    try {
      // Cancelled at a stop, and by this task when the answer is too long (which ends its
      // connection).
      pplx::cancellation_token stopToken = stopSource->get_token();
      const pplx::cancellation_token_source cancel = pplx::cancellation_token_source::create_linked_source(stopToken);
      web::http::http_request outgoing = httpRequest;
      web::http::http_response response = held->client.request(outgoing, cancel.get_token()).get();
      if (!takeOut()) return;
      const std::optional<std::string> body = BodyWithin(response, relayedAnswerBytesMax);
      if (!body) {
        cancel.cancel();
        Reply(request,
              serverhub::ConstructHTTP(500,
                                       "The subnode's answer is longer than " + std::to_string(relayedAnswerBytesMax) +
                                         " bytes (max-relayed-answer-bytes)",
                                       "", GetErrorHeaders()));
        return;
      }
      // Refused on its body's size as the link carries it before its message is made: making it
      // (escaped, a control byte taking six; copied into its text and masked) would cost up to
      // six times the body several times over for an answer that is then refused.
      if (!HubHasRoomFor(serverhub::JsonStringBytes(*body)) ||
          !ReplyWithinHubBound(request, serverhub::ConstructHTTP(response.status_code(), response.reason_phrase(),
                                                                 *body, response.headers())))
        Reply(request, serverhub::ConstructHTTP(503, serverhub::ReasonHubUnsentOverBound, "", GetErrorHeaders()));
      return;
    } catch (const std::error_code& e) {
      failure = e.message();
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }

    if (taken || takeOut()) Reply(request, serverhub::ConstructHTTP(500, failure, "", GetErrorHeaders()));
  });
}

namespace
{
void WarnAnswerRefused(TNode& node, std::size_t unsent, std::size_t bytes)
{
  node.Log(logs::EVerbosity::Warning,
           "Answered a relayed HTTP request 503: %zu bytes wait to be sent to the hub, and with its answer (at least "
           "%zu bytes) more than %zu would (max-hub-unsent-bytes)",
           unsent, bytes, node.HubUnsentBytesMax());
}
}  // namespace

bool TNode::HubTakesRequests() { return HubHasRoomFor(0); }

bool TNode::HubHasRoomFor(std::size_t bytes)
{
  const std::size_t unsent = HubUnsentBytes();
  if (unsent + bytes <= hubUnsentBytesMax) return true;
  if (hubUnsentWarning.Due()) WarnAnswerRefused(*this, unsent, bytes);
  return false;
}

bool TNode::ReplyWithinHubBound(const Request& request, const Json::Value& answer)
{
  serverhub::THubBacklog::FMessage sender;
  sender.sender = serverhub::THubBacklog::ESender::Answer;
  // Its text is made, and its size known, only as it goes on the link: the size of the body says
  // little (escaped, a control byte takes six).
  const auto decision = SendAs(sender, [&] { Reply(request, answer); });
  if (!decision || decision->queue) return true;
  if (hubUnsentWarning.Due()) WarnAnswerRefused(*this, decision->held, decision->bytes);
  return false;
}

void TNode::AnswerPendingOnLinkLoss()
{
  std::set<std::shared_ptr<HTTPRequest>> taken;
  {
    ScopedLock lock(pendingRequests);
    taken.swap(*pendingRequests);
  }
  for (const std::shared_ptr<HTTPRequest>& pending : taken)
    Reply(pending->request, serverhub::ConstructHTTP(500, "Node disconnected", "", GetErrorHeaders()));
}
