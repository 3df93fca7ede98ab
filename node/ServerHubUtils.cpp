/*
 * Turns subnode names into ids, escapes text for URL paths, and builds the schemas that describe
 * the node's settings, its subnode files and the hub's relay calls. Each schema sits in a
 * function-local static: the first call builds it, later calls return the same object, and
 * concurrent first calls are safe under the language's rules for such statics. The
 * TNodeRequestHandler constructor passes the four relay schemas along when it registers its
 * methods, so they are built by then at the latest. The node's limits take their defaults from the
 * constants in the header.
 */
#include "node/ServerHubUtils.h"

#include "config/ValueLimits.h"
#include "foundation/Cryptography.h"

#include <limits>
#include <string_view>

namespace
{
// Strings of the relay methods are required and have no default.
JsonSchema RequiredString(const char* description) { return JsonSchema(Json::stringValue, description); }

// An optional bound of the node's settings: above 0 (0 would refuse everything).
JsonSchema Positive(const char* description, std::size_t defaultValue)
{
  // The cast to Json::UInt64 picks one Json::Value constructor whatever integer type size_t is on
  // the platform. The closing false lets a configuration leave the setting out.
  JsonSchema schema(Json::uintValue, description, Json::Value(Json::UInt64(defaultValue)), false);
  // The limit itself is excluded, so 1 is the smallest value accepted.
  schema.AddConstraint(ValueLimit(ELimitType::MoreThan, Json::Value(Json::UInt64(0))));
  return schema;
}
}  // namespace

namespace serverhub
{
// The name is the only input, so renaming a subnode gives it another id, and two subnodes of one
// name share theirs.
std::string SubNodeId(const std::string& name)
{
  // Each byte is written as two hex digits, so 8 bytes give the 16 characters of an id.
  constexpr std::size_t idBytes = 8;
  // The length goes along with the pointer, so the seed does not depend on a terminating zero.
  return crypto::GenRandID(idBytes, name.data(), name.size());
}

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes: "é" (C3 A9)
// gives "%C3%A9", and "a b/c" gives "a%20b%2Fc". Encode a text once only: "%" is itself escaped,
// so a second pass would turn "%20" into "%2520". Empty text stays empty.
std::string EncodePathSegment(const std::string& text)
{
  // Unreserved characters, sub-delimiters, ":" and "@" (what a segment may hold as is).
  static constexpr std::string_view kept = "-._~!$&'()*+,;=:@";
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string encoded;
  // Enough when nothing is escaped; an escaped byte takes three characters, and the string then
  // grows by itself.
  encoded.reserve(text.size());
  for (const char c : text) {
    // char may be signed: without the cast, a byte from 0x80 up could be negative, and the shift
    // below would index before the start of the digits.
    const auto byte = static_cast<unsigned char>(c);
    // Compared as ASCII ranges because std::isalnum follows the locale and might let other bytes
    // through unescaped.
    const bool alphanumeric =
      (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (alphanumeric)
      encoded += c;
    else if (kept.find(c) != std::string_view::npos)
      encoded += c;
    else {
      // High half first: "/" is 0x2F, so 0x2F >> 4 is 2 and 0x2F & 0x0f is 15, which gives "%2F".
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0f];
    }
  }
  return encoded;
}
}  // namespace serverhub

// Only "server-hub" and "node-dir" must be given; the other settings have defaults.
const JsonSchema& NodeSchema()
{
  // Built in a lambda because limits are added to some entries after their construction, while the
  // finished schema is const.
  static const JsonSchema schema = [] {
    JsonSchema workers(Json::uintValue, "Number of async worker threads to spawn", Json::UInt(8), false);
    // A deferred "connect" is answered from a worker's task, so with no workers its reply would
    // not come.
    workers.AddConstraint(ValueLimit(ELimitType::MoreThan, Json::UInt(0)));
    JsonSchema clients(Json::uintValue,
                       "Most WebSocket clients of the Vudide Zuz relayed to subnodes at once (a further 'connect' "
                       "is refused)",
                       Json::UInt(serverhub::RelayedClientsMaxDefault), false);
    // HandleConnect refuses once the table's size reaches this number: at 128 the 129th client is
    // refused, and at 0 even an empty table would count as full.
    clients.AddConstraint(ValueLimit(ELimitType::MoreThan, Json::UInt(0)));
    // Counts waiting requests too: with the defaults of 256 and 8 workers, at least 248 of a full
    // load are waiting.
    JsonSchema requests(Json::uintValue,
                        "Most relayed HTTP requests waiting or in progress at once (a further 'http' is answered "
                        "with status 500)",
                        Json::UInt(serverhub::RelayedRequestsMaxDefault), false);
    requests.AddConstraint(ValueLimit(ELimitType::MoreThan, Json::UInt(0)));
    return JsonSchema(
      {
        {"server-hub", JsonSchema(Json::stringValue, "Address of the Vudide Zuz to connect to")},
        {"async-workers", workers},
        {"node-dir", JsonSchema(Json::stringValue, "The directory in which node configuration files are read")},
        {"description",
         JsonSchema(Json::stringValue, "A string to describe this node", "Generic Vudide Zuz Node", false)},
        {"utility-port",
         JsonSchema(Json::uintValue, "The port on which to listen for local requests (so that apps can get node IDs)",
                    1063, false)},
        {"utility-host",
         JsonSchema(Json::stringValue,
                    "The interface address on which to listen for requests (so that apps can get node IDs)",
                    "127.0.0.1", false)},
        {"public-address",
         JsonSchema(Json::stringValue, "The publicly-accesible address (eg. an external IP or domain)", "", false)},
        {"max-relayed-clients", clients},
        {"max-relayed-requests", requests},
        {"max-hub-message-bytes",
         Positive("Largest message the Vudide Zuz may send on the link (bytes); a larger one closes the link with 1009",
                  serverhub::HubMessageBytesMaxDefault)},
        {"max-subnode-message-bytes",
         Positive("Largest message a subnode may send to a relayed client (bytes); a larger one closes the client with "
                  "1009",
                  serverhub::SubnodeMessageBytesMaxDefault)},
        {"max-relayed-answer-bytes",
         Positive("Largest body of a subnode's answer to a relayed HTTP request (bytes); a longer one is cut off and "
                  "answered with status 500",
                  serverhub::RelayedAnswerBytesMaxDefault)},
        {"max-hub-unsent-bytes",
         Positive("Most data waiting to be sent to the Vudide Zuz (bytes); past it the relayed client that holds "
                  "most of it is closed with 1008, and a relayed HTTP request is answered 503",
                  serverhub::HubUnsentBytesMaxDefault)},
        {"max-subnode-unsent-bytes",
         Positive("Most data waiting to be sent to a relayed client's subnode (bytes); a hub's 'ws' that would pass "
                  "it is refused and the client closed with 1008",
                  serverhub::SubnodeUnsentBytesMaxDefault)},
        {"max-all-subnodes-unsent-bytes",
         Positive("Most data waiting to be sent to the subnodes for all relayed clients together (bytes); a hub's 'ws' "
                  "that would pass it is refused and the relayed client that holds the most of it closed with 1008",
                  serverhub::AllSubnodesUnsentBytesMaxDefault)},
        {"utility-body-bytes",
         Positive("Largest body of a request to the utility interface (bytes); a larger one is answered 413 unread",
                  serverhub::UtilityBodyBytesMaxDefault)},
        {"utility-connections",
         Positive("Most connections open to the utility interface at once; a further one is closed when accepted",
                  serverhub::UtilityConnectionsMaxDefault)},
        {"utility-connections-per-address",
         Positive("Most connections open to the utility interface from one source address; a further one is closed "
                  "when accepted",
                  serverhub::UtilityConnectionsPerAddressMaxDefault)},
      },
      "", true);
  }();
  return schema;
}

