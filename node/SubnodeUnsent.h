#pragma once

// What the node holds for the subnodes: every relayed client's messages from when they are queued
// until the WebSocket library has let go of them (written, or their connection gone), each counted
// whole as it goes on the wire, against a bound per client ("max-subnode-unsent-bytes") and one for
// all the clients together ("max-all-subnodes-unsent-bytes"). A message is decided on and counted
// in one step, so no two messages take the same room; it is uncounted only when it is released,
// so a closed client's messages count until its connection has let go of them, and closing a
// client frees only what it alone held.
//
// No socket: the relayed client reserves a message's bytes before it queues it, and the message's
// deleter releases them (MaskedFrame.h).
//
// Threads: Reserve on any thread (the link's, where the hub's messages come); Release on whatever
// thread lets go of a message, under any lock, since it only subtracts from atomics.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace serverhub
{
class TSubnodeUnsent
{
  struct FState;

 public:
  enum class ERoom
  {
    Taken,       // counted: the message goes
    OverClient,  // the client's messages would pass their bound
    OverTotal,   // all the clients' messages would pass theirs
  };

  // One relayed client's messages. The messages hold it, so it lives until the last is released.
  class FShare
  {
   public:
    explicit FShare(std::shared_ptr<FState> state);

    // Counts the bytes when this client's messages and all the clients' stay within their bounds
    // with them; counts nothing when they would not (the client's bound is looked at first).
    ERoom Reserve(std::size_t bytes);
    void Release(std::size_t bytes);
    // What this client's messages hold.
    std::size_t Held() const { return held.load(); }

   private:
    const std::shared_ptr<FState> state;
    std::atomic<std::size_t> held{0};
  };

  TSubnodeUnsent(std::size_t clientBytesMax, std::size_t totalBytesMax);

  // The bounds of every reservation from now on.
  void SetBounds(std::size_t clientBytesMax, std::size_t totalBytesMax);
  std::shared_ptr<FShare> NewShare() const;
  // What all the clients' messages hold.
  std::size_t Held() const;

 private:
  struct FState
  {
    // Held by every reservation, so that one decides on what the ones before it counted;
    // releases only lower the counts meanwhile, which makes a reservation's look at them
    // err on the safe side. A leaf lock.
    std::mutex reserveMutex;
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> clientBytesMax;
    std::atomic<std::size_t> totalBytesMax;
  };

  const std::shared_ptr<FState> state;
};
}  // namespace serverhub
