// The hub link: one WebSocket over TLS to the Vudide Zuz, on which the node is the Y
// protocol's server side. Every message is one binary frame, counted in what waits for the hub
// (serverhub::THubBacklog) from when it is queued until the library has let go of it.

#include "node/TNode.h"

#include "ground/ThreadName.h"
#include "node/MaskedFrame.h"
#include "node/TlsFloor.h"
#include "yprotocol/YProtocolTypes.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>

#include <condition_variable>
#include <thread>
#include <type_traits>

namespace
{
using HubClient = websocketpp::client<websocketpp::config::asio_tls_client>;
static_assert(std::is_same_v<HubClient::message_ptr, std::shared_ptr<serverhub::FramedMessage>>);
using SslContext = boost::asio::ssl::context;
using serverhub::THubBacklog;

constexpr long HubOpenHandshakeTimeoutMs = 2000;
constexpr long HubCloseHandshakeTimeoutMs = 1000;
constexpr uint16_t CloseUnsupportedData = 1003;
constexpr uint16_t CloseAlreadyLinked = 1000;

// The sender of the message a send on this thread is for, and the bound's decision on it,
// while SendAs runs: the protocol makes the message's text and hands it to the transport on
// the caller's thread.
struct FSending
{
  const THubBacklog::FMessage* sender = nullptr;
  std::optional<THubBacklog::FDecision> decision;
};
thread_local FSending* sending = nullptr;

// Released once per attempt by the link's open or fail handler; the connecting thread
// takes it. A stop request ends the wait as well.
class FLinkSemaphore
{
 public:
  void Reset()
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = false;
  }
  void Release()
  {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  }
  // Wakes a waiter to look at the stop flag again.
  void Wake()
  {
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
  }
  void Acquire(const std::atomic<bool>& stop)
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return released || stop.load(); });
    released = false;
  }

 private:
  std::mutex mutex;  // guards released; a leaf lock
  std::condition_variable changed;
  bool released = false;
};

// The hub's certificate must chain to a trusted root (the system's store; OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR name others) and name the host the link goes to; the
// link speaks TLS 1.2 or newer.
std::shared_ptr<SslContext> MakeHubContext(const std::string& host)
{
  auto context = std::make_shared<SslContext>(SslContext::tls_client);
  context->set_options(SSL_OP_ALL | SSL_OP_NO_SSLv3);
  serverhub::SetTlsVersionFloor(context->native_handle());
  context->set_default_verify_paths();
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  context->set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return context;
}
}  // namespace

struct TNode::FHubLink
{
  HubClient hubClient;
  // The context of the current link connection; set under threadMutex before the
  // connection is created.
  std::shared_ptr<SslContext> tlsContext;
  FLinkSemaphore linkSemaphore;
  // Guards loopEnded, and is taken by the close handler to wake a waiting EndLink; taken
  // before the protocol client's handle lock. The loop runs out of work once the link's
  // connection has ended and its handlers have run.
  std::mutex loopMutex;
  std::condition_variable linkEndCv;
  bool loopEnded = false;
  // Guards hubThread's start, the loop's stop and the thread's join; taken alone.
  std::mutex threadMutex;
  std::thread hubThread;  // last: joined before the endpoint dies

  // Under threadMutex.
  void StartThread_AssumesLocked()
  {
    {
      std::lock_guard<std::mutex> lock(loopMutex);
      loopEnded = false;
    }
    hubThread = std::thread([this] {
      ythread::SetCurrentThreadName("hub-con");
      hubClient.run();
      {
        std::lock_guard<std::mutex> lock(loopMutex);
        loopEnded = true;
      }
      linkEndCv.notify_all();
    });
  }
  void NotifyLinkEnd()
  {
    {
      std::lock_guard<std::mutex> lock(loopMutex);
    }
    linkEndCv.notify_all();
  }
  // Until the loop has ended, ended() holds or the deadline has come.
  template <typename Predicate>
  void WaitForLinkEnd(std::chrono::steady_clock::time_point deadline, Predicate ended)
  {
    std::unique_lock<std::mutex> lock(loopMutex);
    linkEndCv.wait_until(lock, deadline, [&] { return loopEnded || ended(); });
  }
  void StopAndJoin_AssumesLocked()
  {
    if (!hubThread.joinable()) return;
    hubClient.stop();
    hubThread.join();
  }
  ~FHubLink()
  {
    std::lock_guard<std::mutex> lock(threadMutex);
    StopAndJoin_AssumesLocked();
  }
};

