/*
 * One optional due time, guarded by the mutex, links the callers to a single worker thread. Arm()
 * sets it or moves it forward and wakes Run(), which waits for it, clears it and calls `due`
 * unlocked. The doubling pause is separate state: Arm() never reads it, so a caller passes it
 * NextPause()'s result to get growing pauses.
 */
#include "wallet/accounts/doubt/SettlingTimer.h"

#include "ground/ThreadName.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace
{
const char* const ThreadName = "settle again";
}  // namespace

TSettlingTimer::TSettlingTimer(std::function<void()> onDue, std::chrono::milliseconds pauseFirst,
                               std::chrono::milliseconds pauseMost) :
    due(std::move(onDue)),
    first(pauseFirst),
    most(pauseMost),
    pause(pauseFirst)
{
  assert(first.count() > 0 && first <= most);
}

// Stopped first: `due` reaches its owner.
TSettlingTimer::~TSettlingTimer() { Stop(); }

void TSettlingTimer::Arm(std::chrono::milliseconds after)
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return;
    const Clock::time_point at = Clock::now() + after;
    // With an hour pending, 1 ms replaces it; the reverse changes nothing.
    if (!dueAt || at < *dueAt) dueAt = at;
    if (!thread.joinable()) thread = std::thread([this] { Run(); });
  }
  wake.notify_all();
}

std::chrono::milliseconds TSettlingTimer::NextPause()
{
  std::lock_guard<std::mutex> lock(mutex);
  const std::chrono::milliseconds next = pause;
  pause = std::min(pause * 2, most);
  return next;
}

void TSettlingTimer::ResetPause()
{
  std::lock_guard<std::mutex> lock(mutex);
  pause = first;
}

void TSettlingTimer::Stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  // Joined without the mutex, which Run() must retake before it can see `stopping` and return.
  if (thread.joinable()) thread.join();
}

void TSettlingTimer::Run()
{
  ythread::SetCurrentThreadName(ThreadName);
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    wake.wait(lock, [this] { return stopping || dueAt.has_value(); });
    if (stopping) return;
    const Clock::time_point at = *dueAt;
    // Stopped, or armed for sooner meanwhile: looked at again.
    if (wake.wait_until(lock, at, [&] { return stopping || !dueAt || *dueAt != at; })) continue;
    // Cleared before the call, so that an Arm() made while `due` runs sets a new time that
    // survives it.
    dueAt.reset();
    lock.unlock();
    due();
    lock.lock();
  }
}
