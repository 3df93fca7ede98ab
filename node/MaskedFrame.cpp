/*
 * Builds a client's WebSocket frames by hand and tells when each message is destroyed. MaskedFrame
 * masks the text into a message whose shared_ptr carries an FReleaseWhenGone; the sender sets its
 * callback through ReleaseOf, and it runs when the last reference goes. ClientFrameBytes computes
 * the same size without building a frame.
 */
#include "node/MaskedFrame.h"

#include <websocketpp/concurrency/basic.hpp>
#include <websocketpp/random/random_device.hpp>

#include <cassert>
#include <cstdint>

namespace serverhub
{
void FReleaseWhenGone::operator()(FramedMessage* message) const
{
  // The callback lives in the deleter, not in the message, so it can still run after the delete.
  delete message;
  if (released) released();
}

std::size_t ClientFrameBytes(std::size_t textBytes)
{
  namespace frame = websocketpp::frame;
  // A 100-byte text takes 2 + 4 + 100 = 106 bytes; a 200-byte one needs two more length bytes, 208
  // in all.
  std::size_t header = frame::BASIC_HEADER_LENGTH + sizeof(uint32_t);
  if (textBytes > frame::limits::payload_size_extended)
    header += 8;
  else if (textBytes > frame::limits::payload_size_basic)
    header += 2;
  return header + textBytes;
}

std::shared_ptr<FramedMessage> MaskedFrame(const std::string& text, websocketpp::frame::opcode::value opcode)
{
  namespace frame = websocketpp::frame;
  // Locked inside; the masking keys must be unpredictable to the peers' intermediaries.
  static websocketpp::random::random_device::int_generator<uint32_t, websocketpp::concurrency::basic> maskingKeys;
  std::shared_ptr<FramedMessage> message(new FramedMessage(FramedMessage::con_msg_man_ptr(), opcode, 0),
                                         FReleaseWhenGone{});
  frame::masking_key_type key;
  key.i = maskingKeys();
  std::string& payload = message->get_raw_payload();
  payload.resize(text.size());
  frame::byte_mask(text.begin(), text.end(), payload.begin(), key, 0);
  const frame::basic_header header(opcode, text.size(), /*fin=*/true, /*mask=*/true);
  message->set_header(frame::prepare_header(header, frame::extended_header(text.size(), key.i)));
  // Marked prepared, the message is queued as it is; otherwise the library would frame a copy.
  message->set_prepared(true);
  assert(message->get_header().size() + message->get_payload().size() == ClientFrameBytes(text.size()));
  return message;
}

FReleaseWhenGone& ReleaseOf(const std::shared_ptr<FramedMessage>& message)
{
  FReleaseWhenGone* deleter = std::get_deleter<FReleaseWhenGone>(message);
  assert(deleter);
  return *deleter;
}
}  // namespace serverhub
