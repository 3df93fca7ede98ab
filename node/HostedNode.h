#pragma once

// One WebSocket client connection from the node to a subnode, held for one client of the
// hub. Plain and TLS connections are instances of one template (HostedNodeImpl.h), built
// by the two factories below so that only their units hold the WebSocket library.
//
// Calling order: constructor; both callbacks set; TryConnect once; any number of Message;
// Close; Terminate at the latest before destruction (the destructor asserts the thread is
// gone).
//
// Threads and locks: the client lock (the Lockable base) is held by whoever calls TryConnect,
// Message or Close. The client thread runs the connection's event loop and calls the
// callbacks; it never takes the client lock, so a holder of the lock may join it.

#include "ground/Lockable.h"
#include "node/ServerHubUtils.h"
#include "node/SubnodeUnsent.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace serverhub
{
class HostedNode : public Lockable<std::mutex>
{
 public:
  using CloseCallback = std::function<void(uint16_t code, const std::string& reason)>;
  using MessageCallback = std::function<void(const std::string& payload, bool text)>;

  HostedNode(const std::string& reference, const ChildEndpointInfo& endpoint, uint64_t serial,
             std::shared_ptr<TSubnodeUnsent::FShare> unsentShare);
  ~HostedNode() override;

  // Starts the closing handshake; with join, then waits for the client thread. The close
  // request's error (no connection, not open) is returned.
  virtual std::error_code Close(uint16_t code, const std::string& reason, bool join);
  // Starts the closing handshake. Unlike the calls above it needs no client lock and may be
  // called on any thread, the client thread among them. The close request's error (no
  // connection, not open: closing already) is returned.
  virtual std::error_code StartClose(uint16_t code, const std::string& reason) = 0;
  // StartClose for one of the node's bounds, on any thread like it: the hub hears this code and
  // reason, however the closing handshake ends. The close frame may wait behind what a subnode
  // does not read, and the library records a handshake that timed out as 1006; nor may a
  // subnode that answers with a code of its own speak for the node. Only a close that this
  // call started is recorded: a close already under way keeps its own code.
  std::error_code StartBoundClose(uint16_t code, const std::string& reason);
  // One text frame, counted in what the node holds for the subnodes (TSubnodeUnsent) from when
  // it is queued until the library has let go of it. Refused with std::errc::no_buffer_space,
  // neither queued nor even framed, when it would take this client's messages or all the
  // clients' past their bound; room says which (Taken when it was not refused for room).
  virtual std::error_code Message(const std::string& text, TSubnodeUnsent::ERoom& room) = 0;
  // Starts connecting to the URL and the client thread; throws std::runtime_error when the
  // connection cannot be created. Once per client.
  virtual void TryConnect(const std::string& uri) = 0;
  // Ends the client for good: a close request, a wait until the deadline at the latest
  // for the thread's loop to end, then the loop is stopped and the thread joined. A client
  // that never started (its connect task was dropped) returns at once. For shutdown, where
  // a connection still opening or a subnode that never answers must not hold the node up.
  virtual void Terminate(uint16_t code, const std::string& reason, std::chrono::steady_clock::time_point deadline) = 0;

  const std::string& Reference() const { return reference; }
  const ChildEndpointInfo& Endpoint() const { return endpoint; }
  bool ThreadJoinable() const { return clientThread.joinable(); }
  // What this client's messages to the subnode hold. Any thread.
  std::size_t UnsentBytes() const { return unsentShare->Held(); }

  // Set before the client is in the node's table, where other threads find it.
  CloseCallback closeCallback;
  MessageCallback messageCallback;
  // The node's number for this client, never given to another client while the node runs: what
  // the client sends the hub is counted under it, apart from what a client before it under the
  // same reference sent.
  const uint64_t serial;

 protected:
  void JoinClientThread();

  struct FCloseCode
  {
    uint16_t code;
    std::string reason;
  };
  // The bound close StartBoundClose started, if any; for the close handler.
  std::optional<FCloseCode> BoundClose() const;

  const std::string reference;
  const ChildEndpointInfo endpoint;
  const std::shared_ptr<TSubnodeUnsent::FShare> unsentShare;
  // The library's handle of the connection: set by TryConnect, cleared when the thread's
  // loop has ended. Guarded by its own mutex (a leaf), since the client thread clears it
  // without the client lock.
  ThreadSafeProperty<std::weak_ptr<void>, std::mutex> connectionHandle;
  // Guards boundClose. Held across the close request and its record, so that a close handler
  // that runs meanwhile (on the client thread) finds the record made; taken before the handle's
  // mutex and the library's locks, and never held by the library while it calls a handler: the
  // close request only queues a frame and never waits for the client thread.
  mutable std::mutex boundCloseMutex;
  std::optional<FCloseCode> boundClose;
  std::thread clientThread;
};

// The close of a relayed client that made the node hold more than it may for the hub or
// the subnodes (max-hub-unsent-bytes, max-subnode-unsent-bytes, max-all-subnodes-unsent-bytes);
// the reason for the hub is also the reason phrase of a relayed HTTP answer not made for it.
inline constexpr uint16_t CloseUnsentOverBound = 1008;
extern const char* const ReasonHubUnsentOverBound;
extern const char* const ReasonSubnodeUnsentOverBound;
extern const char* const ReasonSubnodesUnsentOverBound;

// "node-ws-" and the reference, cut to the platform's 15 characters.
std::string ClientThreadName(const std::string& reference);

// A message of the subnode larger than messageBytesMax closes the connection with 1009.
std::shared_ptr<HostedNode> MakePlainHostedNode(const std::string& reference, const ChildEndpointInfo& endpoint,
                                                uint64_t serial, std::shared_ptr<TSubnodeUnsent::FShare> unsentShare,
                                                std::size_t messageBytesMax);
// Checks the subnode's certificate only when endpoint.tlsVerify is set.
std::shared_ptr<HostedNode> MakeTLSHostedNode(const std::string& reference, const ChildEndpointInfo& endpoint,
                                              uint64_t serial, std::shared_ptr<TSubnodeUnsent::FShare> unsentShare,
                                              std::size_t messageBytesMax);
}  // namespace serverhub
