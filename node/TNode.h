#pragma once

// The node's core object. It is at once the Y protocol engine, the engine's transport (one
// secure WebSocket, the hub link) and the engine's one client, which stands for the Vudide
// Zuz; it is also the node's configuration document and its pool of asynchronous workers.
//
// Calling order: constructed and held by a shared pointer, its client self reference set;
// LoadConfiguration (OnConfigLoaded reads the settings and the subnode files once);
// StartUtilServer; ConnectToServerHub until it returns; then, while running, CleanupClient
// and ConnectToServerHub again after a link loss; RequestStop and CleanupClient at
// shutdown; destruction.
//
// Threads:
//  - ConnectToServerHub runs on the main thread at start and on the reconnect task's thread
//    later, never on two threads at once. CleanupClient runs on those threads and on the
//    main thread; it meets a running attempt only after RequestStop (shutdown). The main
//    loop itself only starts a close (CloseLink), which never waits.
//  - RequestStop may come from any thread (the start's shutdown watch, "node quit watch",
//    among them). The reconnect task's thread is "async.reconnect".
//  - "hub-con" runs the link's event loop: its handlers and every received message, so the
//    relay methods are dispatched there.
//  - The node's workers run the relay's connect, close and HTTP tasks; each relayed
//    WebSocket has a client thread "node-ws-<reference>".
//  - The utility interface answers on its server's thread, "node-util" (UtilityHttp.h).
//
// Lock order (each lock is taken alone unless said here): linkStateMutex before the
// protocol's own locks; hostedNodes is never held while a relayed client's lock is taken, and
// is held around the send of a relayed client's "ws-closed" (before the protocol's locks and
// hubBacklogMutex); pendingRequests and endpoints are leaf locks; hubBacklogMutex is held
// around a send on the link, and is taken before the WebSocket library's own locks only.

#include "config/TConfiguration.h"
#include "foundation/RefusalLog.h"
#include "framework/AsyncTaskRunner.h"
#include "ground/Lockable.h"
#include "node/HubBacklog.h"
#include "node/NodeLog.h"
#include "node/ServerHubUtils.h"
#include "node/SubnodeUnsent.h"
#include "node/UtilityHttp.h"
#include "yprotocol/YProtocol.h"
#include "yprotocol/YProtocolClient.h"

#include <cpprest/http_msg.h>
#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

namespace pplx
{
class cancellation_token_source;
}
namespace web::http::client
{
class http_client_config;
}

namespace serverhub
{
class HostedNode;
}

// Major, minor and revision of the node program, as it reports them.
inline constexpr int NodeVersionMajor = 1;
inline constexpr int NodeVersionMinor = 4;
inline constexpr int NodeVersionRevision = 3;

class TNode : public yserver::YProtocol, public yserver::YProtocolClient, public TConfiguration, public AsyncTaskRunner
{
 public:
  // One relayed HTTP request; defined with the relay.
  struct HTTPRequest;

  using ConnectionHandle = yserver::YProtocol::ConnectionHandle;
  using EndpointMap = std::map<std::string, serverhub::ChildEndpointInfo>;
  using HostedNodeMap = std::map<std::string, std::shared_ptr<serverhub::HostedNode>>;

  TNode();
  // Shutdown().
  ~TNode() override;

  // ---- The engine's transport --------------------------------------------------------
  // One binary frame on the link, counted in what waits for the hub until it is written; the
  // library's error code (0 when sent, and when a relayed client's message or a relayed HTTP
  // answer is held back for the hub's bound: SendAs tells its sender).
  std::error_code SendMessage(ConnectionHandle handle, const std::string& text) override;
  using yserver::YProtocolClient::SendMessage;
  // The node's replies to the hub's requests (responses and errors) count against
  // "max-hub-unsent-bytes" with what the node itself holds for the hub, not what relayed clients
  // hold (THubBacklog); a reply past that is dropped, logged at most once a minute. Everything
  // else goes as SendMessage sends it.
  std::error_code SendFormed(ConnectionHandle handle, yserver::EServerMessageType type,
                             const std::string& text) override;
  // A WebSocket ping carrying the monotonic milliseconds as decimal text.
  bool SendPing(ConnectionHandle handle) override;
  // True when the client's current handle refers to a live connection; opens nothing.
  bool Connect(yserver::YProtocolClient* client) override;
  // Closes that connection; errors are ignored. Never throws.
  void DoDisconnect(ConnectionHandle handle, uint16_t code, const std::string& reason) override;
  void AddRemoveConnection(ConnectionHandle handle, bool add) override;

  const logs::LogCategory& GetLogCategory() const override;
  void OnConfigLoaded(const std::filesystem::path& path) override;

