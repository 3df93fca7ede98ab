/*
 * Checks how a delegate calls its bound functions and how the handles returned by bind control
 * them. A function stays bound while a copy of its handle lives; dropping the last copy or calling
 * Invalidate unbinds it. A call works on a snapshot of the functions, yet skips one whose handle
 * is dropped during that call.
 */
#include "ground/YDelegate.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

TEST(YDelegate, ACallWithNoFunctionsDoesNothing)
{
  SimpleSyncDelegate<int> delegate;
  EXPECT_EQ(delegate.Count(), 0u);
  delegate(3);
}

TEST(YDelegate, FunctionsRunInBindingOrderAndAThrowingOneDoesNotStopTheCall)
{
  SimpleSyncDelegate<const std::string&> delegate;
  std::vector<std::string> calls;
  // The handles are kept in variables because a discarded one would unbind its function at once.
  auto h1 = delegate.bind([&](const std::string& s) { calls.push_back("f1:" + s); });
  auto h2 = delegate.bind([&](const std::string& s) {
    calls.push_back("f2:" + s);
    throw std::runtime_error("subscriber failed");
  });
  auto h3 = delegate.bind([&](const std::string& s) { calls.push_back("f3:" + s); });
  // An int is not a std::exception, so the call has to swallow any thrown type.
  auto h4 = delegate.bind([&](const std::string&) { throw 42; });
  EXPECT_NO_THROW(delegate("a"));
  // A function that threw stays bound: f2 is heard again with b.
  EXPECT_NO_THROW(delegate("b"));
  EXPECT_EQ(calls, (std::vector<std::string>{"f1:a", "f2:a", "f3:a", "f1:b", "f2:b", "f3:b"}));
}

TEST(YDelegate, DroppingTheLastCopyOfAHandleUnbindsItsFunction)
{
  SimpleSyncDelegate<> delegate;
  int calls = 0;
  DelegateHandle handle = delegate.bind([&] { ++calls; });
  DelegateHandle copy = handle;
  handle.reset();
  delegate();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(delegate.Count(), 1u);
  copy.reset();
  delegate();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(delegate.Count(), 0u);
}

TEST(YDelegate, AHandleDroppedByAnEarlierFunctionIsNotCalledInThatCall)
{
  SimpleSyncDelegate<> delegate;
  int secondCalls = 0;
  DelegateHandle second;
  // Captured by reference, since second is still empty here and gets its handle only on the next
  // line.
  auto first = delegate.bind([&] { second.reset(); });
  second = delegate.bind([&] { ++secondCalls; });
  delegate();
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(delegate.Count(), 1u);
}

TEST(YDelegate, AFunctionMayBindToTheDelegateItRunsIn)
{
  SimpleSyncDelegate<> delegate;
  std::vector<DelegateHandle> added;
  int lateCalls = 0;
  // Storing the new handle keeps the late function bound after this one returns, hence the count
  // of 2.
  auto first = delegate.bind([&] { added.push_back(delegate.bind([&] { ++lateCalls; })); });
  delegate();
  EXPECT_EQ(lateCalls, 0);  // bound after the snapshot
  EXPECT_EQ(delegate.Count(), 2u);
}

TEST(YDelegate, HandlesOutlivingTheirDelegateBecomeInert)
{
  DelegateHandle a;
  DelegateHandle b;
  {
    SimpleSyncDelegate<int> delegate;
    a = delegate.bind([](int) {});
    b = delegate.bind([](int) {});
  }
  // Destroying the delegate clears the address and id in its handles.
  EXPECT_EQ(a->delegate, nullptr);
  EXPECT_EQ(a->id, 0u);
  EXPECT_EQ(b->delegate, nullptr);
  a.reset();  // nothing left to unbind: must not touch the dead delegate
  b->Invalidate();
}

TEST(YDelegate, IdsCountFromOneAndAreNeverReused)
{
  SimpleSyncDelegate<> delegate;
  auto first = delegate.bind([] {});
  auto second = delegate.bind([] {});
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(second->id, 2u);
  second.reset();
  first->Invalidate();
  EXPECT_EQ(first->id, 0u);
  EXPECT_EQ(delegate.Count(), 0u);
  // No function is bound any more, yet the id is 3, not 1: the counter does not restart.
  auto third = delegate.bind([] {});
  EXPECT_EQ(third->id, 3u);
}
