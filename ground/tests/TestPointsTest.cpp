/*
 * Checks test points: named places in code where a test may attach an action that runs when
 * control passes them. An attachment is a scoped object, and its action can run from its
 * construction until its destruction or reset. The points are constants shared by the tests here,
 * so each test has to release its attachments before another attaches to the same point.
 */
#include "ground/TestPoints.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr test_points::FPoint Step{"ground-test.step"};
constexpr test_points::FPoint Other{"ground-test.other"};
struct FStepAt
{
  std::string where;
  int round = 0;
};
constexpr test_points::FPointWith<FStepAt> StepAt{"ground-test.step-at"};

TEST(TestPoints, APointWithoutAnAttachmentDoesNothing)
{
  EXPECT_NO_THROW(TEST_POINT(Step));
  EXPECT_FALSE(TEST_POINT_REFUSES(Step));
}

TEST(TestPoints, TheAttachedActionRunsAtItsPointOnlyWhileAttached)
{
  int step = 0;
  int other = 0;
  {
    // The inner scope ends this attachment, so the pass at Step after it leaves the count at 2.
    test_points::TAttachment attached(Step, [&step] { ++step; });
    TEST_POINT(Step);
    TEST_POINT(Step);
    TEST_POINT(Other);
    EXPECT_EQ(step, 2);
  }
  TEST_POINT(Step);
  test_points::TAttachment atOther(Other, [&other] { ++other; });
  TEST_POINT(Other);
  EXPECT_EQ(step, 2);
  EXPECT_EQ(other, 1);
}

TEST(TestPoints, AThrowingActionFailsThePointOrRefusesTheStep)
{
  const test_points::TAttachment attached(Step, [] { throw std::runtime_error("refused"); });
  EXPECT_THROW(TEST_POINT(Step), std::runtime_error);
  // The exception that leaves TEST_POINT above is turned into true here, so the code at the point
  // can branch on a refusal instead of catching it.
  EXPECT_TRUE(TEST_POINT_REFUSES(Step));
  EXPECT_FALSE(TEST_POINT_REFUSES(Other));
}

TEST(TestPoints, APointWithAnArgumentHandsItToItsAction)
{
  EXPECT_NO_THROW(TEST_POINT(StepAt, FStepAt{"before", 0}));
  std::vector<std::string> heard;
  {
    const test_points::TAttachment attached(StepAt, [&heard](const FStepAt& at) {
      // Recorded before the throw, so the refused pass is still heard as "refused -1".
      heard.push_back(at.where + " " + std::to_string(at.round));
      if (at.round < 0) throw std::runtime_error("refused");
    });
    TEST_POINT(StepAt, FStepAt{"first", 1});
    const FStepAt second{"second", 2};
    TEST_POINT(StepAt, second);
    EXPECT_THROW(TEST_POINT(StepAt, FStepAt{"refused", -1}), std::runtime_error);
    EXPECT_THROW(test_points::TAttachment(StepAt, [](const FStepAt&) {}), std::logic_error);
  }
  TEST_POINT(StepAt, FStepAt{"after", 3});
  EXPECT_EQ(heard, (std::vector<std::string>{"first 1", "second 2", "refused -1"}));
}

TEST(TestPoints, ASecondAttachmentToOnePointIsRefused)
{
  const test_points::TAttachment first(Step, [] {});
  // The constructor throws, so no second object exists whose destructor could detach the first.
  EXPECT_THROW(test_points::TAttachment(Step, [] {}), std::logic_error);
  // The first stays attached.
  bool ran = false;
  const test_points::TAttachment atOther(Other, [&] {
    TEST_POINT(Step);
    ran = true;
  });
  TEST_POINT(Other);
  EXPECT_TRUE(ran);
}

// The release of an attachment waits for its action running on another thread, so the action
// never outlives what it captured.
TEST(TestPoints, ReleaseWaitsForTheActionUnderWay)
{
  fwtest::Gate reached;
  fwtest::Gate leave;
  std::atomic<bool> ended{false};
  // An optional lets another thread end the attachment by reset while this scope goes on.
  std::optional<test_points::TAttachment> attached;
  attached.emplace(Step, [&] {
    reached.Open();
    leave.Wait();
    ended = true;
  });
  std::thread passer([] { TEST_POINT(Step); });
  // The release may start only once the action is running, or it would have nothing to wait for.
  ASSERT_TRUE(reached.Wait());
  std::future<void> released = std::async(std::launch::async, [&] { attached.reset(); });
  // Past the release's detaching, nothing new runs the action; the one under way ends first.
  leave.Open();
  // The reset returns only after the action has ended, so the flag is already set here, before the
  // passing thread is joined.
  released.get();
  EXPECT_TRUE(ended);
  passer.join();
  TEST_POINT(Step);
}
}  // namespace
