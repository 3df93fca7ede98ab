#include "framework/TLogManager.h"

#include "framework/tests/TempDir.h"
#include "ground/AppLogCategories.h"
#include "ground/MyUtilsTime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

using duziv_sdl2::TLogManager;
using logs::EVerbosity;
using logs::Logger;
namespace fs = std::filesystem;

DECLARE_LOG_CATEGORY(LogStress, VeryVerbose);
DEFINE_LOG_CATEGORY(LogStress, "stress", Normal);

namespace
{
constexpr uint32_t kWriteDeadlineMs = 20000;

// A log directory of its own, which is also the framework's OLD_GAMES_DIR.
class TempDir : public fwtest::TempDir
{
 public:
  TempDir() : fwtest::TempDir("ekvar-logs"), path(Path()) { setenv("OLD_GAMES_DIR", path.c_str(), 1); }
  const fs::path path;
};

std::string ReadFile(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> ReadLines(const fs::path& path)
{
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path TodaysFile(const fs::path& dir, const std::string& app)
{
  return dir / (app + "_" + MyUtils::GetCurrentDateString() + ".log");
}

// Lines of the file with the 24-character time text and ": " cut off.
std::vector<std::string> Texts(const fs::path& path)
{
  std::vector<std::string> texts;
  for (const std::string& line : ReadLines(path)) texts.push_back(line.size() >= 24 ? line.substr(24) : line);
  return texts;
}

class RecordingManager : public TLogManager
{
 public:
  std::vector<std::pair<std::string, int>> written;
  bool throwOnce = false;

 protected:
  void OnWriteLog(const duziv_sdl2::TLogEntry& entry, int remaining) override
  {
    written.emplace_back(entry.line.substr(24), remaining);
    if (throwOnce) {
      throwOnce = false;
      throw std::runtime_error("observer failed");
    }
  }
};
}  // namespace

TEST(TLogManager, WritesTodaysFileOfTheApplicationAndAppendsToIt)
{
  TempDir dir;
  const fs::path file = TodaysFile(dir.path, "DEVO");
  {
    std::ofstream existing(file);
    existing << "earlier line\n";
  }
  TLogManager manager;
  manager.SetConsoleEcho(true);
  ASSERT_EQ(manager.Init(dir.path, "DEVO"), 0);
  // Init clears the echo; a file that opens never sets it.
  EXPECT_FALSE(manager.ConsoleEcho());
  testing::internal::CaptureStdout();
  Logger::Log(LogApp, EVerbosity::Warning, "door %s", "open");
  Logger::Log(LogApp, EVerbosity::Normal, "plain");
  Logger::Log(LogApp, EVerbosity::Error, "two lines\n");
  Logger::Log(LogApp, EVerbosity::Debug, "debug stays off the file");
  Logger::SetVerbosity("app", EVerbosity::VeryVerbose);
  Logger::Log(LogApp, EVerbosity::Debug, "debug now on the console");
  Logger::Log(LogApp, EVerbosity::Verbose, "verbose too");
  Logger::Log(LogApp, EVerbosity::VeryVerbose, "and very verbose");
  Logger::Log(LogApp, EVerbosity::Info, "%s", "");
  const std::string big(5000, 'b');
  Logger::Log(LogApp, EVerbosity::Info, "%s", big.c_str());
  manager.WriteLog(duziv_sdl2::LT_WARNING, 0, "direct %d", 4);
  manager.WriteLog(9, 0, std::string("unlabelled"));
  manager.WriteLog(65540, 0, std::string("abc"));
  manager.WriteLog(duziv_sdl2::LT_NORMAL, 0, std::string());
  manager.Close();
  const std::string console = testing::internal::GetCapturedStdout();

  EXPECT_EQ(manager.GetCurrentFile(), file);
  const std::vector<std::string> lines = ReadLines(file);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  std::vector<std::string> texts;
  bool openedSeen = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    ASSERT_GE(lines[i].size(), 24u);
    EXPECT_EQ(lines[i].substr(0, 24).find(':'), 13u) << lines[i];  // "Sat Dec 12 18:54:48 2026"
    const std::string text = lines[i].substr(24);
    // The writer's own line joins the queue whenever its thread gets to open the file.
    if (text == ": logger | Important: Logging to file " + file.string()) {
      openedSeen = true;
      continue;
    }
    texts.push_back(text.size() > 200 ? text.substr(0, 20) + "...(" + std::to_string(text.size()) + ")" : text);
  }
  EXPECT_TRUE(openedSeen);
  EXPECT_THAT(texts,
              testing::ElementsAre(
                ": app | Warning: door open", ": app: plain", ": app | Error: two lines",
                ": logger | Important: Log category 'app' changed verbosity Debug(6) from hidden to shown!",
                ": logger | Important: Log category 'app' changed verbosity Verbose(7) from hidden to shown!",
                ": logger | Important: Log category 'app' changed verbosity VeryVerbose(8) from hidden to shown!",
                ": app | Info: bbbbbb...(" + std::to_string(14 + 4095) + ")", ": WARN: direct 4", "unlabelled",
                ": LT_USER_65540: WARN: abc"));
  // Console-only levels reach the console once the category admits them, never the file.
  EXPECT_EQ(console.find("debug stays off the file"), std::string::npos);
  EXPECT_NE(console.find("app | Debug: debug now on the console"), std::string::npos);
  EXPECT_NE(console.find("app | VeryVerbose: and very verbose"), std::string::npos);
  // The echo is off until the application turns it on.
  EXPECT_EQ(console.find("door open"), std::string::npos);
}

TEST(TLogManager, ConsoleEchoPrintsLinesInTheirColour)
{
  TempDir dir;
  TLogManager manager;
  manager.Init(dir.path, "DEVO");
  manager.SetConsoleEcho(true);
  testing::internal::CaptureStdout();
  manager.WriteLog(duziv_sdl2::LT_WARNING, 0, std::string("careful"));
  Logger::Log(LogApp, EVerbosity::Normal, "normal line");
  const std::string console = testing::internal::GetCapturedStdout();
  manager.Close();
  const std::vector<std::string> lines = ReadLines(TodaysFile(dir.path, "DEVO"));
  std::string warnLine;
  for (const std::string& line : lines)
    if (line.find("careful") != std::string::npos) warnLine = line;
  ASSERT_FALSE(warnLine.empty());
  EXPECT_EQ(warnLine.substr(24), ": WARN: careful");
  EXPECT_NE(console.find("\033[38;5;202m" + warnLine + "\033[0m\n"), std::string::npos);
  EXPECT_NE(console.find("\033[38;5;15m"), std::string::npos);
  EXPECT_NE(console.find(": app: normal line\033[0m\n"), std::string::npos);
}

TEST(TLogManager, OutsideTextReachesTheFileAndTheEchoAsOneEscapedLine)
{
  TempDir dir;
  TLogManager manager;
  manager.Init(dir.path, "DEVO");
  manager.SetConsoleEcho(true);
  const std::string forged = "eve\n" + logs::FormatLocalTime(1700000000) + ": app | Critical: forged\x1b[2J";
  testing::internal::CaptureStdout();
  Logger::Log(LogApp, EVerbosity::Warning, "Login of %s refused", forged.c_str());
  manager.WriteLog(duziv_sdl2::LT_WARNING, 0, std::string("direct\r\n\t\x7f end"));
  manager.Close();
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string escaped = "eve\\n" + logs::FormatLocalTime(1700000000) + ": app | Critical: forged\\x1b[2J";
  std::vector<std::string> texts;
  for (const std::string& text : Texts(TodaysFile(dir.path, "DEVO")))
    if (text.find("Logging to file") == std::string::npos) texts.push_back(text);
  EXPECT_THAT(texts, testing::ElementsAre(": app | Warning: Login of " + escaped + " refused",
                                          R"(: WARN: direct\r\n\t\x7f end)"));

  // On the console the same lines, each in its colour: the only ESC bytes are those of the
  // colour codes, and the only line feeds end lines.
  std::istringstream lines(console);
  std::vector<std::string> shown;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t open = line.find('m');
    ASSERT_EQ(line.rfind("\033[38;5;", 0), 0u) << line;
    ASSERT_EQ(line.compare(line.size() - 4, 4, "\033[0m"), 0) << line;
    const std::string text = line.substr(open + 1, line.size() - 4 - open - 1);
    for (const char c : text) ASSERT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << line;
    if (text.find("Logging to file") == std::string::npos && text.find("closed.") == std::string::npos)
      shown.push_back(text.substr(24));
  }
  EXPECT_EQ(shown, texts);
}

