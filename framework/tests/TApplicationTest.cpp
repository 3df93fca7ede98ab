/*
 * Checks the application object: what it reads from the environment and the arguments, the states
 * it climbs through, what it reports about state, language and parameter changes, and what it asks
 * of the host on exit or crash. Many tests use a TestApp without Init; a successful Init needs
 * OLD_GAMES_DIR, which names the log directory. The state links much of this: it only goes up, a
 * request to end takes it to 7, 8 means stop and 9 follows a crash signal. Requests to the host
 * land in a recording host control, where they are compared.
 */
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using duziv_sdl2::ETerminateType;
using duziv_sdl2::TApplication;
using fwtest::ScopedEnv;
using fwtest::State;
using fwtest::TempDir;
using fwtest::TestApp;
using fwtest::TestHost;
using logs::EVerbosity;

namespace
{
bool Contains(const std::vector<std::string>& lines, const std::string& text)
{
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}
}  // namespace

TEST(TApplication, FrameRateComesFromCpuFps)
{
  struct Case
  {
    const char* value;  // null: unset
    uint32_t rate;
  };
  // The number is taken from the leading digits, so "7x" gives 7 and "abc" gives 0. Too large a
  // value is held at 2147483647, the largest signed 32-bit number, and not wrapped around. No Init
  // is needed to get the rate.
  const Case cases[] = {
    {nullptr, 1000},
    {"250", 250},
    {"abc", 0},
    {"0", 0},
    // Negative rates never sleep either, and are not read as billions of passes.
    {"-5", 0},
    {"7x", 7},
    {"99999999999", 2147483647u},
  };
  for (const Case& c : cases) {
    ScopedEnv env("CPU_FPS", c.value);
    TestApp app;
    EXPECT_EQ(app.FrameRate(), c.rate) << (c.value ? c.value : "unset");
  }
}

TEST(TApplication, FreshObject)
{
  TestApp app("DEVO");
  EXPECT_EQ(app.status(), State(0));
  EXPECT_EQ(app.LogicInterval(), 10u);
  EXPECT_EQ(app.ApplicationName(), "DEVO");
  EXPECT_EQ(app.MachineName(), "");
  EXPECT_EQ(app.Language(), ELanguage::English);
  EXPECT_TRUE(app.DisableRebootOnExit());
  EXPECT_EQ(app.TerminateType(), ETerminateType(0));
  EXPECT_EQ(app.ProfilingPeriodMs(), 0);
  EXPECT_FALSE(app.Destroyed());
  EXPECT_EQ(duziv_sdl2::pApp, &app);
  EXPECT_EQ(duziv_sdl2::AppParamMan(), &app);
  EXPECT_EQ(duziv_sdl2::GetLanguageHost(), &app);
  EXPECT_NE(app.GetBinaryPath().find("framework_app_tests"), std::string::npos) << app.GetBinaryPath();
}

TEST(TApplication, DestructionClearsTheGlobalApplication)
{
  {
    TestApp app;
    ASSERT_EQ(duziv_sdl2::pApp, &app);
  }
  EXPECT_EQ(duziv_sdl2::pApp, nullptr);
  EXPECT_EQ(duziv_sdl2::AppParamMan(), nullptr);
  EXPECT_EQ(duziv_sdl2::GetLanguageHost(), nullptr);
}

// The last argument that gives a number wins: 500 then 20 leaves 20, while 500 then x keeps 500.
// Blanks before the number and letters after it are passed over, and the key must match in full
// from the start. An oversized value gives 0 here, where CPU_FPS is held at its maximum.
TEST(TApplication, ProfilingArguments)
{
  // Init fails without OLD_GAMES_DIR, after the arguments were read.
  ScopedEnv noLogs("OLD_GAMES_DIR", nullptr);
  struct Case
  {
    std::vector<std::string> args;
    int64_t periodMs;
  };
  const Case cases[] = {
    {{"profiling=500", "profiling=x"}, 500},
    {{"profiling=500", "profiling=20"}, 20},
    {{"profiling="}, 0},
    {{"profiling=7abc"}, 7},
    {{"profiling= 42"}, 42},
    {{"profiling=99999999999"}, 0},
    {{"xprofiling=5", "profilin=55"}, 0},
  };
  for (const Case& c : cases) {
    TestApp app;
    EXPECT_EQ(app.Init(c.args), -1);
    EXPECT_EQ(app.ProfilingPeriodMs(), c.periodMs) << c.args[0];
  }
}

