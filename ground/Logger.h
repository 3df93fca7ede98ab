#pragma once

// The logger: messages on named categories at nine levels. Each entry is stamped with the
// wall clock, kept in a bounded history, handed to its category's subscribers and then
// to exactly one output: the category's own, else Logger::Output (the log manager's,
// once it runs), else the console.
//
// Any thread may log. The formatting calls never throw: what escapes an output during
// them ends the process. An output or subscriber that logs while a LogScope's entries are
// delivered (under the history lock) has its entries delivered right after the scope's.

#include "ground/Lockable.h"
#include "ground/YDelegate.h"
#include "ground/YEnum.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace logs
{
YENUM(EVerbosity, int32_t, Critical, Error, Warning, Important, Info, Normal, Debug, Verbose, VeryVerbose);

// Formatting buffer of every logging call; texts are cut to one byte less.
constexpr std::size_t LogBufferSize = 4096;

const std::map<EVerbosity, uint8_t>& DefaultVerbosityColors();

// Bit n of the mask stands for level n. The mask is atomic: SetVerbosity may change it
// while other threads log.
class LogVerbosityFilter
{
 public:
  LogVerbosityFilter(int mask, bool inverted) : mMask(mask), mInverted(inverted) {}
  LogVerbosityFilter(EVerbosity level, bool inverted) : LogVerbosityFilter(Bit(level), inverted) {}
  LogVerbosityFilter(const LogVerbosityFilter& other) : mMask(other.Mask()), mInverted(other.mInverted) {}
  LogVerbosityFilter& operator=(const LogVerbosityFilter& other)
  {
    mMask.store(other.Mask(), std::memory_order_relaxed);
    mInverted = other.mInverted;
    return *this;
  }
  LogVerbosityFilter& operator=(int mask)
  {
    mMask.store(mask, std::memory_order_relaxed);
    return *this;
  }
  LogVerbosityFilter& operator=(EVerbosity level) { return *this = Bit(level); }

  // True when the level is blocked.
  bool Check(EVerbosity level) const
  {
    const bool set = (Mask() & Bit(level)) != 0;
    return set == mInverted;
  }
  int Mask() const { return mMask.load(std::memory_order_relaxed); }
  bool Inverted() const { return mInverted; }

 private:
  static int Bit(EVerbosity level)
  {
    const int value = level._to_integral();
    return (value >= 0 && value < 31) ? (1 << value) : 0;
  }
  std::atomic<int> mMask;
  bool mInverted;
};

struct LogEntry;

class LogCategory
{
 public:
  // Debug, Verbose and VeryVerbose: the levels that never reach a log file.
  static constexpr int ConsoleOnlyMask = 0x1C0;

  LogCategory(const std::string& name, EVerbosity defaultVerbosity);
  LogCategory(const LogCategory&) = delete;
  LogCategory& operator=(const LogCategory&) = delete;

  // The most verbose level this category's calls are built for; informative only.
  virtual EVerbosity CompileTimeVerbosity() const = 0;

  const std::string Name;
  LogVerbosityFilter ConsoleOnlyFilter;
  LogVerbosityFilter VerbosityFilter;
  SimpleSyncDelegate<const LogEntry&> Subscribers;
  // When set, replaces the logger's output for this category. Set it before logging starts.
  std::function<void(const LogEntry&)> Output;
  std::map<EVerbosity, uint8_t> Colors;

 protected:
  ~LogCategory() = default;
};

struct LogEntry
{
  explicit LogEntry(const LogCategory& category) : Category(&category) {}

  uint32_t ComponentID = 0;
  std::string ComponentName;
  const LogCategory* Category;
  EVerbosity Level = EVerbosity::Normal;
  std::string Message;
  uint64_t Time = 0;  // wall clock, ms since the epoch
};

class LoggingComponent;

// Collects entries and pushes them together when it ends, so they stay contiguous in the
// history and the output.
class LogScope
{
 public:
  LogScope() = default;
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;
  ~LogScope();

  void Log(const LoggingComponent& component, EVerbosity level, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
  void Log(const LogCategory& category, EVerbosity level, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

  void Append(LogEntry&& entry) { mEntries.push_back(std::move(entry)); }
  const std::list<LogEntry>& Entries() const { return mEntries; }

 private:
  std::list<LogEntry> mEntries;
};

class LoggingComponent
{
 public:
  LoggingComponent();
  // A copy is a component of its own, with a logging id of its own.
  LoggingComponent(const LoggingComponent& other);
  LoggingComponent& operator=(const LoggingComponent& other);
  ~LoggingComponent();

  virtual std::string LogPrefix() const { return {}; }
  virtual const LogCategory& GetLogCategory() const;

  void Log(EVerbosity level, const char* format, ...) const noexcept __attribute__((format(printf, 3, 4)));
  uint32_t LoggingID() const { return mLoggingID; }
  const std::string& ComponentName() const { return mComponentName; }

 protected:
  std::string mComponentName;

 private:
  uint32_t mLoggingID;
};

using LogOutputFunction = std::function<void(const LogEntry&)>;

class Logger
{
 public:
  Logger() = delete;

  static void Log(const LogCategory& category, EVerbosity level, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
  static void Log(LogScope* scope, const LogCategory& category, EVerbosity level, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));
  static void ComponentLog(const LoggingComponent& component, LogScope* scope, EVerbosity level,
                           const std::string& text);

  static void PushLogEntry(const LogEntry& entry);
  static void PushLogEntry_AssumeLocked(const LogEntry& entry);
  static void PushLogEntries(const std::list<LogEntry>& entries);

  static void RegisterCategory(LogCategory& category);
  static void SetVerbosity(const std::string& name, EVerbosity level);
  static bool CategoryExists(const std::string& name);
  static LogCategory* GetCategory(const std::string& name);
  static void ListCategories(std::vector<LogCategory*>& categories);

  static uint32_t RegisterComponent(const LoggingComponent* component);
  static void UnregisterComponent(unsigned id);

  static void SetCachedHistorySize(unsigned long size);
  static unsigned long GetHistory(std::vector<LogEntry>& entries, unsigned long count);
  static std::string GetLastLog(EVerbosity level);

  static std::string GeneratePrefix(const LogCategory& category, EVerbosity level);
  // GeneratePrefix appended to text, for callers building a line in a buffer of their own.
  static void AppendPrefix(std::string& text, const LogCategory& category, EVerbosity level);
  // The console line of a message, without its newline: the category's colour for the
  // level around the time text of timeMs, the prefix and the escaped message.
  static void AppendConsoleLine(std::string& line, const LogCategory& category, EVerbosity level, uint64_t timeMs,
                                std::string_view message);
  static void DefaultConsoleOutput(const LogEntry& entry);

  // The output for entries of categories without one of their own; empty means the
  // console. Replaced by the log manager at start and stop. Safe to replace while other
  // threads log: a replaced output is kept alive until exit, so a caller still running
  // it is never left with a destroyed function.
  static void SetOutput(LogOutputFunction output);
  // Null when there is none.
  static const LogOutputFunction* GetOutput();
};

// The console's time text: "%a %b %d %H:%M:%S %Y" of a wall-clock second in local time.
std::string FormatLocalTime(int64_t epochSeconds);

// A logged text as it goes into a log line or onto the console. Texts carry what came from
// outside (request paths, user names, parameters): a bare line feed would forge a line of
// its own, an ESC would drive the operator's terminal, and so would a C1 control (U+009B is
// a whole CSI to the xterm family) or a stray byte that a terminal reads in an 8-bit
// encoding. So every control byte (0x00-0x1F and 0x7F) is written as "\n", "\r", "\t", or
// "\x" and two lower-case hex digits ("\x1b" for ESC), and so is each byte of a C1 control
// (U+0080-U+009F: "\xc2\x9b") and every byte that is no part of well-formed UTF-8. A
// backslash is doubled only where it would otherwise read as the start of one of these:
// before another backslash, a byte written as an escape, 'n', 'r', 't' or 'x'. Every other
// backslash (the \" and \u of a JSON text, most of a Windows path) stays as it is, and the
// text still reads back to its bytes without doubt. The rest of UTF-8 passes unchanged.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);
}  // namespace logs

// A category is a global object of a class of its own. In the owning unit's header:
//   DECLARE_LOG_CATEGORY(LogTasks, Verbose);
// and in its source:
//   DEFINE_LOG_CATEGORY(LogTasks, "tasks", Normal);
// which builds and registers it during static initialization. Do not log on a category
// from another unit's static initializer.
#define DECLARE_LOG_CATEGORY(Object, CompileVerbosity)                                                        \
  class LogCategory##Object : public ::logs::LogCategory                                                      \
  {                                                                                                           \
   public:                                                                                                    \
    using ::logs::LogCategory::LogCategory;                                                                   \
    ::logs::EVerbosity CompileTimeVerbosity() const override { return ::logs::EVerbosity::CompileVerbosity; } \
  };                                                                                                          \
  extern LogCategory##Object Object

#define DEFINE_LOG_CATEGORY(Object, Name, DefaultVerbosity)               \
  LogCategory##Object Object(Name, ::logs::EVerbosity::DefaultVerbosity); \
  static const bool Object##Registered = (::logs::Logger::RegisterCategory(Object), true)

// The logger's and the log manager's own messages.
DECLARE_LOG_CATEGORY(LogLogger, VeryVerbose);
// The default category of a LoggingComponent.
DECLARE_LOG_CATEGORY(LogComponent, VeryVerbose);
