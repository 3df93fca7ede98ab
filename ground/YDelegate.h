#pragma once

// Multicast callback lists. bind() returns a shared handle; the function stays bound
// exactly as long as some copy of the handle lives. A call runs every bound function
// at once on the calling thread, in binding order, on a snapshot of the list taken
// under the delegate's lock, and swallows whatever a function throws.
//
// A handle dropped after its delegate is gone does nothing. The handle reads its
// delegate pointer without a lock, so a delegate must not be destroyed while another
// thread drops one of its handles: owners destroy their delegates only with themselves.

#include "ground/Lockable.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

struct DelegateHandleInfo;

class BaseDelegateInterface
{
 public:
  virtual void unref(DelegateHandleInfo& handle) = 0;

 protected:
  ~BaseDelegateInterface() = default;
};

struct DelegateHandleInfo
{
  BaseDelegateInterface* delegate = nullptr;
  uint64_t id = 0;

  DelegateHandleInfo(BaseDelegateInterface* owner, uint64_t handlerId) : delegate(owner), id(handlerId) {}
  DelegateHandleInfo(const DelegateHandleInfo&) = delete;
  DelegateHandleInfo& operator=(const DelegateHandleInfo&) = delete;
  ~DelegateHandleInfo();

  // Unbinds now and leaves the record invalid (null, 0).
  void Invalidate();
};

using DelegateHandle = std::shared_ptr<DelegateHandleInfo>;

template <typename R, typename... Args>
class BaseDelegate : public BaseDelegateInterface
{
 public:
  struct HandlerInfo
  {
    std::function<R(Args...)> function;
    bool bound = false;
    std::weak_ptr<DelegateHandleInfo> handle;
  };

  BaseDelegate() = default;
  BaseDelegate(const BaseDelegate&) = delete;
  BaseDelegate& operator=(const BaseDelegate&) = delete;

  ~BaseDelegate()
  {
    ScopedLock lock(mHandlers);
    for (auto& [id, info] : *mHandlers) {
      if (!info.bound) continue;
      if (DelegateHandle handle = info.handle.lock()) {
        // Made inert without unref: dropping it later does nothing.
        handle->delegate = nullptr;
        handle->id = 0;
      }
    }
    mHandlers->clear();
    mCount.store(0, std::memory_order_relaxed);
  }

  template <typename F>
  DelegateHandle bind(F&& function)
  {
    ScopedLock lock(mHandlers);
    const uint64_t id = ++mLastId;
    HandlerInfo& info = (*mHandlers)[id];
    auto handle = std::make_shared<DelegateHandleInfo>(this, id);
    info.bound = true;
    info.handle = handle;
    info.function = std::forward<F>(function);
    mCount.store(mHandlers->size(), std::memory_order_relaxed);
    return handle;
  }

  void unref(DelegateHandleInfo& handle) override
  {
    if (handle.id != 0) {
      ScopedLock lock(mHandlers);
      mHandlers->erase(handle.id);
      mCount.store(mHandlers->size(), std::memory_order_relaxed);
    }
    handle.delegate = nullptr;
    handle.id = 0;
  }

  // The number of bound functions. Read without the lock: callers use it to skip calling
  // an empty delegate on hot paths (one call per log entry).
  std::size_t Count() const { return mCount.load(std::memory_order_relaxed); }

  virtual void operator()(Args... args) const {}

 protected:
  using HandlerMap = std::map<uint64_t, HandlerInfo>;
  // Changed only under mHandlers' writer lock.
  uint64_t mLastId = 0;
  // Handler id to function; ids are never reused, so map order is binding order.
  ThreadSafeProperty<HandlerMap, std::shared_mutex> mHandlers;
  // The size of the handler map, written under its writer lock.
  std::atomic<std::size_t> mCount{0};
};

template <typename... Args>
class SimpleSyncDelegate : public BaseDelegate<void, Args...>
{
 public:
  void operator()(Args... args) const override
  {
    // A snapshot, so a function may bind, drop handles or call this delegate again.
    const auto handlers = this->mHandlers.getCopy();
    for (const auto& [id, info] : handlers) {
      // Checked right before each call: a handle dropped by an earlier function of this
      // same call is skipped.
      if (info.bound && info.handle.expired()) continue;
      if (!info.function) continue;
      try {
        info.function(args...);
      } catch (...) {
        // The caller owns the event, not the subscribers' failures.
      }
    }
  }
};
