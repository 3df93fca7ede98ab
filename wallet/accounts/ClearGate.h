#pragma once

// Lets the wallet's money work run side by side, and a RAM clear run alone.
//
// Every piece of work that moves money, registers or deletes a player or changes a meter
// holds a pass while it runs: a request of the HTTP interface, a pass of the dead-player
// check, a jackpot payment. A RAM clear closes the gate: no new pass is given out, and the
// clear starts once every pass given out before has ended, so nothing it did not see lands
// after it. A pass is given out again when the clear opens the gate.
//
// A pass is re-entrant on its thread (work that holds one may call work that takes one),
// and the clear's own thread passes through the gate it closed. A clear that could not
// settle what it did (its commit's outcome unknown when the wallet stopped) seals the gate:
// no pass is given out any more, so nothing lands on books nobody knows the state of; the
// next start settles them.
//
// The stop abandons clears (Abandon): a clear still waiting to close the gate, or for the
// passes given out before, gives up at once and clears nothing (the work it waits for may be
// queued on a thread the stop itself holds), and no later clear starts.
//
// Work queued now to run later on another thread (a jackpot payment) takes a queued pass
// when it is queued: it counts like a pass until the work has ended, so a clear closed after
// the work was queued starts only once the work has landed. The thread that runs the work
// enters through it without waiting. A queued pass is given only when that needs no wait
// (the gate open, or the queuing thread holding a pass the clear waits for); work queued
// while a clear is on its way takes its pass when it runs, after the clear.
//
// Locks: the gate's mutex is taken alone and never held while waiting for anything but the
// gate itself. The gate comes before every other lock of the wallet: no thread waits for a
// pass, or closes the gate, while it holds a player, a session or a map, or while work it
// waits for needs a pass (a clear waits for passes, so none may wait for the clear).
// TryEnter and PassForQueue never wait: they may be called under other locks (a request
// that holds a player queues its round's jackpot work).
//
// Nothing waits at the gate without a bound when it is given one: a request that meets a clear
// under way gives up at its bound (the client hears that a clear runs and asks again), and a
// clear whose passes given out before do not all end within its bound gives up (the gate opened
// again as it was): nothing was cleared, and the work it waited for goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

class TClearGate
{
 public:
  class Pass
  {
   public:
    Pass() = default;
    ~Pass();
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    // False when the gate is sealed: the work must not run.
    explicit operator bool() const { return gate != nullptr; }

   private:
    friend class TClearGate;
    explicit Pass(TClearGate* held) : gate(held) {}
    TClearGate* gate = nullptr;
  };

  // Counted like a pass from when it is given until it ends, on whatever thread; movable.
  class QueuedPass
  {
   public:
    QueuedPass() = default;
    ~QueuedPass();
    QueuedPass(QueuedPass&& other) noexcept;
    QueuedPass& operator=(QueuedPass&& other) noexcept;
    QueuedPass(const QueuedPass&) = delete;
    QueuedPass& operator=(const QueuedPass&) = delete;
    // False when none was given: the work takes its pass when it runs.
    explicit operator bool() const { return gate != nullptr; }
    // The pass of the thread that runs the queued work, at once: the gate waits for this
    // queued pass, not the other way round. Only while this queued pass is held.
    Pass Enter() const;

   private:
    friend class TClearGate;
    explicit QueuedPass(TClearGate* held) : gate(held) {}
    void Release();
    TClearGate* gate = nullptr;
  };

  // Closed for its whole life; opened when it ends unless the gate was sealed. False when the
  // gate was sealed before it could be closed: the clear must not run.
  class Closed
  {
   public:
    ~Closed();
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
    explicit operator bool() const { return held; }
    // The gate stays closed for good.
    void Seal();

   private:
    friend class TClearGate;
    Closed(TClearGate& closed, bool closedHere) : gate(closed), held(closedHere) {}
    TClearGate& gate;
    const bool held;
  };

  TClearGate() = default;
  TClearGate(const TClearGate&) = delete;
  TClearGate& operator=(const TClearGate&) = delete;

  using TimePoint = std::chrono::steady_clock::time_point;
  // A pass; waits while the gate is closed, until `until`. Empty when the gate is sealed, or
  // still closed at `until`.
  Pass Enter(TimePoint until = TimePoint::max());
  // A pass when one is had without waiting (the gate open, or this thread holding one);
  // empty otherwise: while a clear is on its way, or the gate is sealed.
  Pass TryEnter();
  // A queued pass for work queued now (see above); empty when it would have to wait, or the
  // gate is sealed. Never waits.
  QueuedPass PassForQueue();
  // Waits for another clear to end, closes the gate, then waits until every pass given out
  // before has ended. The caller holds no pass. Empty (the clear must not run) when the gate
  // is sealed, clears were abandoned before it closed the gate for good, or `until` came first
  // (the gate opened again as it was).
  Closed Close(TimePoint until = TimePoint::max());
  // The stop: a Close still waiting gives up (the gate opened again as it was), and every later
  // one gives up at once. A clear already running goes on.
  void Abandon();
  // A clear holds it closed now, or waits for the passes given out before (tests).
  bool IsClosed() const;
  // A clear closed it and waits for passes given out before it, queued ones included (tests).
  bool WaitsForPasses() const;
  bool Sealed() const;

 private:
  void Leave();
  void LeaveQueued();
  void Open();
  void Seal();

  mutable std::mutex mutex;  // guards the fields below; taken alone
  std::condition_variable changed;
  // Passes held, counted once per thread however often it entered, and queued passes.
  std::size_t holders = 0;
  bool closed = false;
  bool sealed = false;
  bool abandoned = false;
  std::thread::id closer;
};
