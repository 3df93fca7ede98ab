/*
 * Made-up tick values go into MyUtils::IsTimeAt, and the checks compare the answer, the stamp it
 * leaves in last and the warnings logged on the way. The table gives every case its own stamp,
 * while the sequence tests carry one stamp from call to call. Two short tests at the end use the
 * real counter and the current date.
 */
#include "ground/MyUtilsTime.h"

#include "ground/AppLogCategories.h"
#include "ground/Logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{
struct IsTimeCase
{
  const char* name;
  uint32_t now;
  uint32_t last;
  uint32_t intervalMs;
  bool update;
  bool expectedDue;
  uint32_t expectedLast;
  const char* expectedWarning;  // null: no warning
};

// Warnings that reach the "app" category's subscribers.
struct AppWarnings
{
  // Declared before handle, so it exists when the callback is bound and is destroyed after handle.
  std::vector<std::string> messages;
  DelegateHandle handle = LogApp.Subscribers.bind([this](const logs::LogEntry& entry) {
    if (entry.Level == logs::EVerbosity::Warning) messages.push_back(entry.Message);
  });
};

TEST(IsTime, Table)
{
  constexpr uint32_t kHalf = 2147483648u;
  // The cases fit one rule: for a last above 1, a distance between now and last over 2147483647,
  // in either direction, resets the stamp and warns. Otherwise now - last is taken as unsigned and
  // must exceed the interval: 1000 - 1100 gives 4294967196, which is over 10000, so that case is
  // due.
  const IsTimeCase cases[] = {
    {"first call with last 0 is due", 500, 0, 1000, true, true, 500, nullptr},
    {"first call without update keeps last", 500, 0, 1000, false, true, 0, nullptr},
    {"exactly the interval is not due", 1500, 500, 1000, true, false, 500, nullptr},
    {"one past the interval is due", 1501, 500, 1000, true, true, 1501, nullptr},
    {"due without update keeps last", 1501, 500, 1000, false, true, 500, nullptr},
    {"interval 0 due after one tick", 501, 500, 0, true, true, 501, nullptr},
    {"interval 0 same tick not due", 500, 500, 0, true, false, 500, nullptr},
    {"last 1 far behind: no reset, due", kHalf + 100, 1, 10, true, true, kHalf + 100, nullptr},
    {"last 5 and now 2^31+5 ahead: reset, not due", kHalf + 5, 5, 10, true, false, kHalf + 5,
     "SDLGetTicks overflow detected (LastTime=5, GetTicks()=2147483653, overflow_constant=2147483647)"},
    {"last 5 and now 2^31+4 ahead: ordinary interval", kHalf + 4, 5, 10, true, true, kHalf + 4, nullptr},
    {"last slightly in the future wraps and is due", 1000, 1100, 10000, true, true, 1000, nullptr},
    {"counter wrapped after last taken: reset, not due", 20, 0xFFFFFFF0u, 10, true, false, 20,
     "SDLGetTicks overflow detected (LastTime=4294967280, GetTicks()=20, overflow_constant=2147483647)"},
    {"a wrap to 0 resets to 1, not due", 0, kHalf + 10, 10, true, false, 1,
     "SDLGetTicks overflow detected (LastTime=2147483658, GetTicks()=1, overflow_constant=2147483647)"},
    {"a stamp taken at tick 0 is not never", 0, 0, 10, true, true, 1, nullptr},
    {"reset without update still stores now", kHalf + 5, 5, 10, false, false, kHalf + 5,
     "SDLGetTicks overflow detected (LastTime=5, GetTicks()=2147483653, overflow_constant=2147483647)"},
    {"maximum interval is never due", kHalf, 2, 0xFFFFFFFFu, true, false, 2, nullptr},
  };
  for (const IsTimeCase& c : cases) {
    AppWarnings warnings;
    // IsTimeAt writes through this argument, so each case works on a copy of its const row.
    uint32_t last = c.last;
    EXPECT_EQ(MyUtils::IsTimeAt(c.now, last, c.intervalMs, c.update), c.expectedDue) << c.name;
    EXPECT_EQ(last, c.expectedLast) << c.name;
    // Comparing whole lists fails on an extra warning as well as on a missing one.
    const std::vector<std::string> expected =
      c.expectedWarning ? std::vector<std::string>{c.expectedWarning} : std::vector<std::string>{};
    EXPECT_EQ(warnings.messages, expected) << c.name;
  }
}

TEST(IsTime, SequenceWithUpdate)
{
  uint32_t last = 0;
  EXPECT_TRUE(MyUtils::IsTimeAt(1000, last, 10, true));
  EXPECT_EQ(last, 1000u);
  // Refused calls must leave the stamp at 1000: had this one stored 1005, 1011 would be only 6
  // ticks later and not due.
  EXPECT_FALSE(MyUtils::IsTimeAt(1005, last, 10, true));
  EXPECT_FALSE(MyUtils::IsTimeAt(1010, last, 10, true));
  EXPECT_TRUE(MyUtils::IsTimeAt(1011, last, 10, true));
  EXPECT_EQ(last, 1011u);
}

// The counter's first millisecond: a stamp taken then is due again only after the interval.
TEST(IsTime, TheFirstMillisecondIsARealTime)
{
  uint32_t last = 0;
  EXPECT_TRUE(MyUtils::IsTimeAt(0, last, 10, true));
  // Zero stands for never, so tick 0 is stored as 1: at 11 the distance is 10, not due, and at 12
  // it is 11.
  EXPECT_NE(last, 0u);
  EXPECT_FALSE(MyUtils::IsTimeAt(0, last, 10, true));
  EXPECT_FALSE(MyUtils::IsTimeAt(11, last, 10, true));
  EXPECT_TRUE(MyUtils::IsTimeAt(12, last, 10, true));
}

TEST(IsTime, RealCounterFirstCallIsDue)
{
  uint32_t last = 0;
  EXPECT_TRUE(MyUtils::IsTime(last, 1000000, true));
}

TEST(CurrentDateString, HasIsoDateForm)
{
  const std::string date = MyUtils::GetCurrentDateString();
  // Stops the test on a wrong length, before the fixed positions are read.
  ASSERT_EQ(date.size(), 10u) << date;
  for (size_t i = 0; i < date.size(); ++i) {
    if (i == 4 || i == 7)
      EXPECT_EQ(date[i], '-') << date;
    else
      EXPECT_TRUE(date[i] >= '0' && date[i] <= '9') << date;
  }
}
}  // namespace
