#include "framework/TLogManager.h"

#include "ground/Console.h"
#include "ground/MyUtilsTime.h"
#include "ground/ThreadName.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>
#include <system_error>

namespace duziv_sdl2
{
namespace
{
using logs::EVerbosity;

struct LineLabel
{
  const char* label;
  uint8_t defaultColor;
};

// Index: the low 8 bits of a direct line's type.
const LineLabel LineLabels[] = {
  {": ", 15},         {": ", 153},           {": debINFO: ", 249},  {": INFO: ", 154}, {": WARN: ", 202},
  {": ERROR: ", 124}, {": debERROR: ", 249}, {": CRITICAL: ", 196}, {": ", 246},
};
constexpr unsigned LabelledTypes = sizeof(LineLabels) / sizeof(LineLabels[0]);

unsigned LineTypeOf(EVerbosity level)
{
  switch (level) {
    case EVerbosity::Critical: return LT_IMPORTANT;
    case EVerbosity::Error: return LT_ERROR;
    case EVerbosity::Warning: return LT_WARNING;
    case EVerbosity::Important: return LT_IMPORTANT;
    case EVerbosity::Info: return LT_INFO;
    case EVerbosity::Debug: return LT_DEBUG_INFO;
    default: return LT_NORMAL;
  }
}

// The time text of a second, "%a %b %d %H:%M:%S %Y" in local time. Kept per thread: it
// changes once a second, and localtime takes a process-wide lock.
const std::string& TimeTextOf(std::time_t second)
{
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cachedText;
  if (second != cachedSecond) {
    cachedSecond = second;
    cachedText = logs::FormatLocalTime(int64_t(second));
  }
  return cachedText;
}

// The line as it goes to the file: the time text, the user-type mark, the label, the
// escaped text.
void ComposeLine(std::string& line, std::time_t second, unsigned type, bool fromLogger, const char* text,
                 std::size_t length)
{
  line += TimeTextOf(second);
  if (type > LT_USER) {
    line += ": LT_USER_";
    line += std::to_string(type);
  }
  const unsigned low = type & 0xFF;
  if (fromLogger)
    line += ": ";
  else if (low < LabelledTypes)
    line += LineLabels[low].label;
  logs::AppendEscaped(line, std::string_view(text, length));
}

std::string FormatDirect(const char* format, va_list args)
{
  char buffer[TLogManager::DirectLogBufferSize];
  const int written = std::vsnprintf(buffer, sizeof(buffer), format, args);
  if (written <= 0) return {};
  return std::string(buffer, std::min<std::size_t>(std::size_t(written), sizeof(buffer) - 1));
}

std::string PathQuoted(const std::filesystem::path& path)
{
  std::ostringstream text;
  text << path;  // a path is written in double quotes, '"' and '\' escaped
  return text.str();
}

// False when anything could not be read or written.
bool CopyFileContent(const std::filesystem::path& from, std::FILE* to)
{
  std::FILE* source = std::fopen(from.c_str(), "rb");
  if (!source) return false;
  char buffer[64 * 1024];
  std::size_t read = 0;
  bool written = true;
  while (written && (read = std::fread(buffer, 1, sizeof(buffer), source)) > 0)
    written = std::fwrite(buffer, 1, read, to) == read;
  const bool ok = written && !std::ferror(source);
  std::fclose(source);
  return ok;
}

// Two names of one file ('dir/./x', a link to the directory): switching between them would
// copy the file into itself and then delete it.
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
  if (a == b) return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

// Batches are written through a large buffer and flushed once per batch.
constexpr std::size_t FileBufferBytes = 64 * 1024;

std::FILE* OpenForAppending(const std::filesystem::path& path)
{
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file) std::setvbuf(file, nullptr, _IOFBF, FileBufferBytes);
  return file;
}
}  // namespace

namespace logman
{
std::atomic<TLogManager*> pDefInst{nullptr};
}

TLogManager::TLogManager()
{
  mPending->text.reserve(PendingBytesReserved);
  mPending->lines.reserve(PendingLinesWakeWriter);
}

TLogManager::~TLogManager()
{
  // Also after a Close, which leaves the default instance as it is: nobody may reach this
  // object through it any more.
  TLogManager* self = this;
  logman::pDefInst.compare_exchange_strong(self, nullptr);
  // A writer still running would outlive the members it uses.
  if (mWriter.joinable()) Close();
}

uint32_t TLogManager::NowTicks() const { return MyUtils::GetTicks(); }

std::string TLogManager::TodaysDate() const { return MyUtils::GetCurrentDateString(); }

