#include "node/TNode.h"

#include "node/HostedNode.h"
#include "node/NodeRequestHandler.h"
#include "yprotocol/YProtocolTypes.h"

#include <cpprest/http_client.h>
#include <json/writer.h>

#include <unistd.h>

#include <array>
#include <chrono>

namespace
{
// At shutdown the hub and the subnodes finish their closing handshakes at the same time, the
// hub within the first wait and the subnodes within the second; what has not ended by then is
// cut off. The whole stop, the process's own exit included, must fit in 2.5 s, and the
// library's own close time-outs (1 s towards the hub, 2 s towards a subnode, then up to 5 s
// for a TLS close) would not. A hung hub is the common case, and it learns of the end
// anyway; a subnode is a local service that answers at once unless the machine is starved,
// and its clean close is worth the extra half second.
constexpr std::chrono::milliseconds HubShutdownCloseWait{1000};
constexpr std::chrono::milliseconds SubNodeShutdownCloseWait{1500};
// Between two Warnings about a bound the hub keeps running into.
constexpr int64_t BoundWarningPeriodMs = 60000;

std::string ReadHostName()
{
  std::array<char, 256> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return buffer.data();
}
}  // namespace

TNode::TNode() :
    YProtocol(),
    YProtocolClient(this, std::make_shared<TNodeRequestHandler>()),
    TConfiguration(),
    AsyncTaskRunner(LogNode),
    relayClientConfig(MakeRelayClientConfig()),
    stopSource(std::make_unique<pplx::cancellation_token_source>()),
    utilityServer([this](const std::string& method, const std::string& path) { return UtilityAnswer(method, path); })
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
  // Every closing handshake starts first, so that the hub and the subnodes answer in
  // parallel. Then the threads end in reverse order of what depends on what: no new link or
  // hub request first, then the utility interface's thread, then the workers (which may still start or
  // close relayed clients), and the relayed clients' threads last.
  RequestStop();
  const auto start = std::chrono::steady_clock::now();
  CloseLink();
  BeginClosingRelayedClients();
  utilityServer.Stop();
  EndLink(start + HubShutdownCloseWait);
  ShutdownTaskWorkers();
  EndRelayedClients(start + SubNodeShutdownCloseWait);
}

const logs::LogCategory& TNode::GetLogCategory() const { return LogNode; }

void TNode::RequestStop()
{
  if (mStopping.exchange(true)) return;
  stopSource->cancel();
  WakeLinkWaiter();
}

void TNode::BeginClosingRelayedClients()
{
  std::vector<std::shared_ptr<serverhub::HostedNode>> clients;
  {
    SharedScopedLock lock(hostedNodes);
    for (const auto& [reference, client] : *hostedNodes) clients.push_back(client);
  }
  for (const auto& client : clients) {
    ScopedLock lock(*client);
    // A client whose connection has not started, or has ended, refuses; Terminate sees to it.
    client->Close(yserver::CloseShuttingDown, "Node shutting down", /*join=*/false);
  }
}

void TNode::EndRelayedClients(std::chrono::steady_clock::time_point deadline)
{
  HostedNodeMap clients;
  {
    ScopedLock lock(hostedNodes);
    clients.swap(*hostedNodes);
  }
  // One deadline for them all: the shutdown takes no longer with many clients than with one.
  for (auto& [reference, client] : clients) {
    ScopedLock lock(*client);
    client->Terminate(yserver::CloseShuttingDown, "Node shutting down", deadline);
  }
}

bool TNode::FWarningRate::Due()
{
  const int64_t now = int64_t(yserver::MonotonicMs());
  int64_t next = nextMs.load();
  return now >= next && nextMs.compare_exchange_strong(next, now + BoundWarningPeriodMs);
}

void TNode::WarnRelayedClientsFull()
{
  if (relayedClientsWarning.Due())
    Log(logs::EVerbosity::Warning, "Refused a relayed client: %zu at once is the limit (max-relayed-clients)",
        relayedClientsMax);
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