TEST(TApplication, InitWithoutLogDirectoryFails)
{
  ScopedEnv noLogs("OLD_GAMES_DIR", nullptr);
  fwtest::LogRecorder log(LogApp);
  TestApp app;
  EXPECT_EQ(app.Init({}), -1);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "No log directory given! Environment variable OLD_GAMES_DIR is required!"),
            1u);
  EXPECT_EQ(app.status(), State(0));
}

TEST(TApplication, InitStartsWorkersLogsAndDeclaresTheHostCommands)
{
  TempDir logs;
  ScopedEnv logDir("OLD_GAMES_DIR", logs.Path().c_str());
  ScopedEnv noReboot("DISABLE_REBOOT_ON_EXIT", "1");
  fwtest::LogRecorder log(LogApp);
  TestApp app("UNIT");
  ASSERT_EQ(app.Init({}), 0);
  EXPECT_EQ(app.WorkerCount(), 8u);
  EXPECT_FALSE(app.MachineName().empty());
  // The log manager's own Init turns the echo off, so the application has to switch it on
  // afterwards.
  EXPECT_TRUE(app.ConsoleEcho());
  EXPECT_EQ(app.GetParam("SHELL_CMD_SHUTDOWN", 15)->AsString(), "/sbin/init 0");
  EXPECT_EQ(app.GetParam("SHELL_CMD_RESTART", 15)->AsString(), "/sbin/init 6");
  EXPECT_EQ(app.GetParam("OldGamesDir", 15)->AsString(), logs.Path().string());
  EXPECT_TRUE(app.DisableRebootOnExit());
  EXPECT_EQ(log.Count(EVerbosity::Important, "********** INITIALIZING UNIT **************"), 1u);
  EXPECT_EQ(log.Count(EVerbosity::Normal, "Logmanager ok"), 1u);
  EXPECT_EQ(log.Count(EVerbosity::Info, "Environment variables read"), 1u);
  // The framework's Init leaves the state to the program.
  EXPECT_EQ(app.status(), State(0));
  app.Destroy();
  EXPECT_TRUE(app.Destroyed());
  EXPECT_EQ(log.Count(EVerbosity::Info, "Successfully destroyed all modules."), 1u);
}

// On exit the terminate type picks the command: 0 and 2 restart, 1 shuts down and 3 runs nothing.
// An unset variable allows the command once the framework's environment reading has run; without
// that reading the default of a fresh object stands and nothing is sent, even for type 1.
TEST(TApplication, HostCommandOnDestructionGoesThroughTheHostControlOnly)
{
  struct Case
  {
    const char* name;
    const char* disableReboot;  // DISABLE_REBOOT_ON_EXIT; null: unset
    bool frameworkEnvironment;  // whether the program's LoadEnvironmentVariables calls the framework's
    int terminateType;          // -1: left as the framework stores it
    std::vector<std::string> commands;
  };
  const Case cases[] = {
    {"unset: reboot on exit, type 0 restarts", nullptr, true, -1, {"/sbin/init 6"}},
    {"type 1 shuts down", nullptr, true, 1, {"/sbin/init 0"}},
    {"type 2 restarts", "0", true, 2, {"/sbin/init 6"}},
    {"another type runs nothing", "0", true, 3, {}},
    {"disabled by the environment", "1", true, -1, {}},
    {"disabled by a word", "true", true, -1, {}},
    {"disabled by another word", "Yes", true, -1, {}},
    {"disabled by a third word", "ON", true, -1, {}},
    {"enabled by a word", "false", true, -1, {"/sbin/init 6"}},
    {"enabled by another word", "No", true, -1, {"/sbin/init 6"}},
    {"enabled by a third word", "off", true, -1, {"/sbin/init 6"}},
    {"a program that never reads the variable", nullptr, false, 1, {}},
  };
  TempDir logs;
  ScopedEnv logDir("OLD_GAMES_DIR", logs.Path().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv reboot("DISABLE_REBOOT_ON_EXIT", c.disableReboot);
    // Outlives the app, which is given a pointer to it, and can still be asked once the app is
    // gone.
    fwtest::RecordingHostControl host;
    {
      TestApp app;
      app.SetHostControl(&host);
      app.callFrameworkEnvironment = c.frameworkEnvironment;
      ASSERT_EQ(app.Init({}), 0);
      if (c.terminateType >= 0) app.terminate(ETerminateType(c.terminateType), /*graceful=*/true);
      app.Destroy();
    }
    EXPECT_EQ(host.Commands(), c.commands);
    EXPECT_EQ(host.Reboots(), 0);
  }
  EXPECT_TRUE(TestHost().Commands().empty());
}

