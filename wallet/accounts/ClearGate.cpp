#include "wallet/accounts/ClearGate.h"

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

namespace
{
// A pass the thread holds: its depth, and whether it counts among the gate's holders (the
// closer's own does not). A thread rarely holds more than one gate's.
struct FHeld
{
  const TClearGate* gate;
  std::size_t depth;
  bool counted;
};
thread_local std::vector<FHeld> heldHere;

// Waits until `done`, or until `until` (max: no bound); whether `done` holds.
template <typename Predicate>
bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, TClearGate::TimePoint until,
               Predicate done)
{
  if (until == TClearGate::TimePoint::max()) {
    changed.wait(lock, done);
    return true;
  }
  return changed.wait_until(lock, until, done);
}

FHeld* HeldHere(const TClearGate* gate)
{
  const auto found =
    std::find_if(heldHere.begin(), heldHere.end(), [gate](const FHeld& held) { return held.gate == gate; });
  return found == heldHere.end() ? nullptr : &*found;
}
}  // namespace

TClearGate::Pass::~Pass()
{
  if (gate) gate->Leave();
}

TClearGate::Pass::Pass(Pass&& other) noexcept : gate(std::exchange(other.gate, nullptr)) {}

TClearGate::QueuedPass::~QueuedPass() { Release(); }

TClearGate::QueuedPass::QueuedPass(QueuedPass&& other) noexcept : gate(std::exchange(other.gate, nullptr)) {}

TClearGate::QueuedPass& TClearGate::QueuedPass::operator=(QueuedPass&& other) noexcept
{
  if (this != &other) {
    Release();
    gate = std::exchange(other.gate, nullptr);
  }
  return *this;
}

void TClearGate::QueuedPass::Release()
{
  if (TClearGate* held = std::exchange(gate, nullptr)) held->LeaveQueued();
}

TClearGate::Pass TClearGate::QueuedPass::Enter() const
{
  assert(gate != nullptr && "entered through a queued pass that is held");
  if (gate == nullptr) return Pass();
  if (FHeld* held = HeldHere(gate)) {
    ++held->depth;
    return Pass(gate);
  }
  // Not counted: the queued pass counts for it.
  heldHere.push_back({gate, 1, /*counted=*/false});
  return Pass(gate);
}

TClearGate::Closed::~Closed()
{
  if (held) gate.Open();
}

TClearGate::Pass TClearGate::Enter(TimePoint until)
{
  if (FHeld* held = HeldHere(this)) {
    ++held->depth;
    return Pass(this);
  }
  std::unique_lock<std::mutex> lock(mutex);
  // The clear's own work goes through the gate it closed.
  if (closed && closer == std::this_thread::get_id()) {
    if (sealed) return Pass();
    heldHere.push_back({this, 1, /*counted=*/false});
    return Pass(this);
  }
  if (!WaitUntil(changed, lock, until, [this] { return !closed || sealed; }) || sealed) return Pass();
  ++holders;
  heldHere.push_back({this, 1, /*counted=*/true});
  return Pass(this);
}

TClearGate::Pass TClearGate::TryEnter()
{
  if (FHeld* held = HeldHere(this)) {
    ++held->depth;
    return Pass(this);
  }
  std::unique_lock<std::mutex> lock(mutex);
  if (sealed) return Pass();
  if (closed) {
    if (closer != std::this_thread::get_id()) return Pass();
    heldHere.push_back({this, 1, /*counted=*/false});
    return Pass(this);
  }
  ++holders;
  heldHere.push_back({this, 1, /*counted=*/true});
  return Pass(this);
}

TClearGate::QueuedPass TClearGate::PassForQueue()
{
  const bool heldHereNow = HeldHere(this) != nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (sealed) return QueuedPass();
  // While a clear is on its way only a thread it waits for may queue work ahead of it; the
  // clear's own thread may not (nothing would wait for its work).
  if (closed && (!heldHereNow || closer == std::this_thread::get_id())) return QueuedPass();
  ++holders;
  return QueuedPass(this);
}

void TClearGate::LeaveQueued()
{
  std::lock_guard<std::mutex> lock(mutex);
  assert(holders > 0);
  --holders;
  if (holders == 0) changed.notify_all();
}

void TClearGate::Leave()
{
  FHeld* held = HeldHere(this);
  assert(held != nullptr && "a pass is left on the thread that entered");
  if (held == nullptr || --held->depth != 0) return;
  const bool counted = held->counted;
  heldHere.erase(heldHere.begin() + (held - heldHere.data()));
  if (!counted) return;
  std::lock_guard<std::mutex> lock(mutex);
  assert(holders > 0);
  --holders;
  if (holders == 0) changed.notify_all();
}

TClearGate::Closed TClearGate::Close(TimePoint until)
{
  assert(HeldHere(this) == nullptr && "a clear is never started by work that holds a pass");
  std::unique_lock<std::mutex> lock(mutex);
  if (!WaitUntil(changed, lock, until, [this] { return !closed || sealed || abandoned; }) || sealed || abandoned)
    return Closed(*this, /*held=*/false);
  closed = true;
  closer = std::this_thread::get_id();
  WaitUntil(changed, lock, until, [this] { return holders == 0 || abandoned; });
  if (holders != 0) {
    // Abandoned, or out of time, while passes given out before still run: they go on, and the
    // gate opens again.
    closed = false;
    closer = std::thread::id();
    lock.unlock();
    changed.notify_all();
    return Closed(*this, /*held=*/false);
  }
  return Closed(*this, /*held=*/true);
}

void TClearGate::Abandon()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    abandoned = true;
  }
  changed.notify_all();
}

void TClearGate::Open()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (sealed) return;
    closed = false;
    closer = std::thread::id();
  }
  changed.notify_all();
}

void TClearGate::Closed::Seal() { gate.Seal(); }

void TClearGate::Seal()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    assert(closed && closer == std::this_thread::get_id());
    sealed = true;
  }
  changed.notify_all();
}

bool TClearGate::IsClosed() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return closed;
}

bool TClearGate::WaitsForPasses() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return closed && holders > 0;
}

bool TClearGate::Sealed() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return sealed;
}
