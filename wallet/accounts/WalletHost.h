#pragma once

// What the wallet's accounts are given by the program that holds them: its WebSocket streams
// (IStreamSink), its asynchronous task runner and its own log lines. The accounts keep a
// reference for their whole life, so the host outlives them.

#include "framework/AsyncTaskRunner.h"
#include "ground/Logger.h"
#include "wallet/accounts/base/StreamSink.h"

#include <string>

class IWalletHost : public IStreamSink
{
 public:
  // Where session and round files are written (queues named by session id).
  virtual AsyncTaskRunner& TaskRunner() = 0;
  // Lines that the wallet logs "as the server" (its logging component); LogNano by default.
  virtual void ServerLog(logs::EVerbosity level, const std::string& text) const;
  // Sends {"event", "context", "time"} to every general ("all") stream: an event of no one
  // player's (BroadcastPlayerEvent names one).
  virtual void BroadcastEvent(const std::string& event, const Json::Value& context) = 0;
};