// Setting a state that is equal or lower does nothing and is not reported, so five entries remain
// in the list at the end. advanceStatus goes from 4 straight to 6 and does not move beyond 8.
TEST(TApplication, StatesOnlyRise)
{
  TestApp app;
  app.setStatus(State(4));
  app.setStatus(State(2));
  app.setStatus(State(4));
  EXPECT_EQ(app.status(), State(4));
  app.advanceStatus();
  EXPECT_EQ(app.status(), State(6));
  app.setStatus(State(4));
  EXPECT_EQ(app.status(), State(6));
  EXPECT_FALSE(app.shuttingDown());
  app.terminate(ETerminateType(1), /*graceful=*/true);
  EXPECT_EQ(app.status(), State(7));
  EXPECT_EQ(app.TerminateType(), ETerminateType(1));
  EXPECT_TRUE(app.shuttingDown());
  EXPECT_FALSE(app.shouldTerminate());
  app.advanceStatus();
  EXPECT_EQ(app.status(), State(8));
  EXPECT_TRUE(app.shouldTerminate());
  app.advanceStatus();
  EXPECT_EQ(app.status(), State(8));
  app.setStatus(State(9));
  app.advanceStatus();
  EXPECT_EQ(app.status(), State(9));
  // 9 is above 8, yet shouldTerminate is false again: it is no "at least 8" test, so code waiting
  // for it must not expect it after a crash.
  EXPECT_FALSE(app.shouldTerminate());
  EXPECT_EQ(app.StateChanges(), (std::vector<State>{State(4), State(6), State(7), State(8), State(9)}));
}

TEST(TApplication, AdvanceStatusFromEachState)
{
  struct Case
  {
    int from;
    int to;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {3, 4}, {4, 6}, {6, 7}, {7, 8}, {8, 8}, {9, 9}};
  // A new app for each case, since a state cannot be lowered again. From 0 the setStatus call
  // changes nothing, as a new object is already there.
  for (const Case& c : cases) {
    TestApp app;
    app.setStatus(State(c.from));
    app.advanceStatus();
    EXPECT_EQ(app.status(), State(c.to)) << c.from;
  }
}

// Observers may count on one thread: a change from another thread shows at once in status() but is
// reported only when the main thread runs its deferred methods or makes a change of its own. The
// list must show the changes in order, without repeats.
TEST(TApplication, StateChangesAreReportedOncePerChangeOnTheMainThreadInOrder)
{
  TestApp app;
  const std::thread::id mainThread = std::this_thread::get_id();
  // From another thread the change waits for the main thread.
  std::thread other([&] { app.setStatus(State(4)); });
  other.join();
  EXPECT_EQ(app.status(), State(4));
  EXPECT_TRUE(app.StateChanges().empty());
  // A change made on the main thread reports the one still waiting first.
  app.setStatus(State(6));
  app.setStatus(State(5));
  EXPECT_EQ(app.StateChanges(), (std::vector<State>{State(4), State(6)}));
  // The queued call finds nothing more to report.
  app.ExecuteDeferredMethods();
  std::thread late([&] { app.setStatus(State(7)); });
  late.join();
  app.ExecuteDeferredMethods();
  EXPECT_EQ(app.StateChanges(), (std::vector<State>{State(4), State(6), State(7)}));
  for (std::thread::id id : app.stateChangeThreads) EXPECT_EQ(id, mainThread);
}

