#pragma once

// A stop asked for, seen at once by the waits it should end: a wait given the token pauses
// until its time is up or the stop comes, whichever is first. Copies share one state, so the
// one that asks for the stop may be kept apart from the waits that watch it.
//
// Threads: any. Lock: one mutex per shared state, taken alone.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

class TStopToken
{
 public:
  TStopToken() : state(std::make_shared<FState>()) {}

  // Ends every wait on the token, now and from now on.
  void RequestStop() const
  {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->stopped = true;
    }
    state->changed.notify_all();
  }
  bool StopRequested() const
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->stopped;
  }
  // Waits `pause`, or less when the stop comes first: true when it came.
  bool WaitFor(std::chrono::milliseconds pause) const
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    return state->changed.wait_for(lock, pause, [this] { return state->stopped; });
  }

 private:
  struct FState
  {
    std::mutex mutex;  // guards stopped; taken alone
    std::condition_variable changed;
    bool stopped = false;
  };
  std::shared_ptr<FState> state;
};
