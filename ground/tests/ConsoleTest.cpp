#include "ground/Console.h"
#include "ground/Logger.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

DECLARE_LOG_CATEGORY(LogConsoleTest, VeryVerbose);
DEFINE_LOG_CATEGORY(LogConsoleTest, "console-test", Normal);

using logs::ConsoleQueue;
using logs::EVerbosity;
using logs::Logger;

namespace
{
// Long enough that a few thousand of them overflow the queue.
const std::string kPadding(160, '.');

// The process's queued console on a pipe that the test reads only when it chooses: until
// then, nobody reads the console.
class UnreadConsole : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    capacityBytes = std::size_t(fcntl(ends[1], F_GETPIPE_SZ));
    logs::StartQueuedConsole(ends[1]);
  }
  void TearDown() override
  {
    logs::StopQueuedConsole();
    close(ends[0]);
    close(ends[1]);
  }

  // Logs from a thread of its own, as a request would, until more than the pipe, a batch in
  // the writer's hands and a full queue can hold went out: some lines must be dropped,
  // however far the writer got. False when the thread's calls did not all return.
  bool Flood(std::size_t& lines)
  {
    const std::size_t needed = capacityBytes + 2 * ConsoleQueue::QueuedBytesMax + kPadding.size();
    std::promise<std::size_t> done;
    std::thread request([&] {
      std::size_t count = 0;
      for (std::size_t bytes = 0; bytes < needed; bytes += kPadding.size(), ++count)
        Logger::Log(LogConsoleTest, EVerbosity::Warning, "request %zu %s end", count, kPadding.c_str());
      done.set_value(count);
    });
    std::future<std::size_t> count = done.get_future();
    const bool returned = count.wait_for(fwtest::kDeadline) == std::future_status::ready;
    if (!returned) Read([](const std::string&) { return false; });  // lets it go before the join
    request.join();
    lines = count.get();
    return returned;
  }

  // Reads the console until `enough` says so or the deadline passes; false then.
  template <typename Enough>
  bool Read(Enough enough)
  {
    const auto until = std::chrono::steady_clock::now() + fwtest::kDeadline;
    char buffer[64 * 1024];
    while (!enough(output)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd fd{ends[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&fd, 1, int(left.count())) <= 0) return false;
      const ssize_t got = ::read(ends[0], buffer, sizeof(buffer));
      if (got <= 0) return false;
      output.append(buffer, std::size_t(got));
    }
    return true;
  }

  int ends[2] = {-1, -1};
  std::size_t capacityBytes = 0;
  std::string output;
};

struct Tally
{
  std::size_t requests = 0;
  std::size_t dropped = 0;
  std::size_t notes = 0;
};

// Counts the request lines and the dropped lines the notes tell of; fails the test on a line
// that is not whole.
Tally Count(const std::string& output)
{
  Tally tally;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = output.substr(start, end - start);
    const std::size_t request = line.find(": console-test | Warning: request ");
    const std::size_t note = line.find(": logger | Warning: ");
    if (request != std::string::npos) {
      EXPECT_EQ(line.rfind("\33[38;5;202m", 0), 0u) << line;
      EXPECT_NE(line.find(" " + kPadding + " end\33[0m"), std::string::npos) << line;
      ++tally.requests;
    } else if (note != std::string::npos) {
      unsigned long long count = 0;
      int used = 0;
      EXPECT_EQ(std::sscanf(line.c_str() + note,
                            ": logger | Warning: %llu console lines dropped: the console did "
                            "not take them\33[0m%n",
                            &count, &used),
                1)
        << line;
      EXPECT_EQ(std::size_t(used), line.size() - note) << line;
      tally.dropped += count;
      ++tally.notes;
    } else {
      ADD_FAILURE() << "not a whole line: " << line;
    }
  }
  return tally;
}
}  // namespace

TEST_F(UnreadConsole, LogCallsReturnWhileThePipeIsFullAndTheDropsAreToldOnceItDrains)
{
  std::size_t logged = 0;
  ASSERT_TRUE(Flood(logged)) << "a log call waited for the console";

  // Drained, the console shows every line it kept, whole and in order, and then how many it
  // dropped: together, every line logged.
  ASSERT_TRUE(Read([&](const std::string& text) {
    const Tally tally = Count(text);
    return tally.requests + tally.dropped >= logged;
  }))
    << output.size();
  const Tally tally = Count(output);
  EXPECT_EQ(tally.requests + tally.dropped, logged);
  EXPECT_GT(tally.dropped, 0u);
  EXPECT_GE(tally.notes, 1u);
  EXPECT_EQ(output.compare(output.size() - 1, 1, "\n"), 0);
  std::size_t expected = 0;
  for (std::size_t at = 0; (at = output.find("Warning: request ", at)) != std::string::npos; ++at) {
    std::size_t number = 0;
    ASSERT_EQ(std::sscanf(output.c_str() + at, "Warning: request %zu", &number), 1);
    ASSERT_GE(number, expected) << "reordered";
    expected = number + 1;
  }
  // The console takes lines again as they come.
  ASSERT_TRUE(logs::FlushConsole());
  output.clear();
  Logger::Log(LogConsoleTest, EVerbosity::Warning, "request after %s end", kPadding.c_str());
  ASSERT_TRUE(Read([](const std::string& text) { return text.find('\n') != std::string::npos; }));
  EXPECT_NE(output.find("request after " + kPadding + " end"), std::string::npos) << output;
}

TEST_F(UnreadConsole, AStopGivesUpOnAConsoleThatTakesNothing)
{
  std::size_t logged = 0;
  ASSERT_TRUE(Flood(logged));
  // Returns although the pipe stays full: the program's exit is not held up by its console.
  std::promise<void> stopped;
  std::thread stopper([&] {
    logs::StopQueuedConsole();
    stopped.set_value();
  });
  const bool returned = stopped.get_future().wait_for(fwtest::kDeadline) == std::future_status::ready;
  if (!returned) Read([](const std::string&) { return false; });
  stopper.join();
  EXPECT_TRUE(returned);
  // Back to printing at once, through stdio.
  testing::internal::CaptureStdout();
  Logger::Log(LogConsoleTest, EVerbosity::Warning, "after the stop");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("after the stop"), std::string::npos);
}
