/*
 * Runs the passes as a chain of event-loop tasks that the busy flag keeps single. Queue starts the
 * chain only when it finds the flag clear; SendPart then posts itself until the last stream, and
 * PassWritten either clears the flag or leads back to SendPending.
 */
#include "wallet/server/BroadcastPasses.h"

#include <boost/asio/post.hpp>

#include <algorithm>

TBroadcastPasses::TBroadcastPasses(FMakePass makePass_, std::function<Clock::time_point()> now_) :
    makePass(std::move(makePass_)),
    now(std::move(now_))
{
}

void TBroadcastPasses::Start(boost::asio::io_context& on)
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!pauseTimer) pauseTimer = std::make_unique<boost::asio::steady_timer>(on);
    pausesStopped = false;
  }
  // Set last, so a thread that sees the loop also finds the timer made.
  loop = &on;
}

void TBroadcastPasses::Queue(FDelivery delivery)
{
  boost::asio::io_context* const on = loop;
  if (!on) {
    const std::unique_ptr<IPass> pass = makePass({delivery});
    pass->Send(0, pass->Streams());
    return;
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    pending.push_back(std::move(delivery));
    post = !busy;
    busy = true;
  }
  if (post) boost::asio::post(*on, [this] { SendPending(); });
}

void TBroadcastPasses::SendPending()
{
  std::vector<FDelivery> deliveries;
  {
    std::lock_guard<std::mutex> lock(mutex);
    deliveries.swap(pending);
  }
  passBegan = now();
  SendPart(makePass(deliveries), 0);
}

void TBroadcastPasses::SendPart(const std::shared_ptr<IPass>& pass, std::size_t first)
{
  const std::size_t last = std::min(first + StreamsPerPart, pass->Streams());
  pass->Send(first, last);
  // Queued behind the writes that the sends queued, and behind the requests that came
  // meanwhile.
  if (last < pass->Streams())
    boost::asio::post(*loop, [this, pass, last] { SendPart(pass, last); });
  else
    boost::asio::post(*loop, [this] { PassWritten(); });
}

void TBroadcastPasses::PassWritten()
{
  // A pass of 100 ms gives a pause of 300 ms; one of 400 ms would give 1200 ms and is cut to 1 s.
  const auto pause = std::min<Clock::duration>(PauseMax, (now() - passBegan) * PausePerPassTime);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Cleared under the lock that Queue takes, so a delivery is either seen here or starts a new
    // chain itself.
    busy = !pending.empty();
    if (!busy) return;
    if (pause >= PauseMin && !pausesStopped && pauseTimer) {
      pauseTimer->expires_after(pause);
      // Cancelled by the stop: the pass is sent then.
      pauseTimer->async_wait([this](const boost::system::error_code&) { SendPending(); });
      return;
    }
  }
  // Called with the lock released, because SendPending takes the same non-recursive mutex.
  SendPending();
}

void TBroadcastPasses::StopPauses()
{
  std::lock_guard<std::mutex> lock(mutex);
  pausesStopped = true;
  if (pauseTimer) pauseTimer->cancel();
}