  // ---- Hub link ----------------------------------------------------------------------
  // Registers over HTTPS, opens the link and announces the subnodes. Returns once the link
  // is open; throws (std::exception family) on every failure.
  void ConnectToServerHub();
  // Closes the link and joins "hub-con".
  void CleanupClient();
  // Starts closing the link as CleanupClient does, and returns at once: the close handler
  // on "hub-con" ends it (state closed), and the next CleanupClient joins the thread. For
  // the main loop, which must not wait for a close handshake or a TLS shutdown that a hung
  // hub never answers.
  void CloseLink();
  // Shutdown: a connection attempt still running gives up (its wait ends, a link it opens
  // is closed at once, a registration or relayed HTTP request in flight is cancelled).
  void RequestStop();
  bool StopRequested() const { return mStopping.load(); }
  // False once the node is stopping or its workers have stopped: relayed work handed to the
  // workers then would never run, nor be answered. (Shutdown joins the link's thread, which
  // dispatches the hub's requests, before it stops the workers.)
  bool TakesRelayWork() const { return !StopRequested() && WorkerCount() > 0; }
  // Ends everything the node runs, its threads joined: the link, the utility server, the
  // workers and the relayed clients (closed with 1001). The hub and the subnodes get short
  // waits, at the same time, to finish their closing handshakes; what has not ended by then
  // is cut off, so a hub that hangs does not hold the stop up. For the program's exit, which
  // may end the process without destroying the node; the destructor runs it too. Main
  // thread.
  void Shutdown();

  // ---- Utility REST interface ----------------------------------------------------------
  void StartUtilServer();

  // ---- Relay ---------------------------------------------------------------------------
  // A number for a new relayed client (HostedNode::serial); never 0, never given twice.
  uint64_t NextClientSerial() { return nextClientSerial.fetch_add(1) + 1; }
  // Called with (node, reference, serial) bound, from a relayed client's thread.
  void CloseConnection(std::string reference, uint64_t serial, uint16_t code, const std::string& reason);
  // A subnode's message to its relayed client goes to the hub as "client-ws". While the open
  // relayed clients' messages waiting for the hub pass "max-hub-unsent-bytes", the open client
  // that holds most of them is closed with 1008 (logged once), its messages dropped from then
  // on; the others' go on (serverhub::THubBacklog).
  void NodeMessage(std::string reference, uint64_t serial, const std::string& payload, bool text);
  // Tells the hub that the relayed client has ended ("ws-closed") and, in the same step, takes
  // the client (when given, and still there) out of the table, which frees its reference.
  void TriggerWsClosed(const std::string& reference, const std::shared_ptr<serverhub::HostedNode>& client,
                       uint16_t code, const std::string& reason);
  // Queues one relayed HTTP request on the workers; tlsVerify and tlsCaFile come from the
  // subnode's record. Throws std::runtime_error, queueing nothing, when the node is stopping
  // or already holds "max-relayed-requests" requests.
  void DoRequest(const yserver::Request& request, const std::string& baseUrl,
                 const web::http::http_request& httpRequest, const serverhub::ChildEndpointInfo& endpoint);

  // ---- Queries -------------------------------------------------------------------------
  const std::string& Address() const { return hubAddress; }
  // The ID of the last registration; empty before the first.
  std::string NodeId() const { return nodeId.getCopy(); }
  // A copy of the subnode's record; an empty record (port 0) for an unknown name.
  serverhub::ChildEndpointInfo GetEndpoint(const std::string& name) const;
  EndpointMap Endpoints() const { return endpoints.getCopy(); }
  const Json::Value& Info() const { return info; }
  const std::filesystem::path& NodeDir() const { return nodeDir; }
  const std::string& HostName() const { return hostName; }
  std::vector<std::string> HostedReferences() const;
  std::size_t PendingRequestCount() const;
  // The bounds of the relay ("max-relayed-clients", "max-relayed-requests",
  // "max-subnode-message-bytes", "max-relayed-answer-bytes", "max-hub-unsent-bytes",
  // "max-subnode-unsent-bytes", "max-all-subnodes-unsent-bytes").
  std::size_t RelayedClientsMax() const { return relayedClientsMax; }
  std::size_t RelayedRequestsMax() const { return relayedRequestsMax; }
  std::size_t SubnodeMessageBytesMax() const { return subnodeMessageBytesMax; }
  std::size_t RelayedAnswerBytesMax() const { return relayedAnswerBytesMax; }
  std::size_t HubUnsentBytesMax() const { return hubUnsentBytesMax; }
  std::size_t SubnodeUnsentBytesMax() const { return subnodeUnsentBytesMax; }
  std::size_t AllSubnodesUnsentBytesMax() const { return allSubnodesUnsentBytesMax; }
  // A new relayed client's count in what the node holds for the subnodes.
  std::shared_ptr<serverhub::TSubnodeUnsent::FShare> NewSubnodeShare() const { return subnodeUnsent.NewShare(); }
  // What the relayed clients' messages to their subnodes hold, until the library has let go of
  // them (a closed client's included). Any thread.
  std::size_t SubnodeUnsentBytes() const { return subnodeUnsent.Held(); }
  // A hub's "ws" would take what waits for the subnodes past "max-all-subnodes-unsent-bytes": the
  // relayed client that holds the most of it is closed with 1008 (logged when this close starts
  // it). Any thread but a relayed client's own.
  void CloseForSubnodesBacklog();
  // What the node's messages on the hub link hold until written (0 once a lost link's have
  // gone). Any thread.
  std::size_t HubUnsentBytes();
  // Of that, the messages sent for the open relayed client ("client-ws"). Any thread.
  std::size_t HubUnsentBytesOf(const std::string& reference);
  // Whether what waits for the hub is within "max-hub-unsent-bytes": a relayed HTTP request
  // that comes while it is not is answered 503 without asking the subnode (logged at most once
  // a minute).
  bool HubTakesRequests();
  // Logs, at most once a minute, that a "connect" was refused at the bound.
  void WarnRelayedClientsFull();
  // Logs the counts of the refusals of the hub's requests that were not logged one by one and
  // are due. Called every few seconds; any thread.
  void ReportRefusals();
  const web::http::client::http_client_config& RelayClientConfig() const { return *relayClientConfig; }

