#pragma once

// What waits to be sent to the hub on the link, and whose it is: the relayed clients' messages
// ("client-ws"), the relayed HTTP answers, and the node's own messages (its events, its replies).
// A message counts from when it is queued until the library has let go of it (written, or its
// connection gone), whole, as it goes on the link. Messages leave in the order they were
// queued, so what has been written tells which of them have gone.
//
// The bound ("max-hub-unsent-bytes") is kept in three ways. An HTTP answer goes only when what
// waits, with it, stays within it; one that does not fit is answered 503 by the caller. The
// node's replies (its responses and errors, that 503 among them) go while what the node itself
// holds for the hub (answers, replies, its own messages) stays within the bound: what relayed
// clients hold never costs the hub its answers, and only a hub that asks without reading what it
// asked for has replies dropped. A
// relayed client's message cannot be refused without losing it, so while the open clients'
// messages are what passes the bound, the open client that holds the most of them is closed
// (with 1008 by the caller) and its messages are dropped from then on; what the answers, the
// node's own messages and the clients closed before hold never closes a client. Closing a
// client takes nothing off the link: its messages still wait, and nothing is credited for it.
// What the link may hold is then the bound in answers, about the bound in open clients'
// messages, and what closed clients had sent.
//
// No socket: the link decides and records each message in one step, under its own lock (this
// class has none), and the messages report what has been written through a counter that
// needs no lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace serverhub
{
class THubBacklog
{
 public:
  // The bytes of one link's messages that the library has let go of: each message adds its
  // own as it goes, from whatever thread lets go of it.
  using FWrittenBytes = std::atomic<uint64_t>;

  enum class ESender
  {
    Node,
    Answer,  // a relayed HTTP answer
    Reply,   // the node's own reply to a request of the hub (a response, an error)
    Client,  // a relayed client's message
  };

  struct FMessage
  {
    ESender sender = ESender::Node;
    // Its bytes as they go on the link.
    std::size_t bytes = 0;
    // A relayed client's number (never used for another client) and its reference.
    uint64_t client = 0;
    std::string reference;
  };

  struct FDecision
  {
    // The message goes on the link, and is counted from now on.
    bool queue = false;
    // The relayed client to close for the bound, already counted as closed; 0 for none. It
    // may be the sender, whose message then does not go.
    uint64_t close = 0;
    std::string closeReference;
    // What it holds, this message included when it is the sender.
    std::size_t closeHeld = 0;
    // What waits for the hub, with this message when it goes.
    std::size_t held = 0;
    // The message's own bytes.
    std::size_t bytes = 0;
  };

  THubBacklog();

  // A new link: nothing waits on it. Returns the counter its messages add to once written.
  const std::shared_ptr<FWrittenBytes>& Reset();
  const std::shared_ptr<FWrittenBytes>& Written() const { return written; }

  // Decides on the message against the bound, and counts it when it goes (see above).
  FDecision Queue(const FMessage& message, std::size_t bytesMax);
  // The message of the last Queue did not go on the link after all.
  void Unqueue();
  // The relayed client's further messages are dropped; what it sent waits as a closed
  // client's.
  void CloseClient(uint64_t client);
  // The relayed client has ended and sends nothing more: forgotten once its messages have gone.
  void EndClient(uint64_t client);
  bool ClientClosed(uint64_t client) const;

  // What waits for the hub.
  std::size_t Held();
  // Of that, what is not the relayed clients' (the node's answers, replies and messages).
  std::size_t HeldByNode();
  // Of that, the messages of the open relayed client under this reference.
  std::size_t HeldBy(const std::string& reference);

 private:
  struct FQueued
  {
    uint64_t end = 0;  // where it ends among the bytes queued on the link
    std::size_t bytes = 0;
    ESender sender = ESender::Node;
    uint64_t client = 0;
  };
  struct FShare
  {
    std::string reference;
    std::size_t bytes = 0;
    bool closed = false;
    bool ended = false;
  };

  // Takes out the messages the counter says have gone.
  void TakeWritten();
  void Uncount(const FQueued& queued);
  void ForgetIfDone(std::map<uint64_t, FShare>::iterator share);

  std::shared_ptr<FWrittenBytes> written;
  uint64_t queuedEnd = 0;
  std::deque<FQueued> queue;
  std::size_t held = 0;
  // What the relayed clients hold, open or closed.
  std::size_t clientsHeld = 0;
  // What the open clients hold.
  std::size_t openHeld = 0;
  std::map<uint64_t, FShare> shares;
};
}  // namespace serverhub
