#include "wallet/accounts/doubt/SettlingTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

// While transfers stay in doubt their settling is asked again after pauses that double up to
// the longest, and the first again once none is left; an arming for sooner wins, and a stopped
// timer asks for nothing.
TEST(SettlingTimer, AsksAgainAfterPausesThatDoubleUpToTheLongest)
{
  using std::chrono::milliseconds;
  std::mutex mutex;  // guards calls
  std::condition_variable called;
  int calls = 0;
  TSettlingTimer timer(
    [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
      }
      called.notify_all();
    },
    milliseconds(10), milliseconds(35));
  for (const long expected : {10, 20, 35, 35}) EXPECT_EQ(timer.NextPause(), milliseconds(expected));
  timer.ResetPause();
  EXPECT_EQ(timer.NextPause(), milliseconds(10));

  timer.Arm(std::chrono::hours(1));
  timer.Arm(milliseconds(1));
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(called.wait_for(lock, std::chrono::seconds(30), [&] { return calls == 1; }));
  }
  timer.Stop();
  timer.Arm(milliseconds(1));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(calls, 1);
}
