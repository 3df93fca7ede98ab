// The life of a whole program: the test program (AppLifeProgram.cpp) is started as a
// subprocess and its exit status and output are checked.

#include "AppTestSupport.h"
#include "framework/tests/ChildProgram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using EnvChanges = fwtest::ChildProgram::EnvChanges;

// The test program, with its own "life: " lines picked out of its output.
class Child : public fwtest::ChildProgram
{
 public:
  Child(const std::vector<std::string>& args, const EnvChanges& changes) :
      ChildProgram(EKVAR_APP_LIFE_PROGRAM, args, changes, fwtest::kDeadline)
  {
  }

  // The program's own "life: " lines, in order, without the prefix.
  std::vector<std::string> LifeLines() const
  {
    std::vector<std::string> lines;
    std::istringstream stream(Output());
    for (std::string line; std::getline(stream, line);)
      if (line.rfind("life: ", 0) == 0) lines.push_back(line.substr(6));
    return lines;
  }
};

// The program in a mode, with a fresh log directory and no reboot on exit unless asked.
class LifeRun
{
 public:
  explicit LifeRun(const std::string& mode, EnvChanges changes = {}, std::vector<std::string> args = {})
  {
    EnvChanges env = {{"LIFE_MODE", mode},
                      {"OLD_GAMES_DIR", mLogs.Path().string()},
                      {"DISABLE_REBOOT_ON_EXIT", std::string("1")},
                      {"CPU_FPS", std::nullopt}};
    for (auto& [name, value] : changes) env[name] = value;
    mChild = std::make_unique<Child>(args, env);
  }
  Child& operator*() { return *mChild; }
  Child* operator->() { return mChild.get(); }
  const std::filesystem::path& LogDir() const { return mLogs.Path(); }

 private:
  fwtest::TempDir mLogs;
  std::unique_ptr<Child> mChild;
};

struct FPoll
{
  long long atUs;
  long long preRunOnceUs;
};

std::vector<FPoll> Polls(const std::vector<std::string>& lines, const std::string& module)
{
  std::vector<FPoll> polls;
  const std::string prefix = "poll " + module + " at ";
  for (const std::string& line : lines) {
    FPoll poll{};
    if (line.rfind(prefix, 0) == 0 &&
        std::sscanf(line.c_str() + prefix.size(), "%lld pre %lld", &poll.atUs, &poll.preRunOnceUs) == 2)
      polls.push_back(poll);
  }
  return polls;
}
}  // namespace