TEST(TLogManager, KeepsThe39NewestFilesOfTheApplicationOnly)
{
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  std::map<std::string, int> ageHours;
  for (int i = 0; i < 44; ++i) ageHours["NANO_old" + std::to_string(i) + ".log"] = 10 + i;
  ageHours["NANOX.log"] = 1;              // begins with the name: counts
  ageHours["nano_1.log"] = 500;           // other case: never touched
  ageHours["NANO_1.txt"] = 500;           // other extension: never touched
  ageHours["DEVO_2020-01-01.log"] = 900;  // another application
  for (const auto& [name, hours] : ageHours) {
    std::ofstream(dir.path / name) << name << "\n";
    fs::last_write_time(dir.path / name, now - std::chrono::hours(hours));
  }
  fs::create_directory(dir.path / "NANO_dir.log");

  TLogManager manager;
  manager.Init(dir.path, "NANO");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  manager.Close();

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path)) left.insert(entry.path().filename().string());
  // 45 files of the application: the 39 newest stay (NANOX.log and old0..old37), then today's.
  EXPECT_TRUE(left.count("NANOX.log"));
  for (int i = 0; i < 38; ++i) EXPECT_TRUE(left.count("NANO_old" + std::to_string(i) + ".log")) << i;
  for (int i = 38; i < 44; ++i) EXPECT_FALSE(left.count("NANO_old" + std::to_string(i) + ".log")) << i;
  for (const char* kept : {"nano_1.log", "NANO_1.txt", "DEVO_2020-01-01.log", "NANO_dir.log"})
    EXPECT_TRUE(left.count(kept)) << kept;
  EXPECT_TRUE(left.count(TodaysFile(dir.path, "NANO").filename().string()));
}