int TLogManager::Init(const std::filesystem::path& directory, const std::string& appName)
{
  if (mWriter.joinable()) {
    logs::Logger::Log(LogLogger, EVerbosity::Warning, "The log manager already runs: Init refused");
    return -1;
  }
  {
    std::lock_guard lock(mLogDirMutex);
    mLogDir = directory;
  }
  mAppName = appName;
  mConsoleEcho.store(false);
  const uint32_t now = NowTicks();
  mDateCheckStamp = now;
  mReopenStamp = now;
  mFlushStamp = now;
  TLogManager* none = nullptr;
  logman::pDefInst.compare_exchange_strong(none, this);
  logs::Logger::SetOutput([this](const logs::LogEntry& entry) { LogFileOutput(entry); });
  {
    std::lock_guard lock(mProgressMutex);
    mWriterRunning = true;
  }
  mWriter = std::thread([this] {
    ythread::SetCurrentThreadName("log-save");
    saveWorkerThread();
  });
  return 0;
}

void TLogManager::LogFileOutput(const logs::LogEntry& entry)
{
  const logs::LogCategory& category = *entry.Category;
  if (category.VerbosityFilter.Check(entry.Level)) return;
  if (category.ConsoleOnlyFilter.Check(entry.Level)) {
    logs::Logger::DefaultConsoleOutput(entry);
    return;
  }
  auto color = category.Colors.find(entry.Level);
  const char colorCode = color == category.Colors.end() ? 0 : char(color->second);
  // A scratch text per thread keeps its storage from call to call. _WriteLog copies it
  // and does not log, so nothing on this thread reuses it while it is in use.
  thread_local std::string text;
  text.clear();
  logs::Logger::AppendPrefix(text, category, entry.Level);
  text += entry.Message;
  _WriteLog(colorCode, LineTypeOf(entry.Level), 0, text, &category);
}

void TLogManager::_WriteLog(char color, unsigned type, unsigned long value, const std::string& text,
                            const logs::LogCategory* category)
{
  if (text.empty()) return;
  const std::time_t now = std::time(nullptr);
  const unsigned low = type & 0xFF;
  if (!category && color == 0 && low < LabelledTypes) color = char(LineLabels[low].defaultColor);
  if (mConsoleEcho.load(std::memory_order_relaxed)) {
    // A scratch line per thread keeps its storage from call to call; printing does not log.
    thread_local std::string echo;
    echo.clear();
    const unsigned code = static_cast<unsigned char>(color);
    if (code != 0) {
      echo += "\033[38;5;";
      echo += std::to_string(code);
      echo += 'm';
    }
    ComposeLine(echo, now, type, category != nullptr, text.data(), text.size());
    if (code != 0) echo += "\033[0m";
    logs::PrintConsoleLine(echo);
  }
  bool wakeWriter = false;
  {
    ScopedLock lock(mPending);
    Pending& pending = *mPending;
    const std::size_t offset = pending.text.size();
    pending.lines.push_back(PendingLine{category, value, int64_t(now), offset, uint32_t(text.size()), type, color});
    pending.text.append(text);
    const bool bytesCrossed = offset < PendingBytesWakeWriter && pending.text.size() >= PendingBytesWakeWriter;
    ++pending.queuedCount;
    wakeWriter = pending.lines.size() == PendingLinesWakeWriter || bytesCrossed;
  }
  if (wakeWriter) {
    {
      std::lock_guard lock(mSignalMutex);
      mWakeRequested = true;
    }
    mSignalCv.notify_all();
  }
}

std::string TLogManager::GetLastText() const
{
  ScopedLock lock(mPending);
  const Pending& pending = *mPending;
  if (pending.lines.empty()) return pending.lastText;
  const PendingLine& newest = pending.lines.back();
  return pending.text.substr(newest.offset, newest.length);
}

void TLogManager::WriteLog(unsigned type, unsigned long value, const std::string& text)
{
  _WriteLog(0, type, value, text, nullptr);
}

void TLogManager::WriteLog(unsigned type, unsigned long value, const char* format, ...)
{
  if (!format) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatDirect(format, args);
  va_end(args);
  _WriteLog(0, type, value, text, nullptr);
}

void TLogManager::WriteColoredLog(char color, unsigned type, unsigned long value, const char* format, ...)
{
  if (!format) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatDirect(format, args);
  va_end(args);
  _WriteLog(color, type, value, text, nullptr);
}

std::string TLogManager::PopLogHistory()
{
  ScopedLock lock(mHistory);
  if (mHistory->empty()) return {};
  std::string line = std::move(mHistory->front().line);
  mHistory->pop_front();
  return line;
}

