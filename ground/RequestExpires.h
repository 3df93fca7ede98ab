#pragma once

// The Expires of the request that a thread serves, for the money moves it hands to a database
// module's thread: a request whose work starts after its Expires changes nothing (its client
// may have given up and sent it again), also when that work waited in the module's queue
// behind a slow job. The request's thread sets it for its scope (TRequestExpires); the first
// money move of the request takes it along and looks at it when it starts on the DB thread.
// Once one has started in time, the request's work has started: the moves that follow it (a
// void's next reversal, a transfer booked for another amount taken back) do not look.
//
// Threads: it belongs to the thread that set it; work handed to another thread carries only
// what it took along.

#include <cstdint>

class TRequestExpires
{
 public:
  // Until it ends, the calling thread serves a request whose work must start by `expiresMs`
  // (milliseconds since the epoch; 0: no bound).
  explicit TRequestExpires(uint64_t expiresMs) : before(Slot()) { Slot() = FState{expiresMs, false, false}; }
  ~TRequestExpires() { Slot() = before; }
  TRequestExpires(const TRequestExpires&) = delete;
  TRequestExpires& operator=(const TRequestExpires&) = delete;

  // When the calling thread's request must start its work by; 0 when it has no bound or its
  // work has started.
  static uint64_t StartBy() { return Slot().started ? 0 : Slot().expiresMs; }
  // Its work started in time (or has no bound): what follows does not look again.
  static void Started() { Slot().started = true; }
  // Its work was refused as it would have started after the Expires: nothing changed, and the
  // request answers as expired.
  static void Refused() { Slot().refused = true; }
  static bool WasRefused() { return Slot().refused; }

 private:
  struct FState
  {
    uint64_t expiresMs = 0;
    bool started = false;
    bool refused = false;
  };
  static FState& Slot()
  {
    thread_local FState state;
    return state;
  }

  const FState before;
};
