#pragma once

// A message the node sends as a WebSocket client (on the hub link, and to a subnode for a relayed
// client), framed and masked here rather than by the WebSocket library: the library copies a
// message it frames itself into one of its own, whose end nothing outside it sees, while one
// framed here is the very message it holds until it has been written. The message's deleter
// tells when the library has let go of it (written, or its connection gone), so what it holds
// is counted until then. The frame is the one the library would make. Only the units that hold
// the WebSocket library include this header.

#include <websocketpp/frame.hpp>
#include <websocketpp/message_buffer/alloc.hpp>
#include <websocketpp/message_buffer/message.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace serverhub
{
// The message type of the library's client endpoints, plain and TLS alike.
using FramedMessage = websocketpp::message_buffer::message<websocketpp::message_buffer::alloc::con_msg_manager>;

// The deleter of a framed message: released runs once the library has let go of it, on whatever
// thread does so, under whatever of the library's locks, so it may touch only atomics.
struct FReleaseWhenGone
{
  std::function<void()> released;

  void operator()(FramedMessage* message) const;
};

// The bytes of a text of that many bytes as one frame of a client: its header with the masking
// key, and the text.
std::size_t ClientFrameBytes(std::size_t textBytes);

// The text as one masked frame (a fresh masking key from the system's random source), with
// nothing yet to run when it is released.
std::shared_ptr<FramedMessage> MaskedFrame(const std::string& text, websocketpp::frame::opcode::value opcode);

// What runs when the library lets go of the message; set before the message is handed to it.
FReleaseWhenGone& ReleaseOf(const std::shared_ptr<FramedMessage>& message);
}  // namespace serverhub
