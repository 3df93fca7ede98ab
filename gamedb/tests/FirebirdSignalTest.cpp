// The Firebird client library's own reaction to SIGTERM, and connections whose attachment
// was shut down under them: each in a child process of its own (gamedb_signal_child),
// because a shutdown of the client library cannot be undone inside a process.
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

extern char** environ;

using gamedb::testing::EDatabaseKind;
using gamedb::testing::FreshDatabase;

namespace
{
using Clock = std::chrono::steady_clock;
constexpr auto CHILD_DEADLINE = std::chrono::seconds(90);
const std::string CHILD_MARK = "child: ";

// One run of the helper program, its standard output read line by line.
class Child
{
 public:
  Child(const std::string& mode, const std::string& databasePath)
  {
    const std::string program = EKVAR_BINARY_DIR "/gamedb/gamedb_signal_child";
    int ends[2];
    if (pipe(ends) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ends[0]);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                               const_cast<char*>(databasePath.c_str()), nullptr};
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    output = ends[0];
  }
  ~Child()
  {
    if (pid > 0 && !reaped) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
  }

  bool Started() const { return pid > 0; }
  pid_t Pid() const { return pid; }

  // Reads until a line equal to `line` came (true) or the output ended or the deadline
  // passed (false). Every line read is kept.
  bool WaitForLine(const std::string& line)
  {
    const Clock::time_point until = Clock::now() + CHILD_DEADLINE;
    for (;;) {
      for (; checked < lines.size(); ++checked) {
        if (lines[checked] == line) {
          ++checked;
          return true;
        }
      }
      if (!ReadSome(until)) return false;
    }
  }

  // Reads the rest of the output and reaps the child: its wait status, -1 at the deadline.
  int Finish()
  {
    const Clock::time_point until = Clock::now() + CHILD_DEADLINE;
    while (ReadSome(until)) {
    }
    int status = 0;
    while (Clock::now() < until) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        reaped = true;
        return status;
      }
      pollfd none{};
      poll(&none, 0, 10);  // the child closed its output; its exit follows at once
    }
    return -1;
  }

  const std::vector<std::string>& Lines() const { return lines; }
  std::string Transcript() const
  {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }

 private:
  // False at the end of the output or at the deadline.
  bool ReadSome(Clock::time_point until)
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd watched{output, POLLIN, 0};
    if (left <= 0 || poll(&watched, 1, static_cast<int>(left)) != 1) return false;
    char buffer[4096];
    const ssize_t got = read(output, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // The child's own lines; the logger's copies on standard output are left out.
      if (line.rfind(CHILD_MARK, 0) == 0) lines.push_back(line.substr(CHILD_MARK.size()));
    }
    return true;
  }

  pid_t pid = -1;
  int output = -1;
  bool reaped = false;
  std::string pending;
  std::vector<std::string> lines;
  std::size_t checked = 0;
};
}  // namespace

TEST(FirebirdSignal, SigtermLeavesTheConnectionToTheProgram)
{
  FreshDatabase db(EDatabaseKind::Game);
  Child child("sigterm", db.Path());
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(child.WaitForLine("connected")) << child.Transcript();
  ASSERT_EQ(kill(child.Pid(), SIGTERM), 0);
  const int status = child.Finish();

  // The program's own handling decides the exit code; nothing aborted the process.
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << child.Transcript();
  EXPECT_EQ(WEXITSTATUS(status), SIGTERM) << child.Transcript();
  EXPECT_NE(std::find(child.Lines().begin(), child.Lines().end(), "refused"), child.Lines().end())
    << child.Transcript();
  // The write after the signal went through the same connection and was committed.
  soci::session sql(gamedb::FirebirdBackend(), db.ConnectString());
  EXPECT_EQ(gamedb::testing::QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='SIGNALLED'"),
            1);
}

TEST(FirebirdSignal, ConnectionShutDownUnderItIsReleasedWithoutAbort)
{
  FreshDatabase db(EDatabaseKind::Game);
  Child child("shutdown", db.Path());
  ASSERT_TRUE(child.Started());
  const int status = child.Finish();

  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << child.Transcript();
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.Transcript();
  const std::vector<std::string> expected = {"connected", "closed"};
  std::vector<std::string> withoutLog;
  bool loggedRelease = false;
  for (const std::string& line : child.Lines()) {
    if (line.rfind("log: Connection to database ", 0) == 0)
      loggedRelease = true;
    else
      withoutLog.push_back(line);
  }
  EXPECT_EQ(withoutLog, expected) << child.Transcript();
  EXPECT_TRUE(loggedRelease) << child.Transcript();
}
