#include "foundation/WindowControl.h"

#include "foundation/MyUtils.h"

#include "LogCapture.h"

#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

// This machine has no display: the command lines are checked as text, and the quoting by
// running them through the shell with harmless stand-ins.
namespace
{
using Props = std::vector<std::string>;

TEST(WindowControl, ShellQuoteKeepsEveryByteLiteral)
{
  EXPECT_EQ(MyUtils::ShellQuote(""), "''");
  EXPECT_EQ(MyUtils::ShellQuote("add,above"), "'add,above'");
  EXPECT_EQ(MyUtils::ShellQuote("it's"), "'it'\\''s'");
}

TEST(WindowControl, ByNameCommandLine)
{
  EXPECT_EQ(MyUtils::WindowPropertiesByNameCommand("Game Client", Props{"add,above", "remove,hidden"}, "echo done;"),
            "WINID=$(wmctrl -l | grep \"$HOSTNAME \"'Game Client'\"\\b\" | cut -d \" \" -f1);"
            "wmctrl -i -r \"$WINID\" -b 'add,above';wmctrl -i -r \"$WINID\" -b 'remove,hidden';"
            "echo done;");
  // No properties: still the look-up, then the extra text.
  EXPECT_EQ(MyUtils::WindowPropertiesByNameCommand("x", Props{}, "true"),
            "WINID=$(wmctrl -l | grep \"$HOSTNAME \"'x'\"\\b\" | cut -d \" \" -f1);true");
}

TEST(WindowControl, PerWindowCommandLine)
{
  EXPECT_EQ(MyUtils::WindowPropertiesCommand({"0x2", "0x1"}, Props{"add,above"}, "x;"),
            "WINID='0x1';wmctrl -i -r \"$WINID\" -b 'add,above';x;"
            "WINID='0x2';wmctrl -i -r \"$WINID\" -b 'add,above';x;");
  EXPECT_EQ(MyUtils::WindowPropertiesCommand({}, Props{"add,above"}, "x;"), "");
}

TEST(WindowControl, WindowIdScriptNamesTheProcess)
{
  const std::string script = MyUtils::WindowIDsOfProcessScript(4242);
  EXPECT_EQ(script.rfind("findpid=4242\n", 0), 0u);
  EXPECT_NE(script.find("xwininfo -root -children -display :0"), std::string::npos);
  EXPECT_NE(script.find("_NET_WM_PID"), std::string::npos);
  EXPECT_NE(script.find("pgrep -P \"$findpid\""), std::string::npos);
}

std::vector<std::string> RunShell(const std::string& script)
{
  std::vector<std::string> lines;
  MyUtils::SystemExec("sh -c " + MyUtils::ShellQuote(script), lines);
  return lines;
}

// Pasted texts reach the tools as one literal word, whatever they hold.
TEST(WindowControl, HostileTextsStayLiteral)
{
  const std::string hostile = "a'b\"c $(echo x)`echo y`;\\x *";
  const std::string command = MyUtils::WindowPropertiesCommand({hostile}, Props{hostile}, std::string());
  // Stand-in for wmctrl that prints the window ID and the argument after -b.
  EXPECT_EQ(RunShell("wmctrl() { printf '%s\\n' \"$3\" \"$5\"; }; " + command),
            (std::vector<std::string>{hostile, hostile}));

  // The name look-up hands grep the host name, a blank and the name as one pattern.
  const std::string byName = MyUtils::WindowPropertiesByNameCommand(hostile, Props{}, std::string());
  EXPECT_EQ(RunShell("HOSTNAME=host; wmctrl() { echo; }; grep() { printf '%s\\n' \"$1\"; }; "
                     "cut() { cat; }; " +
                     byName + " printf '%s\\n' \"$WINID\""),
            (std::vector<std::string>{"host " + hostile + "\\b"}));
}
}  // namespace

namespace
{
namespace fs = std::filesystem;

// Sets an environment variable for a scope.
class ScopedEnv
{
 public:
  ScopedEnv(const char* variable, const std::string& value) : name(variable)
  {
    if (const char* current = std::getenv(variable)) old = current;
    ::setenv(variable, value.c_str(), 1);
  }
  ~ScopedEnv()
  {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

 private:
  std::string name;
  std::optional<std::string> old;
};

// Stand-ins for the X11 tools, first on PATH, that answer like a display with three windows
// and log every wmctrl call. The functions run through the real application task runner and
// the shell; only the tools are fake.
class FakeDisplay : public ::testing::Test
{
 protected:
  static constexpr int kPid = 4242;
  static constexpr int kChildPid = 5151;