const JsonSchema& SubNodeConfigSchema()
{
  static const JsonSchema schema(
    {
      {"name", JsonSchema(Json::stringValue, "The name of this subnode")},
      {"group", JsonSchema(Json::stringValue, "The group this node belongs in")},
      {"ip", JsonSchema(Json::stringValue, "The ip to perform requests on", "127.0.0.1", false)},
      {"port", JsonSchema(Json::uintValue, "The port on which this sub node is running")},
      {"secure", JsonSchema(Json::booleanValue, "Should TLS be use when connecting to this subnode", false, false)},
      {"external-port",
       JsonSchema(Json::uintValue,
                  "The external port through which this sub node can be accessed. (0 means the subnode is not "
                  "directly addressable)",
                  Json::UInt(0), false)},
      {"ping-uri", JsonSchema(Json::stringValue, "The URI to use for checking online status", "", false)},
      {"tls-verify",
       JsonSchema(Json::booleanValue,
                  "Should the certificate of a secure subnode be verified (off by default: local services often "
                  "have certificates of their own that cannot be verified)",
                  false, false)},
      {"tls-ca-file",
       JsonSchema(Json::stringValue,
                  "With tls-verify, a file of trusted certificates (PEM) to verify this subnode with instead of "
                  "the system's (for example its own self-signed certificate)",
                  "", false)},
    },
    "", true);
  return schema;
}

const JsonSchema& ConnectionSchema()
{
  static const JsonSchema schema(
    {
      {"uri", RequiredString("The relative URI of the conneciton")},
      {"target", RequiredString("The name of the target sub node")},
      {"ref", RequiredString("The reference ID to use in messages to Vudide Zuz when replying to this client, "
                             "so it may know who the response is for")},
    },
    "", true);
  return schema;
}

// The parameter is a bare string, not an object with a named member, which is why HandleDisconnect
// reads RawParameters() where the other handlers use GetParam().
const JsonSchema& DisconnectSchema()
{
  static const JsonSchema schema = RequiredString("The client reference given in the 'connect' request");
  return schema;
}

// "msg" is a string even when it carries JSON: HandleWs hands its text to the client without
// parsing it, so the sender must serialize an object first.
const JsonSchema& WsMessageSchema()
{
  static const JsonSchema schema(
    {
      {"client", RequiredString("Tne UID of the sending client")},
      {"msg", RequiredString("The unstructered raw JSON which is the client message")},
    },
    "", true);
  return schema;
}

const JsonSchema& HTTPSchema()
{
  static const JsonSchema schema = [] {
    // Optional, and its default is a null value rather than an empty object.
    JsonSchema headers(Json::objectValue, "The raw HTTP request data", Json::Value(), false);
    // Header names are left free, their values must be strings, and the range from 0 to the
    // largest unsigned puts no practical bound on how many there are.
    headers.SetChildSchema(JsonSchema(Json::stringValue, "Header value"), 0, std::numeric_limits<unsigned>::max());
    return JsonSchema(
      {
        {"uri", RequiredString("The relative URI of the HTTP request")},
        {"target", RequiredString("The name of the target sub node")},
        {"headers", headers},
        {"method", RequiredString("The HTTP method to use")},
        {"body", JsonSchema(Json::stringValue, "HTTP message body", "", false)},
      },
      "", true);
  }();
  return schema;
}