void TNode::FHubLinkDeleter::operator()(FHubLink* link) const { delete link; }

void TNode::CreateHubLink()
{
  hub.reset(new FHubLink());
  HubClient& client = hub->hubClient;
  FHubLink* link = hub.get();

  client.clear_access_channels(websocketpp::log::alevel::all);
  client.clear_error_channels(websocketpp::log::elevel::all);
  client.set_open_handshake_timeout(HubOpenHandshakeTimeoutMs);
  client.set_close_handshake_timeout(HubCloseHandshakeTimeoutMs);
  // The connection asks for its context while it is being created, before it knows its
  // address: ConnectToServerHub makes the context for the link's host first.
  client.set_tls_init_handler([link](websocketpp::connection_hdl) { return link->tlsContext; });
  client.set_open_handler([this](websocketpp::connection_hdl handle) { OnLinkOpened(handle); });
  client.set_fail_handler([this](websocketpp::connection_hdl handle) { OnLinkFailed(handle); });
  client.set_ping_handler([](websocketpp::connection_hdl, std::string) { return true; });
  client.set_pong_handler(
    [this](websocketpp::connection_hdl handle, std::string payload) { OnPong(handle, std::move(payload)); });
  client.set_message_handler([this](websocketpp::connection_hdl handle, HubClient::message_ptr message) {
    OnLinkMessage(handle, message->get_payload(), message->get_opcode() == websocketpp::frame::opcode::binary);
  });
  client.set_close_handler([this, link](websocketpp::connection_hdl handle) {
    OnClose(handle);
    link->NotifyLinkEnd();
  });
  client.set_max_message_size(serverhub::HubMessageBytesMaxDefault);
  client.init_asio();
}

void TNode::SetHubMessageBytesMax(std::size_t bytes)
{
  // A larger message closes the link with 1009 ("message too big"); the node links again.
  hub->hubClient.set_max_message_size(bytes);
}

void TNode::WakeLinkWaiter() { hub->linkSemaphore.Wake(); }

std::error_code TNode::SendMessage(ConnectionHandle handle, const std::string& text)
{
  // Framed before the lock: the copy and the masking of a large answer hold no other sender up.
  const HubClient::message_ptr message = serverhub::MaskedFrame(text, websocketpp::frame::opcode::binary);
  THubBacklog::FMessage own;
  const THubBacklog::FMessage& sender = sending && sending->sender ? *sending->sender : own;
  THubBacklog::FMessage counted = sender;
  counted.bytes = message->get_header().size() + message->get_payload().size();

  std::error_code error;
  std::lock_guard<std::mutex> lock(hubBacklogMutex);
  // Decided and queued in one step: no other message can take the room between the two.
  const THubBacklog::FDecision decision = hubBacklog.Queue(counted, hubUnsentBytesMax);
  if (sending && sending->sender) {
    sending->decision = decision;
    // One message is the sender's; anything else sent on the way is the node's own.
    sending->sender = nullptr;
  }
  if (!decision.queue) return error;
  // Adds its bytes to the link's written count once the library has let go of it.
  serverhub::ReleaseOf(message).released = [written = hubBacklog.Written(), bytes = counted.bytes] {
    written->fetch_add(bytes);
  };
  hub->hubClient.send(handle, message, error);
  if (error) {
    // Not in the library's queue: it is not counted, and adds nothing when it goes.
    hubBacklog.Unqueue();
    serverhub::ReleaseOf(message).released = nullptr;
  }
  return error;
}

std::error_code TNode::SendFormed(ConnectionHandle handle, yserver::EServerMessageType type, const std::string& text)
{
  const bool reply = type == yserver::EServerMessageType::Response || type == yserver::EServerMessageType::Error;
  // A relayed HTTP answer is its sender's already (SendAs).
  if (!reply || (sending && sending->sender)) return SendMessage(handle, text);
  THubBacklog::FMessage sender;
  sender.sender = THubBacklog::ESender::Reply;
  std::error_code error;
  const auto decision = SendAs(sender, [&] { error = SendMessage(handle, text); });
  if (decision && !decision->queue && repliesDroppedWarning.Due()) {
    std::size_t ownHeld = 0;
    {
      std::lock_guard<std::mutex> lock(hubBacklogMutex);
      ownHeld = hubBacklog.HeldByNode();
    }
    Log(logs::EVerbosity::Warning,
        "Dropped a reply of %zu bytes to the hub: the node's own answers and replies that the hub has not read hold "
        "%zu bytes, and with it more than max-hub-unsent-bytes (%zu) would; the hub does not read what it asked for",
        decision->bytes, ownHeld, hubUnsentBytesMax);
  }
  return error;
}