  // The lines of the node's refusals of the hub's requests: the first few of each reference (as
  // the refusal's message names it) in full within a minute, the rest counted, and within a
  // total a minute (TRefusalLog).
  static constexpr std::size_t RefusalsInFullPerReference = 5;
  static constexpr std::size_t RefusalReferencesMax = 1024;
  static constexpr std::size_t RefusalLinesPerMinuteMax = 120;

 protected:
  bool ErrorLoggedInFull(const Json::Value& error) override;

 public:
  // The relay's client table; "connect" and the close task write it.
  ThreadSafeProperty<HostedNodeMap, std::shared_mutex>& HostedNodes() { return hostedNodes; }
  // The relayed HTTP requests not yet answered.
  ThreadSafeProperty<std::set<std::shared_ptr<HTTPRequest>>, std::mutex>& PendingRequests() { return pendingRequests; }

 private:
  struct FHubLink;
  struct FHubLinkDeleter
  {
    void operator()(FHubLink* link) const;
  };

  // Builds the link's endpoint with its handlers and time-outs (HubLink.cpp).
  void CreateHubLink();
  // Runs send, whose one message on the link (a "client-ws", a relayed HTTP answer) is the
  // sender's: the hub's bound decides on it in one step with its queueing. The decision, when
  // the message reached the link (a link that is gone takes nothing).
  std::optional<serverhub::THubBacklog::FDecision> SendAs(const serverhub::THubBacklog::FMessage& sender,
                                                          const std::function<void()>& send);
  // Whether what waits for the hub, with this many bytes more, stays within
  // "max-hub-unsent-bytes"; a refusal is logged at most once a minute. What it says may change
  // before anything is sent: ReplyWithinHubBound decides.
  bool HubHasRoomFor(std::size_t bytes);
  // Replies with the relayed HTTP answer when the hub's bound has room for it; false, with
  // nothing sent (and the refusal logged at most once a minute), when it has not.
  bool ReplyWithinHubBound(const yserver::Request& request, const Json::Value& answer);
  // The relayed client's further messages are dropped: what it sent still waits for the hub,
  // but as a closed client's.
  void CloseHubShare(uint64_t serial);
  // Closes the relayed client with 1008 for holding this much of what waits for the hub.
  void CloseForHubBacklog(const std::string& reference, uint64_t serial, std::size_t held, std::size_t backlog);
  // A new link has nothing waiting.
  void ResetHubShares();
  // The largest message the hub may send on links opened from now on ("max-hub-message-bytes").
  void SetHubMessageBytesMax(std::size_t bytes);
  // Ends a connecting thread's wait for the link's open or fail handler.
  void WakeLinkWaiter();
  static std::unique_ptr<web::http::client::http_client_config> MakeRelayClientConfig();
  void LoadSubNodes_AssumesLocked(EndpointMap& table);
  std::string RegisterAtHub();
  void OnLinkOpened(ConnectionHandle handle);
  void OnLinkFailed(ConnectionHandle handle);
  void OnLinkMessage(ConnectionHandle handle, const std::string& payload, bool binary);
  void AnnounceSubNodes();
  void AnswerPendingOnLinkLoss();
  // Closes the link and joins "hub-con". Without a deadline it waits for the close handler;
  // with one, a link still open at the deadline is cut off: its loop is stopped and the
  // connection ended as its close handler would have ended it.
  void EndLink(const std::optional<std::chrono::steady_clock::time_point>& deadline);
  // Starts the closing handshake of every relayed client; returns at once.
  void BeginClosingRelayedClients();
  // Takes every relayed client out of the table and ends it by the deadline.
  void EndRelayedClients(std::chrono::steady_clock::time_point deadline);
  // The utility interface's answer to a request (UtilityServer.cpp).
  TUtilityHttp::FAnswer UtilityAnswer(const std::string& method, const std::string& path) const;
  TUtilityHttp::FAnswer GetInfoAnswer() const;
  TUtilityHttp::FAnswer GetSubNodesAnswer(const std::string& path) const;

