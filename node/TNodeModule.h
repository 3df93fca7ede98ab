#pragma once

// The module that owns the node: it loads the node's configuration, starts its utility
// server and connects it to the hub at start (blocking until connected or shut down), and
// while the program runs keeps the link alive from the main loop: a ping every 15 s, a
// close when the previous ping went unanswered, a reconnect 5 s after the link closed.
//
// Threads: Load, Poll, RequestClose and the destructor run on the main thread; the
// reconnect task runs on a thread of its own ("async.reconnect"), one at a time; while Load
// waits for the hub, a watch thread of its own asks the node to stop when the program is
// shutting down.

#include "framework/TAppModule.h"
#include "framework/TTaskMan.h"

#include <cstdint>
#include <memory>

class TNode;

// The link's supervision periods. Tests shorten them; the program uses the defaults.
struct TNodeTimings
{
  // Between two attempts of the blocking start.
  uint32_t startRetryMs = 5000;
  // Least time between two pings of the hub.
  uint64_t pingIntervalMs = 15000;
  // From seeing the link closed to the reconnect attempt.
  uint32_t reconnectDelayMs = 5000;
};

class TNodeModule : public duziv_sdl2::TAppModule
{
 public:
  using Timings = TNodeTimings;

  explicit TNodeModule(const Timings& timings = Timings());
  // Stops the reconnect task (waiting for an attempt in progress) before the node goes.
  ~TNodeModule() override;

  // Loads the node; 0, or -1 when its configuration cannot be loaded. data is not used.
  int Load(void* data) override;
  void Poll() override;
  // Shuts the node down (the hub link first); never throws.
  void RequestClose() override;

  const std::shared_ptr<TNode>& Node() const { return node; }
  const std::shared_ptr<duziv_sdl2::TTimedTaskHandler>& ReconnectTask() const { return reconnectTask; }

 private:
  void Reconnect();

  const Timings timings;
  std::shared_ptr<duziv_sdl2::TTimedTaskHandler> reconnectTask;
  std::shared_ptr<TNode> node;
};
