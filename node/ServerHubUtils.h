#pragma once

// What the node knows of its subnodes, and the schemas of its configuration files and of
// the relay methods the hub calls on the link.

#include "config/JsonSchema.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace serverhub
{
// One subnode as read from its file. A default-constructed record (port 0) stands for "no
// such subnode"; the table hands out copies.
struct ChildEndpointInfo
{
  uint32_t port = 0;
  uint32_t externalPort = 0;
  bool secure = false;
  std::string name;
  std::string group;
  std::string ip;
  std::string pingUri;
  // Derived from the name alone, so one name gives one id on every start and machine.
  std::string id;
  // TLS towards a secure subnode: its certificate is not checked unless tlsVerify is set;
  // then it is checked against tlsCaFile when one is named, else the system's trust store.
  bool tlsVerify = false;
  std::string tlsCaFile;
};

// 16 lowercase hex characters drawn from a generator seeded with the name.
std::string SubNodeId(const std::string& name);

// The text as one path segment of a URL: bytes a segment may hold stay as they are, every
// other byte (line breaks, blanks, "/", "?", "#", "%", non-ASCII) becomes %XX. A server that
// decodes the path gets the text back unchanged.
std::string EncodePathSegment(const std::string& text);

// Defaults of the bounds on what the hub can make the node hold at once. A relayed WebSocket
// client has an event loop of its own: two threads (its own and the loop's name resolver)
// and four file descriptors, about 50 kB resident (bench/load_node). The descriptors bound
// it: at 128 clients the node holds about 530, half the soft limit of 1024 a service gets by
// default, which leaves room for the HTTP relay, the utility interface and the hub link.
inline constexpr unsigned RelayedClientsMaxDefault = 128;
// Relayed HTTP requests waiting for a worker or in flight: each holds the hub's request and
// an HTTP client (a few kB besides the body) until it is answered, and only as many as there
// are workers hold a connection. A burst towards quick subnodes waits rather than being
// refused.
inline constexpr unsigned RelayedRequestsMaxDefault = 256;
// The largest message the hub may send on the link, and a subnode to a relayed client: their
// largest are a relayed page or event list (the wallet's "List" of ten thousand players is
// about 3 MB). The WebSocket library's own 32 MB would let a peer make the node hold that
// much for every relayed client. A larger message closes its connection with 1009.
inline constexpr std::size_t HubMessageBytesMaxDefault = std::size_t(8) << 20;
inline constexpr std::size_t SubnodeMessageBytesMaxDefault = std::size_t(8) << 20;
// The largest answer of a subnode to a relayed HTTP request (its body): a page or a file of a
// local service's interface. Only the requests on a worker hold one (8 by default). A longer
// one is cut off and answered with status 500.
inline constexpr std::size_t RelayedAnswerBytesMaxDefault = std::size_t(16) << 20;
// What waits to be sent on the hub link, and to one relayed client's subnode, before the
// relayed client that adds to it is closed (1008): a hub or a subnode that reads slowly
// otherwise makes the node hold what a relayed client asks for without end (a wallet's
// "List" twenty times a second is some 60 MB/s). The hub link carries every relayed client's
// messages: room for a few of the largest (max-subnode-message-bytes). A relayed client's
// messages towards its subnode are a client's requests, and a local service reads them at
// once.
inline constexpr std::size_t HubUnsentBytesMaxDefault = std::size_t(32) << 20;
inline constexpr std::size_t SubnodeUnsentBytesMaxDefault = std::size_t(4) << 20;
// What waits for all the relayed clients' subnodes together: without it, the hub could make the
// node hold the bound above for every relayed client at once (512 MiB at 128). Room for eight
// clients at their bound, where a local service that reads at once holds next to nothing.
inline constexpr std::size_t AllSubnodesUnsentBytesMaxDefault = std::size_t(32) << 20;
static_assert(AllSubnodesUnsentBytesMaxDefault >= SubnodeUnsentBytesMaxDefault,
              "one client at its bound fits in what all may hold");
// The utility interface: its requests are GETs without a body, from the local applications
// that ask for the node's ID, each on a connection that its answer closes.
inline constexpr std::size_t UtilityBodyBytesMaxDefault = 16 * 1024;
inline constexpr std::size_t UtilityConnectionsMaxDefault = 64;
inline constexpr std::size_t UtilityConnectionsPerAddressMaxDefault = 16;
}  // namespace serverhub

// The node configuration file ("node.conf").
const JsonSchema& NodeSchema();
// One subnode file of the node directory.
const JsonSchema& SubNodeConfigSchema();
// Data of the relay methods "connect", "disconnect", "ws" and "http".
const JsonSchema& ConnectionSchema();
const JsonSchema& DisconnectSchema();
const JsonSchema& WsMessageSchema();
const JsonSchema& HTTPSchema();
