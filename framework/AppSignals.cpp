#include "framework/AppSignals.h"

#include "framework/ExecProgram.h"
#include "framework/HostControl.h"
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"
#include "ground/Console.h"
#include "ground/FormatHelpers.h"
#include "ground/ThreadName.h"

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <utility>

using logs::EVerbosity;
using logs::Logger;

namespace duziv_sdl2
{
namespace
{
constexpr int kHandledSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGFPE, SIGSEGV, SIGTERM};
// The message that ends the watcher; no signal has the number 0.
constexpr int32_t kStopWatcher = 0;

// Everything below is touched by the asynchronous handler: plain descriptors written
// before the handler is installed, and lock-free atomics.
int gSignalPipe[2] = {-1, -1};
std::atomic<bool> gSignalTaken{false};
std::atomic<bool> gWatcherRunning{false};
pthread_t gWatcherThread;
void* gCrashFrames[BacktraceFramesMax];
std::atomic<int> gCrashFrameCount{0};
std::atomic<int> gQuitSignal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

bool IsQuitSignal(int signal) { return signal == SIGHUP || signal == SIGINT || signal == SIGQUIT || signal == SIGTERM; }

void WriteRaw(int fd, const void* data, std::size_t size)
{
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += written;
    size -= std::size_t(written);
  }
}

// Async-signal-safe: poll with no descriptors is a plain sleep; resumed after EINTR.
void SleepInHandler(int totalMs)
{
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long elapsedMs = long(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsedMs >= totalMs) return;
    ::poll(nullptr, 0, int(totalMs - elapsedMs));
  }
}

void HandOverToWatcher(int signal)
{
  const int32_t message = signal;
  WriteRaw(gSignalPipe[1], &message, sizeof(message));
}

bool ReadMessage(int fd, int32_t& message)
{
  char* bytes = reinterpret_cast<char*>(&message);
  std::size_t remaining = sizeof(message);
  while (remaining > 0) {
    const ssize_t got = ::read(fd, bytes, remaining);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    remaining -= std::size_t(got);
  }
  return true;
}

// Does the work of each signal on a normal thread. Owned by a function-local static of
// RegisterSignalHandlers: stopped and joined when the process exits normally.
class FSignalWatcher
{
 public:
  FSignalWatcher()
  {
    if (pipe2(gSignalPipe, O_CLOEXEC) != 0) {
      Logger::Log(LogApp, EVerbosity::Critical, "Cannot create the signal pipe: signals end the process at once");
      return;
    }
    // The handler must never block on a full pipe.
    fcntl(gSignalPipe[1], F_SETFL, fcntl(gSignalPipe[1], F_GETFL) | O_NONBLOCK);
    // The first backtrace loads the unwinder (it allocates); the handler's must not.
    void* frames[1];
    backtrace(frames, 1);
    mThread = std::thread([] { Watch(); });
    gWatcherThread = mThread.native_handle();
    gWatcherRunning.store(true);
  }
  ~FSignalWatcher()
  {
    if (!mThread.joinable()) return;
    for (int signal : kHandledSignals) std::signal(signal, SIG_DFL);
    gWatcherRunning.store(false);
    const int32_t stop = kStopWatcher;
    WriteRaw(gSignalPipe[1], &stop, sizeof(stop));
    mThread.join();
    close(gSignalPipe[0]);
    close(gSignalPipe[1]);
  }
  FSignalWatcher(const FSignalWatcher&) = delete;
  FSignalWatcher& operator=(const FSignalWatcher&) = delete;

 private:
  static void Watch()
  {
    ythread::SetCurrentThreadName("signal-watch");
    int32_t signal = 0;
    while (ReadMessage(gSignalPipe[0], signal) && signal != kStopWatcher) {
      std::unique_lock lock(detail::SignalAppMutex());
      TApplication* app = pApp;
      if (app == nullptr) {
        ::sync();
        logs::FlushConsole();
        std::fflush(nullptr);
        std::_Exit(signal);
      }
      app->SignalHandler(signal);
      if (IsQuitSignal(signal)) {
        gQuitSignal.store(signal);
        continue;
      }
      // After a crash report the process ends here, with the report written out.
      app->TLogManager::Destroy();
      logs::FlushConsole();
      std::fflush(nullptr);
      std::_Exit(signal);
    }
  }

