#include "ground/Console.h"

#include "ground/Logger.h"
#include "ground/ThreadName.h"
#include "ground/Timing.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

namespace logs
{
namespace
{
// The running queue of the process, null while lines are printed at once.
std::atomic<ConsoleQueue*> gRunningQueue{nullptr};

struct ConsoleQueues
{
  // Taken alone: guards queues. Start and stop take it; printing never does.
  std::mutex mutex;
  // The running one last. A stopped queue stays until exit: a thread that loaded it just
  // before the stop may still print to it (and is refused).
  std::vector<std::unique_ptr<ConsoleQueue>> queues;

  ~ConsoleQueues() { gRunningQueue.store(nullptr); }
};

ConsoleQueues& Queues()
{
  static ConsoleQueues queues;
  return queues;
}

void PrintAtOnce(std::string_view line)
{
  // One hold of stdout's lock per line keeps lines of different threads apart. The line end
  // goes through the library call too: putc_unlocked is a macro that changes the stream's
  // buffer in our own code, where the thread sanitizer cannot see the stream's lock.
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fwrite_unlocked("\n", 1, 1, stdout);
  funlockfile(stdout);
}

std::string DroppedNote(uint64_t dropped)
{
  std::string line;
  Logger::AppendConsoleLine(line, LogLogger, EVerbosity::Warning, ytime::GetSystemTimeMsec(),
                            std::to_string(dropped) + " console lines dropped: the console did not take them");
  line += '\n';
  return line;
}
}  // namespace

void PrintConsoleLine(std::string_view line)
{
  ConsoleQueue* queue = gRunningQueue.load(std::memory_order_acquire);
  if (queue && queue->Print(line)) return;
  PrintAtOnce(line);
}

void StartQueuedConsole(int fd)
{
  ConsoleQueues& all = Queues();
  std::lock_guard lock(all.mutex);
  if (gRunningQueue.load() != nullptr) return;
  // What stdio holds goes out before the lines that now bypass it.
  std::fflush(stdout);
  all.queues.push_back(std::make_unique<ConsoleQueue>(fd));
  all.queues.back()->Start();
  gRunningQueue.store(all.queues.back().get(), std::memory_order_release);
}

bool FlushConsole()
{
  ConsoleQueue* queue = gRunningQueue.load(std::memory_order_acquire);
  if (queue) return queue->WaitWritten(ConsoleQueue::StallMs);
  return std::fflush(stdout) == 0;
}

void StopQueuedConsole()
{
  ConsoleQueues& all = Queues();
  std::lock_guard lock(all.mutex);
  ConsoleQueue* queue = gRunningQueue.exchange(nullptr);
  if (queue) queue->Stop();
}

// ---- ConsoleQueue --------------------------------------------------------------------------

ConsoleQueue::ConsoleQueue(int fd) : mFd(fd) {}

ConsoleQueue::~ConsoleQueue()
{
  Stop();
  if (mWakeFd >= 0) ::close(mWakeFd);
}

void ConsoleQueue::Start()
{
  std::lock_guard lock(mMutex);
  if (mWriter.joinable() || mWriterEnded) return;
  mWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mAccepting = true;
  mWriter = std::thread([this] {
    ythread::SetCurrentThreadName("log-console");
    Run();
  });
}

void ConsoleQueue::Stop()
{
  {
    std::lock_guard lock(mMutex);
    if (!mWriter.joinable()) return;
    mAccepting = false;
    mStopping = true;
  }
  mStopRequested.store(true);
  mQueuedCv.notify_all();
  if (mWakeFd >= 0) {
    const uint64_t one = 1;
    // Cannot fail but at the counter's limit, where the writer is awake anyway.
    [[maybe_unused]] const ssize_t written = ::write(mWakeFd, &one, sizeof(one));
  }
  mWriter.join();
}

bool ConsoleQueue::Print(std::string_view line)
{
  bool wasEmpty = false;
  bool crossedGather = false;
  {
    std::lock_guard lock(mMutex);
    if (!mAccepting) return false;
    if (mQueued.size() + line.size() + 1 > QueuedBytesMax) {
      ++mDroppedLines;
      return true;
    }
    wasEmpty = mQueued.empty();
    mQueued.append(line.data(), line.size());
    mQueued += '\n';
    ++mQueuedLines;
    crossedGather = mQueued.size() >= GatherBytesMax && mQueued.size() - line.size() - 1 < GatherBytesMax;
  }
  // Otherwise the writer is gathering, or busy with a batch and takes this line with its
  // next one.
  if (wasEmpty || crossedGather) mQueuedCv.notify_one();
  return true;
}

bool ConsoleQueue::WaitWritten(int stallMs)
{
  std::unique_lock lock(mMutex);
  const uint64_t lines = mQueuedLines;
  const uint64_t drops = mDroppedLines;
  ++mFlushesWanted;
  mQueuedCv.notify_one();
  const auto done = [&] { return mWrittenLines >= lines && mReportedDrops >= drops; };
  while (!done() && !mWriterEnded) {
    const uint64_t progress = mWrittenBytes;
    if (!mWrittenCv.wait_for(lock, std::chrono::milliseconds(stallMs),
                             [&] { return done() || mWriterEnded || mWrittenBytes != progress; }))
      return false;
  }
  return done();
}

uint64_t ConsoleQueue::DroppedLines() const
{
  std::lock_guard lock(mMutex);
  return mDroppedLines;
}

void ConsoleQueue::Run()
{
  std::string batch;
  // Set when a stop's bounded wait ran out: the rest is not tried.
  bool gaveUp = false;
  for (;;) {
    uint64_t lines = 0;
    uint64_t drops = 0;
    {
      std::unique_lock lock(mMutex);
      mQueuedCv.wait(lock, [&] { return !mQueued.empty() || mDroppedLines > mReportedDrops || mStopping; });
      if (mQueued.empty() && mDroppedLines == mReportedDrops) break;
      mQueuedCv.wait_for(lock, std::chrono::milliseconds(GatherMs), [&] {
        return mStopping || mFlushesWanted != mFlushesServed || mQueued.size() >= GatherBytesMax;
      });
      mFlushesServed = mFlushesWanted;
      // Cleared after writing, the batch keeps its storage for the next swap.
      batch.swap(mQueued);
      lines = mQueuedLines - mTakenLines;
      mTakenLines = mQueuedLines;
      // Dropped after the lines of this batch were queued, so told after them.
      drops = mDroppedLines - mReportedDrops;
    }
    // A console that is gone fails each batch at once; lines it did not take count as
    // written, so nobody waits for them.
    if (!gaveUp) {
      const bool written = WriteOut(batch) && (drops == 0 || WriteOut(DroppedNote(drops)));
      gaveUp = !written && mStopRequested.load();
    }
    batch.clear();
    {
      std::lock_guard lock(mMutex);
      mWrittenLines += lines;
      mReportedDrops += drops;
    }
    mWrittenCv.notify_all();
  }
  {
    std::lock_guard lock(mMutex);
    mWriterEnded = true;
  }
  mWrittenCv.notify_all();
}

bool ConsoleQueue::WriteOut(std::string_view data)
{
  while (!data.empty()) {
    const bool stopping = mStopRequested.load();
    pollfd fds[2] = {{mFd, POLLOUT, 0}, {mWakeFd, POLLIN, 0}};
    // Unbounded while running: the console may come back at any time; the wake-up
    // descriptor ends the wait when a stop comes, and from then on it is bounded.
    const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? StallMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) return false;
    const short console = fds[0].revents;
    // The wake-up alone: a stop came, and the next wait is bounded.
    if (console == 0) continue;
    // An error (a pipe nobody can read any more, a terminal hung up) is checked before
    // POLLOUT, which a reader-less pipe also reports: writing to it would raise SIGPIPE.
    if ((console & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    const ssize_t written = ::write(mFd, data.data(), std::min(data.size(), WriteBytesMax));
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(std::size_t(written));
    {
      std::lock_guard lock(mMutex);
      mWrittenBytes += uint64_t(written);
    }
    mWrittenCv.notify_all();
  }
  return true;
}
}  // namespace logs
