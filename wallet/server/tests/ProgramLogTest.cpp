// The ekvarnano program's log file and console with outside text in its lines (a request
// path with a raw ESC, a C1 control or a "%0A", a Kiosk user name with control bytes): each
// is one line, escaped, and the console carries no control byte but the colour codes of the
// log lines and their line ends. A console nobody reads holds up no request.
#include "wallet/server/tests/ProgramRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace wallet_testing
{
namespace
{
std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The bytes below 0x20 and 0x7F in the text, line feeds apart.
std::string ControlBytesIn(const std::string& text)
{
  std::string found;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) found += c;
  return found;
}

// The console without the colour codes that the log lines are wrapped in.
std::string WithoutColours(const std::string& console)
{
  return std::regex_replace(console, std::regex("\x1b\\[38;5;[0-9]+m|\x1b\\[0m"), "");
}

TEST(ProgramLog, OutsideTextIsOneEscapedLineInTheLogFileAndOnTheConsole)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  ProgramRun run(database, dir);
  run.WaitOnline();

  // Unknown resources: the raw ESC reaches the path as it came, the "%0A" is never decoded.
  EXPECT_EQ(run.Send("/\x1b[2Jodd").status, 400);
  EXPECT_EQ(run.Send("/odd%0A%1Bline").status, 400);
  // The one-character CSI (U+009B, which xterm-family terminals act on), and a byte of no UTF-8.
  const std::string csiPath = std::string("/\xc2\x9b") + "2Jodd\xff";
  EXPECT_EQ(run.Send(csiPath).status, 400);
  // A Kiosk player named with a line feed and an ESC sequence; its session's line names it.
  const HttpAnswer created =
    run.Send("/register", R"({"type": "Kiosk", "username": "k\n\u001b[31mX", "pass": "", "nickname": "K"})");
  ASSERT_EQ(created.status, 200) << created.reason << created.body;
  const HttpAnswer login = run.Send("/session", R"({"username": "k\n\u001b[31mX", "pass": ""})");
  ASSERT_EQ(login.status, 200) << login.reason << login.body;
  const std::string sessionLine = "nano: Created new session for k\\n\\x1b[31mX";
  ASSERT_TRUE(Eventually([&] { return run.Log().find(sessionLine) != std::string::npos; })) << run.Log();
  ASSERT_EQ(run.Stop(SIGTERM), SIGTERM) << run.program->Output();

  const std::string log = run.Log();
  EXPECT_EQ(ControlBytesIn(log), "") << log;
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
  EXPECT_EQ(log.find("\xff"), std::string::npos) << log;
  std::size_t sessionLines = 0;
  for (const std::string& line : Lines(log)) {
    // Every line of the file starts with its time text, so nothing could be forged.
    EXPECT_EQ(line.substr(0, 24).find(':'), 13u) << line;
    if (line.find("Created new session for k") == std::string::npos) continue;
    ++sessionLines;
    EXPECT_EQ(line.substr(line.size() - sessionLine.size()), sessionLine) << line;
  }
  EXPECT_EQ(sessionLines, 1u) << log;

  const std::string console = WithoutColours(run.program->Output());
  EXPECT_EQ(ControlBytesIn(console), "") << console;
  EXPECT_EQ(console.find("\xc2\x9b"), std::string::npos) << console;
  EXPECT_EQ(console.find("\xff"), std::string::npos) << console;
  EXPECT_EQ(CountOf(console, sessionLine + "\n"), 1u) << console;
  // Each request's Debug line, which only the console shows.
  EXPECT_EQ(CountOf(console, "nano | Debug: Request to /\\x1b[2Jodd took "), 1u) << console;
  EXPECT_EQ(CountOf(console, "nano | Debug: Request to /odd%0A%1Bline took "), 1u) << console;
  EXPECT_EQ(CountOf(console, "nano | Debug: Request to /\\xc2\\x9b2Jodd\\xff took "), 1u) << console;
}

TEST(ProgramLog, AConsoleNobodyReadsHoldsUpNoRequest)
{
  gamedb::testing::FreshDatabase database;
  TempDir dir;
  ProgramRun run(database, dir);
  run.WaitOnline();
  // Nobody reads the program's console until it stops. Every request puts a Debug line that
  // names its path there; with this long a path, this many requests fill the pipe (64 KiB by
  // default) twice over, where the console once held up every request thread. The path stays
  // short enough for the line to keep its end.
  const std::string path = "/" + std::string(400, 'p');
  const int requests = int(2 * 65536 / path.size());
  const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>(ProgramDeadline);
  for (int i = 0; i < requests; ++i) ASSERT_EQ(run.Send(path, std::string(), deadline).status, 400) << i;

  // Read at last, the console has every request's line.
  ASSERT_EQ(run.Stop(SIGTERM), SIGTERM);
  EXPECT_EQ(CountOf(run.program->Output(), "nano | Debug: Request to " + path + " took "), std::size_t(requests));
  EXPECT_EQ(run.program->Output().find("console lines dropped"), std::string::npos);
}
}  // namespace
}  // namespace wallet_testing
