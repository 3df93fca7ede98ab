#pragma once

// The one deadline of the waits that a thread makes for one piece of work (a request): the
// bounded waits it makes one after another (for a flush, a database job, a verdict on work in
// doubt) end by this deadline at the latest, so that together they keep the work's bound
// instead of each adding a bound of its own.
//
// A deadline is set for a scope on the calling thread (TWaitDeadline); a nested one can only
// bring it nearer, unless it lifts it (work with a bound of its own that a request only starts,
// as a RAM clear). A wait with a bound of its own asks Cap for the earlier of the two; a wait
// without a bound keeps none (it is not one a request makes).
//
// Threads: the deadline belongs to the thread that set it; work handed to another thread does
// not carry it.

#include <algorithm>
#include <chrono>

class TWaitDeadline
{
 public:
  using Clock = std::chrono::steady_clock;

  // Until it ends, the calling thread's waits end by `until` at the latest (or by the deadline
  // already set, when that is earlier).
  explicit TWaitDeadline(Clock::time_point until) : before(Slot()) { Slot() = std::min(before, until); }
  // Until it ends, the calling thread has no deadline.
  static TWaitDeadline Lifted() { return TWaitDeadline(); }
  ~TWaitDeadline() { Slot() = before; }
  TWaitDeadline(const TWaitDeadline&) = delete;
  TWaitDeadline& operator=(const TWaitDeadline&) = delete;

  // The calling thread's deadline; max() when none is set.
  static Clock::time_point Current() { return Slot(); }
  // The earlier of `until` and the calling thread's deadline.
  static Clock::time_point Cap(Clock::time_point until) { return std::min(until, Slot()); }
  // A bound of `boundMs` from now, capped by the deadline, in whole milliseconds (at least 1:
  // a bound of 0 means none). 0 stays 0.
  static unsigned CapMs(unsigned boundMs)
  {
    if (boundMs == 0 || Slot() == Clock::time_point::max()) return boundMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Slot() - Clock::now()).count();
    return static_cast<unsigned>(std::clamp<long long>(left, 1, boundMs));
  }

 private:
  TWaitDeadline() : before(Slot()) { Slot() = Clock::time_point::max(); }
  static Clock::time_point& Slot()
  {
    thread_local Clock::time_point deadline = Clock::time_point::max();
    return deadline;
  }

  const Clock::time_point before;
};
