#pragma once

// The wallet's HTTP exchanges over the WebSocket server's endpoint (plain HTTP requests on the
// WebSocket port).

#include "foundation/WSServer.h"
#include "wallet/http/HttpConnection.h"

// The exchange of the connection of the server's endpoint, or null when the connection is gone.
HttpConnectionPtr WsHttpConnection(WSServer& server, WSServer::Endpoint& endpoint, const std::weak_ptr<void>& handle);
