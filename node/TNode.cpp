#include "node/TNode.h"

#include "node/HostedNode.h"
#include "node/NodeRequestHandler.h"

#include <cpprest/http_client.h>
#include <json/writer.h>

#include <unistd.h>

#include <array>
#include <chrono>

namespace
{
// Relayed clients that have not finished their closing handshakes in this time are cut off
// at shutdown; the library's own close time-out is 2000 ms.
constexpr std::chrono::milliseconds ShutdownCloseWait{2500};

std::string ReadHostName()
{
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return buffer.data();
}
}  // namespace

TNode::TNode()
    : YProtocol(),
      YProtocolClient(this, std::make_shared<TNodeRequestHandler>()),
      TConfiguration(),
      AsyncTaskRunner(LogNode),
      relayClientConfig(MakeRelayClientConfig()),
      stopSource(std::make_unique<pplx::cancellation_token_source>())
{
  Schema() += NodeSchema();
  hostName = ReadHostName();
  CreateHubLink();
}

TNode::~TNode()
{
  Shutdown();
  // Connections leave the set through OnClose; the transport closes what is left while
  // its DoDisconnect still exists.
  CloseAllConnections();
}

void TNode::Shutdown()
{
  // Reverse order of what depends on what: no new link or hub request first, then the
  // REST threads, then the workers (which may still start or close relayed clients), and
  // the relayed clients' threads last.
  RequestStop();
  CleanupClient();
  utilityServer.Stop();
  ShutdownTaskWorkers();
  EndRelayedClients();
}

const logs::LogCategory& TNode::GetLogCategory() const { return LogNode; }

void TNode::RequestStop()
{
  if (mStopping.exchange(true)) return;
  stopSource->cancel();
  WakeLinkWaiter();
}

void TNode::EndRelayedClients()
{
  HostedNodeMap clients;
  {
    ScopedLock lock(hostedNodes);
    clients.swap(*hostedNodes);
  }
  // All closing handshakes first, so the subnodes answer in parallel, and one deadline for
  // them all: the shutdown takes no longer with many clients than with one.
  for (auto& [reference, client] : clients)
  {
    ScopedLock lock(*client);
    client->Close(yserver::CloseShuttingDown, "Node shutting down", /*join=*/false);
  }
  const auto deadline = std::chrono::steady_clock::now() + ShutdownCloseWait;
  for (auto& [reference, client] : clients)
  {
    ScopedLock lock(*client);
    client->Terminate(yserver::CloseShuttingDown, "Node shutting down", deadline);
  }
}

serverhub::ChildEndpointInfo TNode::GetEndpoint(const std::string& name) const
{
  SharedScopedLock lock(endpoints);
  const auto found = endpoints->find(name);
  return found == endpoints->end() ? serverhub::ChildEndpointInfo() : found->second;
}

std::vector<std::string> TNode::HostedReferences() const
{
  std::vector<std::string> references;
  SharedScopedLock lock(hostedNodes);
  for (const auto& [reference, client] : *hostedNodes) references.push_back(reference);
  return references;
}

std::size_t TNode::PendingRequestCount() const
{
  ScopedLock lock(pendingRequests);
  return pendingRequests->size();
}

std::string NodeJsonLine(const Json::Value& value)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  return writer.write(value);
}
