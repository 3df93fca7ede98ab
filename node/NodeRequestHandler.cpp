#include "node/NodeRequestHandler.h"

#include "node/HostedNode.h"
#include "node/TNode.h"

#include <stdexcept>

using yserver::Request;
using yserver::RequestError;

TNodeRequestHandler::TNodeRequestHandler()
{
  RegisterDeferredMethod("connect", noderelay::HandleConnect, ConnectionSchema());
  RegisterMethod("disconnect", noderelay::HandleDisconnect, DisconnectSchema());
  RegisterMethod("ws", noderelay::HandleWs, WsMessageSchema());
  RegisterDeferredMethod("http", noderelay::HandleHttp, HTTPSchema());
}

namespace noderelay
{
namespace
{
// The close code of a connection that ended without a close frame.
constexpr uint16_t CloseAbnormal = 1006;

std::shared_ptr<serverhub::HostedNode> FindClient(TNode& node, const std::string& reference)
{
  SharedScopedLock lock(node.HostedNodes());
  const auto found = node.HostedNodes()->find(reference);
  return found == node.HostedNodes()->end() ? nullptr : found->second;
}

// Holds the client's lock for the whole attempt, so its close task (which takes the lock
// too) waits until the hub has had the reply.
void ConnectTask(TNode& node, const Request& request, const std::shared_ptr<serverhub::HostedNode>& client,
                 const serverhub::ChildEndpointInfo& endpoint, const std::string& reference)
{
  ScopedLock lock(*client);
  // Until the attempt has started, nothing would ever take the client out of the table
  // again, and its reference would stay taken for good.
  bool started = false;
  try {
    if (node.StopRequested()) throw std::runtime_error("Node is shutting down");
    const std::string uri = request.GetParam("uri").asString();
    CheckRelativeUri(uri);
    // Concatenated rather than formatted into a fixed buffer: a long URI must not be cut.
    const std::string url = std::string(endpoint.secure ? "wss" : "ws") + "://" + endpoint.ip + ":" +
                            std::to_string(endpoint.port) + "/" + uri;
    client->TryConnect(url);
    started = true;
    node.Log(logs::EVerbosity::Info, "New WS client with id %s connected to subnode %s!", reference.c_str(),
             endpoint.name.c_str());
    node.Reply(request, Json::Value(reference));
  } catch (const std::exception& e) {
    node.ReplyError(request, std::string("Failed to connect: ") + e.what(), Json::Value());
  } catch (...) {
    node.ReplyError(request, "Failed to connect - unknown error occured", Json::Value());
  }
  if (!started) {
    // The hub learns that the client has ended as it does for a subnode that could not be
    // reached: after the reply, with 1006 (no close frame, so no reason).
    node.TriggerWsClosed(reference, client, CloseAbnormal, "");
  }
}
}  // namespace

void CheckRelativeUri(const std::string& uri)
{
  for (const char c : uri) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) throw std::invalid_argument("URI holds a blank or a control character");
  }
}

void HandleConnect(TNode& node, const Request& request)
{
  // Refused before anything is made.
  if (!node.TakesRelayWork()) throw RequestError(request, "Node is shutting down");
  const std::string target = request.GetParam("target").asString();
  const serverhub::ChildEndpointInfo endpoint = node.GetEndpoint(target);
  if (endpoint.port == 0) throw RequestError(request, "Could not find a sub node by name " + target);
  const std::string reference = request.GetParam("ref").asString();

  // Every client in the table holds a thread and descriptors of the node's own until its
  // close task has run: the table is what the bound counts. A client is built only once the
  // table has room for it, so a refused "connect" costs no TLS context or event loop. The
  // table is looked at again when the client goes in; only this handler adds clients, on the
  // link's one thread, so the second look finds the room of the first at least.
  bool taken = false;
  bool full = false;
  const auto refuse = [&] {
    if (taken) throw RequestError(request, "Node ID " + reference + " is taken!");
    if (full) {
      node.WarnRelayedClientsFull();
      throw RequestError(request, "Too many relayed clients (limit " + std::to_string(node.RelayedClientsMax()) + ")");
    }
  };
  {
    SharedScopedLock lock(node.HostedNodes());
    const TNode::HostedNodeMap& table = *node.HostedNodes();
    taken = table.count(reference) != 0;
    full = !taken && table.size() >= node.RelayedClientsMax();
  }
  refuse();

  // Numbered, and its callbacks set, before it goes in the table, where other threads read it.
  const uint64_t serial = node.NextClientSerial();
  std::shared_ptr<serverhub::HostedNode> client;
  try {
    client = endpoint.secure ? serverhub::MakeTLSHostedNode(reference, endpoint, serial, node.NewSubnodeShare(),
                                                            node.SubnodeMessageBytesMax())
                             : serverhub::MakePlainHostedNode(reference, endpoint, serial, node.NewSubnodeShare(),
                                                              node.SubnodeMessageBytesMax());
  } catch (const std::exception& e) {
    throw RequestError(request, std::string("Failed to start web socket client: ") + e.what());
  } catch (...) {
    throw RequestError(request, "Unknown failure tryiung to start web socket client!");
  }
  TNode* owner = &node;
  client->closeCallback = [owner, reference, serial](uint16_t code, const std::string& reason) {
    owner->CloseConnection(reference, serial, code, reason);
  };
  client->messageCallback = [owner, reference, serial](const std::string& payload, bool text) {
    owner->NodeMessage(reference, serial, payload, text);
  };

  {
    ScopedLock lock(node.HostedNodes());
    TNode::HostedNodeMap& table = *node.HostedNodes();
    taken = table.count(reference) != 0;
    full = !taken && table.size() >= node.RelayedClientsMax();
    if (!taken && !full) table.emplace(reference, client);
  }
  refuse();

  // The node outlives its workers: its destructor shuts them down first.
  node.DoAsyncTask(
    [owner, request, client, endpoint, reference] { ConnectTask(*owner, request, client, endpoint, reference); });
}