bool TNode::ErrorLoggedInFull(const Json::Value& error)
{
  // The message names what was refused (a reference, a subnode), cut to its bound already.
  return refusalLog.Refused(error.get("message", "").asString());
}

void TNode::ReportRefusals()
{
  for (const TRefusalLog::FCount& count : refusalLog.Counts())
    Log(logs::EVerbosity::Warning, "Refused %zu more requests of the hub naming %s (not logged one by one)",
        count.refused, count.address.c_str());
}

std::optional<THubBacklog::FDecision> TNode::SendAs(const THubBacklog::FMessage& sender,
                                                    const std::function<void()>& send)
{
  struct FScope
  {
    explicit FScope(FSending& state) { sending = &state; }
    ~FScope() { sending = nullptr; }
  };
  FSending state;
  state.sender = &sender;
  {
    FScope scope(state);
    send();
  }
  return state.decision;
}

std::size_t TNode::HubUnsentBytes()
{
  std::lock_guard<std::mutex> lock(hubBacklogMutex);
  return hubBacklog.Held();
}

std::size_t TNode::HubUnsentBytesOf(const std::string& reference)
{
  std::lock_guard<std::mutex> lock(hubBacklogMutex);
  return hubBacklog.HeldBy(reference);
}

void TNode::CloseHubShare(uint64_t serial)
{
  std::lock_guard<std::mutex> lock(hubBacklogMutex);
  hubBacklog.CloseClient(serial);
}

void TNode::ResetHubShares()
{
  std::lock_guard<std::mutex> lock(hubBacklogMutex);
  hubBacklog.Reset();
}

bool TNode::SendPing(ConnectionHandle handle)
{
  std::error_code error;
  hub->hubClient.ping(handle, std::to_string(yserver::MonotonicMs()), error);
  return !error;
}

bool TNode::Connect(yserver::YProtocolClient* client)
{
  std::error_code error;
  HubClient::connection_ptr connection = hub->hubClient.get_con_from_hdl(client->ConnectionHandle(), error);
  return !error && connection;
}

void TNode::DoDisconnect(ConnectionHandle handle, uint16_t code, const std::string& reason)
{
  std::error_code ignored;
  hub->hubClient.close(handle, code, reason, ignored);
}

void TNode::AddRemoveConnection(ConnectionHandle handle, bool add)
{
  if (add) {
    YProtocol::AddRemoveConnection(handle, true);
    return;
  }

  std::error_code error;
  HubClient::connection_ptr connection = hub->hubClient.get_con_from_hdl(handle, error);
  if (!error && connection) {
    const std::string remote = connection->get_remote_close_reason();
    {
      ScopedLock lock(lastCloseReason);
      *lastCloseReason = remote;
    }
    Log(logs::EVerbosity::Important, "Vudide Zuz connection closed: %s/%s", remote.c_str(),
        connection->get_local_close_reason().c_str());
  } else {
    Log(logs::EVerbosity::Important, "Vudide Zuz connection closed: %s/%s", lastCloseReason.getCopy().c_str(),
        "destroyed");
  }
  AnswerPendingOnLinkLoss();
  YProtocol::AddRemoveConnection(handle, false);
}

void TNode::OnLinkOpened(ConnectionHandle handle)
{
  {
    std::lock_guard<std::mutex> lock(linkStateMutex);
    if (mStopping.load()) {
      // CleanupClient may already have passed: a link adopted now would stay open.
      DoDisconnect(handle, yserver::CloseShuttingDown, "Node cleanup");
    } else if (Connected()) {
      // Adopting it would close the current link and wait for that close, which only this
      // thread can deliver. One attempt runs at a time, so this is a stray connection.
      DoDisconnect(handle, CloseAlreadyLinked, "Already connected!");
    } else {
      // A new link's queue is empty: its count starts again.
      ResetHubShares();
      AddRemoveConnection(handle, true);
      try {
        Reconnect(handle);
      } catch (const std::exception&) {
        // The connection is already gone; the client stays connecting and the attempt fails.
      }
    }
  }
  hub->linkSemaphore.Release();
}

