#pragma once

// The methods the Vudide Zuz may call on the link: "connect", "disconnect" and "ws" relay
// a WebSocket of one of the hub's clients to a subnode; "http" performs an HTTP request on
// a subnode. They run on "hub-con", where the link's messages are dispatched; "connect"
// and "http" answer later from the node's workers.

#include "yprotocol/YRequestHandler.h"

#include <json/value.h>

class TNode;

class TNodeRequestHandler : public yserver::YDedicatedRequestHandler<TNode, yserver::YRequestHandler>
{
 public:
  TNodeRequestHandler();
};

namespace noderelay
{
void HandleConnect(TNode& node, const yserver::Request& request);
Json::Value HandleDisconnect(TNode& node, const yserver::Request& request);
Json::Value HandleWs(TNode& node, const yserver::Request& request);
void HandleHttp(TNode& node, const yserver::Request& request);

// A relayed URI must stay on the subnode: no scheme, no authority, no blanks or control
// characters (which would end the request line). Throws std::invalid_argument.
void CheckRelativeUri(const std::string& uri);
}  // namespace noderelay