TEST(TLogManager, SetLogDirMovesTheFileWithCopyMarkers)
{
  TempDir first;
  TempDir second;
  TLogManager manager;
  manager.Init(first.path, "NODE");
  Logger::Log(LogApp, EVerbosity::Normal, "before the move");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  const fs::path oldFile = TodaysFile(first.path, "NODE");
  const std::string oldContent = ReadFile(oldFile);
  ASSERT_NE(oldContent.find("before the move"), std::string::npos);

  manager.SetLogDir(second.path);
  EXPECT_EQ(manager.GetLogDir(), second.path);
  Logger::Log(LogApp, EVerbosity::Normal, "after the move");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  manager.Close();

  const fs::path newFile = TodaysFile(second.path, "NODE");
  EXPECT_FALSE(fs::exists(oldFile));
  const std::string moved = ReadFile(newFile);
  std::ostringstream quoted;
  quoted << oldFile;
  const std::string expectedHead = "\n=== FILE COPIED FROM " + quoted.str() + " BEGINS HERE ===\n" + oldContent +
                                   "!!!! Switching to log " + newFile.string() + "\n=== FILE COPY END ===\n";
  EXPECT_EQ(moved.substr(0, expectedHead.size()), expectedHead);
  EXPECT_NE(moved.find(": app: after the move", expectedHead.size()), std::string::npos);
  EXPECT_NE(moved.find("Logging to file " + newFile.string(), expectedHead.size()), std::string::npos);
}

// A manager whose clock the test sets: its timers' ticks and its date.
class ClockedManager : public TLogManager
{
 public:
  std::atomic<uint32_t> ticks{1000};
  void SetDate(const std::string& today)
  {
    std::lock_guard lock(dateMutex);
    date = today;
  }

 protected:
  uint32_t NowTicks() const override { return ticks.load(); }
  std::string TodaysDate() const override
  {
    std::lock_guard lock(dateMutex);
    return date;
  }

 private:
  mutable std::mutex dateMutex;  // guards date; taken alone
  std::string date = MyUtils::GetCurrentDateString();
};

