#pragma once

// Test support: a peer that hangs. Freeze hands its event loop a task that waits until Thaw,
// so the loop reads, answers and writes nothing meanwhile; the owner thaws it before it stops
// the loop.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace nodetest
{
class LoopFreeze
{
 public:
  void Freeze(boost::asio::io_context& loop)
  {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->frozen = true;
    }
    boost::asio::post(loop, [state = state] {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->changed.wait(lock, [&] { return !state->frozen; });
    });
  }
  void Thaw()
  {
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->frozen = false;
    }
    state->changed.notify_all();
  }

 private:
  struct FState
  {
    std::mutex mutex;  // guards frozen; a leaf
    std::condition_variable changed;
    bool frozen = false;
  };
  // Shared with the waiting task, which may outlive the object by a moment.
  const std::shared_ptr<FState> state = std::make_shared<FState>();
};
}  // namespace nodetest