void TNode::OnLinkFailed(ConnectionHandle handle)
{
  std::error_code error;
  HubClient::connection_ptr connection = hub->hubClient.get_con_from_hdl(handle, error);
  if (!error && connection) {
    {
      ScopedLock lock(lastCloseReason);
      *lastCloseReason = connection->get_remote_close_reason();
    }
    Log(logs::EVerbosity::Debug, "Vudide Zuz link failed: %s", connection->get_ec().message().c_str());
  }
  hub->linkSemaphore.Release();
}

void TNode::OnLinkMessage(ConnectionHandle, const std::string& payload, bool binary)
{
  if (binary)
    ProcessClientMessage(payload);
  else
    Disconnect(CloseUnsupportedData, "Unsupported data type!");
}

void TNode::ConnectToServerHub()
{
  if (mStopping.load()) throw yserver::InternalError("Node is shutting down");
  const std::string id = RegisterAtHub();
  if (mStopping.load()) throw yserver::InternalError("Node is shutting down");

  FHubLink& link = *hub;
  {
    std::lock_guard<std::mutex> lock(link.threadMutex);
    // A loop left from a link that ended by itself; CleanupClient normally joined it.
    link.StopAndJoin_AssumesLocked();
    link.hubClient.reset();
    link.linkSemaphore.Reset();

    const std::string url = "wss://" + hubAddress + "/link/" + serverhub::EncodePathSegment(id);
    std::error_code error;
    HubClient::connection_ptr connection;
    try {
      link.tlsContext = MakeHubContext(websocketpp::uri(url).get_host());
      connection = link.hubClient.get_connection(url, error);
    } catch (const std::exception&) {
      error = websocketpp::error::make_error_code(websocketpp::error::invalid_uri);
    }
    if (error) throw ConfigError("Could not create a connection to Vudide Zuz at " + hubAddress + " with ID " + id);
    link.hubClient.connect(connection);
    StartConnect();
    link.StartThread_AssumesLocked();
  }

  link.linkSemaphore.Acquire(mStopping);
  if (!Connected()) {
    FailConnect();
    {
      std::lock_guard<std::mutex> lock(link.threadMutex);
      link.StopAndJoin_AssumesLocked();
    }
    throw yserver::InternalError("Could not connect to Vudide Zuz: " + lastCloseReason.getCopy());
  }

  Log(logs::EVerbosity::Important, "Successfully connected to Vudide Zuz at %s with node ID %s(%s)", hubAddress.c_str(),
      id.c_str(), hostName.c_str());
  AnnounceSubNodes();
}

void TNode::AnnounceSubNodes()
{
  SharedScopedLock lock(endpoints);
  for (const auto& [name, endpoint] : *endpoints) {
    Json::Value data(Json::objectValue);
    data["name"] = endpoint.name;
    data["group"] = endpoint.group;
    data["port"] = Json::Int64(endpoint.externalPort);
    data["secure"] = endpoint.secure;
    data["pingable"] = !endpoint.pingUri.empty();
    TriggerEvent(yserver::Event("endpoint-added", data));
  }
}

void TNode::CloseLink()
{
  std::lock_guard<std::mutex> lock(linkStateMutex);
  CloseAllConnections();
  Disconnect(yserver::CloseShuttingDown, "Node cleanup");
}

void TNode::CleanupClient() { EndLink(std::nullopt); }

void TNode::EndLink(const std::optional<std::chrono::steady_clock::time_point>& deadline)
{
  CloseLink();

  FHubLink& link = *hub;
  {
    std::lock_guard<std::mutex> lock(link.threadMutex);
    if (!link.hubThread.joinable()) return;
  }
  if (!deadline) {
    // The close handler clears the handle; it needs the loop, so the loop stops only after.
    // The library's close and TLS time-outs bound this wait.
    WaitForConnectionEnd();
    std::lock_guard<std::mutex> lock(link.threadMutex);
    link.StopAndJoin_AssumesLocked();
    return;
  }

  const auto closed = [this] { return YProtocolClient::ConnectionHandle().expired(); };
  link.WaitForLinkEnd(*deadline, closed);
  {
    std::lock_guard<std::mutex> lock(link.threadMutex);
    link.StopAndJoin_AssumesLocked();
  }
  // A hub that has not finished its closing handshake: with the loop stopped nothing else
  // touches the connection, and nothing will run its close handler. End it here the same
  // way, so that the link is closed and its pending requests are answered.
  const ConnectionHandle handle = YProtocolClient::ConnectionHandle();
  if (handle.expired()) return;
  Log(logs::EVerbosity::Warning, "Vudide Zuz did not finish closing the link in time: cut off");
  OnClose(handle);
}