Json::Value HandleDisconnect(TNode& node, const Request& request)
{
  const std::string reference = request.RawParameters().asString();
  const std::shared_ptr<serverhub::HostedNode> client = FindClient(node, reference);
  if (!client) throw RequestError(request, "No such client to disconnect!");

  std::error_code error;
  {
    ScopedLock lock(*client);
    error = client->Close(yserver::CloseShuttingDown, "Node client closed", /*join=*/false);
  }
  if (error) throw RequestError(request, error.message());
  return Json::Value();
}

Json::Value HandleWs(TNode& node, const Request& request)
{
  const std::string reference = request.GetParam("client").asString();
  const std::shared_ptr<serverhub::HostedNode> client = FindClient(node, reference);
  if (!client) throw RequestError(request, "No such client '" + reference + "' on this node!");

  using ERoom = serverhub::TSubnodeUnsent::ERoom;
  std::error_code error;
  ERoom room = ERoom::Taken;
  {
    ScopedLock lock(*client);
    error = client->Message(request.GetParam("msg").asString(), room);
    // A subnode that does not read what its client is sent: the client goes, rather than the
    // node holding the hub's messages for it without end.
    if (room == ERoom::OverClient &&
        !client->StartBoundClose(serverhub::CloseUnsentOverBound, serverhub::ReasonSubnodeUnsentOverBound))
      node.Log(logs::EVerbosity::Warning,
               "Closed relayed client %s of subnode %s with %u: with the hub's message, more than %zu bytes would wait "
               "to be sent to the subnode (max-subnode-unsent-bytes)",
               reference.c_str(), client->Endpoint().name.c_str(), unsigned(serverhub::CloseUnsentOverBound),
               node.SubnodeUnsentBytesMax());
  }
  // Subnodes that do not read, together: the client that holds the most of it goes, which may be
  // another than this one.
  if (room == ERoom::OverTotal) node.CloseForSubnodesBacklog();
  if (room == ERoom::OverClient)
    throw RequestError(request,
                       "Sending request failed: too much data waiting for the subnode (max-subnode-unsent-bytes)");
  if (room == ERoom::OverTotal)
    throw RequestError(
      request, "Sending request failed: too much data waiting for the subnodes (max-all-subnodes-unsent-bytes)");
  if (error) throw RequestError(request, "Sending request failed: " + error.message());
  return Json::Value();
}
}  // namespace noderelay

void TNode::CloseConnection(std::string reference, uint64_t serial, uint16_t code, const std::string& reason)
{
  DoAsyncTask([this, reference, serial, code, reason] {
    // The client stays in the table, its reference taken, until its "ws-closed" goes (see
    // TriggerWsClosed); an entry of another number is another client's.
    std::shared_ptr<serverhub::HostedNode> client;
    {
      SharedScopedLock lock(hostedNodes);
      const auto found = hostedNodes->find(reference);
      if (found != hostedNodes->end() && found->second->serial == serial) client = found->second;
    }
    // What it sent is still on its way to the hub, but nothing more comes from it.
    CloseHubShare(serial);
    if (client) {
      Log(logs::EVerbosity::Info, "WS client with id %s disconnected from subnode %s!", reference.c_str(),
          client->Endpoint().name.c_str());
      ScopedLock lock(*client);
      // Joins the client thread: every "client-ws" of this connection has gone out.
      client->Close(yserver::CloseShuttingDown, "Hiss", /*join=*/true);
    }
    {
      std::lock_guard<std::mutex> lock(hubBacklogMutex);
      hubBacklog.EndClient(serial);
    }

    TriggerWsClosed(reference, client, code, reason);
  });
}

