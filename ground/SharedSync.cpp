#include "ground/SharedSync.h"

#include <exception>

// A caller inside Sync, on its own stack; in `waiting` until it is answered, which happens
// before it can leave.
struct TSharedSync::FCaller
{
  uint64_t number = 0;
  bool answered = false;
  bool failed = false;
  std::string reason;
};

bool TSharedSync::Sync()
{
  std::string ignored;
  return Sync(ignored);
}

bool TSharedSync::Sync(std::string& error)
{
  std::unique_lock<std::mutex> lock(mutex);
  FCaller me;
  me.number = ++asked;
  waiting.push_back(&me);
  while (!me.answered) {
    if (running) {
      ended.wait(lock);
      continue;
    }
    // Covers every caller so far: their writes were done before they asked.
    const uint64_t through = asked;
    running = true;
    lock.unlock();
    std::string reason;
    bool done = false;
    try {
      done = sync(reason);
    } catch (const std::exception& thrown) {
      reason = thrown.what();
    } catch (...) {
      reason = "the sync threw";
    }
    lock.lock();
    running = false;
    Ended_AssumesLocked(through, done, reason);
    ended.notify_all();
  }
  if (me.failed) error = me.reason;
  return !me.failed;
}

void TSharedSync::Ended_AssumesLocked(uint64_t through, bool done, const std::string& reason)
{
  // Every caller still waiting asked before this sync ended, so it may have carried their
  // writes: its failure is theirs, whichever sync answers them.
  if (!done)
    for (FCaller* caller : waiting)
      if (!caller->failed) {
        caller->failed = true;
        caller->reason = reason;
      }
  // They wait in the order they asked: those it covers are the first.
  while (!waiting.empty() && waiting.front()->number <= through) {
    waiting.front()->answered = true;
    waiting.pop_front();
  }
}

std::size_t TSharedSync::Callers() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return waiting.size();
}