  void SetUp() override
  {
    std::string pattern = (fs::temp_directory_path() / "ekvar-x11-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    Tool("wmctrl",
         "if [ \"$1\" = -l ]; then\n"
         "  printf '0x0400001  0 host Game Client\\n0x0400002  0 host Game Clientele\\n'\n"
         "  exit 0\n"
         "fi\n"
         "printf '%s\\n' \"$*\" >> '" +
           (dir / "wmctrl.log").string() + "'\n");
    Tool("xwininfo",
         "printf 'xwininfo: Window id: 0x1e5 (the root window)\\n\\n"
         "  Root window has 3 children:\\n"
         "     0x1000001 \"Game\": ()  10x10+0+0  +0+0\\n"
         "     0x2000002 \"Other\": ()  10x10+0+0  +0+0\\n"
         "     0x3000003 \"Child\": ()  10x10+0+0  +0+0\\n'\n");
    Tool("xprop",
         "case \"$2\" in\n"
         "  0x1000001) echo '_NET_WM_PID(CARDINAL) = " +
           std::to_string(kPid) +
           "' ;;\n"
           "  0x2000002) echo '_NET_WM_PID(CARDINAL) = 777' ;;\n"
           "  0x3000003) echo '_NET_WM_PID(CARDINAL) = " +
           std::to_string(kChildPid) +
           "' ;;\n"
           "  *) exit 1 ;;\n"
           "esac\n");
    Tool("pgrep", "[ \"$2\" = " + std::to_string(kPid) + " ] && echo " + std::to_string(kChildPid) + "\nexit 0\n");
    path.emplace("PATH", dir.string() + ":" + std::getenv("PATH"));
    hostname.emplace("HOSTNAME", "host");
  }
  void TearDown() override
  {
    path.reset();
    hostname.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Tool(const std::string& name, const std::string& body)
  {
    const fs::path file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << body;
    fs::permissions(file, fs::perms::owner_all);
  }
  std::vector<std::string> WmctrlCalls()
  {
    std::vector<std::string> lines;
    std::ifstream in(dir / "wmctrl.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir;
  std::optional<ScopedEnv> path;
  std::optional<ScopedEnv> hostname;
};

TEST_F(FakeDisplay, WindowIdsOfAProcessAndItsChildren)
{
  EXPECT_EQ(MyUtils::GetWindowIDsOfProcess(kPid), (std::set<std::string>{"0x1000001", "0x3000003"}));
  EXPECT_EQ(MyUtils::GetWindowIDsOfProcess(777), (std::set<std::string>{"0x2000002"}));
  EXPECT_TRUE(MyUtils::GetWindowIDsOfProcess(1).empty());
}

TEST_F(FakeDisplay, SetWindowPropertiesRunsOnTheApplication)
{
  nettest::LogCapture log(LogApp);
  {
    duziv_sdl2::TApplication app("NETTEST");
    duziv_sdl2::SetGlobalApplication(&app);
    MyUtils::SetWindowProperties(kPid, Props{"add,above", "remove,hidden"},
                                 "echo done >> '" + (dir / "wmctrl.log").string() + "';");
    // A process without windows starts nothing.
    MyUtils::SetWindowProperties(1, Props{"add,above"}, "echo never;");
    app.ShutdownTaskWorkers();
  }
  EXPECT_EQ(WmctrlCalls(),
            (std::vector<std::string>{"-i -r 0x1000001 -b add,above", "-i -r 0x1000001 -b remove,hidden", "done",
                                      "-i -r 0x3000003 -b add,above", "-i -r 0x3000003 -b remove,hidden", "done"}));
  EXPECT_EQ(log.MessagesStartingWith("Executing system command").size(), 1u);
}

TEST_F(FakeDisplay, SetWindowPropertiesByNameFindsTheWholeWord)
{
  {
    duziv_sdl2::TApplication app("NETTEST");
    duziv_sdl2::SetGlobalApplication(&app);
    MyUtils::SetWindowPropertiesByName("Game Client", Props{"add,fullscreen"}, std::string());
    // No properties: the look-up and the extra text still run.
    MyUtils::SetWindowPropertiesByName("Game Client", Props{},
                                       "echo \"found $WINID\" >> '" + (dir / "wmctrl.log").string() + "'");
    app.ShutdownTaskWorkers();
  }
  auto calls = WmctrlCalls();
  std::sort(calls.begin(), calls.end());  // the two commands ran side by side
  EXPECT_EQ(calls, (std::vector<std::string>{"-i -r 0x0400001 -b add,fullscreen", "found 0x0400001"}));
}
}  // namespace