  std::unique_ptr<web::http::client::http_client_config> relayClientConfig;
  // Cancelled by RequestStop: the registration and the relayed HTTP requests use its token.
  std::unique_ptr<pplx::cancellation_token_source> stopSource;
  // Held by the link's open handler around adopting a connection, and by CleanupClient
  // around its close requests, so that a link opening during shutdown is either adopted
  // before the close or refused. Taken before the protocol's locks.
  std::mutex linkStateMutex;
  std::atomic<bool> mStopping{false};
  // The close reason the hub sent last; written on "hub-con", read by the connecting thread.
  ThreadSafeProperty<std::string, std::mutex> lastCloseReason;
  // At most one Warning a minute for each bound the hub runs into.
  class FWarningRate
  {
   public:
    // True when the last true answer is a minute old (or there was none).
    bool Due();

   private:
    std::atomic<int64_t> nextMs{0};
  };

  std::string publicAddress;
  std::string hubAddress;
  std::string hostName;
  std::string description;
  std::filesystem::path nodeDir;
  // Settings, read once when the configuration loads.
  std::size_t relayedClientsMax = serverhub::RelayedClientsMaxDefault;
  std::size_t relayedRequestsMax = serverhub::RelayedRequestsMaxDefault;
  std::size_t subnodeMessageBytesMax = serverhub::SubnodeMessageBytesMaxDefault;
  std::size_t relayedAnswerBytesMax = serverhub::RelayedAnswerBytesMaxDefault;
  std::size_t hubUnsentBytesMax = serverhub::HubUnsentBytesMaxDefault;
  std::size_t subnodeUnsentBytesMax = serverhub::SubnodeUnsentBytesMaxDefault;
  std::size_t allSubnodesUnsentBytesMax = serverhub::AllSubnodesUnsentBytesMaxDefault;
  FWarningRate relayedClientsWarning;
  FWarningRate relayedRequestsWarning;
  FWarningRate hubUnsentWarning;
  FWarningRate repliesDroppedWarning;
  TRefusalLog refusalLog{{RefusalsInFullPerReference, RefusalReferencesMax, RefusalLinesPerMinuteMax}};
  std::atomic<uint64_t> nextClientSerial{0};
  // Guards hubBacklog, and is held from its decision on a message through the message's send,
  // so that messages are counted in the order they are queued.
  std::mutex hubBacklogMutex;
  serverhub::THubBacklog hubBacklog;
  // Before the table: its clients' messages release into it.
  serverhub::TSubnodeUnsent subnodeUnsent{serverhub::SubnodeUnsentBytesMaxDefault,
                                          serverhub::AllSubnodesUnsentBytesMaxDefault};
  // Written by the connecting thread, read by the utility interface's thread.
  ThreadSafeProperty<std::string, std::mutex> nodeId;
  // Filled once while the configuration loads, then only read.
  ThreadSafeProperty<EndpointMap, std::shared_mutex> endpoints;
  TUtilityHttp utilityServer;
  Json::Value info;
  ThreadSafeProperty<std::set<std::shared_ptr<HTTPRequest>>, std::mutex> pendingRequests;
  ThreadSafeProperty<HostedNodeMap, std::shared_mutex> hostedNodes;
  // Last: the link's event loop and its thread, stopped and joined before the fields above
  // die.
  std::unique_ptr<FHubLink, FHubLinkDeleter> hub;
};

// The Server header of the relay's own error answers: "ekvarnode 1.4.3".
web::http::http_headers GetErrorHeaders();
// The JSON form of an HTTP response sent back to the hub.
namespace serverhub
{
Json::Value ConstructHTTP(int statusCode, const std::string& statusMsg, const std::string& body,
                          const web::http::http_headers& headers);
}  // namespace serverhub

// The one compact line of JSON the node sends and serves, ending in a line feed.
std::string NodeJsonLine(const Json::Value& value);
