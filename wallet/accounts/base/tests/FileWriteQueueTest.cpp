#include "wallet/accounts/base/FileWriteQueue.h"

#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

// A queue's writes run in the order asked, and waiting for one queue does not wait for
// another's write, however long that takes (a request waits only for its own session's file).
TEST(FileWriteQueue, AQueueRunsInOrderAndIsWaitedForAlone)
{
  AsyncTaskRunner runner(LogNano);
  runner.SpawnWorkers(2);
  TFileWriteQueue writes([&runner]() -> AsyncTaskRunner& { return runner; });

  std::mutex orderMutex;
  std::vector<int> order;
  const auto note = [&](int step) {
    std::lock_guard<std::mutex> lock(orderMutex);
    order.push_back(step);
  };
  std::promise<void> release;
  std::promise<void> holding;
  writes.Queue(
    [&, released = release.get_future().share()] {
      holding.set_value();
      released.wait();
      note(1);
    },
    "a");
  writes.Queue([&] { note(2); }, "a");
  writes.Queue([&] { note(3); }, "b");
  holding.get_future().wait();

  writes.WaitForQueue("b");
  {
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ(order, std::vector<int>{3});
  }
  release.set_value();
  writes.WaitForQueue("a");
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  writes.WaitForAll();
  runner.ShutdownTaskWorkers();
}

// A write the runner drops unrun (it shut down before a worker took it, or it was asked for
// afterwards) still ends: a stop that waits for the files does not hang on it.
TEST(FileWriteQueue, AWriteDroppedUnrunStillEnds)
{
  AsyncTaskRunner runner(LogNano);
  TFileWriteQueue writes([&runner]() -> AsyncTaskRunner& { return runner; });
  bool ran = false;
  writes.Queue([&] { ran = true; }, "s1");  // no worker will take it
  runner.ShutdownTaskWorkers();
  writes.WaitForQueue("s1");
  writes.Queue([&] { ran = true; }, "s2");
  writes.WaitForAll();
  EXPECT_FALSE(ran);
}
