// What waits for the hub and who gives way for it, without a socket: each case is a run of
// messages and events on one link, with the bound at 100 bytes.

#include "node/HubBacklog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using serverhub::THubBacklog;

namespace
{
// Small enough to add up by eye. It does not cap everything: the node's own message of 150 is
// expected to be queued whole.
constexpr std::size_t BoundBytes = 100;

enum class EStep
{
  Node,     // the node's own message of `bytes`
  Answer,   // a relayed HTTP answer of `bytes`
  Reply,    // the node's own reply to a request of the hub, of `bytes`
  Client,   // a message of `bytes` from relayed client `client` under `reference`
  Close,    // client `client` closed
  End,      // client `client` ended
  // An amount, not a message: it may end in the middle of one, as 59 does over messages of 30
  // each.
  Written,  // `bytes` more written
  Unqueue,  // the last message did not go out
  Reset,    // a new link
};

// The helpers below fill this by position, so a field added or moved here has to be moved in each
// of them too. `queued` and `close` are checked only after steps that queue a message.
struct FStep
{
  EStep step;
  std::size_t bytes = 0;
  uint64_t client = 0;
  std::string reference;
  // What is expected after it: whether the message went, the client to close (0: none), what
  // waits in all, and what the open client under "a" holds.
  bool queued = true;
  uint64_t close = 0;
  // Includes what closed clients left waiting, until it is written.
  std::size_t held = 0;
  // Falls to 0 when the client closes though its bytes still wait: with 40 queued by client 1,
  // closing it leaves `held` at 40 and this at 0.
  std::size_t heldByA = 0;
};

// Has no parameter for what "a" holds and expects 0, so it fits only where no open client under
// "a" has anything waiting. Reply is the same.
FStep Node(std::size_t bytes, std::size_t held) { return {EStep::Node, bytes, 0, "", true, 0, held, 0}; }
// Expects no client to be closed, whether the answer goes or is refused: answers give way
// themselves.
FStep Answer(std::size_t bytes, bool queued, std::size_t held, std::size_t heldByA = 0)
{
  return {EStep::Answer, bytes, 0, "", queued, 0, held, heldByA};
}
FStep Reply(std::size_t bytes, bool queued, std::size_t held)
{
  return {EStep::Reply, bytes, 0, "", queued, 0, held, 0};
}
// `queued` and `close` are separate because the client closed need not be the one that speaks.
// With 80 held by client 1 and 10 by client 2, another 20 from client 2 makes 110: client 1 is
// closed and the message still goes. With 60 and 10, another 50 from client 1 closes client 1
// itself and its message is dropped, so the total stays 70.
FStep Client(uint64_t client, const std::string& reference, std::size_t bytes, bool queued, uint64_t close,
             std::size_t held, std::size_t heldByA = 0)
{
  return {EStep::Client, bytes, client, reference, queued, close, held, heldByA};
}
// For steps that queue nothing. Close and End use only the client, Written only the bytes, Unqueue
// and Reset neither. The client comes before the bytes here.
FStep Event(EStep step, uint64_t client, std::size_t bytes, std::size_t held, std::size_t heldByA = 0)
{
  return {step, bytes, client, "", true, 0, held, heldByA};
}

struct FCase
{
  const char* name;
  std::vector<FStep> steps;
};

// Each step's total follows from those before it. In the replies case, closed client 1 and client
// 2 hold 90 each, so an answer of 1 is refused at 180. Replies are measured against the node's
// share alone: 60, then 20 of its own, then 20 make 100, and 1 more is refused. Writing 180 clears
// the clients' messages but leaves that 100, so a reply is still refused until 60 more are
// written.
const FCase Cases[] = {
  {"answers go while they fit, and what has been written makes room",
   {Answer(60, true, 60), Answer(40, true, 100), Answer(1, false, 100), Event(EStep::Written, 0, 60, 40),
    Answer(60, true, 100)}},
  {"a message counts until written whole, in the order queued",
   {Client(1, "a", 30, true, 0, 30, 30), Answer(30, true, 60, 30), Client(2, "b", 30, true, 0, 90, 30),
    Event(EStep::Written, 0, 59, 60, 0), Event(EStep::Written, 0, 1, 30, 0), Event(EStep::Written, 0, 30, 0)}},
  {"answers that fill the link close no client",
   {Client(1, "a", 5, true, 0, 5, 5), Client(2, "b", 5, true, 0, 10, 5), Answer(90, true, 100, 5),
    Client(1, "a", 5, true, 0, 105, 10), Client(2, "b", 5, true, 0, 110, 10), Answer(1, false, 110, 10)}},
  {"the open client that holds the most goes, not the one that speaks",
   {Client(1, "a", 80, true, 0, 80, 80), Client(2, "b", 10, true, 0, 90, 80), Client(2, "b", 20, true, 1, 110, 0),
    Client(1, "a", 5, false, 0, 110, 0), Client(2, "b", 5, true, 0, 115, 0)}},
  {"a speaker that holds the most goes, its message with it",
   {Client(1, "a", 60, true, 0, 60, 60), Client(2, "b", 10, true, 0, 70, 60), Client(1, "a", 50, false, 1, 70, 0),
    Client(1, "a", 1, false, 0, 70, 0), Client(2, "b", 1, true, 0, 71, 0)}},
  {"what the node and closed clients hold closes no open client",
   {Node(150, 150), Answer(1, false, 150), Client(1, "a", 90, true, 0, 240, 90), Event(EStep::Close, 1, 0, 240),
    Client(2, "b", 90, true, 0, 330), Client(2, "b", 10, true, 0, 340)}},
  {"a client under a reference used before starts afresh, what the former one left still waiting",
   {Client(1, "a", 40, true, 0, 40, 40), Event(EStep::Close, 1, 0, 40), Client(2, "a", 5, true, 0, 45, 5),
    Event(EStep::End, 1, 0, 45, 5), Client(2, "a", 5, true, 0, 50, 10), Event(EStep::Written, 0, 40, 10, 10),
    Client(3, "a", 1, true, 0, 11, 11)}},
  {"a client ended after its messages have gone is forgotten",
   {Client(1, "a", 10, true, 0, 10, 10), Event(EStep::Written, 0, 10, 0), Event(EStep::End, 1, 0, 0),
    Client(4, "a", 10, true, 0, 10, 10)}},
  {"a new link holds nothing, and a client closed for the bound stays closed",
   {Client(1, "a", 60, true, 0, 60, 60), Client(1, "a", 60, false, 1, 60), Event(EStep::Reset, 0, 0, 0),
    Client(1, "a", 1, false, 0, 0), Client(2, "a", 1, true, 0, 1, 1)}},
  {"replies go while what the node holds stays within the bound, whatever the clients hold",
   {Client(1, "a", 90, true, 0, 90, 90), Event(EStep::Close, 1, 0, 90), Client(2, "b", 90, true, 0, 180),
    Answer(1, false, 180), Reply(60, true, 240), Node(20, 260), Reply(20, true, 280), Reply(1, false, 280),
    Event(EStep::Written, 0, 180, 100), Reply(1, false, 100), Event(EStep::Written, 0, 60, 40), Reply(60, true, 100)}},
  {"a message that did not go out is not counted",
   {Answer(50, true, 50), Event(EStep::Unqueue, 0, 0, 0), Client(1, "a", 50, true, 0, 50, 50),
    Event(EStep::Unqueue, 0, 0, 0, 0), Answer(100, true, 100)}},
};
}  // namespace

