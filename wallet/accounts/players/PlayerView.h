#pragma once

// What the handlers (wallet/http) and the jackpot (wallet/jackpot) see of a player: its name,
// its lock, and what a request reads of it under that lock. The wallet's face (Wallet.h) hands
// players out as views and takes them back; every other operation on a player (its money,
// counters' writes, tokens, deletion, history) is the accounts' own (NanoPlayer.h), reached only
// through the face.
//
// The player's lock is the view's. Descriptor, Listing, GetCounterCache and CounterSnapshot
// need no lock (Listing never waits for it); every other read expects the caller to hold it.

#include "ground/Lockable.h"
#include "wallet/records/CounterInfo.h"
#include "wallet/records/CreditArray.h"

#include <json/value.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

class NanoPlayer;
class Session;

// A player's lock: a recursive mutex whose holder, letting go of it for the last time,
// publishes the player's listing first (still holding it, so the listing is the state the
// holder leaves).
class FPlayerMutex
{
 public:
  void lock()
  {
    mutex.lock();
    if (depth++ == 0) holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock()
  {
    if (!mutex.try_lock()) return false;
    if (depth++ == 0) holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock();
  // Whether the calling thread holds it: what "the caller holds the player" asserts.
  bool HeldHere() const { return holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  friend class NanoPlayer;
  std::recursive_mutex mutex;
  // How often the holder holds it; only the holder reads or changes it.
  unsigned depth = 0;
  // The holding thread, none while free. Only the holder writes it, so a thread reading its
  // own id here holds the lock; any other thread reads some other id.
  std::atomic<std::thread::id> holder{};
  // Set once by the player before anyone can lock it.
  const NanoPlayer* player = nullptr;
};

class PlayerView : public Lockable<FPlayerMutex>
{
 public:
  const std::string username;

  // Whether the calling thread holds the player's lock (for asserting a caller's contract).
  bool HeldHere() const { return GetMutex().HeldHere(); }

  // Set once the player was deleted: whoever finds it (through a copy of the map, or before
  // its entry went) and locks it must leave it alone.
  virtual bool Deleted() const = 0;
  // Its deletion's commit went unanswered: held as a party of a transfer in doubt is.
  virtual bool DeletionInDoubt() const = 0;
  virtual const credit::CreditArray& Balance() const = 0;
  // The session of that ID when it is this player's, else null.
  virtual std::shared_ptr<Session> SessionOf(const std::string& id) const = 0;
  virtual void SetConfig(const std::string& key, const std::string& value) = 0;

  virtual Json::Value Descriptor(bool withCounters) const = 0;
  // The descriptor as the player's holder last left it, without waiting for its lock.
  virtual Json::Value Listing(bool withCounters) const = 0;
  virtual CounterInfo GetCounterCache(int id) const = 0;
  virtual Json::Value CounterSnapshot() const = 0;

 protected:
  explicit PlayerView(std::string username_) : username(std::move(username_)) {}
};
