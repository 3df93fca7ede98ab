#pragma once

// Asks for the settling of work in doubt again once a pause has passed, while it stays in
// doubt: a settling that could not ask the database, or whose store write failed, or work that
// went in doubt without a reconnect to follow, is not left until the next outage. Its thread ("settle again") is
// started on first use; it only hands the settling over (`due` must not wait), and the settling itself runs wherever
// `due` puts it.
//
// The pause of each settling asked again doubles from the first to the longest while work
// stays in doubt, and starts again from the first once none is left.
//
// Life: Stop() (or the destructor) joins the thread; `due` must outlive that. Threads: every
// member may be called from any thread. Locks: the one mutex below, taken alone and never
// held while `due` runs.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class TSettlingTimer
{
 public:
  TSettlingTimer(std::function<void()> due, std::chrono::milliseconds pauseFirst, std::chrono::milliseconds pauseMost);
  ~TSettlingTimer();
  TSettlingTimer(const TSettlingTimer&) = delete;
  TSettlingTimer& operator=(const TSettlingTimer&) = delete;

  // Due after the pause, or sooner when it was due sooner already. Nothing once stopped.
  void Arm(std::chrono::milliseconds pause);
  // The pause of the next settling asked again; the one after it is twice as long, up to the
  // longest.
  std::chrono::milliseconds NextPause();
  // None is left in doubt: the next pause is the first again.
  void ResetPause();
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  void Run();

  const std::function<void()> due;
  const std::chrono::milliseconds first;
  const std::chrono::milliseconds most;
  std::mutex mutex;  // guards the fields below; taken alone
  std::condition_variable wake;
  std::optional<Clock::time_point> dueAt;
  std::chrono::milliseconds pause;
  bool stopping = false;
  std::thread thread;  // last: joined before the fields above go
};
