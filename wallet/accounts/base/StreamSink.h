#pragma once

// The WebSocket streams as players and sessions reach them. The wallet application owns the
// endpoint and the general ("all") streams; players and sessions only send on them, so this
// is all they are given.
//
// Threads: called from request threads and the wallet's own threads, with the player's lock
// and a session's data lock held; an implementation takes no player or session lock and
// waits for no stream: what it is given to send is sent later, by the server's threads.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

// A WebSocket connection as the wallet keeps it: a weak handle that the application's
// endpoint resolves (websocketpp's connection_hdl).
using StreamHandle = std::weak_ptr<void>;
// The player whose "player" streams an event goes to, by the player object itself (a new
// player of the same name is another one); empty for none.
using StreamOwner = std::weak_ptr<const void>;

class IStreamSink
{
 public:
  virtual ~IStreamSink() = default;
  // Sends {"player", "event", "context", "time"} to every general ("all") stream; failures
  // are not reported.
  virtual void BroadcastPlayerEvent(const std::string& player, const std::string& event,
                                    const Json::Value& context) = 0;
  // One text frame, made once, for the owner's "player" streams and for each of the given
  // streams (a session's). Frames and closes reach each stream in the order of the calls; a
  // stream that is gone, closing or over its unsent bound misses it (the last is closed).
  virtual void SendStreamEvent(const std::string& text, const StreamOwner& player,
                               const std::vector<StreamHandle>& streams) = 0;
  // Closes the stream behind the frames sent to it before.
  virtual void QueueStreamClose(const StreamHandle& stream, uint16_t code, const std::string& reason) = 0;
  virtual bool IsStreamOpen(const StreamHandle& stream) const = 0;
};
