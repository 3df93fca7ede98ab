// The passes of the streams' deliveries, without sockets: an event loop the test runs on its own
// thread, passes that record what they were made of and sent, and a clock the test moves.
#include "wallet/server/BroadcastPasses.h"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = TBroadcastPasses::Clock;

TBroadcastPasses::FDelivery Delivery(const std::string& text)
{
  TBroadcastPasses::FDelivery delivery;
  delivery.text = text;
  delivery.general = true;
  return delivery;
}

// What the passes did, in order: "make a,b" for a pass made of the deliveries a and b, "send
// 0-256" for a part sent, and whatever the test logs between.
struct FRecord
{
  std::vector<std::string> steps;
  // Streams each pass made goes to.
  std::size_t streams = 1;
  // Called inside each part's send: what a part does meanwhile (queue, post, move the clock).
  std::function<void()> duringSend;
};

class FRecordedPass : public TBroadcastPasses::IPass
{
 public:
  explicit FRecordedPass(FRecord& record_) : record(record_), streams(record_.streams) {}
  std::size_t Streams() const override { return streams; }
  void Send(std::size_t first, std::size_t last) override
  {
    record.steps.push_back("send " + std::to_string(first) + "-" + std::to_string(last));
    if (record.duringSend) record.duringSend();
  }

 private:
  FRecord& record;
  const std::size_t streams;
};

TBroadcastPasses::FMakePass Recording(FRecord& record)
{
  return [&record](const std::vector<TBroadcastPasses::FDelivery>& deliveries) {
    std::string made = "make ";
    for (const TBroadcastPasses::FDelivery& delivery : deliveries) made += (made.size() > 5 ? "," : "") + delivery.text;
    record.steps.push_back(made);
    return std::make_unique<FRecordedPass>(record);
  };
}

using Steps = std::vector<std::string>;

// Before the server threads run, a delivery is sent at once on the thread that queues it, as a
// pass of its own.
TEST(BroadcastPasses, BeforeTheStartADeliveryIsSentAtOnce)
{
  FRecord record;
  TBroadcastPasses passes(Recording(record));
  passes.Queue(Delivery("a"));
  passes.Queue(Delivery("b"));
  EXPECT_EQ(record.steps, (Steps{"make a", "send 0-1", "make b", "send 0-1"}));
}

// One pass at a time takes every delivery queued so far: those queued while a pass is sent go
// in the next pass, together and in order.
TEST(BroadcastPasses, WhatIsQueuedDuringAPassGoesInTheNextTogether)
{
  FRecord record;
  boost::asio::io_context loop;
  TBroadcastPasses passes(Recording(record), [] { return Clock::time_point(); });
  passes.Start(loop);
  passes.Queue(Delivery("a"));
  passes.Queue(Delivery("b"));
  bool queued = false;
  record.duringSend = [&] {
    if (queued) return;
    queued = true;
    passes.Queue(Delivery("c"));
    passes.Queue(Delivery("d"));
  };
  loop.run();
  EXPECT_EQ(record.steps, (Steps{"make a,b", "send 0-1", "make c,d", "send 0-1"}));
  // Nothing is left queued: the next delivery starts a pass of its own.
  loop.restart();
  passes.Queue(Delivery("e"));
  loop.run();
  EXPECT_EQ(record.steps.back(), "send 0-1");
  EXPECT_EQ(record.steps[record.steps.size() - 2], "make e");
}

// A pass over many streams is sent a part at a time, each part a task of the loop of its own:
// what the loop was given meanwhile (a request) runs between two parts.
TEST(BroadcastPasses, APassIsSentAPartAtATimeWithOtherWorkBetween)
{
  FRecord record;
  record.streams = 2 * TBroadcastPasses::StreamsPerPart + 7;
  boost::asio::io_context loop;
  TBroadcastPasses passes(Recording(record), [] { return Clock::time_point(); });
  passes.Start(loop);
  passes.Queue(Delivery("a"));
  record.duringSend = [&] {
    if (record.steps.size() == 2) boost::asio::post(loop, [&] { record.steps.push_back("request"); });
  };
  loop.run();
  const std::string part = std::to_string(TBroadcastPasses::StreamsPerPart);
  const std::string twoParts = std::to_string(2 * TBroadcastPasses::StreamsPerPart);
  EXPECT_EQ(record.steps, (Steps{"make a", "send 0-" + part, "request", "send " + part + "-" + twoParts,
                                 "send " + twoParts + "-" + std::to_string(record.streams)}));
}

// The next pass waits three times what the last took, at most a second; the stop ends the
// wait, and the pass waiting for it is sent at once. A pass that took no time has no pause.
TEST(BroadcastPasses, TheNextPassWaitsInProportionToTheLastUntilTheStop)
{
  FRecord record;
  boost::asio::io_context loop;
  Clock::time_point now;
  TBroadcastPasses passes(Recording(record), [&] { return now; });
  passes.Start(loop);
  passes.Queue(Delivery("a"));
  record.duringSend = [&] {
    if (record.steps.size() != 2) return;
    // The pass takes a second of the test's clock, and the next delivery comes meanwhile.
    now += 1s;
    passes.Queue(Delivery("b"));
  };
  const auto polled = Clock::now();
  loop.poll();
  // Waiting for a second of the real clock, which a busy machine may have let pass meanwhile.
  const Steps firstPass = {"make a", "send 0-1"};
  if (Clock::now() - polled < TBroadcastPasses::PauseMax) {
    EXPECT_EQ(record.steps, firstPass);
  }
  passes.StopPauses();
  loop.run();
  EXPECT_EQ(record.steps, (Steps{"make a", "send 0-1", "make b", "send 0-1"}));

  // Stopped, a pass follows the last at once, however long that took.
  loop.restart();
  record.steps.clear();
  record.duringSend = [&] {
    if (record.steps.size() != 2) return;
    now += 1s;
    passes.Queue(Delivery("d"));
  };
  passes.Queue(Delivery("c"));
  loop.poll();
  EXPECT_EQ(record.steps, (Steps{"make c", "send 0-1", "make d", "send 0-1"}));
}

// A pass that took no time has no pause: the next follows at once.
TEST(BroadcastPasses, APassThatTookNoTimeHasNoPause)
{
  FRecord record;
  boost::asio::io_context loop;
  TBroadcastPasses passes(Recording(record), [] { return Clock::time_point(); });
  passes.Start(loop);
  passes.Queue(Delivery("a"));
  record.duringSend = [&] {
    if (record.steps.size() == 2) passes.Queue(Delivery("b"));
  };
  loop.poll();
  EXPECT_EQ(record.steps, (Steps{"make a", "send 0-1", "make b", "send 0-1"}));
}
}  // namespace
