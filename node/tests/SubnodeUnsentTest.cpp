// What waits for the subnodes, without a socket: each case is a run of reservations and releases
// by relayed clients "a", "b" and "c", with each client's bound at 100 bytes and the total at
// 150; and the frames whose bytes are counted.

#include "node/MaskedFrame.h"
#include "node/SubnodeUnsent.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using serverhub::TSubnodeUnsent;
using ERoom = TSubnodeUnsent::ERoom;

namespace
{
constexpr std::size_t ClientBytesMax = 100;
constexpr std::size_t TotalBytesMax = 150;

// One call on a client's share, with the state expected right after it.
struct FStep
{
  char client;
  // Reserved when positive, released when negative.
  long bytes;
  // For a reservation, what it gets.
  ERoom room = ERoom::Taken;
  // What is held after it: by "a", and in all.
  std::size_t heldByA = 0;
  std::size_t held = 0;
};

FStep Reserve(char client, long bytes, ERoom room, std::size_t heldByA, std::size_t held)
{
  return {client, bytes, room, heldByA, held};
}
// The negated size is what marks a release; the room given here is a filler that the test doesn't
// compare.
FStep Release(char client, long bytes, std::size_t heldByA, std::size_t held)
{
  return {client, -bytes, ERoom::Taken, heldByA, held};
}

// The steps run in order on one counter, so the amounts in a step include what the earlier ones
// left held.
struct FCase
{
  const char* name;
  std::vector<FStep> steps;
};

// Both bounds can be reached exactly: with 60 held by "a", 41 more makes 101 and is refused, 40
// makes 100 and is taken. Where "a" holds 60 of 150 and asks for 50, both bounds are exceeded (110
// and 200) and the client's is the one reported. In the last case, 50 fits beside the 100 of "b"
// only if the refused 200 and 60 left nothing counted.
const FCase Cases[] = {
  {"within both bounds", {Reserve('a', 60, ERoom::Taken, 60, 60), Reserve('b', 50, ERoom::Taken, 60, 110)}},
  {"a client's messages up to its bound, not past it",
   {Reserve('a', 60, ERoom::Taken, 60, 60), Reserve('a', 41, ERoom::OverClient, 60, 60),
    Reserve('a', 40, ERoom::Taken, 100, 100)}},
  {"one message larger than the bound, with nothing held", {Reserve('a', 101, ERoom::OverClient, 0, 0)}},
  {"all the clients' up to their bound, whoever sends",
   {Reserve('a', 90, ERoom::Taken, 90, 90), Reserve('b', 61, ERoom::OverTotal, 90, 90),
    Reserve('b', 60, ERoom::Taken, 90, 150), Reserve('c', 1, ERoom::OverTotal, 90, 150)}},
  {"the client's bound is looked at first",
   {Reserve('b', 90, ERoom::Taken, 0, 90), Reserve('a', 60, ERoom::Taken, 60, 150),
    Reserve('a', 50, ERoom::OverClient, 60, 150)}},
  {"what a client releases is room for all",
   {Reserve('a', 100, ERoom::Taken, 100, 100), Reserve('b', 50, ERoom::Taken, 100, 150),
    Reserve('c', 30, ERoom::OverTotal, 100, 150), Release('a', 40, 60, 110), Reserve('c', 30, ERoom::Taken, 60, 140),
    Reserve('a', 30, ERoom::OverTotal, 60, 140), Release('b', 50, 60, 90), Reserve('a', 30, ERoom::Taken, 90, 120)}},
  {"a refusal counts nothing",
   {Reserve('a', 200, ERoom::OverClient, 0, 0), Reserve('b', 100, ERoom::Taken, 0, 100),
    Reserve('a', 60, ERoom::OverTotal, 0, 100), Reserve('a', 50, ERoom::Taken, 50, 150)}},
};

TEST(SubnodeUnsent, Cases)
{
  for (const FCase& c : Cases) {
    SCOPED_TRACE(c.name);
    // A new counter for each case, so nothing held carries over.
    TSubnodeUnsent unsent(ClientBytesMax, TotalBytesMax);
    std::map<char, std::shared_ptr<TSubnodeUnsent::FShare>> shares;
    // All three get a share even if the case doesn't use them, because the share of "a" is read
    // after every step.
    for (const char client : {'a', 'b', 'c'}) shares[client] = unsent.NewShare();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const FStep& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      TSubnodeUnsent::FShare& share = *shares.at(step.client);
      if (step.bytes > 0)
        EXPECT_EQ(share.Reserve(std::size_t(step.bytes)), step.room);
      else
        share.Release(std::size_t(-step.bytes));
      // Checked after refusals too, where a reservation that was counted in spite of its answer
      // would show.
      EXPECT_EQ(shares.at('a')->Held(), step.heldByA);
      EXPECT_EQ(unsent.Held(), step.held);
    }
  }
}

