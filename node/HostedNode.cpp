#include "node/HostedNode.h"

#include "ground/ThreadName.h"

#include <cassert>

namespace serverhub
{
const char* const ReasonHubUnsentOverBound = "Too much data waiting for the hub";
const char* const ReasonSubnodeUnsentOverBound = "Too much data waiting for the subnode";

HostedNode::HostedNode(const std::string& nodeReference, const ChildEndpointInfo& endpointInfo) :
    reference(nodeReference),
    endpoint(endpointInfo)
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

void HostedNode::JoinClientThread()
{
  if (clientThread.joinable() && clientThread.get_id() != std::this_thread::get_id()) clientThread.join();
}

std::string ClientThreadName(const std::string& reference)
{
  return ("node-ws-" + reference).substr(0, ythread::ThreadNameLengthMax);
}
}  // namespace serverhub
