#include "ground/Logger.h"

#include "ground/Console.h"
#include "ground/Timing.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>

DEFINE_LOG_CATEGORY(LogLogger, "logger", Normal);
DEFINE_LOG_CATEGORY(LogComponent, "component", Normal);

namespace logs
{
namespace
{
constexpr unsigned long DefaultHistorySize = 100;
constexpr int LevelCount = 9;

// The newest entries in a ring. While it is not full, head is 0 and slots grow; once it
// holds max entries the oldest slot is overwritten in place, reusing its strings'
// storage, so a steady stream of entries allocates nothing here.
class HistoryRing
{
 public:
  void Push(const LogEntry& entry, std::size_t max)
  {
    if (max == 0) return;
    if (mCount < max) {
      mSlots.push_back(entry);
      ++mCount;
      return;
    }
    mSlots[mHead] = entry;
    mHead = (mHead + 1) % mSlots.size();
  }
  // Keeps the newest max entries.
  void Trim(std::size_t max)
  {
    std::vector<LogEntry> kept;
    const std::size_t keep = std::min(max, mCount);
    kept.reserve(keep);
    for (std::size_t i = mCount - keep; i < mCount; ++i) kept.push_back(At(i));
    mSlots = std::move(kept);
    mHead = 0;
    mCount = mSlots.size();
  }
  std::size_t Size() const { return mCount; }
  // 0 is the oldest.
  const LogEntry& At(std::size_t i) const { return mSlots[(mHead + i) % mSlots.size()]; }

 private:
  std::vector<LogEntry> mSlots;
  std::size_t mHead = 0;
  std::size_t mCount = 0;
};

// Built on first use so categories can register from any unit's static initializer.
struct Registries
{
  // Categories by name; plain pointers, never removed.
  ThreadSafeProperty<std::map<std::string, LogCategory*>, std::shared_mutex> categories;
  // Components by logging id.
  ThreadSafeProperty<std::map<uint32_t, const LoggingComponent*>, std::shared_mutex> components;
  uint32_t lastComponentID = 0;  // under components' writer lock
  // Lock order: categories before history. A plain mutex: every entry writes here, and
  // readers (GetHistory, GetLastLog) are rare.
  ThreadSafeProperty<HistoryRing, std::mutex> history;
  unsigned long maxHistorySize = DefaultHistorySize;  // under history's lock

  std::atomic<const LogOutputFunction*> output{nullptr};
  std::mutex retiredOutputsMutex;  // guards retiredOutputs
  std::vector<std::unique_ptr<LogOutputFunction>> retiredOutputs;
};

// The entries logged on this thread while it delivers a scope's entries under the history
// lock; null outside such a delivery.
thread_local std::list<LogEntry>* tScopeDelivery = nullptr;
// Entries that deliveries of one scope may add: a subscriber that logs for every entry it
// sees would otherwise never end.
constexpr std::size_t NestedScopeEntriesMax = 256;

Registries& Reg()
{
  static Registries registries;
  return registries;
}

// Formats into a LogBufferSize buffer: at most LogBufferSize - 1 bytes. A formatter
// error or a null format gives an empty text, which logs nothing.
std::size_t FormatInto(char (&buffer)[LogBufferSize], const char* format, va_list args)
{
  buffer[0] = '\0';
  if (!format) return 0;
  const int written = std::vsnprintf(buffer, LogBufferSize, format, args);
  if (written < 0) return 0;
  return std::min<std::size_t>(std::size_t(written), LogBufferSize - 1);
}

void Deliver(const LogEntry& entry)
{
  const LogCategory& category = *entry.Category;
  if (category.Subscribers.Count() > 0) category.Subscribers(entry);
  if (category.Output) {
    category.Output(entry);
  } else if (const LogOutputFunction* output = Reg().output.load(std::memory_order_acquire); output && *output) {
    (*output)(entry);
  } else {
    Logger::DefaultConsoleOutput(entry);
  }
}

LogEntry MakeEntry(const LogCategory& category, EVerbosity level, const char* text, std::size_t length)
{
  LogEntry entry(category);
  entry.Level = level;
  entry.Message.assign(text, length);
  entry.Time = ytime::GetSystemTimeMsec();
  return entry;
}

bool IsControlByte(unsigned char byte) { return byte < 0x20 || byte == 0x7F; }

// The length of the well-formed UTF-8 sequence that begins at `at` (no overlong form, no
// surrogate, nothing above U+10FFFF); 0 when none does.
std::size_t Utf8SequenceLength(const unsigned char* at, const unsigned char* end)
{
  const unsigned char lead = *at;
  std::size_t length = 0;
  // The range of the second byte, which is narrower than 0x80-0xBF after some leads.
  unsigned char secondLeast = 0x80, secondMost = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) secondLeast = 0xA0;
    if (lead == 0xED) secondMost = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) secondLeast = 0x90;
    if (lead == 0xF4) secondMost = 0x8F;
  } else {
    return 0;
  }
  if (std::size_t(end - at) < length) return 0;
  if (at[1] < secondLeast || at[1] > secondMost) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  return length;
}

