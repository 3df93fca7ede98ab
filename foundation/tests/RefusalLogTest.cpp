// What the log says of refused requests per source address: the first few in full, then a
// count a minute, and a bounded table of addresses.
#include "foundation/RefusalLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using Clock = TRefusalLog::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Shown(const std::vector<TRefusalLog::FCount>& counts)
{
  std::string text;
  for (const TRefusalLog::FCount& count : counts)
    text += (text.empty() ? "" : ", ") + count.address + ": " + std::to_string(count.refused);
  return text;
}

TEST(RefusalLog, AnAddressHasItsFirstFewInFullThenACountAMinute)
{
  TRefusalLog log({/*inFullPerAddress=*/3, /*addressesMax=*/8});
  const Clock::time_point start = Clock::now();
  // Ten refusals a second for three minutes, the counts looked at after each.
  std::size_t inFull = 0;
  std::vector<std::string> counts;
  for (int tenth = 0; tenth < 1800; ++tenth) {
    const Clock::time_point now = start + milliseconds(100 * tenth);
    if (log.Refused("10.0.0.7", now)) ++inFull;
    const std::string due = Shown(log.Counts(now));
    if (!due.empty()) counts.push_back(due);
  }
  EXPECT_EQ(inFull, 3u);
  // A minute after the first refusal, then a minute after that.
  EXPECT_EQ(counts, (std::vector<std::string>{"10.0.0.7: 598", "10.0.0.7: 600"}));
  // The rest is due a minute after the last count: nothing is lost.
  EXPECT_EQ(Shown(log.Counts(start + seconds(179))), "");
  EXPECT_EQ(Shown(log.Counts(start + seconds(180))), "10.0.0.7: 599");
  EXPECT_EQ(Shown(log.Counts(start + seconds(181))), "");
  // Quiet for a minute: the address has its first few in full again.
  EXPECT_TRUE(log.Refused("10.0.0.7", start + seconds(240)));
}

TEST(RefusalLog, AddressesPastTheTableAreCountedTogether)
{
  TRefusalLog log({/*inFullPerAddress=*/1, /*addressesMax=*/2});
  const Clock::time_point start = Clock::now();
  const auto at = [&](int second) { return start + seconds(second); };
  struct Step
  {
    int second;
    const char* address;
    bool inFull;
  };
  const Step steps[] = {
    {0, "10.0.0.1", true},
    {0, "10.0.0.1", false},
    {0, "10.0.0.2", true},
    // The table is full of addresses refused within the minute.
    {1, "10.0.0.3", false},
    {30, "10.0.0.4", false},
    {59, "10.0.0.2", false},
    // 10.0.0.1 has been quiet for a minute: it leaves, its count goes with the others, and the
    // new address takes its place.
    {61, "10.0.0.5", true},
    {62, "10.0.0.6", false},
  };
  for (const Step& step : steps)
    EXPECT_EQ(log.Refused(step.address, at(step.second)), step.inFull) << step.second << " " << step.address;
  EXPECT_EQ(Shown(log.Counts(at(62))), "10.0.0.2: 1, other addresses: 4");
  EXPECT_EQ(Shown(log.Counts(at(121))), "");
  // Quiet addresses with nothing left to count leave the table.
  EXPECT_EQ(Shown(log.Counts(at(200))), "");
  EXPECT_TRUE(log.Refused("10.0.0.7", at(200)));
  EXPECT_TRUE(log.Refused("10.0.0.8", at(200)));
}

TEST(RefusalLog, NothingInFullWhenNoneIsAllowed)
{
  TRefusalLog log({/*inFullPerAddress=*/0, /*addressesMax=*/1});
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(log.Refused("10.0.0.1", start));
  EXPECT_FALSE(log.Refused("10.0.0.2", start));
  EXPECT_EQ(Shown(log.Counts(start + seconds(60))), "10.0.0.1: 1, other addresses: 1");
}
// Many addresses each refused a few times a second: each had its first few in full and a
// count a minute, about a hundred lines a second across a table of 1,024. All addresses together
// write at most their total of lines a minute, and the counts past it go to "other addresses",
// with nothing lost.
TEST(RefusalLog, AllAddressesTogetherStayWithinTheirLinesAMinute)
{
  constexpr std::size_t Addresses = 1024;
  constexpr std::size_t LinesPerMinuteMax = 100;
  TRefusalLog log({/*inFullPerAddress=*/5, /*addressesMax=*/Addresses, LinesPerMinuteMax});
  const Clock::time_point start = Clock::now();
  std::size_t refused = 0;
  std::size_t counted = 0;
  // Lines of each minute, in full and counts.
  std::vector<std::size_t> lines(4, 0);
  for (int second = 0; second < 4 * 60; ++second) {
    const Clock::time_point now = start + seconds(second);
    for (std::size_t address = 0; address < Addresses; ++address)
      for (int i = 0; i < 2; ++i, ++refused)
        if (log.Refused("10.0." + std::to_string(address / 256) + "." + std::to_string(address % 256), now))
          ++lines[std::size_t(second / 60)];
    for (const TRefusalLog::FCount& count : log.Counts(now)) {
      ++lines[std::size_t(second / 60)];
      counted += count.refused;
    }
  }
  for (std::size_t minute = 0; minute < lines.size(); ++minute)
    EXPECT_LE(lines[minute], LinesPerMinuteMax + 1) << "minute " << minute;
  // What was not logged in full is counted, or still due.
  std::size_t inFull = 0;
  for (const std::size_t minuteLines : lines) inFull += minuteLines;
  const Clock::time_point later = start + std::chrono::minutes(10);
  for (const TRefusalLog::FCount& count : log.Counts(later)) counted += count.refused;
  for (const TRefusalLog::FCount& count : log.Counts(later + std::chrono::minutes(1))) counted += count.refused;
  EXPECT_GE(counted + inFull, refused);
  EXPECT_LE(counted, refused);
}
}  // namespace