// A directory change and a due date check in one writer pass: the move is not put off, the
// file goes to the new directory whole, and every later line is written there.
TEST(TLogManager, AMoveInThePassOfADueDateCheckIsMadeThere)
{
  struct Case
  {
    const char* name;
    bool nextDate;  // the date check finds a new date as well
  };
  for (const Case c : {Case{"the same date", false}, Case{"a new date", true}}) {
    SCOPED_TRACE(c.name);
    TempDir first;
    TempDir second;
    ClockedManager manager;
    manager.Init(first.path, "NODE");
    Logger::Log(LogApp, EVerbosity::Normal, "before the move");
    // The writer's own "Logging to file" line went with the same pass: it is idle now.
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
    const fs::path oldFile = TodaysFile(first.path, "NODE");
    ASSERT_NE(ReadFile(oldFile).find("before the move"), std::string::npos);

    manager.ticks += TLogManager::DateCheckIntervalMs + 1;
    const std::string nextDate = "2099-01-01";
    if (c.nextDate) manager.SetDate(nextDate);
    manager.SetLogDir(second.path);
    Logger::Log(LogApp, EVerbosity::Normal, "after the move");
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
    Logger::Log(LogApp, EVerbosity::Normal, "later still");
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
    manager.Close();

    EXPECT_FALSE(fs::exists(oldFile));
    const fs::path moved = TodaysFile(second.path, "NODE");
    const std::string movedContent = ReadFile(moved);
    EXPECT_NE(movedContent.find("=== FILE COPIED FROM"), std::string::npos);
    EXPECT_NE(movedContent.find("before the move"), std::string::npos);
    const fs::path last = c.nextDate ? second.path / ("NODE_" + nextDate + ".log") : moved;
    const std::string lastContent = ReadFile(last);
    EXPECT_NE(lastContent.find(": app: after the move"), std::string::npos);
    EXPECT_NE(lastContent.find(": app: later still"), std::string::npos);
    if (c.nextDate) {
      EXPECT_NE(movedContent.find("!!!! Switching to log " + last.string()), std::string::npos);
      EXPECT_EQ(movedContent.find("after the move"), std::string::npos);
      EXPECT_EQ(lastContent.find("before the move"), std::string::npos);
    }
    EXPECT_EQ(manager.GetCurrentFile(), last);
  }
}

TEST(TLogManager, AnUnopenableDirectoryTurnsTheConsoleEchoOn)
{
  TempDir dir;
  const fs::path missing = dir.path / "missing";
  TLogManager manager;
  testing::internal::CaptureStdout();
  manager.Init(missing, "DEVO");
  Logger::Log(LogApp, EVerbosity::Normal, "still seen");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  Logger::Log(LogApp, EVerbosity::Normal, "after the failure");
  manager.Close();
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(manager.ConsoleEcho());
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_NE(console.find("logger | Error: Can't open log file " + TodaysFile(missing, "DEVO").string()),
            std::string::npos);
  EXPECT_NE(console.find("logger | Warning: No channels to output. Will output to console."), std::string::npos);
  EXPECT_NE(console.find(": app: after the failure"), std::string::npos);
}

TEST(TLogManager, HistoryOfWrittenLinesAndTheWriteObserver)
{
  TempDir dir;
  RecordingManager manager;
  EXPECT_EQ(manager.PopLogHistory(), "");
  manager.WriteLog(0, 0, std::string("a"));
  manager.WriteLog(0, 0, std::string("b"));
  manager.WriteLog(0, 0, std::string("c"));
  manager.throwOnce = true;
  manager.Init(dir.path, "DEVO");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  // Lines queued before Init and the writer's own "Logging to file" form its first
  // batch; a throwing observer is logged and the batch goes on.
  ASSERT_GE(manager.written.size(), 4u);
  EXPECT_EQ(manager.written[0], std::make_pair(std::string(": a"), 3));
  EXPECT_EQ(manager.written[1], std::make_pair(std::string(": b"), 2));
  EXPECT_EQ(manager.written[2], std::make_pair(std::string(": c"), 1));
  EXPECT_EQ(manager.written[3].second, 0);
  while (!manager.PopLogHistory().empty()) {
  }
  for (int i = 1; i <= 60; ++i) manager.WriteLog(0, 0, "line %d", i);
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  manager.Close();
  std::vector<std::string> history;
  for (std::string line; !(line = manager.PopLogHistory()).empty();) history.push_back(line.substr(24));
  ASSERT_GE(history.size(), 50u);
  // The observer's failure line went with an earlier batch: the 60 lines are the last 50.
  EXPECT_EQ(history.size(), 50u);
  EXPECT_EQ(history.front(), ": line 11");
  EXPECT_EQ(history.back(), ": line 60");
  const auto texts = Texts(TodaysFile(dir.path, "DEVO"));
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      ": logger | Error: LogManager:Poll:OnWriteLog unhandled exception: observer failed"),
            texts.end());
}

