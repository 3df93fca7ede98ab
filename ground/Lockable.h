#pragma once

// Guarded state. A class whose whole state is guarded as one derives from Lockable; a
// class with several independent members holds one ThreadSafeProperty per member, so no
// lock covers more than one container. Mutex kinds: std::mutex (queues, flags),
// std::recursive_mutex (the application lock, tasks, parameters, log lists) and
// std::shared_mutex (registries read by many threads: readers take it shared).
//
// Two rules hold wherever these are used:
//  - a guarded list of callbacks is never called through while its lock is held: take
//    getCopy() and call through the copy;
//  - a work queue is drained by swapping it with an empty local container under its lock.
//
// Lock failures follow the standard mutex rules (std::system_error), not caught here.

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

class ILockable
{
 public:
  virtual void Lock() const = 0;
  virtual void Unlock() const = 0;
  virtual ~ILockable() = default;
};

template <typename Mutex>
class Lockable : public ILockable
{
 public:
  Lockable() = default;
  Lockable(const Lockable&) = delete;
  Lockable& operator=(const Lockable&) = delete;

  void Lock() const override { mMutex.lock(); }
  void Unlock() const override { mMutex.unlock(); }

  // For the scope holders; everyone else locks through them or Lock/Unlock.
  Mutex& GetMutex() const { return mMutex; }

 private:
  mutable Mutex mMutex;
};

class SharedLockable : public Lockable<std::shared_mutex>
{
};

template <typename Mutex>
class ScopedLock
{
 public:
  explicit ScopedLock(const Lockable<Mutex>& lockable) : mMutex(&lockable.GetMutex())
  {
    mMutex->lock();
    mOwns = true;
  }
  ~ScopedLock()
  {
    if (mOwns) mMutex->unlock();
  }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  Mutex* mMutex;
  bool mOwns = false;
};

template <typename Mutex>
ScopedLock(const Lockable<Mutex>&) -> ScopedLock<Mutex>;

// The reader lock of a std::shared_mutex. libstdc++ retries the reader lock while the
// system reports too many readers (EAGAIN) and throws on EDEADLK.
template <typename Mutex = std::shared_mutex>
class SharedScopedLock
{
  static_assert(std::is_same_v<Mutex, std::shared_mutex>, "shared locking needs a reader-writer mutex");

 public:
  explicit SharedScopedLock(const Lockable<Mutex>& lockable) : mMutex(&lockable.GetMutex())
  {
    mMutex->lock_shared();
    mOwns = true;
  }
  ~SharedScopedLock()
  {
    if (mOwns) mMutex->unlock_shared();
  }
  SharedScopedLock(const SharedScopedLock&) = delete;
  SharedScopedLock& operator=(const SharedScopedLock&) = delete;

 private:
  Mutex* mMutex;
  bool mOwns = false;
};

template <typename Mutex>
SharedScopedLock(const Lockable<Mutex>&) -> SharedScopedLock<Mutex>;

// A value with the mutex that guards it. Read the value in place only while holding the
// property's lock (shared is enough for reading a std::shared_mutex property), change it
// only while holding it exclusively:
//   { ScopedLock lock(prop); prop->push_back(x); }
template <typename T, typename Mutex = std::mutex>
class ThreadSafeProperty : public Lockable<Mutex>
{
 public:
  template <typename... Args>
  explicit ThreadSafeProperty(Args&&... args) : mValue(std::forward<Args>(args)...)
  {
  }

  // A copy made under the lock (shared for a reader-writer mutex), returned after the
  // lock is released.
  T getCopy() const
  {
    if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
      SharedScopedLock<Mutex> lock(*this);
      return mValue;
    } else {
      ScopedLock<Mutex> lock(*this);
      return mValue;
    }
  }

  // In-place access: the caller holds the lock.
  T& operator*() { return mValue; }
  const T& operator*() const { return mValue; }
  T* operator->() { return &mValue; }
  const T* operator->() const { return &mValue; }

 private:
  T mValue;
};