void TLogManager::SetLogDir(const std::filesystem::path& directory)
{
  {
    std::lock_guard lock(mLogDirMutex);
    mLogDir = directory;
  }
  mLogDirChanged.store(true);
}

std::filesystem::path TLogManager::GetLogDir() const
{
  std::lock_guard lock(mLogDirMutex);
  return mLogDir;
}

bool TLogManager::WaitForStopOrWake(uint32_t timeoutMs)
{
  std::unique_lock lock(mSignalMutex);
  mSignalCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mStopCount > 0 || mWakeRequested; });
  mWakeRequested = false;
  if (mStopCount > 0) {
    --mStopCount;
    return true;
  }
  return false;
}

void TLogManager::ReleaseStop()
{
  {
    std::lock_guard lock(mSignalMutex);
    ++mStopCount;
  }
  mSignalCv.notify_all();
}

bool TLogManager::WaitWritten(uint32_t timeoutMs)
{
  uint64_t target = 0;
  {
    ScopedLock lock(mPending);
    target = mPending->queuedCount;
  }
  {
    std::lock_guard lock(mSignalMutex);
    mWakeRequested = true;
  }
  mSignalCv.notify_all();
  std::unique_lock lock(mProgressMutex);
  mProgressCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return mWrittenCount >= target || !mWriterRunning; });
  return mWrittenCount >= target;
}

std::filesystem::path TLogManager::getLogFileLocation() const
{
  namespace fs = std::filesystem;
  const fs::path directory = GetLogDir();
  std::error_code error;
  if (fs::is_directory(directory, error)) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    // A directory that cannot be listed only skips the clean-up; the open reports it.
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      const fs::path& path = it->path();
      std::error_code entryError;
      if (!it->is_regular_file(entryError) || path.extension() != ".log") continue;
      if (path.stem().string().compare(0, mAppName.size(), mAppName) != 0) continue;
      const auto written = it->last_write_time(entryError);
      if (entryError) continue;
      files.emplace_back(written, path);
    }
    if (files.size() > LogFilesKept) {
      std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (std::size_t i = LogFilesKept; i < files.size(); ++i) fs::remove(files[i].second, error);
    }
  }
  return directory / (mAppName + "_" + mCurrentDate + ".log");
}

void TLogManager::openLogFile(std::FILE*& file, const std::filesystem::path& newPath, bool copy)
{
  ScopedLock lock(mCurrentFile);
  const std::filesystem::path oldPath = *mCurrentFile;
  if (file) {
    if (SameFile(newPath, oldPath)) return;
    // The old file's lines go to it before the marker that ends it.
    writeUnwritten();
    const std::string marker = "!!!! Switching to log " + newPath.string();
    std::fwrite(marker.data(), 1, marker.size(), file);
    std::fflush(file);
    ::fsync(fileno(file));
    std::fclose(file);
    file = nullptr;
  } else {
    copy = false;
  }
  file = OpenForAppending(newPath);
  std::error_code error;
  if (file && copy && std::filesystem::exists(oldPath, error)) {
    const std::string begin = "\n=== FILE COPIED FROM " + PathQuoted(oldPath) + " BEGINS HERE ===\n";
    std::fwrite(begin.data(), 1, begin.size(), file);
    const bool copied = CopyFileContent(oldPath, file);
    const std::string end = "\n=== FILE COPY END ===\n";
    std::fwrite(end.data(), 1, end.size(), file);
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    // The old file goes only once its content is safely in the new one.
    if (copied && written)
      std::filesystem::remove(oldPath, error);
    else
      logs::Logger::Log(LogLogger, EVerbosity::Error, "Could not copy log file %s to %s: it is kept", oldPath.c_str(),
                        newPath.c_str());
  }
  *mCurrentFile = newPath;
  if (file) {
    logs::Logger::Log(LogLogger, EVerbosity::Important, "Logging to file %s", newPath.c_str());
  } else {
    // The echo goes on first, so these two lines already reach the console.
    mConsoleEcho.store(true);
    logs::Logger::Log(LogLogger, EVerbosity::Error, "Can't open log file %s", newPath.c_str());
    logs::Logger::Log(LogLogger, EVerbosity::Warning, "No channels to output. Will output to console.");
  }
}