TEST(AppLife, ExitCodes)
{
  struct Case
  {
    const char* name;
    const char* mode;
    EnvChanges env;
    int exitCode;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
    {"OLD_GAMES_DIR unset",
     "clean",
     {{"OLD_GAMES_DIR", std::nullopt}},
     254,
     {"No log directory given! Environment variable OLD_GAMES_DIR is required!",
      "========== APP EXITED WITH FAILURE (-2) =========="}},
    {"Init fails", "init-fail", {}, 254, {"========== APP EXITED WITH FAILURE (-2) =========="}},
    {"Init throws",
     "init-throw",
     {},
     253,
     {"Unhadled exception occoured while loading application: init broke",
      "========== APP EXITED WITH FAILURE (-3) =========="}},
    {"Run throws",
     "run-throw",
     {},
     252,
     {"Unhadled exception occoured while running application: pre-startup broke",
      "========== APP EXITED WITH FAILURE (-4) =========="}},
    {"Startup throws",
     "startup-throw",
     {},
     252,
     {"Error starting up: startup broke", "========== APP EXITED WITH FAILURE (-4) =========="}},
    {"an exception escapes the main loop",
     "loop-throw",
     {},
     6,
     {"Uncaught exception in main loop: loop broke", "========== APP EXITED WITH FAILURE (6) =========="}},
    {"RunOnce ends the loop", "runonce", {}, 7, {"========== APP EXITED WITH FAILURE (7) =========="}},
    {"clean exit", "clean", {}, 0, {"========== APP EXITED SUCCESSFULLY =========="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LifeRun run(c.mode, c.env);
    ASSERT_TRUE(run->Started());
    ASSERT_TRUE(run->Finish());
    EXPECT_EQ(run->KilledBy(), 0);
    EXPECT_EQ(run->ExitCode(), c.exitCode) << run->Output();
    for (const std::string& text : c.texts) EXPECT_TRUE(run->Has(text)) << text << "\n" << run->Output();
    // Destroy always runs when there was an object; the host is never touched.
    EXPECT_TRUE(run->Has("life: Destroy")) << run->Output();
    EXPECT_FALSE(run->Has("host-control:")) << run->Output();
  }
}

// A start that fails after the framework started the pool: the pool's workers are stopped
// and joined before the modules and the application's members go.
TEST(AppLife, AFailedInitStopsThePoolBeforeTheModulesGo)
{
  struct Case
  {
    const char* mode;
    int exitCode;
  };
  for (const Case& c : {Case{"init-fail-late", 254}, Case{"init-throw-late", 253}}) {
    SCOPED_TRACE(c.mode);
    LifeRun run(c.mode);
    ASSERT_TRUE(run->Started());
    ASSERT_TRUE(run->Finish());
    EXPECT_EQ(run->KilledBy(), 0);
    EXPECT_EQ(run->ExitCode(), c.exitCode) << run->Output();
    EXPECT_TRUE(run->Has("life: unload loaded")) << run->Output();
    EXPECT_TRUE(run->Has("life: pool workers at unload 0")) << run->Output();
  }
}

TEST(AppLife, QuitSignalsCloseTheModulesByGroupAndExitWithTheirNumber)
{
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    LifeRun run("signal");
    ASSERT_TRUE(run->Started());
    ASSERT_TRUE(run->WaitForText("life: READY")) << run->Output();
    run->Signal(signal);
    ASSERT_TRUE(run->Finish()) << run->Output();
    EXPECT_EQ(run->KilledBy(), 0);
    EXPECT_EQ(run->ExitCode(), signal) << run->Output();
    const std::string received =
      "================== RECEIVED SIGNAL " + std::to_string(signal) + ", exiting... ==================";
    EXPECT_EQ(run->CountOf(received), 1u) << run->Output();

    std::vector<std::string> closing;
    for (const std::string& line : run->LifeLines())
      if (line.rfind("close ", 0) == 0 || line.rfind("ready ", 0) == 0 || line == "OnExitMainLoop" ||
          line.rfind("state ", 0) == 0)
        closing.push_back(line);
    // The group of priority 1 is asked first and waited for; only then the group above.
    EXPECT_EQ(closing, (std::vector<std::string>{"state 4", "state 6", "state 7", "close slow", "close quick",
                                                 "ready quick", "ready slow", "close late", "ready late", "state 8",
                                                 "OnExitMainLoop", "state 9"}))
      << run->Output();
    // The application is not destroyed after a quit signal.
    EXPECT_FALSE(run->Has("life: Destroy"));
    EXPECT_FALSE(run->Has("life: unload"));
    EXPECT_FALSE(run->Has("APP EXITED"));
    EXPECT_FALSE(run->Has("host-control:"));
    // The log file got the signal's line before the process ended.
    bool inFile = false;
    for (const auto& entry : std::filesystem::directory_iterator(run.LogDir())) {
      std::ifstream file(entry.path());
      std::stringstream content;
      content << file.rdbuf();
      if (content.str().find(received) != std::string::npos) inFile = true;
    }
    EXPECT_TRUE(inFile);
  }
}

TEST(AppLife, ModulesArePolledInAscendingPriorityAtTheLogicInterval)
{
  LifeRun run("modules");
  ASSERT_TRUE(run->Finish());
  EXPECT_EQ(run->ExitCode(), 0) << run->Output();
  // The polls of one logic step share its PreRunOnce time.
  std::map<long long, std::vector<std::string>> steps;
  for (const std::string& line : run->LifeLines()) {
    char name[32] = {};
    long long atUs = 0;
    long long preUs = 0;
    if (std::sscanf(line.c_str(), "poll %31s at %lld pre %lld", name, &atUs, &preUs) == 3) steps[preUs].push_back(name);
  }
  ASSERT_GE(steps.size(), 20u) << run->Output();
  std::size_t complete = 0;
  for (const auto& [preUs, polled] : steps) {
    // A module whose last poll was delayed into the same millisecond is not due yet in the
    // next step (its poll interval is 0: more than 0 ms must have passed); otherwise both
    // are polled, the lower priority first.
    if (polled.size() == 2) {
      ++complete;
      EXPECT_EQ(polled, (std::vector<std::string>{"first", "second"})) << preUs << "\n" << run->Output();
    } else {
      EXPECT_EQ(polled.size(), 1u) << preUs;
    }
  }
  EXPECT_GE(complete * 2, steps.size()) << run->Output();

  const std::vector<FPoll> first = Polls(run->LifeLines(), "first");
  ASSERT_GE(first.size(), 10u);
  // The programs' logic interval is 2 ms. A step's time is taken between PreRunOnce and
  // the polls, so the interval lies between one step's PreRunOnce and the next step's poll.
  for (std::size_t i = 1; i < first.size(); ++i) EXPECT_GE(first[i].atUs - first[i - 1].preRunOnceUs, 2000) << i;
}

TEST(AppLife, ProfilingReports)
{
  LifeRun run("profiling", {}, {"profiling=100"});
  ASSERT_TRUE(run->Finish());
  EXPECT_EQ(run->ExitCode(), 0) << run->Output();
  EXPECT_GE(run->CountOf("======================= PROFILING ======================="), 2u);
  EXPECT_TRUE(run->Has("Main loop runnning at ")) << run->Output();
  EXPECT_TRUE(run->Has("Sleep: total ")) << run->Output();
  EXPECT_TRUE(run->Has("RunCycle: total ")) << run->Output();
  EXPECT_FALSE(run->Has("Total: total "));
}

TEST(AppLife, CpuFpsSetsThePassRate)
{
  struct Case
  {
    std::optional<std::string> cpuFps;
    unsigned rate;
    long long minElapsedUs;  // 50 passes at the rate take at least this long
    bool sleeps;
  };
  const Case cases[] = {
    {std::nullopt, 1000, 45000, true},
    {std::string("100"), 100, 450000, true},
    {std::string("0"), 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    LifeRun run("fps", {{"CPU_FPS", c.cpuFps}});
    ASSERT_TRUE(run->Finish());
    EXPECT_EQ(run->ExitCode(), 0) << run->Output();
    unsigned rate = 0;
    int passes = 0;
    long long elapsedUs = 0;
    unsigned long long sleeps = 0;
    bool found = false;
    for (const std::string& line : run->LifeLines()) {
      if (std::sscanf(line.c_str(), "fps rate=%u passes=%d elapsed_us=%lld sleeps=%llu", &rate, &passes, &elapsedUs,
                      &sleeps) == 4)
        found = true;
    }
    ASSERT_TRUE(found) << run->Output();
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(passes, 50);
    EXPECT_GE(elapsedUs, c.minElapsedUs);
    EXPECT_EQ(sleeps > 0, c.sleeps) << sleeps;
  }
}

TEST(AppLife, ACrashIsReportedAndRebootsOnlyThroughTheHostControl)
{
  LifeRun run("crash", {{"DISABLE_REBOOT_ON_EXIT", std::string("0")}});
  ASSERT_TRUE(run->Finish());
  EXPECT_EQ(run->KilledBy(), 0);
  EXPECT_EQ(run->ExitCode(), SIGSEGV) << run->Output();
  const std::string& out = run->Output();
  const std::vector<std::string> order = {
    "================== CRASHED WITH SIGNAL 11, generating backtrace... ==================",
    "================== BACKTRACE ==================",
    "================ BACKTRACE END ================",
    "================ WILL REBOOT ON EXIT!!!!! ================",
    // State 8 is reported on the main thread, which is the one that crashed: no line.
    "life: OnExitMainLoop",
    "host-control: reboot",
  };
  std::size_t at = 0;
  for (const std::string& text : order) {
    const std::size_t found = out.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << "\n" << out;
    at = found + text.size();
  }
  EXPECT_FALSE(run->Has("life: Destroy"));
  EXPECT_FALSE(run->Has("host-control: command"));
}

TEST(AppLife, TheDestructorsHostCommandGoesToTheRecorder)
{
  // Reboot on exit enabled: the restart command is asked for, of the recording double.
  LifeRun run("clean", {{"DISABLE_REBOOT_ON_EXIT", std::nullopt}});
  ASSERT_TRUE(run->Finish());
  EXPECT_EQ(run->ExitCode(), 0) << run->Output();
  EXPECT_TRUE(run->Has("host-control: command /sbin/init 6")) << run->Output();
}
