#pragma once

// The passes that send the streams' deliveries (events, broadcasts, closes) on the server
// threads. A delivery is queued from any thread; one pass at a time takes every delivery queued
// so far, so what piles up meanwhile reaches each stream in one write, and sends it a part of
// its streams per task on the event loop, so a request read or answered waits behind one part
// at most. After a pass the next waits in proportion to what the last took: back to back, the
// passes of thousands of streams would take the server threads from the requests. What a pass
// is (which streams, which frames) is its owner's: the passes only queue, pace and stop.
//
// Threads: Queue may be called from any thread; Start and StopPauses from the controlling
// thread (the server's start and stop). Until Start, a delivery is sent at once on the thread
// that queues it, as a pass of its own. The pauses' timer lives on the loop given to Start,
// which must outlive this object.

#include "wallet/accounts/base/StreamSink.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TBroadcastPasses
{
 public:
  using Clock = std::chrono::steady_clock;

  // A frame or a close waiting for the next pass of the streams: to every general stream, or to
  // a player's "player" streams and to the streams named.
  struct FDelivery
  {
    // The frame's text, or the close's reason.
    std::string text;
    // 0: a frame; else the close's code.
    uint16_t closeCode = 0;
    bool general = false;
    StreamOwner player;
    std::vector<StreamHandle> streams;
  };

  // A pass of deliveries as its owner made it: the streams it goes to, sent a part at a time.
  class IPass
  {
   public:
    virtual ~IPass() = default;
    virtual std::size_t Streams() const = 0;
    // Sends the pass's frames and closes to its streams [first, last).
    virtual void Send(std::size_t first, std::size_t last) = 0;
  };
  using FMakePass = std::function<std::unique_ptr<IPass>(const std::vector<FDelivery>& deliveries)>;

  // Streams one task of the event loop sends a pass to: a request read or answer waits behind
  // one part (a millisecond or two of sends) at most, not behind a pass over thousands of
  // streams.
  static constexpr std::size_t StreamsPerPart = 256;
  // The pause before the next pass, in passes' time: a pass costs in proportion to the
  // streams, not to what it carries, and while the streams' sockets still take data each pass
  // writes to every one of them. What comes meanwhile goes in the next pass, in the same writes.
  static constexpr int PausePerPassTime = 3;
  // A shorter pause is none: a site with a few streams has its events sent as they come.
  static constexpr std::chrono::milliseconds PauseMin{1};
  // An event reaches the streams within this much of the pass before it, however many they are.
  static constexpr std::chrono::seconds PauseMax{1};

  // `now` tells the time the pauses are measured by (a test's own clock).
  explicit TBroadcastPasses(FMakePass makePass, std::function<Clock::time_point()> now = Clock::now);
  TBroadcastPasses(const TBroadcastPasses&) = delete;
  TBroadcastPasses& operator=(const TBroadcastPasses&) = delete;

  // From here on the passes run on the loop's threads, with pauses; again after StopPauses
  // (a server started again), on the same loop.
  void Start(boost::asio::io_context& loop);
  // Queues the delivery for the next pass (before Start: sends it now, on this thread).
  void Queue(FDelivery delivery);
  // The pauses end: a pass waiting for its pause is sent now, the next ones at once, so
  // nothing holds the event loop from running dry.
  void StopPauses();

 private:
  // A pass of every delivery queued, its first part sent.
  void SendPending();
  // The pass's streams from `first` on, one part's worth; then the next part is queued behind
  // the writes this one queued, or after the last, PassWritten.
  void SendPart(const std::shared_ptr<IPass>& pass, std::size_t first);
  // Runs behind the writes of a pass: the next pass, if deliveries are queued, after a pause
  // in proportion to what this one took.
  void PassWritten();

  const FMakePass makePass;
  const std::function<Clock::time_point()> now;
  // Set by Start; the loop the passes run on.
  std::atomic<boost::asio::io_context*> loop{nullptr};
  // Guards pending, busy, pauseTimer's arming and pausesStopped; taken alone.
  std::mutex mutex;
  // Deliveries queued and not yet in a pass, oldest first.
  std::vector<FDelivery> pending;
  // A pass is queued, or the stream writes it started are, or the pause after it runs: the next
  // pass waits for them, so the loop holds one pass of stream writes at most ahead of the
  // requests.
  bool busy = false;
  // When the pass being sent began; set and read by the pass's own tasks, one after another.
  Clock::time_point passBegan;
  // The wait between passes (made by Start).
  std::unique_ptr<boost::asio::steady_timer> pauseTimer;
  bool pausesStopped = false;
};