// How many bytes from `at` on pass unchanged, a backslash aside; 0 when the byte at `at` is
// written as an escape: a C0 control byte, DEL, a byte that is no part of well-formed UTF-8,
// or the first byte of a C1 control (U+0080-U+009F, 0xC2 0x80-0x9F). The second byte of a C1
// control, alone after its first, is then no part of UTF-8 either, so both are escaped.
std::size_t PlainLength(const unsigned char* at, const unsigned char* end)
{
  if (*at < 0x80) return IsControlByte(*at) ? 0 : 1;
  const std::size_t length = Utf8SequenceLength(at, end);
  if (length == 2 && at[0] == 0xC2 && at[1] < 0xA0) return 0;
  return length;
}

// True when a backslash before the byte at `next` would read as the start of an escape.
bool BackslashNeedsDoubling(const unsigned char* next, const unsigned char* end)
{
  const unsigned char byte = *next;
  return byte == '\\' || byte == 'n' || byte == 'r' || byte == 't' || byte == 'x' || PlainLength(next, end) == 0;
}

int FullMask(EVerbosity level)
{
  const int value = level._to_integral();
  if (value < 0) return 0;
  if (value >= 30) return 0x7FFFFFFF;
  return (1 << (value + 1)) - 1;
}
}  // namespace

const std::map<EVerbosity, uint8_t>& DefaultVerbosityColors()
{
  static const std::map<EVerbosity, uint8_t> colors = {
    {EVerbosity::Critical, 196},  {EVerbosity::Error, 124},   {EVerbosity::Warning, 202},
    {EVerbosity::Important, 154}, {EVerbosity::Info, 153},    {EVerbosity::Normal, 15},
    {EVerbosity::Debug, 249},     {EVerbosity::Verbose, 246}, {EVerbosity::VeryVerbose, 243},
  };
  return colors;
}

std::string FormatLocalTime(int64_t epochSeconds)
{
  const std::time_t seconds = std::time_t(epochSeconds);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof(text), "%a %b %d %H:%M:%S %Y", &local);
  return std::string(text, length);
}

void AppendEscaped(std::string& out, std::string_view text)
{
  static constexpr char HexDigits[] = "0123456789abcdef";
  const unsigned char* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  // Runs of plain bytes are copied whole: most texts have nothing to escape.
  const unsigned char* run = begin;
  const auto appendRun = [&](const unsigned char* upTo) {
    out.append(reinterpret_cast<const char*>(run), std::size_t(upTo - run));
  };
  for (const unsigned char* at = run; at != end;) {
    const unsigned char byte = *at;
    if (byte != '\\') {
      const std::size_t plain = PlainLength(at, end);
      if (plain != 0) {
        at += plain;
        continue;
      }
    }
    appendRun(at);
    run = at + 1;
    if (byte == '\\') {
      out += '\\';
      if (at + 1 != end && BackslashNeedsDoubling(at + 1, end)) out += '\\';
      ++at;
      continue;
    }
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += HexDigits[byte >> 4];
        out += HexDigits[byte & 0xF];
    }
    ++at;
  }
  appendRun(end);
}