// The 80 bytes reserved first stay counted when the bounds change. Under a client bound of 90, 20
// more would make 100 and is refused; under a total of 90 it is refused again for the total, and
// 10 fits exactly.
TEST(SubnodeUnsent, BoundsSetLaterHoldForTheNextReservation)
{
  TSubnodeUnsent unsent(ClientBytesMax, TotalBytesMax);
  const auto share = unsent.NewShare();
  ASSERT_EQ(share->Reserve(80), ERoom::Taken);
  unsent.SetBounds(/*clientBytesMax=*/90, /*totalBytesMax=*/1000);
  EXPECT_EQ(share->Reserve(20), ERoom::OverClient);
  unsent.SetBounds(/*clientBytesMax=*/1000, /*totalBytesMax=*/90);
  EXPECT_EQ(share->Reserve(20), ERoom::OverTotal);
  EXPECT_EQ(share->Reserve(10), ERoom::Taken);
  EXPECT_EQ(unsent.Held(), 90u);
}

// The frame's bytes as counted are the bytes the library writes: its header with the masking key,
// and the text masked.
TEST(MaskedFrame, BytesAndMasking)
{
  namespace frame = websocketpp::frame;
  // The sizes lie on both sides of the points where the length field grows: up to 125 it sits in
  // the 2-byte header, up to 65535 it takes 2 more bytes, beyond that 8. With the 4-byte key, 126
  // bytes of text make a frame of 2 + 2 + 4 + 126 = 134.
  for (const std::size_t textBytes : {std::size_t(0), std::size_t(125), std::size_t(126), std::size_t(65535),
                                      std::size_t(65536), std::size_t(1) << 20}) {
    SCOPED_TRACE(textBytes);
    std::string text(textBytes, 'x');
    // Steps of 7 bring the changed bytes to each position of the 4-byte key: 0, 7, 14 and 21 fall
    // on 0, 3, 2 and 1.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = char(i);
    const auto message = serverhub::MaskedFrame(text, frame::opcode::text);
    const std::string& header = message->get_header();
    EXPECT_EQ(header.size() + message->get_payload().size(), serverhub::ClientFrameBytes(textBytes));
    // The library sends a prepared message as it is, without framing or masking it again.
    EXPECT_TRUE(message->get_prepared());

    const frame::basic_header basic{uint8_t(header[0]), uint8_t(header[1])};
    EXPECT_TRUE(frame::get_fin(basic));
    EXPECT_EQ(frame::get_opcode(basic), frame::opcode::text);
    ASSERT_TRUE(frame::get_masked(basic));
    frame::extended_header extended;
    // Everything after the first two bytes, the length if extended and then the key: at most 8 + 4
    // bytes.
    std::copy(header.begin() + frame::BASIC_HEADER_LENGTH, header.end(), extended.bytes);
    EXPECT_EQ(frame::get_payload_size(basic, extended), textBytes);
    const frame::masking_key_type key = frame::get_masking_key(basic, extended);
    std::string unmasked(message->get_payload().size(), '\0');
    // Masking is an XOR, so applying the same key again gives the text back.
    frame::byte_mask(message->get_payload().begin(), message->get_payload().end(), unmasked.begin(), key, 0);
    EXPECT_EQ(unmasked, text);
  }
}

TEST(MaskedFrame, ReleasedOnceWhenTheLastHolderLetsGo)
{
  int released = 0;
  auto message = serverhub::MaskedFrame("text", websocketpp::frame::opcode::binary);
  serverhub::ReleaseOf(message).released = [&released] { ++released; };
  // A second holder: the first reset must not run the callback, the second must run it once.
  auto held = message;
  message.reset();
  EXPECT_EQ(released, 0);
  held.reset();
  EXPECT_EQ(released, 1);
}
}  // namespace
