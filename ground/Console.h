#pragma once

// The console: standard output, where the logger's console lines and the log manager's
// echo go.
//
// Until a program starts the queued console, a line is written by the thread that prints
// it, through stdio like any other output. mainMethod starts it for the program's whole
// run: every line then goes to a bounded queue that the "log-console" thread alone writes
// out, so a console nobody reads (a full pipe, a stopped terminal) holds up that thread and
// no other. A line that does not fit in the queue is dropped and counted; once the console
// has taken what was queued before the drops, one line says how many were dropped. The log
// file is not concerned: it keeps every line.

#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logs
{
// Prints one line; the newline is added. Any thread. While the queued console runs it never
// waits for the console.
void PrintConsoleLine(std::string_view line);

// Starts the queued console on the descriptor: standard output, or a test's pipe. Nothing
// when one runs already.
void StartQueuedConsole(int fd = STDOUT_FILENO);
// Waits until the lines printed before the call are on the console, or the console has
// taken nothing for ConsoleQueue::StallMs. True when they are. Called before the process
// ends without running its destructors.
bool FlushConsole();
// Flushes, stops the queued console's thread, and goes back to printing lines at once.
// Nothing when it does not run.
void StopQueuedConsole();

// A bounded queue of lines for one descriptor, and the thread that writes them out.
class ConsoleQueue
{
 public:
  // About ten thousand lines: a console this far behind is not being read.
  static constexpr std::size_t QueuedBytesMax = 1024 * 1024;
  // A write is at most this long, and only made when poll says the descriptor takes more:
  // a pipe then takes it whole at once, so the writer never sleeps inside write(), where a
  // stop could not reach it.
  static constexpr std::size_t WriteBytesMax = PIPE_BUF;
  // A flush or a stop gives up on a console that took nothing for this long.
  static constexpr int StallMs = 2000;
  // Lines come in bursts (a request logs several). Woken by the first line of one, the
  // writer gathers for this long, or until this much is queued, before it writes: the
  // printing threads then wake it once a burst instead of once a line, and the lines go out
  // in few writes. The operator sees them this much later at most.
  static constexpr int GatherMs = 20;
  static constexpr std::size_t GatherBytesMax = 64 * 1024;
  static_assert(WriteBytesMax <= QueuedBytesMax, "a write takes part of the queue at most");
  static_assert(GatherBytesMax < QueuedBytesMax, "a gathering writer is woken before the queue is full");

  // The descriptor stays the caller's: it is neither duplicated nor closed.
  explicit ConsoleQueue(int fd);
  // Stops first.
  ~ConsoleQueue();
  ConsoleQueue(const ConsoleQueue&) = delete;
  ConsoleQueue& operator=(const ConsoleQueue&) = delete;

  // Starts the writer; once only.
  void Start();
  // Writes out what is queued (giving up after StallMs without progress) and joins the
  // writer. Lines printed from then on are refused.
  void Stop();

  // Queues the line, or drops and counts it when the queue is full. False when the writer
  // does not run: the caller prints the line itself.
  bool Print(std::string_view line);
  // Waits until every line queued before the call has been written and every drop counted
  // before it reported, or the console took nothing for stallMs. True when they are.
  bool WaitWritten(int stallMs);
  // Lines dropped since the start.
  uint64_t DroppedLines() const;

 private:
  void Run();
  // False when the console is gone (an error), or takes nothing for StallMs during a stop.
  bool WriteOut(std::string_view data);

  const int mFd;
  // Wakes the writer out of its wait for the console when a stop comes; never read.
  int mWakeFd = -1;
  std::atomic<bool> mStopRequested{false};

  // Guards every member below but the thread. A leaf: nothing is locked or written while
  // it is held.
  mutable std::mutex mMutex;
  std::condition_variable mQueuedCv;   // the writer waits for lines or a stop
  std::condition_variable mWrittenCv;  // WaitWritten waits for progress
  std::string mQueued;                 // whole lines, each with its newline
  uint64_t mQueuedLines = 0;           // ever queued
  uint64_t mTakenLines = 0;            // ever taken by the writer
  uint64_t mWrittenLines = 0;          // ever written, or given up on a console that is gone
  uint64_t mWrittenBytes = 0;          // what WaitWritten watches for progress
  uint64_t mDroppedLines = 0;          // ever dropped
  uint64_t mReportedDrops = 0;         // of those, told on the console (or given up)
  uint64_t mFlushesWanted = 0;         // WaitWritten calls: each ends the writer's gathering
  uint64_t mFlushesServed = 0;         // of those, the ones a batch taken since answers
  bool mAccepting = false;
  bool mStopping = false;
  bool mWriterEnded = false;

  std::thread mWriter;  // last: joined before the members above die
};
}  // namespace logs