// The wait is for at least the given state. The other thread goes from 4 to 7 without stopping at
// 6, and the wait for 6 must still end; a comparison for equality could wait forever.
TEST(TApplication, WaitForStatusReturnsOnceTheStateIsReached)
{
  TestApp app;
  std::thread raiser([&] {
    app.setStatus(State(4));
    app.setStatus(State(7));
  });
  app.waitForStatus(State(6));
  EXPECT_GE(app.status(), State(6));
  // Joined before the checks, so that state 7 is certain, and before the app goes out of scope.
  raiser.join();
  EXPECT_TRUE(app.waitForStatusFor(State(7), std::chrono::milliseconds(0)));
  EXPECT_FALSE(app.waitForStatusFor(State(8), std::chrono::milliseconds(1)));
}

TEST(TApplication, SetLanguage)
{
  TestApp app;
  int raised = 0;
  app.AddActionListener(
    "LanguageChanged",
    std::make_shared<duziv_sdl2::TActionHandler>([&](std::string, void*) { ++raised; }, nullptr, /*keep=*/1),
    duziv_sdl2::ActionMainLocked);
  app.ExecuteActions(duziv_sdl2::ActionMainLocked);

  app.SetLanguage(ELanguage::English);
  app.ExecuteActions(duziv_sdl2::ActionMainLocked);
  EXPECT_EQ(raised, 0);
  app.SetLanguage(ELanguage::Romanian);
  app.ExecuteActions(duziv_sdl2::ActionMainLocked);
  EXPECT_EQ(app.Language(), ELanguage::Romanian);
  EXPECT_EQ(raised, 1);
  // The unary plus turns each enumerator into an ELanguage object, which _to_string needs.
  for (ELanguage invalid : {+ELanguage::None, +ELanguage::Current}) {
    try {
      app.SetLanguage(invalid);
      ADD_FAILURE() << "accepted " << invalid._to_string();
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Cannot set the language to an invalid value");
    }
  }
  EXPECT_EQ(app.Language(), ELanguage::Romanian);
}

TEST(TApplication, ParameterActionsGoToTheActionBus)
{
  TestApp app;
  duziv_sdl2::TAppParam* seen = nullptr;
  app.AddActionListener("DBParameterChanged",
                        std::make_shared<duziv_sdl2::TActionHandler>(
                          [&](std::string, void* data) { seen = static_cast<duziv_sdl2::TAppParam*>(data); }),
                        duziv_sdl2::ActionMain);
  app.ExecuteActions(duziv_sdl2::ActionMain);
  auto param = app.SetParam("Some", std::string("1"), ParameterDomainCache, "", "", false);
  // Only the raw pointer travels through the queue, so param must stay alive until the action has
  // run.
  app.RaiseParameterAction("DBParameterChanged", param.get());
  app.ExecuteActions(duziv_sdl2::ActionMain);
  EXPECT_EQ(seen, param.get());
}

TEST(TApplication, ASavedChangeOfAWatchedParameterReachesTheActionBus)
{
  // The set is static: the name stays watched for later tests in this process too.
  duziv_sdl2::TParamMan::ParametersThatTriggerAction.insert("DoorOpen");
  TestApp app;
  std::vector<std::string> seen;
  app.AddActionListener("DBParameterChanged",
                        std::make_shared<duziv_sdl2::TActionHandler>([&](std::string, void* data) {
                          // The value is read when the handler runs, not when the action is
                          // raised.
                          seen.push_back(static_cast<duziv_sdl2::TAppParam*>(data)->Value());
                        }),
                        duziv_sdl2::ActionMain);
  app.ExecuteActions(duziv_sdl2::ActionMain);
  auto param = app.SetParam("DoorOpen", std::string("0"), ParameterDomainCache, "", "", false);
  ASSERT_TRUE(param);
  param->SetValue(std::string("1"), /*save=*/true);
  app.ExecuteActions(duziv_sdl2::ActionMain);
  EXPECT_EQ(seen, std::vector<std::string>{"1"});
}

TEST(TApplication, RandomStirringThreadRunsUntilTerminate)
{
  struct Case
  {
    const char* cycle;
    bool thread;
  };
  for (const Case& c : {Case{"0", false}, Case{"50", true}, Case{"250", true}}) {
    SCOPED_TRACE(c.cycle);
    TestApp app;
    app.SetParam("RANDOM_CYCLE", std::string(c.cycle), ParameterDomainCache, "", "", false);
    app.Startup();
    // The thread names itself; a joinable thread shows in the Destroy below either way:
    // it must end once the state reaches 8.
    app.setStatus(State(8));
    app.Destroy();
  }
}