void TLogManager::writeUnwritten()
{
  std::size_t done = 0;
  int error = 0;
  // Written straight to the descriptor: stdio drops its whole buffer when a write fails,
  // tearing a line and losing those after it. The stream's own buffer is always empty
  // here, as every stdio write to it is flushed at once.
  const int fd = fileno(mFile);
  while (done < mUnwritten.size()) {
    const ssize_t written = ::write(fd, mUnwritten.data() + done, mUnwritten.size() - done);
    if (written > 0) {
      done += std::size_t(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      error = written < 0 ? errno : EIO;
      break;
    }
  }
  if (done > 0) {
    mUnwrittenMidLine = mUnwritten[done - 1] != '\n';
    mUnwritten.erase(0, done);
  }
  if (mUnwritten.empty() && mUnwritten.capacity() > 4 * PendingBytesReserved) {
    mUnwritten.shrink_to_fit();
    mUnwritten.reserve(PendingBytesReserved);
  }
  if (error != 0) {
    dropUnwrittenOverBound();
    // Once per failing spell: the line itself waits in the same queue.
    if (!mWriteFailing)
      logs::Logger::Log(LogLogger, EVerbosity::Error,
                        "Could not write log file %s: %s. Its lines are kept and written once it can be",
                        mCurrentFile.getCopy().c_str(), std::strerror(error));
    mWriteFailing = true;
  } else if (mWriteFailing) {
    mWriteFailing = false;
    logs::Logger::Log(LogLogger, EVerbosity::Important, "Log file %s is written again", mCurrentFile.getCopy().c_str());
  }
}

void TLogManager::dropUnwrittenOverBound()
{
  if (mUnwritten.size() <= UnwrittenBytesMax) return;
  // A line the file holds the start of is kept whole, or the file would hold it torn.
  std::size_t keep = 0;
  if (mUnwrittenMidLine) {
    const std::size_t end = mUnwritten.find('\n');
    keep = end == std::string::npos ? mUnwritten.size() : end + 1;
  }
  std::size_t cut = keep;
  unsigned long long dropped = 0;
  // Only these counts start with it in the queue: an earlier one is folded into this one.
  static const std::string MarkerStart = "!!!! ";
  if (mUnwritten.compare(keep, MarkerStart.size(), MarkerStart) == 0) {
    dropped = std::strtoull(mUnwritten.c_str() + keep + MarkerStart.size(), nullptr, 10);
    const std::size_t end = mUnwritten.find('\n', keep);
    cut = end == std::string::npos ? mUnwritten.size() : end + 1;
  }
  while (cut < mUnwritten.size() && mUnwritten.size() - (cut - keep) > UnwrittenBytesMax / 2) {
    const std::size_t end = mUnwritten.find('\n', cut);
    cut = end == std::string::npos ? mUnwritten.size() : end + 1;
    ++dropped;
  }
  const std::string marker =
    MarkerStart + std::to_string(dropped) + " log lines dropped: the log file could not be written\n";
  mUnwritten.replace(keep, cut - keep, marker);
}

void TLogManager::saveWorkerThread()
{
  mCurrentDate = TodaysDate();
  openLogFile(mFile, getLogFileLocation(), /*copy=*/false);

  std::string batchText;
  std::vector<PendingLine> batch;
  batchText.reserve(PendingBytesReserved);
  mUnwritten.reserve(PendingBytesReserved);
  batch.reserve(PendingLinesWakeWriter);
  bool stopped = false;
  while (!stopped) {
    stopped = WaitForStopOrWake(WriterWakeMs);
    // Cleared, they keep their storage for the next swap.
    batchText.clear();
    batch.clear();
    {
      ScopedLock lock(mPending);
      Pending& pending = *mPending;
      if (!pending.lines.empty()) {
        const PendingLine& newest = pending.lines.back();
        pending.lastText.assign(pending.text, newest.offset, newest.length);
      }
      pending.text.swap(batchText);
      pending.lines.swap(batch);
    }
    if (!batch.empty()) {
      mRemaining = int32_t(batch.size());
      {
        ScopedLock lock(mHistory);
        const std::size_t skip = batch.size() > LogHistoryLinesMax ? batch.size() - LogHistoryLinesMax : 0;
        for (std::size_t i = skip; i < batch.size(); ++i) {
          const PendingLine& line = batch[i];
          std::string text;
          ComposeLine(text, std::time_t(line.timeSeconds), line.type, line.category != nullptr,
                      batchText.data() + line.offset, line.length);
          mHistory->push_back(TLogEntry{line.type, line.category, line.value, std::move(text), line.color});
        }
        while (mHistory->size() > LogHistoryLinesMax) mHistory->pop_front();
      }
      // Both may be due in one pass, and neither waits for the other: the move first takes
      // the open file, still named for its date, into the new directory; a new date then
      // opens its own file there. The batch's lines go to whichever file is open last.
      const uint32_t now = NowTicks();
      if (mLogDirChanged.exchange(false)) openLogFile(mFile, getLogFileLocation(), /*copy=*/true);
      if (MyUtils::IsTimeAt(now, mDateCheckStamp, DateCheckIntervalMs, /*update=*/true)) {
        std::string today = TodaysDate();
        if (today != mCurrentDate) {
          mCurrentDate = std::move(today);
          openLogFile(mFile, getLogFileLocation(), /*copy=*/false);
        }
      }
      TLogEntry entry;
      for (const PendingLine& line : batch) {
        --mRemaining;
        entry.type = line.type;
        entry.category = line.category;
        entry.value = line.value;
        entry.line.clear();
        ComposeLine(entry.line, std::time_t(line.timeSeconds), line.type, line.category != nullptr,
                    batchText.data() + line.offset, line.length);
        entry.color = line.color;
        if (mFile) {
          mUnwritten += entry.line;
          mUnwritten += '\n';
        }
        try {
          OnWriteLog(entry, mRemaining);
        } catch (const std::exception& e) {
          logs::Logger::Log(LogLogger, EVerbosity::Error, "LogManager:Poll:OnWriteLog unhandled exception: %s",
                            e.what());
        } catch (...) {
          logs::Logger::Log(LogLogger, EVerbosity::Error, "LogManager:Poll:OnWriteLog unhandled unknown exception");
        }
      }
      if (mFile)
        MyUtils::IsTimeAt(now, mFlushStamp, FlushIntervalMs, /*update=*/true);
      else if (MyUtils::IsTimeAt(now, mReopenStamp, ReopenIntervalMs, /*update=*/true))
        mFile = OpenForAppending(mCurrentFile.getCopy());
    }
    // One write per batch: a line is in the file within one writer pass of being queued.
    // Lines a failed write left are tried again on every pass, also one with no new line.
    if (mFile && !mUnwritten.empty()) writeUnwritten();
    {
      std::lock_guard lock(mProgressMutex);
      mWrittenCount += batch.size();
    }
    mProgressCv.notify_all();
  }

  if (mFile) {
    writeUnwritten();
    if (!mUnwritten.empty())
      std::fprintf(stderr, "%zu bytes of log lines could not be written to %s\n", mUnwritten.size(),
                   mCurrentFile.getCopy().c_str());
    mUnwritten.clear();
    mUnwrittenMidLine = false;
    mWriteFailing = false;
    std::fflush(mFile);
    ::fsync(fileno(mFile));
    std::fclose(mFile);
    mFile = nullptr;
    logs::Logger::Log(LogLogger, EVerbosity::Important, "Log file %s closed.", mCurrentFile.getCopy().c_str());
  }
}

void TLogManager::StopWriter()
{
  ReleaseStop();
  if (mWriter.joinable()) mWriter.join();
  {
    std::lock_guard lock(mProgressMutex);
    mWriterRunning = false;
  }
  mProgressCv.notify_all();
}

void TLogManager::Close()
{
  StopWriter();
  logs::Logger::SetOutput(nullptr);
}

void TLogManager::Destroy()
{
  TLogManager* self = this;
  logman::pDefInst.compare_exchange_strong(self, nullptr);
  // The writer syncs its own file to disk as it closes it.
  StopWriter();
  logs::Logger::SetOutput(nullptr);
}

namespace logman
{
namespace
{
void WriteFormatted(char color, unsigned type, unsigned long value, const char* format, va_list args)
{
  TLogManager* manager = pDefInst.load();
  if (!manager || !format) return;
  manager->_WriteLog(color, type, value, FormatDirect(format, args), nullptr);
}
}  // namespace

void WriteLog(const std::string& text)
{
  if (TLogManager* manager = pDefInst.load()) manager->_WriteLog(0, 0, 0, text, nullptr);
}

void WriteLog(unsigned type, const std::string& text)
{
  if (TLogManager* manager = pDefInst.load()) manager->_WriteLog(0, type, 0, text, nullptr);
}

void WriteLog(unsigned type, unsigned long value, const std::string& text)
{
  if (TLogManager* manager = pDefInst.load()) manager->_WriteLog(0, type, value, text, nullptr);
}

void WriteLog(unsigned type, unsigned long value, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  WriteFormatted(0, type, value, format, args);
  va_end(args);
}

void WriteColoredLog(char color, unsigned type, unsigned long value, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  WriteFormatted(color, type, value, format, args);
  va_end(args);
}

std::string GetLastLog()
{
  TLogManager* manager = pDefInst.load();
  return manager ? manager->GetLastText() : std::string();
}
}  // namespace logman
}  // namespace duziv_sdl2