// Replays each case on a fresh backlog, so cases do not depend on one another, while a step
// depends on all before it in its case. After a failure, look at the first step reported: later
// ones may only follow from it.
TEST(HubBacklog, Rules)
{
  for (const FCase& c : Cases) {
    SCOPED_TRACE(c.name);
    THubBacklog backlog;
    int index = 0;
    for (const FStep& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(index++));
      THubBacklog::FMessage message;
      message.bytes = step.bytes;
      message.client = step.client;
      message.reference = step.reference;
      switch (step.step) {
        case EStep::Node:
        case EStep::Answer:
        case EStep::Reply:
        case EStep::Client: {
          message.sender = step.step == EStep::Node     ? THubBacklog::ESender::Node
                           : step.step == EStep::Answer ? THubBacklog::ESender::Answer
                           : step.step == EStep::Reply  ? THubBacklog::ESender::Reply
                                                        : THubBacklog::ESender::Client;
          const THubBacklog::FDecision decision = backlog.Queue(message, BoundBytes);
          EXPECT_EQ(decision.queue, step.queued);
          EXPECT_EQ(decision.close, step.close);
          EXPECT_EQ(decision.held, step.held);
          break;
        }
        case EStep::Close: backlog.CloseClient(step.client); break;
        case EStep::End: backlog.EndClient(step.client); break;
        // The test plays the writer here, adding to the counter the backlog hands out; the backlog
        // is not told otherwise and has to notice at its next call.
        case EStep::Written: backlog.Written()->fetch_add(step.bytes); break;
        case EStep::Unqueue: backlog.Unqueue(); break;
        case EStep::Reset: backlog.Reset(); break;
      }
      // Checked after every step, also those that queue nothing, so a total that goes wrong shows
      // at the step that caused it.
      EXPECT_EQ(backlog.Held(), step.held);
      EXPECT_EQ(backlog.HeldBy("a"), step.heldByA);
    }
  }
}

TEST(HubBacklog, AFormerLinksMessagesCountNothingOnTheNext)
{
  THubBacklog backlog;
  THubBacklog::FMessage message;
  message.bytes = 60;
  ASSERT_TRUE(backlog.Queue(message, BoundBytes).queue);
  // Taken before the reset, as a write still under way on the former link would hold it.
  const auto former = backlog.Written();
  backlog.Reset();
  ASSERT_TRUE(backlog.Queue(message, BoundBytes).queue);
  // The former link's message goes when that link ends.
  former->fetch_add(60);
  // The 60 of the new link alone. If both links shared one counter, the late 60 would pass for
  // this message's bytes and the total would be 0.
  EXPECT_EQ(backlog.Held(), 60u);
}
