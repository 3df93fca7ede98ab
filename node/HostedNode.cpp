/*
 * Holds what client connections share: the reasons for closes over a bound, the record of such a
 * close, and the joining of the client thread. A derived class supplies the connection and must
 * end the thread before this base is destroyed.
 */
#include "node/HostedNode.h"

#include "ground/ThreadName.h"

#include <cassert>

namespace serverhub
{
const char* const ReasonHubUnsentOverBound = "Too much data waiting for the hub";
const char* const ReasonSubnodeUnsentOverBound = "Too much data waiting for the subnode";
const char* const ReasonSubnodesUnsentOverBound = "Too much data waiting for the subnodes";

HostedNode::HostedNode(const std::string& nodeReference, const ChildEndpointInfo& endpointInfo, uint64_t clientSerial,
                       std::shared_ptr<TSubnodeUnsent::FShare> share) :
    serial(clientSerial),
    reference(nodeReference),
    endpoint(endpointInfo),
    unsentShare(std::move(share))
{
}

HostedNode::~HostedNode()
{
  // The derived client ends its thread: the thread runs the derived class's event loop.
  assert(!clientThread.joinable());
}

std::error_code HostedNode::Close(uint16_t, const std::string&, bool join)
{
  if (join) JoinClientThread();
  return {};
}

std::error_code HostedNode::StartBoundClose(uint16_t code, const std::string& reason)
{
  std::lock_guard<std::mutex> lock(boundCloseMutex);
  const std::error_code error = StartClose(code, reason);
  // A refused request leaves an earlier record as it was.
  if (!error) boundClose = FCloseCode{code, reason};
  return error;
}

std::optional<HostedNode::FCloseCode> HostedNode::BoundClose() const
{
  std::lock_guard<std::mutex> lock(boundCloseMutex);
  return boundClose;
}

void HostedNode::JoinClientThread()
{
  // A thread cannot join itself, so on the client thread this returns with the thread still
  // joinable.
  if (clientThread.joinable() && clientThread.get_id() != std::this_thread::get_id()) clientThread.join();
}

std::string ClientThreadName(const std::string& reference)
{
  // The prefix takes 8 characters, so a limit of 15 leaves 7 for the reference.
  return ("node-ws-" + reference).substr(0, ythread::ThreadNameLengthMax);
}
}  // namespace serverhub