// The handler is called directly and no signal is raised, so the test process lives on. The first
// signal, SIGTERM or 15, asks for the end by going to 7 and is remembered; the second only gets
// its number returned.
TEST(TApplication, QuitSignalLogsAndRequestsTheExitOnce)
{
  fwtest::LogRecorder log(LogApp);
  TestApp app;
  app.setStatus(State(6));
  EXPECT_EQ(app.SignalHandler(SIGTERM), SIGTERM);
  EXPECT_EQ(app.status(), State(7));
  EXPECT_EQ(app.QuitSignal(), SIGTERM);
  EXPECT_EQ(app.TerminateType(), ETerminateType(0));
  // A second signal is not handled again.
  EXPECT_EQ(app.SignalHandler(SIGINT), SIGINT);
  EXPECT_EQ(app.QuitSignal(), SIGTERM);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "================== RECEIVED SIGNAL 15, exiting... =================="),
            1u);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "================== RECEIVED SIGNAL 2, exiting... =================="), 0u);
}

// A crash does not take the way of a normal exit: the state jumps to 9, and the reboot goes
// through Reboot() without a shell command. A fresh app would not reboot, which is why rebooting
// is switched on first.
TEST(TApplication, CrashReportResolvesTheFramesAndRebootsThroughTheHostControl)
{
  fwtest::LogRecorder log(LogApp);
  fwtest::RecordingHostControl host;
  TestApp app;
  app.SetHostControl(&host);
  app.SetDisableRebootOnExit(false);
  app.setStatus(State(6));
  EXPECT_EQ(app.SignalHandler(SIGSEGV), SIGSEGV);
  EXPECT_EQ(app.status(), State(9));
  EXPECT_EQ(host.Reboots(), 1);
  EXPECT_TRUE(host.Commands().empty());

  const std::vector<std::string> lines = log.Messages(EVerbosity::Critical);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "================== CRASHED WITH SIGNAL 11, generating backtrace... ==================");
  EXPECT_TRUE(Contains(lines, "================== BACKTRACE =================="));
  EXPECT_TRUE(Contains(lines, "================ BACKTRACE END ================"));
  EXPECT_EQ(lines.back(), "================ WILL REBOOT ON EXIT!!!!! ================");
  // Each frame's text, then what addr2line made of its address.
  bool framePair = false;
  // Looks for a neighbouring pair: a line beginning with "(1) " and a next one where two tabs
  // follow that prefix. The i + 1 bound keeps the second lookup inside the list.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("(1) ", 0) == 0 && lines[i + 1].rfind("(1) \t\t", 0) == 0) framePair = true;
  }
  EXPECT_TRUE(framePair);
}

// The app keeps its default of no reboot and has never left state 0; a crash signal still takes it
// to 9.
TEST(TApplication, CrashReportWithoutRebootNeitherWarnsNorReboots)
{
  fwtest::LogRecorder log(LogApp);
  fwtest::RecordingHostControl host;
  TestApp app;
  app.SetHostControl(&host);
  EXPECT_EQ(app.SignalHandler(SIGFPE), SIGFPE);
  EXPECT_EQ(host.Reboots(), 0);
  EXPECT_EQ(log.Count(EVerbosity::Critical, "================ WILL REBOOT ON EXIT!!!!! ================"), 0u);
  EXPECT_EQ(app.status(), State(9));
}

// The list belongs to the process and grows with each call, and the count decides how much of argv
// is taken: the second call adds only prog and a. The exact comparison holds only while nothing
// else in this program has filled the list before.
TEST(TApplication, CommandLineArgumentsAppendEveryCall)
{
  const char* argv[] = {"prog", "a", "b"};
  duziv_sdl2::InitCommandLineArguments(3, argv);
  duziv_sdl2::InitCommandLineArguments(2, argv);
  EXPECT_EQ(duziv_sdl2::CommandLineArguments(), (std::vector<std::string>{"prog", "a", "b", "prog", "a"}));
}