void TNode::CloseForHubBacklog(const std::string& reference, uint64_t serial, std::size_t held, std::size_t backlog)
{
  std::shared_ptr<serverhub::HostedNode> client;
  {
    SharedScopedLock lock(hostedNodes);
    const auto found = hostedNodes->find(reference);
    if (found != hostedNodes->end() && found->second->serial == serial) client = found->second;
  }
  // Its close handler tells the hub, behind the backlog. Only the first close is logged.
  if (client && !client->StartBoundClose(serverhub::CloseUnsentOverBound, serverhub::ReasonHubUnsentOverBound))
    Log(logs::EVerbosity::Warning,
        "Closed relayed client %s of subnode %s with %u: it held %zu of the %zu bytes waiting to be sent to the hub, "
        "the most of any client (at most %zu, max-hub-unsent-bytes)",
        reference.c_str(), client->Endpoint().name.c_str(), unsigned(serverhub::CloseUnsentOverBound), held, backlog,
        hubUnsentBytesMax);
}

void TNode::CloseForSubnodesBacklog()
{
  std::shared_ptr<serverhub::HostedNode> largest;
  std::size_t held = 0;
  {
    SharedScopedLock lock(hostedNodes);
    for (const auto& [reference, client] : *hostedNodes) {
      const std::size_t bytes = client->UnsentBytes();
      if (bytes > held) {
        held = bytes;
        largest = client;
      }
    }
  }
  // What clients no longer in the table hold is freed as their connections end. Only the first
  // close is logged.
  if (largest && !largest->StartBoundClose(serverhub::CloseUnsentOverBound, serverhub::ReasonSubnodesUnsentOverBound))
    Log(logs::EVerbosity::Warning,
        "Closed relayed client %s of subnode %s with %u: it held %zu of the %zu bytes waiting to be sent to the "
        "subnodes, the most of any client (at most %zu, max-all-subnodes-unsent-bytes)",
        largest->Reference().c_str(), largest->Endpoint().name.c_str(), unsigned(serverhub::CloseUnsentOverBound), held,
        SubnodeUnsentBytes(), allSubnodesUnsentBytesMax);
}

void TNode::TriggerWsClosed(const std::string& reference, const std::shared_ptr<serverhub::HostedNode>& client,
                            uint16_t code, const std::string& reason)
{
  Json::Value data(Json::objectValue);
  data["client"] = reference;
  data["close-type"] = Json::Int(code);
  data["reason"] = reason;
  if (!client) {
    TriggerEvent(yserver::Event("ws-closed", data));
    return;
  }
  // Queued and freed in one step under the table's lock, which "connect" takes to look for the
  // reference: a "connect" before it finds the reference taken, and one after it is answered
  // behind this close. A hub that gives the reference to a new client as soon as the node takes
  // it, or as soon as it has this close, never takes the new client for the closed one, nor is
  // refused.
  ScopedLock lock(hostedNodes);
  TriggerEvent(yserver::Event("ws-closed", data));
  const auto found = hostedNodes->find(reference);
  if (found != hostedNodes->end() && found->second == client) hostedNodes->erase(found);
}

void TNode::NodeMessage(std::string reference, uint64_t serial, const std::string& payload, bool text)
{
  // A client closed for the bound sends nothing more; its message is not even made.
  {
    std::lock_guard<std::mutex> lock(hubBacklogMutex);
    if (hubBacklog.ClientClosed(serial)) return;
  }
  Json::Value data(Json::objectValue);
  data["client"] = reference;
  data["text"] = text;
  data["msg"] = payload;
  serverhub::THubBacklog::FMessage sender;
  sender.sender = serverhub::THubBacklog::ESender::Client;
  sender.client = serial;
  sender.reference = reference;
  // A hub that reads slowly while a subnode sends fast (a wallet's "List" asked for again and
  // again): the client that holds most of the backlog goes, not the one that happens to speak
  // next, nor one that a burst of relayed HTTP answers finds there.
  const auto decision = SendAs(sender, [&] { TriggerEvent(yserver::Event("client-ws", data)); });
  // The backlog as the message found it, with the message.
  if (decision && decision->close != 0)
    CloseForHubBacklog(decision->closeReference, decision->close, decision->closeHeld,
                       decision->held + (decision->queue ? 0 : decision->bytes));
}
