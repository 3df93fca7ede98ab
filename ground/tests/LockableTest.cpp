/*
 * Threads contend for ThreadSafeProperty objects to show what their locks let through and when
 * they are free again. The mutex probes use try_lock, so a lock that is still held gives a failed
 * check and not a hang. Rendezvous and MeetOnCopy turn overlapping copies into something a test
 * can observe.
 */
#include "ground/Lockable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr auto kDeadline = std::chrono::seconds(10);

// Copying blocks until the other thread's copy has started too, so two copies can only
// finish when they run at the same time.
struct Rendezvous
{
  std::mutex mutex;
  std::condition_variable cv;
  // arrived and timedOut are written under mutex; the test reads timedOut only after both copying
  // threads are done.
  int arrived = 0;
  bool timedOut = false;

  void Arrive()
  {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    // Waiting releases the mutex, so the second thread can enter. The predicate is checked first,
    // so the second arrival, which finds 2, returns without waiting.
    if (!cv.wait_for(lock, kDeadline, [&] { return arrived >= 2; })) timedOut = true;
  }
};

struct MeetOnCopy
{
  Rendezvous* rendezvous = nullptr;
  MeetOnCopy() = default;
  explicit MeetOnCopy(Rendezvous* r) : rendezvous(r) {}
  // Declaring this leaves the type without an implicit move constructor, so a move would count as
  // an arrival too.
  MeetOnCopy(const MeetOnCopy& other) : rendezvous(other.rendezvous)
  {
    if (rendezvous) rendezvous->Arrive();
  }
};
}  // namespace

TEST(Lockable, GetCopyOfAnEmptyContainerLeavesThePropertyAlone)
{
  ThreadSafeProperty<std::vector<int>> list;
  EXPECT_TRUE(list.getCopy().empty());
  {
    ScopedLock lock(list);
    list->push_back(4);
  }
  const auto copy = list.getCopy();
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0], 4);
  ThreadSafeProperty<std::map<int, std::string>, std::shared_mutex> registry;
  EXPECT_TRUE(registry.getCopy().empty());
}

TEST(Lockable, RecursivePropertyLockedTwiceAndUnlockedTwiceIsFreeForOthers)
{
  ThreadSafeProperty<int, std::recursive_mutex> value(1);
  value.Lock();
  value.Lock();
  value.Unlock();
  // Still held once: another thread cannot take it.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return value.GetMutex().try_lock(); }).get());
  value.Unlock();
  // The probe needs its own thread because a recursive mutex lets its owner in again, and the same
  // thread must undo a successful try_lock.
  auto other = std::async(std::launch::async, [&] {
    const bool locked = value.GetMutex().try_lock();
    if (locked) value.GetMutex().unlock();
    return locked;
  });
  EXPECT_TRUE(other.get());
}

TEST(Lockable, ReadersOfASharedPropertyCopyAtTheSameTime)
{
  Rendezvous rendezvous;
  ThreadSafeProperty<MeetOnCopy, std::shared_mutex> property(&rendezvous);
  auto first = std::async(std::launch::async, [&] { property.getCopy(); });
  auto second = std::async(std::launch::async, [&] { property.getCopy(); });
  // A copy waits at most 10 seconds for its partner, so 20 seconds outlast it even under an
  // exclusive lock, where timedOut reports the failure.
  ASSERT_EQ(first.wait_for(kDeadline * 2), std::future_status::ready);
  ASSERT_EQ(second.wait_for(kDeadline * 2), std::future_status::ready);
  EXPECT_FALSE(rendezvous.timedOut);
}

TEST(Lockable, AWriterHoldingTheLockKeepsReadersOut)
{
  ThreadSafeProperty<int, std::shared_mutex> property(7);
  ScopedLock writer(property);
  // Trying from the owning thread would be undefined for a shared_mutex.
  EXPECT_FALSE(std::async(std::launch::async, [&] {
                 const bool got = property.GetMutex().try_lock_shared();
                 if (got) property.GetMutex().unlock_shared();
                 return got;
               }).get());
}

TEST(Lockable, ScopedLockLeftThroughAnExceptionReleasesTheLock)
{
  ThreadSafeProperty<int> plain(0);
  ThreadSafeProperty<int, std::shared_mutex> shared(0);
  try {
    ScopedLock lock(plain);
    SharedScopedLock reader(shared);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(plain.GetMutex().try_lock());
  plain.GetMutex().unlock();
  // An exclusive try_lock succeeds only when the reader's shared hold is gone.
  EXPECT_TRUE(shared.GetMutex().try_lock());
  shared.GetMutex().unlock();
}

TEST(Lockable, ALockableIsReachableThroughItsInterface)
{
  ThreadSafeProperty<std::vector<int>> queue;
  const ILockable& asInterface = queue;
  asInterface.Lock();
  queue->push_back(1);
  asInterface.Unlock();
  EXPECT_EQ(queue.getCopy().size(), 1u);
}