std::string Escaped(std::string_view text)
{
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

LogCategory::LogCategory(const std::string& name, EVerbosity defaultVerbosity) :
    Name(name),
    ConsoleOnlyFilter(ConsoleOnlyMask, /*inverted=*/true),
    VerbosityFilter(FullMask(defaultVerbosity), /*inverted=*/false),
    Colors(DefaultVerbosityColors())
{
}

// ---- LogScope ------------------------------------------------------------------------------

LogScope::~LogScope()
{
  if (!mEntries.empty()) Logger::PushLogEntries(mEntries);
}

void LogScope::Log(const LoggingComponent& component, EVerbosity level, const char* format, ...) noexcept
{
  char buffer[LogBufferSize];
  va_list args;
  va_start(args, format);
  const std::size_t length = FormatInto(buffer, format, args);
  va_end(args);
  if (length == 0) return;
  std::string text = component.LogPrefix();
  text.append(buffer, length);
  LogEntry entry(component.GetLogCategory());
  entry.ComponentID = component.LoggingID();
  entry.ComponentName = component.ComponentName();
  entry.Level = level;
  entry.Message = std::move(text);
  entry.Time = ytime::GetSystemTimeMsec();
  Append(std::move(entry));
}

void LogScope::Log(const LogCategory& category, EVerbosity level, const char* format, ...) noexcept
{
  char buffer[LogBufferSize];
  va_list args;
  va_start(args, format);
  const std::size_t length = FormatInto(buffer, format, args);
  va_end(args);
  if (length == 0) return;
  LogEntry entry(category);
  entry.Level = level;
  entry.Message.assign(buffer, length);
  entry.Time = ytime::GetSystemTimeMsec();
  Append(std::move(entry));
}

// ---- LoggingComponent ----------------------------------------------------------------------

LoggingComponent::LoggingComponent() : mLoggingID(Logger::RegisterComponent(this)) {}

LoggingComponent::LoggingComponent(const LoggingComponent& other) :
    mComponentName(other.mComponentName),
    mLoggingID(Logger::RegisterComponent(this))
{
}

LoggingComponent& LoggingComponent::operator=(const LoggingComponent& other)
{
  mComponentName = other.mComponentName;
  return *this;
}

LoggingComponent::~LoggingComponent()
{
  if (mLoggingID != 0) Logger::UnregisterComponent(mLoggingID);
}

const LogCategory& LoggingComponent::GetLogCategory() const { return LogComponent; }

void LoggingComponent::Log(EVerbosity level, const char* format, ...) const noexcept
{
  char buffer[LogBufferSize];
  va_list args;
  va_start(args, format);
  const std::size_t length = FormatInto(buffer, format, args);
  va_end(args);
  std::string text = LogPrefix();
  text.append(buffer, length);
  Logger::ComponentLog(*this, nullptr, level, text);
}

// ---- Logger --------------------------------------------------------------------------------

void Logger::Log(const LogCategory& category, EVerbosity level, const char* format, ...) noexcept
{
  char buffer[LogBufferSize];
  va_list args;
  va_start(args, format);
  std::size_t length = FormatInto(buffer, format, args);
  va_end(args);
  if (length == 0) return;
  if (buffer[length - 1] == '\n') --length;
  PushLogEntry(MakeEntry(category, level, buffer, length));
}

void Logger::Log(LogScope* scope, const LogCategory& category, EVerbosity level, const char* format, ...) noexcept
{
  char buffer[LogBufferSize];
  va_list args;
  va_start(args, format);
  const std::size_t length = FormatInto(buffer, format, args);
  va_end(args);
  if (length == 0) return;
  LogEntry entry = MakeEntry(category, level, buffer, length);
  if (scope)
    scope->Append(std::move(entry));
  else
    PushLogEntry(entry);
}

void Logger::ComponentLog(const LoggingComponent& component, LogScope* scope, EVerbosity level, const std::string& text)
{
  if (text.empty()) return;
  LogEntry entry(component.GetLogCategory());
  entry.ComponentID = component.LoggingID();
  entry.ComponentName = component.ComponentName();
  entry.Level = level;
  entry.Time = ytime::GetSystemTimeMsec();
  entry.Message = text;
  if (scope)
    scope->Append(std::move(entry));
  else
    PushLogEntry(entry);
}

void Logger::PushLogEntry(const LogEntry& entry)
{
  if (tScopeDelivery != nullptr) {
    // A subscriber or output of a scope's entry logs: the thread holds the history lock.
    // The entry follows the scope's, pushed by the same call.
    if (tScopeDelivery->size() < NestedScopeEntriesMax) tScopeDelivery->push_back(entry);
    return;
  }
  Registries& reg = Reg();
  {
    ScopedLock lock(reg.history);
    reg.history->Push(entry, reg.maxHistorySize);
  }
  Deliver(entry);
}

void Logger::PushLogEntry_AssumeLocked(const LogEntry& entry)
{
  Registries& reg = Reg();
  reg.history->Push(entry, reg.maxHistorySize);
  Deliver(entry);
}

void Logger::PushLogEntries(const std::list<LogEntry>& entries)
{
  ScopedLock lock(Reg().history);
  std::list<LogEntry> nested;
  tScopeDelivery = &nested;
  for (const LogEntry& entry : entries) PushLogEntry_AssumeLocked(entry);
  // What the deliveries logged, in order; their own logging joins the end.
  while (!nested.empty()) {
    const LogEntry entry = std::move(nested.front());
    nested.pop_front();
    PushLogEntry_AssumeLocked(entry);
  }
  tScopeDelivery = nullptr;
}

void Logger::RegisterCategory(LogCategory& category)
{
  Registries& reg = Reg();
  ScopedLock lock(reg.categories);
  reg.categories->emplace(category.Name, &category);  // a taken name keeps its first category
}

void Logger::SetVerbosity(const std::string& name, EVerbosity level)
{
  Registries& reg = Reg();
  SharedScopedLock lock(reg.categories);
  auto found = reg.categories->find(name);
  if (found == reg.categories->end()) return;
  LogCategory& category = *found->second;
  const int newMask = FullMask(level);
  const int changed = category.VerbosityFilter.Mask() ^ newMask;
  category.VerbosityFilter = newMask;
  for (EVerbosity each : EVerbosity::_values()) {
    if (!(changed & (1 << each._to_integral()))) continue;
    const bool nowHidden = category.VerbosityFilter.Check(each);
    Log(LogLogger, EVerbosity::Important, "Log category '%s' changed verbosity %s(%d) from %s to %s!", name.c_str(),
        each._to_string(), each._to_integral(), nowHidden ? "shown" : "hidden", nowHidden ? "hidden" : "shown");
  }
}

bool Logger::CategoryExists(const std::string& name) { return GetCategory(name) != nullptr; }

LogCategory* Logger::GetCategory(const std::string& name)
{
  Registries& reg = Reg();
  SharedScopedLock lock(reg.categories);
  auto found = reg.categories->find(name);
  return found == reg.categories->end() ? nullptr : found->second;
}

void Logger::ListCategories(std::vector<LogCategory*>& categories)
{
  Registries& reg = Reg();
  SharedScopedLock lock(reg.categories);
  for (const auto& [name, category] : *reg.categories) categories.push_back(category);
}

uint32_t Logger::RegisterComponent(const LoggingComponent* component)
{
  Registries& reg = Reg();
  ScopedLock lock(reg.components);
  const uint32_t id = ++reg.lastComponentID;
  (*reg.components)[id] = component;
  return id;
}

void Logger::UnregisterComponent(unsigned id)
{
  Registries& reg = Reg();
  ScopedLock lock(reg.components);
  reg.components->erase(id);
}

void Logger::SetCachedHistorySize(unsigned long size)
{
  Registries& reg = Reg();
  ScopedLock lock(reg.history);
  reg.maxHistorySize = size;
  reg.history->Trim(size);
}

unsigned long Logger::GetHistory(std::vector<LogEntry>& entries, unsigned long count)
{
  Registries& reg = Reg();
  ScopedLock lock(reg.history);
  const HistoryRing& history = *reg.history;
  const unsigned long held = history.Size();
  const unsigned long taken = (count != 0 && held >= count) ? count : held;
  entries.reserve(entries.size() + taken);
  for (unsigned long i = 0; i < taken; ++i) entries.push_back(history.At(held - 1 - i));
  return held;
}

std::string Logger::GetLastLog(EVerbosity level)
{
  Registries& reg = Reg();
  ScopedLock lock(reg.history);
  const HistoryRing& history = *reg.history;
  for (std::size_t i = history.Size(); i-- > 0;)
    if (history.At(i).Level._to_integral() <= level._to_integral()) return history.At(i).Message;
  return {};
}

std::string Logger::GeneratePrefix(const LogCategory& category, EVerbosity level)
{
  std::string prefix;
  AppendPrefix(prefix, category, level);
  return prefix;
}

void Logger::AppendPrefix(std::string& text, const LogCategory& category, EVerbosity level)
{
  text += category.Name;
  if (level != EVerbosity::Normal) {
    text += " | ";
    text += level._to_string();
  }
  text += ": ";
}

void Logger::AppendConsoleLine(std::string& line, const LogCategory& category, EVerbosity level, uint64_t timeMs,
                               std::string_view message)
{
  auto color = category.Colors.find(level);
  const int colorCode = color == category.Colors.end() ? 0 : color->second;
  if (colorCode != 0) {
    line += "\33[38;5;";
    line += std::to_string(colorCode);
    line += 'm';
  }
  line += FormatLocalTime(int64_t(timeMs / 1000));
  line += ": ";
  AppendPrefix(line, category, level);
  AppendEscaped(line, message);
  if (colorCode != 0) line += "\33[0m";
}

void Logger::DefaultConsoleOutput(const LogEntry& entry)
{
  const LogCategory& category = *entry.Category;
  if (category.VerbosityFilter.Check(entry.Level)) return;
  // A scratch line per thread keeps its storage from call to call; printing does not log.
  thread_local std::string line;
  line.clear();
  AppendConsoleLine(line, category, entry.Level, entry.Time, entry.Message);
  PrintConsoleLine(line);
}

void Logger::SetOutput(LogOutputFunction output)
{
  Registries& reg = Reg();
  auto fresh = std::make_unique<LogOutputFunction>(std::move(output));
  std::lock_guard lock(reg.retiredOutputsMutex);
  reg.output.store(fresh.get(), std::memory_order_release);
  reg.retiredOutputs.push_back(std::move(fresh));
}

const LogOutputFunction* Logger::GetOutput()
{
  const LogOutputFunction* output = Reg().output.load(std::memory_order_acquire);
  return (output && *output) ? output : nullptr;
}
}  // namespace logs
