#include "foundation/SystemAsync.h"

#include "LogCapture.h"

#include "framework/AsyncTaskRunner.h"
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SystemAsyncTest : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    std::string pattern = (fs::temp_directory_path() / "ekvar-async-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override
  {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST_F(SystemAsyncTest, RunsOnAOneShotWorkerAndLogsTheWait)
{
  nettest::LogCapture log(LogApp);
  const std::string command = "printf '%s' ran > '" + (dir / "out").string() + "'";
  {
    AsyncTaskRunner runner(LogApp);  // no pool workers: the task gets a worker of its own
    MyUtils::SystemAsyncOn(runner, command, /*direct=*/true);
    runner.ShutdownTaskWorkers();  // joins the worker once the command has finished
  }
  EXPECT_EQ(ReadFile(dir / "out"), "ran");
  const auto lines = log.MessagesStartingWith("Executing system command after waiting in queue for ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ms: " + command), std::string::npos) << lines[0];
}

TEST_F(SystemAsyncTest, UsesTheApplicationsRunner)
{
  nettest::LogCapture log(LogApp);
  const std::string command = "printf '%s' app > '" + (dir / "out").string() + "'";
  {
    duziv_sdl2::TApplication app("NETTEST");
    duziv_sdl2::SetGlobalApplication(&app);
    MyUtils::SystemAsync(command, /*direct=*/true);
    app.ShutdownTaskWorkers();
  }
  EXPECT_EQ(ReadFile(dir / "out"), "app");

  // Without an application nothing runs, and the refusal is logged.
  ASSERT_EQ(duziv_sdl2::pApp, nullptr);
  MyUtils::SystemAsync("touch '" + (dir / "never").string() + "'", /*direct=*/true);
  EXPECT_FALSE(fs::exists(dir / "never"));
  EXPECT_EQ(log.MessagesStartingWith("No application to run the system command: touch").size(), 1u);
}

TEST_F(SystemAsyncTest, ShellLines)
{
  EXPECT_EQ(MyUtils::SystemAsyncShellLine("wmctrl -l", /*direct=*/true), "wmctrl -l");
  EXPECT_EQ(MyUtils::SystemAsyncShellLine("wmctrl -l", /*direct=*/false), "systemd-run wmctrl -l");
}

TEST_F(SystemAsyncTest, ShellStartsWithDefaultSignalsWhateverTheCallerBlocks)
{
  // Programs that wait for quit signals on a thread of their own block them everywhere else;
  // the commands they start must not inherit that.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  const int status =
    MyUtils::RunShellLine("grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + (dir / "sig").string() + "'");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Masks are hex with bit n-1 for signal n.
  std::istringstream masks(ReadFile(dir / "sig"));
  std::string label, hex;
  const unsigned long long quitBits = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1)) | (1ull << (SIGTERM - 1));
  int seen = 0;
  while (masks >> label >> hex) {
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & quitBits, 0u) << label << " " << hex;
    ++seen;
  }
  EXPECT_EQ(seen, 2);

  // The exit status comes back; the caller's SIGINT disposition is untouched meanwhile.
  EXPECT_EQ(WEXITSTATUS(MyUtils::RunShellLine("exit 7")), 7);
  struct sigaction current
  {
  };
  ASSERT_EQ(sigaction(SIGINT, nullptr, &current), 0);
  EXPECT_NE(current.sa_handler, SIG_IGN);
}
}  // namespace
