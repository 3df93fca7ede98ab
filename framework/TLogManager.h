#pragma once

// The log-file writer. Writers only format a line and queue it; the "log-save" thread
// alone touches the files: it takes the queue in one swap, writes the batch to
// <dir>/<App>_<YYYY-MM-DD>.log, starts a new file when the date changes, keeps the 39
// newest files of the application, and moves the file when the directory changes. What a
// failing file (a full disk) does not take waits for it, in whole lines.
//
// Calling order: constructor, Init, lines from any thread, Close or Destroy, destructor
// (which stops a writer still running). Init may run again after Close or Destroy.

#include "ground/Lockable.h"
#include "ground/Logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace duziv_sdl2
{
struct TLogEntry
{
  uint32_t type = 0;
  const logs::LogCategory* category = nullptr;  // null for lines written directly
  uint64_t value = 0;                           // the caller's, carried through
  std::string line;                             // as it goes to the file, no colour codes
  char color = 0;                               // 256-colour palette code; 0 none
};

// Direct line types; the low 8 bits choose the label after the time.
enum ELogLineType : unsigned
{
  LT_NORMAL = 0,
  LT_INFO = 1,
  LT_DEBUG_INFO = 2,
  LT_IMPORTANT = 3,
  LT_WARNING = 4,
  LT_ERROR = 5,
  LT_DEBUG_ERROR = 6,
  LT_CRITICAL = 7,
  LT_VERBOSE = 8,
  // Types above this are user types, marked ": LT_USER_<type>" in the line.
  LT_USER = 0x10000,
};

class TLogManager
{
 public:
  static constexpr std::size_t DirectLogBufferSize = 2048;
  static constexpr std::size_t LogHistoryLinesMax = 50;
  // Of the application's files only this many of the most recently written remain.
  static constexpr std::size_t LogFilesKept = 39;
  static constexpr uint32_t WriterWakeMs = 2000;
  static constexpr uint32_t DateCheckIntervalMs = 10000;
  static constexpr uint32_t FlushIntervalMs = 250;
  static constexpr uint32_t ReopenIntervalMs = 37840;
  // A backlog this long wakes the writer before its 2 s, so a burst of lines is
  // written while it happens instead of piling up in memory.
  static constexpr std::size_t PendingLinesWakeWriter = 8192;
  static constexpr std::size_t PendingBytesWakeWriter = 256 * 1024;
  // Both queue buffers start this large, so an ordinary burst never makes them grow
  // (growing copies the queue and touches fresh pages while the caller waits).
  static constexpr std::size_t PendingBytesReserved = 2 * PendingBytesWakeWriter;
  static_assert(PendingBytesReserved > PendingBytesWakeWriter, "the buffer must outlast its wake-up mark");
  // Lines a failing file (a full disk) could not take wait for it up to this size; past
  // it the oldest whole lines give way to one line that counts them.
  static constexpr std::size_t UnwrittenBytesMax = 16 * 1024 * 1024;

  TLogManager();
  TLogManager(const TLogManager&) = delete;
  TLogManager& operator=(const TLogManager&) = delete;
  virtual ~TLogManager();

  // Starts the writer; always 0 (the directory is examined by the writer). -1 when the
  // writer of this manager still runs.
  int Init(const std::filesystem::path& directory, const std::string& appName);

  virtual void _WriteLog(char color, unsigned type, unsigned long value, const std::string& text,
                         const logs::LogCategory* category);

  void WriteLog(unsigned type, unsigned long value, const std::string& text);
  void WriteLog(unsigned type, unsigned long value, const char* format, ...) __attribute__((format(printf, 4, 5)));
  void WriteColoredLog(char color, unsigned type, unsigned long value, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

  // The oldest of the last 50 lines written, removed; "" when there is none.
  std::string PopLogHistory();

  void SetLogDir(const std::filesystem::path& directory);
  std::filesystem::path GetLogDir() const;

  void Close();
  void Destroy();

  bool ConsoleEcho() const { return mConsoleEcho.load(); }
  void SetConsoleEcho(bool on) { mConsoleEcho.store(on); }
  std::string GetLastText() const;
  std::filesystem::path GetCurrentFile() const { return mCurrentFile.getCopy(); }

  // Wakes the writer and waits until every line queued before the call has been taken
  // and written (or kept for a file that fails writes, see UnwrittenBytesMax), or the
  // writer is not running, or timeoutMs has passed. True when the lines were taken so.
  bool WaitWritten(uint32_t timeoutMs);

 protected:
  // On the writer thread, after each line, with the number of lines of the batch still
  // to come.
  virtual void OnWriteLog(const TLogEntry& entry, int remaining) {}
  // The writer's clock: the tick count of its timers (never 0, see MyUtils::GetTicks) and
  // the date that names its file. Called on the writer thread, and the ticks by Init.
  virtual uint32_t NowTicks() const;
  virtual std::string TodaysDate() const;

 private:
  void saveWorkerThread();
  void openLogFile(std::FILE*& file, const std::filesystem::path& newPath, bool copy);
  // Writes what it can of mUnwritten to mFile, keeping the rest for the next pass.
  void writeUnwritten();
  void dropUnwrittenOverBound();
  std::filesystem::path getLogFileLocation() const;
  void LogFileOutput(const logs::LogEntry& entry);
  // True when a stop came; false after the timeout or a wake-up.
  bool WaitForStopOrWake(uint32_t timeoutMs);
  void ReleaseStop();
  void StopWriter();

  std::atomic<bool> mLogDirChanged{false};
  mutable std::mutex mLogDirMutex;  // guards mLogDir; taken alone
  std::filesystem::path mLogDir;
  std::string mAppName;      // set by Init before the writer starts
  std::string mCurrentDate;  // writer only
  // The file being written, or the last one the writer tried to open. Lock order:
  // current file, then last text, then pending lines.
  ThreadSafeProperty<std::filesystem::path, std::recursive_mutex> mCurrentFile;
  std::atomic<bool> mConsoleEcho{false};
  uint32_t mDateCheckStamp = 0;  // writer only after Init
  uint32_t mReopenStamp = 0;
  uint32_t mFlushStamp = 0;

  // The stop semaphore and the backlog wake-up; guards mStopCount, mWakeRequested.
  std::mutex mSignalMutex;
  std::condition_variable mSignalCv;
  int mStopCount = 0;
  bool mWakeRequested = false;

  // Lines queued and not yet taken: their texts back to back in one buffer, so queueing
  // a line allocates nothing once the buffers have grown, and copies only the text. The
  // writer swaps both containers out and puts the time text and the label in front of
  // each text on its own thread.
  struct PendingLine
  {
    const logs::LogCategory* category;
    uint64_t value;
    int64_t timeSeconds;  // when _WriteLog made the line
    std::size_t offset;
    uint32_t length;
    uint32_t type;
    char color;
  };
  struct Pending
  {
    std::string text;
    std::vector<PendingLine> lines;
    // The text most recently given to _WriteLog when no line is pending: that of the
    // newest pending line otherwise (saved here by the writer as it takes the lines).
    std::string lastText;
    uint64_t queuedCount = 0;  // lines ever queued
  };
  // Taken alone, and last: after the current file's lock when openLogFile logs.
  ThreadSafeProperty<Pending, std::mutex> mPending;
  // The last 50 lines taken by the writer, oldest first.
  ThreadSafeProperty<std::deque<TLogEntry>, std::recursive_mutex> mHistory;
  int32_t mRemaining = 0;  // writer only

  // Progress of the writer for WaitWritten; guards mWrittenCount, mWriterRunning.
  std::mutex mProgressMutex;
  std::condition_variable mProgressCv;
  uint64_t mWrittenCount = 0;
  bool mWriterRunning = false;

  std::FILE* mFile = nullptr;  // writer only
  // Writer only: the lines taken and not yet in the file, whole but for the first when
  // mUnwrittenMidLine (the file holds its start).
  std::string mUnwritten;
  bool mUnwrittenMidLine = false;
  bool mWriteFailing = false;
  std::thread mWriter;  // last: stopped and joined before the members above die
};

namespace logman
{
// The first manager whose Init runs while there is none; cleared by its Destroy.
extern std::atomic<TLogManager*> pDefInst;

void WriteLog(const std::string& text);
void WriteLog(unsigned type, const std::string& text);
void WriteLog(unsigned type, unsigned long value, const std::string& text);
void WriteLog(unsigned type, unsigned long value, const char* format, ...) __attribute__((format(printf, 3, 4)));
void WriteColoredLog(char color, unsigned type, unsigned long value, const char* format, ...)
  __attribute__((format(printf, 4, 5)));
std::string GetLastLog();
}  // namespace logman
}  // namespace duziv_sdl2
