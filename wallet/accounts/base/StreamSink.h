#pragma once

// The WebSocket streams as players and sessions reach them. The wallet application owns the
// endpoint and the general ("all") streams; players and sessions only send on them, so this
// is all they are given.
//
// Threads: called from request threads and the wallet's own threads, with the player's lock
// and a session's data lock held; an implementation takes no player or session lock.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

// A WebSocket connection as the wallet keeps it: a weak handle that the application's
// endpoint resolves (websocketpp's connection_hdl).
using StreamHandle = std::weak_ptr<void>;

class IStreamSink
{
 public:
  virtual ~IStreamSink() = default;
  // Sends {"player", "event", "context", "time"} to every general ("all") stream; failures
  // are not reported.
  virtual void BroadcastPlayerEvent(const std::string& player, const std::string& event,
                                    const Json::Value& context) = 0;
  // One text frame on a stream; a failure sets the error (a gone connection included).
  virtual void SendStreamText(const StreamHandle& stream, const std::string& text, std::error_code& error) = 0;
  virtual void CloseStream(const StreamHandle& stream, uint16_t code, const std::string& reason,
                           std::error_code& error) = 0;
  virtual bool IsStreamOpen(const StreamHandle& stream) const = 0;
};
