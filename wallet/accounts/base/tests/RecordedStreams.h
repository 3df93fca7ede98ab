#pragma once

// Test support: the streams of a fake IStreamSink. A stream the test opens records the frames
// sent to it and how it was closed; a stream that follows a player also gets the player's
// events, as a "player" stream does.
//
// Threads: none of its own and no lock; a sink called from several threads holds its own lock
// around each call.

#include "wallet/accounts/base/StreamSink.h"
#include "wallet/records/tests/JsonText.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet_testing
{
struct FRecordedStream
{
  bool open = true;
  std::vector<std::string> frames;
  int closeCode = 0;
  std::string closeReason;

  // The events sent on it, parsed.
  std::vector<Json::Value> Events() const
  {
    std::vector<Json::Value> events;
    for (const std::string& frame : frames) events.push_back(ParseJson(frame));
    return events;
  }
  // The events sent on it, by name.
  std::vector<std::string> EventNames() const
  {
    std::vector<std::string> names;
    for (const Json::Value& event : Events()) names.push_back(event["event"].asString());
    return names;
  }
};

class RecordedStreams
{
 public:
  // A new open stream and its handle; the stream lives as long as this object.
  std::pair<std::shared_ptr<FRecordedStream>, StreamHandle> Open()
  {
    auto stream = std::make_shared<FRecordedStream>();
    opened.push_back(stream);
    return {stream, StreamHandle(stream)};
  }
  void Follow(const StreamOwner& player, const StreamHandle& stream) { followers.emplace_back(player, stream); }

  // ---- As IStreamSink does ----------------------------------------------------------------
  void Send(const std::string& text, const StreamOwner& player, const std::vector<StreamHandle>& streams)
  {
    std::vector<StreamHandle> targets = streams;
    for (const auto& [owner, stream] : followers)
      if (!owner.owner_before(player) && !player.owner_before(owner) && !owner.expired()) targets.push_back(stream);
    for (const StreamHandle& stream : targets) {
      const auto target = Recorded(stream);
      if (target && target->open) target->frames.push_back(text);
    }
  }
  void Close(const StreamHandle& stream, uint16_t code, const std::string& reason)
  {
    const auto target = Recorded(stream);
    if (!target || !target->open) return;
    target->open = false;
    target->closeCode = code;
    target->closeReason = reason;
  }
  bool IsOpen(const StreamHandle& stream) const
  {
    const auto target = Recorded(stream);
    return target && target->open;
  }

 private:
  static std::shared_ptr<FRecordedStream> Recorded(const StreamHandle& stream)
  {
    return std::static_pointer_cast<FRecordedStream>(stream.lock());
  }

  std::vector<std::shared_ptr<FRecordedStream>> opened;
  std::vector<std::pair<StreamOwner, StreamHandle>> followers;
};
}  // namespace wallet_testing