  std::thread mThread;
};
}  // namespace

void QuitSignalHandler(int signal)
{
  const int savedErrno = errno;
  if (gSignalTaken.exchange(true)) _exit(signal);
  if (!gWatcherRunning.load() || pthread_equal(pthread_self(), gWatcherThread)) {
    // Nobody is left to do the work: end with the signal's number.
    static const char kText[] = "signal while no signal watcher can take it; exiting\n";
    WriteRaw(STDERR_FILENO, kText, sizeof(kText) - 1);
    _exit(signal);
  }
  if (IsQuitSignal(signal)) {
    HandOverToWatcher(signal);
    errno = savedErrno;
    return;
  }
  // A crash: this thread's frames are what the report needs, so they are taken here.
  gCrashFrameCount.store(backtrace(gCrashFrames, BacktraceFramesMax));
  HandOverToWatcher(signal);
  SleepInHandler(CrashReportWaitMs);
  _exit(signal);
}

void RegisterSignalHandlers()
{
  static FSignalWatcher watcher;
  struct sigaction action = {};
  action.sa_handler = QuitSignalHandler;
  sigemptyset(&action.sa_mask);
  // SA_NODEFER: a fault inside the handler enters it again and ends the process with its
  // number instead of being held back.
  action.sa_flags = SA_RESTART | SA_NODEFER;
  for (int signal : kHandledSignals) sigaction(signal, &action, nullptr);
}

int ReceivedQuitSignal() { return gQuitSignal.load(); }

namespace detail
{
std::mutex& SignalAppMutex()
{
  static std::mutex mutex;
  return mutex;
}

std::vector<void*> TakeCrashFrames()
{
  const int count = gCrashFrameCount.exchange(0);
  if (count <= 0) return {};
  return std::vector<void*>(gCrashFrames, gCrashFrames + count);
}
}  // namespace detail

int TApplication::CrashReport(int signal)
{
  Logger::Log(LogApp, EVerbosity::Critical,
              "================== CRASHED WITH SIGNAL %d, generating backtrace... ==================", signal);
  std::vector<void*> frames = detail::TakeCrashFrames();
  if (frames.empty()) {
    frames.resize(BacktraceFramesMax);
    frames.resize(std::size_t(backtrace(frames.data(), BacktraceFramesMax)));
  }
  char** symbols = frames.empty() ? nullptr : backtrace_symbols(frames.data(), int(frames.size()));
  ::sync();
  if (frames.size() < 2 || symbols == nullptr) {
    Logger::Log(LogApp, EVerbosity::Critical, "================ EMPTY BACKTRACE ================");
  } else {
    std::vector<std::pair<std::string, std::string>> resolved;
    // The first frame is the handler itself.
    for (std::size_t i = 1; i < frames.size(); ++i) {
      const std::string text = symbols[i];
      const std::string program = text.substr(0, text.find_first_of("(["));
      const std::vector<std::string> lines = yprocess::RunForOutput(
        {"addr2line", yutils::Format("%p", frames[i]), "-e", program, "-f", "-C", "-s", "-p", "-r"});
      for (const std::string& line : lines) resolved.emplace_back(text, line);
    }
    Logger::Log(LogApp, EVerbosity::Critical, "================== BACKTRACE ==================");
    int k = 0;
    for (const auto& [frameText, line] : resolved) {
      ++k;
      Logger::Log(LogApp, EVerbosity::Critical, "(%d) %s", k, frameText.c_str());
      Logger::Log(LogApp, EVerbosity::Critical, "(%d) \t\t%s", k, line.c_str());
    }
    Logger::Log(LogApp, EVerbosity::Critical, "================ BACKTRACE END ================");
  }
  if (!mDisableRebootOnExit)
    Logger::Log(LogApp, EVerbosity::Critical, "================ WILL REBOOT ON EXIT!!!!! ================");
  ::sync();
  std::free(symbols);
  mTerminateType = ETerminateType(0);
  setStatus(EApplicationState(8));
  OnExitMainLoop();
  mExitMainLoopRan.store(true);
  if (!mDisableRebootOnExit) mHostControl->Reboot();
  return signal;
}
}  // namespace duziv_sdl2