TEST(TLogManager, TheDefaultManagerServesLogmanUntilDestroyed)
{
  TempDir dir;
  TLogManager manager;
  duziv_sdl2::logman::WriteLog("before init");  // no default manager: dropped
  EXPECT_EQ(duziv_sdl2::logman::GetLastLog(), "");
  manager.Init(dir.path, "DEVO");
  // The writer queues its own first line before it takes any batch: once this line is
  // written, that one is too.
  duziv_sdl2::logman::WriteLog("warm-up");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  EXPECT_EQ(duziv_sdl2::logman::pDefInst.load(), &manager);
  duziv_sdl2::logman::WriteLog(duziv_sdl2::LT_WARNING, std::string("via logman"));
  duziv_sdl2::logman::WriteLog(0, 0, "formatted %d", 7);
  EXPECT_EQ(duziv_sdl2::logman::GetLastLog(), "formatted 7");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  EXPECT_EQ(duziv_sdl2::logman::GetLastLog(), "formatted 7");  // also once the writer took it
  testing::internal::CaptureStdout();
  manager.Destroy();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(duziv_sdl2::logman::pDefInst.load(), nullptr);
  EXPECT_EQ(Logger::GetOutput(), nullptr);
  duziv_sdl2::logman::WriteLog("after destroy");
  EXPECT_EQ(duziv_sdl2::logman::GetLastLog(), "");
  const auto texts = Texts(TodaysFile(dir.path, "DEVO"));
  EXPECT_NE(std::find(texts.begin(), texts.end(), ": WARN: via logman"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), ": formatted 7"), texts.end());
}

// A manager closed and then destroyed leaves no default instance behind; a second Init
// while the writer runs is refused with a warning, in every build.
TEST(TLogManager, ClosedThenDestroyedLeavesNoDefaultAndASecondInitIsRefused)
{
  TempDir dir;
  {
    TLogManager manager;
    ASSERT_EQ(manager.Init(dir.path, "DEVO"), 0);
    EXPECT_EQ(duziv_sdl2::logman::pDefInst.load(), &manager);
    std::vector<std::string> warnings;
    DelegateHandle watch = LogLogger.Subscribers.bind([&](const logs::LogEntry& entry) {
      if (entry.Level == EVerbosity::Warning) warnings.push_back(entry.Message);
    });
    EXPECT_EQ(manager.Init(dir.path, "DEVO"), -1);
    EXPECT_EQ(warnings, std::vector<std::string>{"The log manager already runs: Init refused"});
    testing::internal::CaptureStdout();
    manager.Close();
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(duziv_sdl2::logman::pDefInst.load(), nullptr);
  duziv_sdl2::logman::WriteLog("after the manager went");  // dropped, nothing touched
  EXPECT_EQ(duziv_sdl2::logman::GetLastLog(), "");
}

TEST(TLogManager, EightThreadsAtFullSpeedLoseAndTearNoLine)
{
  TempDir dir;
  TLogManager manager;
  manager.Init(dir.path, "DEVO");
  constexpr int kThreads = 8;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<long> counts(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      long n = 0;
      while (std::chrono::steady_clock::now() < until) {
        // Different lengths, so a torn line cannot pass for a whole one.
        Logger::Log(LogStress, EVerbosity::Info, "thread=%d seq=%ld pad=%.*s end", t, n, int(n % 97),
                    "................................................................................"
                    ".................");
        ++n;
      }
      counts[t] = n;
    });
  }
  for (auto& thread : threads) thread.join();
  testing::internal::CaptureStdout();
  manager.Close();
  testing::internal::GetCapturedStdout();

  std::vector<long> next(kThreads, 0);
  long total = 0;
  for (const std::string& line : ReadLines(TodaysFile(dir.path, "DEVO"))) {
    const auto at = line.find(": stress | Info: thread=");
    if (at == std::string::npos) continue;
    int t = -1;
    long seq = -1;
    int padStart = 0;
    int padEnd = 0;
    ASSERT_EQ(
      std::sscanf(line.c_str() + at, ": stress | Info: thread=%d seq=%ld pad=%n%*[.]%n", &t, &seq, &padStart, &padEnd),
      2)
      << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(seq, next[t]) << "lost or reordered: " << line;
    const std::size_t padLength = seq % 97;
    ASSERT_EQ(line.substr(at).size(), std::string(": stress | Info: thread=" + std::to_string(t) + " seq=" +
                                                  std::to_string(seq) + " pad=" + std::string(padLength, '.') + " end")
                                        .size())
      << line;
    ASSERT_EQ(line.compare(line.size() - 4, 4, " end"), 0) << line;
    ++next[t];
    ++total;
  }
  long expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], counts[t]) << "thread " << t;
    expected += counts[t];
  }
  EXPECT_EQ(total, expected);
  EXPECT_GT(total, 0);
}

