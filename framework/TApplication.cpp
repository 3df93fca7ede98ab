#include "framework/TApplication.h"

#include "framework/AppSignals.h"
#include "framework/HostControl.h"
#include "ground/AppLogCategories.h"
#include "ground/Console.h"
#include "ground/Random.h"
#include "ground/ThreadName.h"

#include <SDL2/SDL.h>

#include <unistd.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

using logs::EVerbosity;
using logs::Logger;

namespace duziv_sdl2
{
TApplication* pApp = nullptr;

namespace
{
constexpr TApplication::EApplicationState kStateAfterPreStartupMax = TApplication::EApplicationState(3);
constexpr TApplication::EApplicationState kStateReady = TApplication::EApplicationState(4);
constexpr TApplication::EApplicationState kStateSkipped = TApplication::EApplicationState(5);
constexpr TApplication::EApplicationState kStateExitRequested = TApplication::EApplicationState(7);
constexpr TApplication::EApplicationState kStateTerminate = TApplication::EApplicationState(8);
constexpr TApplication::EApplicationState kStateExited = TApplication::EApplicationState(9);
// "/proc/self/exe" is read into a buffer of this size, so at most one byte less.
constexpr std::size_t kBinaryPathBufferBytes = 256;

// A yes/no setting: "true", "yes", "on" (any case) or a number other than 0 is yes; "false",
// "no", "off", 0, an empty text and anything else is no.
bool IsTrueSetting(const std::string& value)
{
  std::string text;
  for (const char c : value)
    if (!std::isspace(static_cast<unsigned char>(c))) text += char(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "yes" || text == "on") return true;
  if (text.empty() || text == "false" || text == "no" || text == "off") return false;
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' && number != 0;
}
// Between two passes of the start-up loop while the program is not yet ready: actions and
// thread-safe timed tasks queued meanwhile run at this pace; a raised state ends the wait
// at once.
constexpr int kStartupPassMs = 1;
// The parameter read-and-write masks used by the framework's lookups: every domain.
constexpr int kAllDomains = 15;

std::vector<std::string> gCommandLineArguments;

// CPU_FPS as passes per second. A text without a leading number, 0 and negative values
// all mean a loop that never sleeps; they become 0 here so that no later computation
// divides by zero or takes a negative number as billions of passes.
int32_t FrameRateFromEnvironment()
{
  const char* text = std::getenv("CPU_FPS");
  if (text == nullptr) return TApplication::DefaultFrameRate;
  const long value = std::strtol(text, nullptr, 10);
  if (value <= 0) return 0;
  if (value > INT32_MAX) return INT32_MAX;
  return int32_t(value);
}

bool IsQuitSignal(int signal) { return signal == SIGHUP || signal == SIGINT || signal == SIGQUIT || signal == SIGTERM; }
}  // namespace

void SetGlobalApplication(TApplication* app)
{
  pApp = app;
  SetAppParamMan(app);
  SetLanguageHost(app);
}

std::vector<std::string>& CommandLineArguments() { return gCommandLineArguments; }

void InitCommandLineArguments(int argc, const char** argv)
{
  for (int i = 0; i < argc; ++i) gCommandLineArguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

void TApplication::DeferredQueueMember::Release()
{
  {
    std::lock_guard lock(doneMutex);
    done = true;
  }
  doneCv.notify_all();
}

void TApplication::DeferredQueueMember::Acquire()
{
  std::unique_lock lock(doneMutex);
  doneCv.wait(lock, [this] { return done; });
}

TApplication::TApplication(const std::string& name)
    // The action manager only keeps the reference; the runner is built right after it.
    :
    TActionMan(static_cast<AsyncTaskRunner&>(*this)),
    AsyncTaskRunner(LogApp),
    mMainThread(std::this_thread::get_id()),
    mSDLSubsystems(SDL_INIT_TIMER),
    mApplicationName(name),
    mFrameRate(FrameRateFromEnvironment()),
    mHostControl(&NoHostControl())
{
  ResetFrameTimes();
}

TApplication::~TApplication()
{
  if (!mDestroyed.load()) DestroyFramework();
  if (mSDLInitialized) SDL_Quit();
  {
    // The signal watcher reaches the application through pApp under this lock, so once
    // it is cleared no signal's work can touch this object.
    std::lock_guard lock(detail::SignalAppMutex());
    if (pApp == this) SetGlobalApplication(nullptr);
  }

  std::string command;
  if (mDisableRebootOnExit) {
    mTerminateType = ETerminateType(0);
  } else {
    switch (int32_t(mTerminateType)) {
      case 1: command = GetParam("SHELL_CMD_SHUTDOWN", kAllDomains)->AsString(); break;
      case 0:
        mTerminateType = ETerminateType(2);
        command = GetParam("SHELL_CMD_RESTART", kAllDomains)->AsString();
        break;
      case 2: command = GetParam("SHELL_CMD_RESTART", kAllDomains)->AsString(); break;
      default: break;
    }
  }
  if (!command.empty()) mHostControl->RunShellCommand(command);
}

void TApplication::SetHostControl(IHostControl* hostControl)
{
  mHostControl = hostControl != nullptr ? hostControl : &NoHostControl();
}

int TApplication::LoadEnvironmentVariables()
{
  LoadParamFromEnvironment("DISABLE_REBOOT_ON_EXIT", "DisableRebootOnExit", "0");
  mDisableRebootOnExit = IsTrueSetting(GetParam("DisableRebootOnExit", kAllDomains)->AsString());
  return 0;
}

int TApplication::Init(const std::vector<std::string>& args)
{
  Logger::Log(LogApp, EVerbosity::Important, "********** INITIALIZING %s **************", mApplicationName.c_str());

  static const std::string kProfilingPrefix = "profiling=";
  for (const std::string& arg : args) {
    if (arg.size() < ProfilingArgumentLengthMin || arg.compare(0, kProfilingPrefix.size(), kProfilingPrefix) != 0)
      continue;
    try {
      mProfilingPeriodMs = std::stoi(arg.substr(kProfilingPrefix.size()));
    } catch (const std::logic_error&) {
      // No number, or one that does not fit: the argument is ignored.
    }
  }

  if (SDL_Init(mSDLSubsystems) < 0) {
    Logger::Log(LogApp, EVerbosity::Critical, "Can not init SDL: %s", SDL_GetError());
    return -1;
  }
  Logger::Log(LogApp, EVerbosity::Info, "SDL initialized");
  mSDLInitialized = true;
  SpawnWorkers(mWorkerCount);

  char hostName[MachineNameBufferBytes + 1] = {};
  if (gethostname(hostName, MachineNameBufferBytes) == 0) mMachineName = hostName;

  if (LoadParamFromEnvironment("OLD_GAMES_DIR", "OldGamesDir")) {
    Logger::Log(LogApp, EVerbosity::Critical,
                "No log directory given! Environment variable OLD_GAMES_DIR is required!");
    return -1;
  }
  const std::string logDirectory = GetParam("OldGamesDir", kAllDomains)->AsString();
  if (TLogManager::Init(logDirectory, mApplicationName) != 0)
    Logger::Log(LogApp, EVerbosity::Warning, "The log manager was already running");
  SetConsoleEcho(true);
  Logger::Log(LogApp, EVerbosity::Normal, "Logmanager ok");

  if (LoadEnvironmentVariables() != 0) {
    Logger::Log(LogApp, EVerbosity::Critical,
                "Can not read basic configuration parameters from shell environment! Exiting...");
    return -1;
  }
  Logger::Log(LogApp, EVerbosity::Info, "Environment variables read");

  GetOrSetParam("SHELL_CMD_SHUTDOWN", std::string("/sbin/init 0"), "ShutDown Shell Command", "System shutdown command.",
                ParamReadCacheWriteCache, /*flag=*/false);
  GetOrSetParam("SHELL_CMD_RESTART", std::string("/sbin/init 6"), "Restart Shell Command", "System restart command.",
                ParamReadCacheWriteCache, /*flag=*/false);
  return 0;
}

void TApplication::Startup()
{
  const auto cycle = GetOrSetParam("RANDOM_CYCLE", std::string("0"), "Background RNG task",
                                   "The interval (ms) in which the RNG should be queried. 0 to disable",
                                   ParamReadAllWriteGroup, /*flag=*/false);
  const int64_t cycleMs = cycle ? cycle->AsInteger(0) : 0;
  if (cycleMs == 0) return;
  const int64_t intervalMs = cycleMs > RandomCycleMinMs ? cycleMs : RandomCycleMinMs;
  std::lock_guard lock(mRandomThreadMutex);
  if (mRandomThread.joinable()) return;
  mRandomThread = std::thread([this, intervalMs] { RandomStirringLoop(intervalMs); });
}

void TApplication::RandomStirringLoop(int64_t intervalMs)
{
  ythread::SetCurrentThreadName("rng-smasher");
  std::unique_lock lock(mState.GetMutex());
  const auto shouldEnd = [this] { return mState->state >= kStateTerminate || mState->stopRandomThread; };
  while (!shouldEnd()) {
    lock.unlock();
    // Only the pause is drawn: unseeded draws come from OpenSSL's CSPRNG (ground/Random.h),
    // which no draw here stirs.
    const float factor = crypto::GetRandomInRange(0.8f, 1.2f);
    const auto delayMs = int64_t(factor * float(intervalMs));
    lock.lock();
    if (delayMs >= 1) mStateCondition.wait_for(lock, std::chrono::milliseconds(delayMs), shouldEnd);
  }
}

void TApplication::Destroy() { DestroyFramework(); }

void TApplication::DestroyFramework()
{
  CleanupAllTasks();
  // Module threads that wait for a deferred call are released before the modules unload.
  CloseDeferredQueue();
  // The pool's tasks may use the modules and the application's members: the workers end
  // first. After a run OnExitMainLoop did it already; after a failed Init nothing had.
  ShutdownTaskWorkers();
  const int failed = DestroyModules();
  if (failed != 0)
    Logger::Log(LogApp, EVerbosity::Error, "Could not destroy %d modules!", failed);
  else
    Logger::Log(LogApp, EVerbosity::Info, "Successfully destroyed all modules.");
  {
    ScopedLock lock(mState);
    mState->stopRandomThread = true;
  }
  mStateCondition.notify_all();
  {
    std::lock_guard lock(mRandomThreadMutex);
    if (mRandomThread.joinable()) mRandomThread.join();
  }
  // A program whose store hooks keep parameters gets the last changes while it still lives.
  SaveParams();
  TLogManager::Destroy();
  mDestroyed.store(true);
}

void TApplication::DestroyChecked()
{
  if (!mDestroyed.load()) Destroy();
}

int TApplication::Run()
{
  const int preStartup = PreStartup();
  if (preStartup != 0) {
    Logger::Log(LogApp, EVerbosity::Critical, "Error on PreStartup!");
    return preStartup;
  }
  if (status() <= kStateAfterPreStartupMax) advanceStatus();

  bool startupFailed = false;
  try {
    Startup();
    GenerateAction("PowerUP", nullptr, ActionAny);
  } catch (const std::exception& e) {
    Logger::Log(LogApp, EVerbosity::Critical, "Error starting up: %s", e.what());
    mTerminateType = ETerminateType(0);
    setStatus(kStateExitRequested);
    startupFailed = true;
  }

  for (;;) {
    {
      ScopedLock lock(*this);
      ExecuteActions(ActionMain);
      ExecuteActions(ActionWorkerPool);
      ProcessTasks(TimedTaskThreadSafe);
      SaveParams();
    }
    // Waits outside the application lock: the thread that raises the state may need it.
    if (waitForStatusFor(kStateReady, std::chrono::milliseconds(kStartupPassMs))) break;
  }

  // After a quit signal the state stays at 7, so that the main loop's passes close the
  // modules by priority group before OnExitMainLoop, whatever the main thread was doing
  // when the signal came.
  if (!(mQuitSignal.load() != 0 && status() == kStateExitRequested)) advanceStatus();

  int result = 0;
  try {
    result = MainLoop();
  } catch (const std::exception& e) {
    Logger::Log(LogApp, EVerbosity::Error, "Uncaught exception in main loop: %s", e.what());
    result = MainLoopExceptionResult;
  }
  CloseDeferredQueue();
  const int exitResult = OnExitMainLoop();
  mExitMainLoopRan.store(true);
  result |= -exitResult;
  if (startupFailed && result == 0) result = StartupFailureResult;
  return result;
}

int TApplication::OnExitMainLoop()
{
  setStatus(kStateExited);
  ShutdownTaskWorkers();
  return 0;
}

void TApplication::PrintUsage()
{
  std::printf("Application usage not defined. Contact vendor.\n");
  std::fflush(stdout);
}

bool TApplication::shouldSkipStatus(EApplicationState state) const { return state == kStateSkipped; }

void TApplication::OnAppStateChanged(EApplicationState state)
{
  Logger::Log(LogApp, EVerbosity::Important, "App state changed to %d", int(state));
}

void TApplication::OnLanguageChanged(ELanguage language) { GenerateAction("LanguageChanged", nullptr, ActionAny); }

void TApplication::RaiseParameterAction(const std::string& action, TAppParam* param)
{
  GenerateAction(action, param, ActionAny);
}

TApplication::EApplicationState TApplication::status() const
{
  ScopedLock lock(mState);
  return mState->state;
}

void TApplication::setStatus(EApplicationState state)
{
  {
    ScopedLock lock(mState);
    if (state <= mState->state) return;
    mState->state = state;
    mState->unreported.push_back(state);
  }
  mStateCondition.notify_all();
  if (state >= kStateExitRequested) mQuitToken.RequestStop();
  Defer([this] { ReportStateChanges(); }, /*forceQueue=*/false, /*wait=*/false);
}

void TApplication::ReportStateChanges()
{
  for (;;) {
    EApplicationState next;
    {
      ScopedLock lock(mState);
      if (mState->unreported.empty()) return;
      next = mState->unreported.front();
      mState->unreported.erase(mState->unreported.begin());
    }
    OnAppStateChanged(next);
  }
}

void TApplication::advanceStatus()
{
  const int current = int(status());
  for (int next = current + 1; next <= int(kStateTerminate); ++next) {
    if (!shouldSkipStatus(EApplicationState(next))) {
      setStatus(EApplicationState(next));
      return;
    }
  }
}

void TApplication::waitForStatus(EApplicationState state) const
{
  std::unique_lock lock(mState.GetMutex());
  mStateCondition.wait(lock, [&] { return mState->state >= state; });
}

bool TApplication::waitForStatusFor(EApplicationState state, std::chrono::milliseconds timeout) const
{
  std::unique_lock lock(mState.GetMutex());
  return mStateCondition.wait_for(lock, timeout, [&] { return mState->state >= state; });
}

void TApplication::terminate(ETerminateType type, bool graceful)
{
  mTerminateType = type;
  setStatus(graceful ? kStateExitRequested : kStateTerminate);
}

bool TApplication::shuttingDown() const { return int(status()) > 6; }

bool TApplication::shouldTerminate() const { return status() == kStateTerminate; }

std::string TApplication::GetBinaryPath() const
{
  char buffer[kBinaryPathBufferBytes];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (length <= 0) return {};
  return std::string(buffer, std::size_t(length));
}

void TApplication::SetLanguage(ELanguage language)
{
  if (language._to_integral() < 1) throw std::runtime_error("Cannot set the language to an invalid value");
  if (language == mLanguage) return;
  mLanguage = language;
  OnLanguageChanged(language);
}

int TApplication::SignalHandler(int signal)
{
  if (mSignalHandling.exchange(true)) return signal;
  if (IsQuitSignal(signal)) {
    mQuitSignal.store(signal);
    Logger::Log(LogApp, EVerbosity::Critical,
                "================== RECEIVED SIGNAL %d, exiting... ==================", signal);
    mTerminateType = ETerminateType(0);
    setStatus(kStateExitRequested);
    return signal;
  }
  return CrashReport(signal);
}

void TApplication::ExitLoopUntilDone()
{
  const uint32_t rate = FrameRate();
  const float periodUs = rate > 0 ? std::ceil(1000000.0f / float(rate)) : 0.0f;
  while (!ExitLoop()) {
    // sleep_for resumes a sleep that a signal interrupted.
    if (periodUs >= 1.0f) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(periodUs)));
  }
}

void TApplication::FinishQuit()
{
  const int signal = mQuitSignal.load();
  CloseDeferredQueue();
  ReportStateChanges();
  if (!mExitMainLoopRan.load()) {
    // No main loop closed the modules (the signal came while Init ran, or Init failed).
    ExitLoopUntilDone();
    OnExitMainLoop();
    mExitMainLoopRan.store(true);
    ReportStateChanges();
  }
  // The application is deliberately not destroyed: threads of modules may still run, so
  // neither static destructors nor exit handlers run either. What must survive is the log.
  TLogManager::Destroy();
  logs::FlushConsole();
  std::fflush(nullptr);
  std::_Exit(signal);
}
}  // namespace duziv_sdl2