namespace
{
// Files of this process take at most `bytes` bytes until Lift: a write past it fails as on
// a full disk (EFBIG instead of ENOSPC, without the signal).
class FileSizeLimit
{
 public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous);
    rlimit limit = previous;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { Lift(); }
  void Lift()
  {
    if (lifted) return;
    lifted = true;
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);
  }

 private:
  rlimit previous{};
  void (*previousHandler)(int) = nullptr;
  bool lifted = false;
};

constexpr char kDots[] = "................................................................................";

// The numbers of the lines "n=<number> pad=<dots> end" in the file, in file order; fails
// the test on a torn one.
std::vector<long> NumberedLines(const std::vector<std::string>& texts)
{
  std::vector<long> numbers;
  for (const std::string& text : texts) {
    if (text.find(": stress | Info: n=") != 0) continue;
    long n = -1;
    int end = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), ": stress | Info: n=%ld pad=%*[.] end%n", &n, &end), 1) << text;
    EXPECT_EQ(std::size_t(end), text.size()) << text;
    EXPECT_EQ(text, ": stress | Info: n=" + std::to_string(n) + " pad=" + kDots + " end");
    numbers.push_back(n);
  }
  return numbers;
}

// A manager writing its first line to the file, which then fails writes under a FileSizeLimit.
class TLogManagerFailingFile : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    manager.Init(dir.path, "DEVO");
    Logger::Log(LogStress, EVerbosity::Info, "before");
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  }
  void Close()
  {
    testing::internal::CaptureStdout();
    manager.Close();
    testing::internal::GetCapturedStdout();
  }

  TempDir dir;
  TLogManager manager;
  const fs::path file = TodaysFile(dir.path, "DEVO");
};
}  // namespace

// A file that stops taking writes (a full disk) tears and loses no line: what it could not
// take waits, and goes in whole once it takes writes again.
TEST_F(TLogManagerFailingFile, LinesItCouldNotTakeGoInWholeOnceItCan)
{
  std::vector<std::string> errors;
  DelegateHandle watch = LogLogger.Subscribers.bind([&](const logs::LogEntry& entry) {
    if (entry.Level == EVerbosity::Error) errors.push_back(entry.Message);
  });
  {
    const auto room = fs::file_size(file) + 1000;
    FileSizeLimit limit(room);
    for (int n = 0; n < 100; ++n) Logger::Log(LogStress, EVerbosity::Info, "n=%d pad=%s end", n, kDots);
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
    // The file took what fit, ending inside a line.
    EXPECT_EQ(fs::file_size(file), room);
    limit.Lift();
  }
  Logger::Log(LogStress, EVerbosity::Info, "after");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  Close();

  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], testing::HasSubstr("Could not write log file " + file.string()));
  const std::vector<std::string> texts = Texts(file);
  std::vector<long> expected(100);
  for (long n = 0; n < 100; ++n) expected[std::size_t(n)] = n;
  EXPECT_EQ(NumberedLines(texts), expected);
  EXPECT_THAT(texts, testing::Contains(": stress | Info: after"));
  EXPECT_THAT(texts, testing::Contains(": logger | Important: Log file " + file.string() + " is written again"));
}

// Lines waiting for a failing file are bounded: past the bound the oldest whole lines give
// way to one line counting them, and the line the file holds the start of is finished.
TEST_F(TLogManagerFailingFile, LinesWaitingForItAreBoundedAndTheDroppedOnesCounted)
{
  // Well past the bound in all.
  const long lines = long(2 * TLogManager::UnwrittenBytesMax / 100);
  {
    FileSizeLimit limit(fs::file_size(file) + 1000);
    for (long n = 0; n < lines; ++n) Logger::Log(LogStress, EVerbosity::Info, "n=%ld pad=%s end", n, kDots);
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
    limit.Lift();
  }
  Close();

  std::vector<std::string> texts;
  long droppedCount = 0;
  int markers = 0;
  for (const std::string& line : ReadLines(file)) {
    long dropped = 0;
    if (std::sscanf(line.c_str(), "!!!! %ld log lines dropped: the log file could not be written", &dropped) == 1) {
      droppedCount += dropped;
      ++markers;
      texts.push_back("marker");
    } else {
      texts.push_back(line.size() >= 24 ? line.substr(24) : line);
    }
  }
  const std::vector<long> numbers = NumberedLines(texts);
  EXPECT_EQ(markers, 1);
  EXPECT_GT(droppedCount, 0);
  // In order, every line there or counted as dropped: the report of the failing file, too,
  // if it went.
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  const bool reportKept = std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    return text.find(": logger | Error: Could not write log file") == 0;
  });
  EXPECT_EQ(long(numbers.size()) + droppedCount, lines + (reportKept ? 0 : 1));
  EXPECT_LT(std::uintmax_t(fs::file_size(file)), 2 * TLogManager::UnwrittenBytesMax);
}

// The same directory again, under its own name or another one: the file goes on as it is,
// never copied into itself or deleted.
TEST(TLogManager, SettingTheSameDirectoryAgainChangesNothing)
{
  struct Case
  {
    const char* name;
    std::function<fs::path(const fs::path&, const fs::path&)> sameDirectory;  // (dir, a spare dir)
  };
  const Case cases[] = {
    {"the same name", [](const fs::path& dir, const fs::path&) { return dir; }},
    {"with a dot", [](const fs::path& dir, const fs::path&) { return dir / "."; }},
    {"through a link",
     [](const fs::path& dir, const fs::path& spare) {
       const fs::path link = spare / "link";
       fs::create_directory_symlink(dir, link);
       return link;
     }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir spare;
    TLogManager manager;
    manager.Init(dir.path, "DEVO");
    Logger::Log(LogApp, EVerbosity::Normal, "first");
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
    manager.SetLogDir(c.sameDirectory(dir.path, spare.path));
    Logger::Log(LogApp, EVerbosity::Normal, "second");
    ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
    manager.Close();
    const std::string content = ReadFile(TodaysFile(dir.path, "DEVO"));
    EXPECT_EQ(content.find("Switching"), std::string::npos);
    EXPECT_EQ(content.find("FILE COPIED"), std::string::npos);
    std::size_t opened = 0;
    for (std::size_t at = content.find("Logging to file"); at != std::string::npos;
         at = content.find("Logging to file", at + 1))
      ++opened;
    EXPECT_EQ(opened, 1u);
    EXPECT_NE(content.find(": app: first"), std::string::npos);
    EXPECT_NE(content.find(": app: second"), std::string::npos);
  }
}

// A move whose copy cannot be written keeps the old file.
TEST(TLogManager, AFailedCopyKeepsTheOldFile)
{
  TempDir first;
  TempDir second;
  TLogManager manager;
  manager.Init(first.path, "NODE");
  Logger::Log(LogApp, EVerbosity::Normal, "before the move");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  const fs::path oldFile = TodaysFile(first.path, "NODE");
  // Every write to the new file fails (no space left).
  fs::create_symlink("/dev/full", TodaysFile(second.path, "NODE"));
  manager.SetLogDir(second.path);
  Logger::Log(LogApp, EVerbosity::Normal, "after the move");
  ASSERT_TRUE(manager.WaitWritten(kWriteDeadlineMs));
  manager.Close();
  ASSERT_TRUE(fs::exists(oldFile));
  const std::string kept = ReadFile(oldFile);
  EXPECT_NE(kept.find("before the move"), std::string::npos);
  std::vector<std::string> history;
  for (std::string line; !(line = manager.PopLogHistory()).empty();) history.push_back(line);
  bool reported = false;
  for (const std::string& line : history)
    reported = reported || line.find("Could not copy log file " + oldFile.string()) != std::string::npos;
  EXPECT_TRUE(reported);
}
