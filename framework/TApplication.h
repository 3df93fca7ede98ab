#pragma once

// The application object: every program is one object of a class derived from
// TApplication, created and driven by mainMethod (framework/MainMethod.h).
//
// Calling order of a program's life: RegisterSignalHandlers, constructor, Init, Run
// (PreStartup, Startup, the "PowerUP" action, MainLoop, OnExitMainLoop), the exit loop of
// mainMethod, Destroy, destructor.
//
// States are numbers that only rise: 0 constructed, 1 after PreStartup, 4 ready (set by
// the program's own Init), 5 skipped, 6 running (the only state in which the main loop
// sleeps), 7 exit requested (each pass runs the exit loop), 8 terminate (the main loop
// ends), 9 exited. OnAppStateChanged runs once per change, on the main thread, in order.
//
// Threads and locks:
//  - The application lock is the recursive mutex of the Lockable base. The main loop holds
//    it in each pass from the deferred calls to action queue 0 and task list 0; other
//    threads take it (ScopedLock lock(*pApp)) to touch data of the main thread.
//  - The state has its own mutex (a leaf: nothing is called while it is held) and a
//    condition notified on every change.
//  - The deferred queue's mutex is held only while a call is added or taken, never while
//    one runs.
//  - Each frame statistic has its own reader-writer lock, taken alone.
//  - The module registry's reader-writer lock is never held while a module is called.

#include "config/TParamMan.h"
#include "framework/AsyncTaskRunner.h"
#include "framework/Bitflag.h"
#include "framework/LangMessages.h"
#include "framework/LanguageHost.h"
#include "framework/TActionMan.h"
#include "framework/TLogManager.h"
#include "framework/TTaskMan.h"
#include "ground/Lockable.h"
#include "ground/StopToken.h"
#include "ground/YEnum.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace duziv_sdl2
{
class TAppModule;
class IHostControl;

// Per-category timing of the main loop; the names are those the profiling report prints.
YENUM(EFrameType, int32_t, RunCycle, Draw, Logic, Action, Task, Overhead, DeferredMain, Sleep, Database, Total);

// How the host is treated when the application object is destroyed and reboot on exit is
// enabled: 0 is treated as 2; 1 runs SHELL_CMD_SHUTDOWN; 2 runs SHELL_CMD_RESTART. The
// framework itself only ever stores 0.
enum ETerminateType : int32_t
{
};

class TApplication : public TLogManager,
                     public TActionMan,
                     public TParamMan,
                     public TTaskMan,
                     public AsyncTaskRunner,
                     public Lockable<std::recursive_mutex>,
                     public ILanguageHost
{
 public:
  // Identified by number only; see the top of this file.
  enum EApplicationState : int32_t
  {
  };

  struct FrameDurationData
  {
    float totalMs = 0;
    float maxMs = 0;
    uint64_t count = 0;
    float lastMs = 0;
    std::chrono::steady_clock::time_point resetTime;
  };
  struct FrameDurationDataInternal : FrameDurationData, Lockable<std::shared_mutex>
  {
  };
  using FrameTypeSet = Bitflag<EFrameType, unsigned long>;

  // A call waiting in the deferred queue, shared with a caller that waits for it.
  struct DeferredQueueMember
  {
    explicit DeferredQueueMember(std::function<void()> call) : function(std::move(call)) {}
    void Release();
    void Acquire();

    std::function<void()> function;
    // Released once: after the call ran (or threw), or when it was dropped unrun.
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
  };

  struct ModuleInfo
  {
    TAppModule* module = nullptr;  // not owned by the entry
    int32_t closeState = 0;        // 0 running, 1 close requested, 2 ready to exit
    bool owned = false;
  };
  using ModuleRegistry = std::multimap<int, ModuleInfo>;

  static constexpr uint32_t DefaultLogicIntervalMs = 10;
  static constexpr int32_t DefaultFrameRate = 1000;
  static constexpr uint32_t DefaultWorkerCount = 8;
  static constexpr std::size_t FrameTypeCount = 10;
  // "profiling=" and at least one more character.
  static constexpr std::size_t ProfilingArgumentLengthMin = 10;
  static constexpr std::size_t MachineNameBufferBytes = 64;
  // The random-stirring thread never sleeps less than this between draws.
  static constexpr int64_t RandomCycleMinMs = 100;
  // What Run returns when Startup or the "PowerUP" action threw: a start-up failure must
  // never look like a clean exit.
  static constexpr int StartupFailureResult = -4;
  // What Run returns when an exception escapes the main loop.
  static constexpr int MainLoopExceptionResult = 6;

  explicit TApplication(const std::string& name);
  ~TApplication() override;

  // ---- Virtual operations a program overrides -----------------------------------------
  // Reads DISABLE_REBOOT_ON_EXIT; 0 = success.
  virtual int LoadEnvironmentVariables();
  virtual bool IsInDrawThread() const { return false; }
  // The framework's start: a program's Init calls it and fails when it fails, and sets
  // state 4 when it is ready to run. 0 = success.
  virtual int Init(const std::vector<std::string>& args);
  // Tasks, modules, the random-stirring thread and the log writer. Safe to call again.
  virtual void Destroy();
  virtual int PreStartup() { return 0; }
  virtual void Startup();
  virtual std::string Version() const { return {}; }
  virtual std::string Copyright() const { return {}; }
  // Called in each logic step after the module polls; a non-zero result ends the main loop.
  virtual int RunOnce() { return 0; }
  virtual bool ShoudEnterMainLoop() { return true; }
  // Called in every pass under the application lock.
  virtual void PreRunOnce() {}
  // Raises the state to 9 and shuts the task workers down. Must not throw.
  virtual int OnExitMainLoop();
  virtual void PrintUsage();
  virtual bool shouldSkipStatus(EApplicationState state) const;
  virtual void OnAppStateChanged(EApplicationState state);
  virtual bool CanExit() const { return true; }
  virtual void OnLanguageChanged(ELanguage language);
  // Removes a registry entry; called with the registry's write lock held. Neither unloads
  // nor deletes the module.
  virtual void DropModuleInternal(ModuleRegistry::iterator entry);

  // ---- Life cycle ---------------------------------------------------------------------
  int Run();
  EApplicationState status() const;
  // Raises the state; a value not above the current one is ignored. Any thread.
  void setStatus(EApplicationState state);
  void advanceStatus();
  void waitForStatus(EApplicationState state) const;
  // Like waitForStatus with a deadline; true when the state was reached.
  bool waitForStatusFor(EApplicationState state, std::chrono::milliseconds timeout) const;
  void terminate(ETerminateType type, bool graceful);
  bool shuttingDown() const;
  bool shouldTerminate() const;
  bool Destroyed() const { return mDestroyed.load(); }
  void DestroyChecked();
  // The work of a signal, on a normal thread (the signal watcher; never inside an
  // asynchronous handler). Returns the signal's number; see framework/AppSignals.h.
  int SignalHandler(int signal);
  // The quit signal handled (HUP, INT, QUIT or TERM), 0 when none.
  int QuitSignal() const { return mQuitSignal.load(); }
  // Stopped once the program is asked to quit (the state reaches 7, by a signal or a call):
  // for waits of the start that a stop must end at once, on whatever thread they wait.
  const TStopToken& QuitToken() const { return mQuitToken; }
  // After a quit signal, on the main thread once Init or Run has returned: closes the
  // modules by priority group when no main loop did, runs OnExitMainLoop when it has not
  // run, writes out the log and ends the process with the signal's number. The
  // application is not destroyed.
  [[noreturn]] void FinishQuit();
  // Calls ExitLoop until it reports that every module is closed, sleeping one frame
  // period (none at a rate of 0) between attempts.
  void ExitLoopUntilDone();

  const std::string& MachineName() const { return mMachineName; }
  std::string GetBinaryPath() const;
  const std::string& ApplicationName() const { return mApplicationName; }
  ETerminateType TerminateType() const { return ETerminateType(mTerminateType.load()); }
  bool DisableRebootOnExit() const { return mDisableRebootOnExit; }
  void SetDisableRebootOnExit(bool disable) { mDisableRebootOnExit = disable; }
  int64_t ProfilingPeriodMs() const { return mProfilingPeriodMs; }
  // Passes per second; 0 means the loop never sleeps.
  uint32_t FrameRate() const { return uint32_t(mFrameRate.load()); }
  // Before Init, on the constructing thread.
  void SetHostControl(IHostControl* hostControl);
  IHostControl& HostControl() const { return *mHostControl; }

  // ---- Language (ILanguageHost) ------------------------------------------------------
  ELanguage Language() const override { return mLanguage; }
  // Throws std::runtime_error below 1; an unchanged value does nothing.
  void SetLanguage(ELanguage language) override;
  TLangMessages& LangMessages() override { return mLangMessages; }

  // ---- Main loop and deferred calls --------------------------------------------------
  // On the main thread only. Returns RunOnce's non-zero result, or 0 once the state is 8.
  int MainLoop();
  // Runs the call on the main thread: at once when called there outside the deferred
  // queue (and forceQueue is false), else queued for the next pass, and with wait the
  // caller blocks until it ran. On the main thread wait is ignored for a queued call:
  // the main thread is the one that runs the queue. Once the main loop has ended for good
  // nothing is queued any more: the call is dropped and a waiter returns at once. True
  // when the call ran or was queued, false when it was dropped.
  bool Defer(const std::function<void()>& function, bool forceQueue, bool wait);
  // Drains the queue; main thread only, under the application lock.
  void ExecuteDeferredMethods();
  // Ends deferred calls for good: the queued ones are dropped and their waiters released.
  void CloseDeferredQueue();
  std::size_t DeferredQueueSize() const;
  void ExecuteActionsAndTasks(bool threadSafe);
  void SetLogicInterval(uint32_t intervalMs) { mLogicIntervalMs = intervalMs; }
  uint32_t LogicInterval() const { return mLogicIntervalMs; }
  // Any thread: adds one duration to the type's statistics.
  void PushNewFrame(EFrameType type, float durationMs);
  void ResetFrameTimes();
  FrameDurationData FrameDurationSnapshot(EFrameType type) const;
  float ElapsedSinceReset(EFrameType type) const;
  float LastFrameDuration(const FrameTypeSet& types) const;
  float AvgFrameDuration(const FrameTypeSet& types) const;
  float TotalFrameDuration(const FrameTypeSet& types) const;
  float MaxFrameDuration(const FrameTypeSet& types) const;
  // Runs OnAppStateChanged for the changes not yet reported; main thread only.
  void ReportStateChanges();

  // ---- Modules -----------------------------------------------------------------------
  // -1 null module, -2 name taken, 0 added (a negative priority is stored as 0).
  int AddModule(TAppModule* module, int priority);
  int DropModule(TAppModule* module);
  int DropModule(const std::string& name);
  TAppModule* GetModuleByName(const std::string& name) const;
  // The caller holds ModuleRegistryLock().
  TAppModule* GetModuleByName_AssumesLocked(const std::string& name) const;
  const Lockable<std::shared_mutex>& ModuleRegistryLock() const { return mModules; }
  // The modules in registry order, with their priorities and close states.
  std::vector<std::pair<int, ModuleInfo>> ModuleSnapshot() const;
  // One attempt of the graceful close; true when every module is ready and the state was
  // raised (or already 8 or 9).
  bool ExitLoop();
  // Unloads and removes every module; the number whose unload threw.
  int DestroyModules();

  // Raises a parameter's action for every handler type.
  void RaiseParameterAction(const std::string& action, TAppParam* param) override;

 private:
  struct FStateData
  {
    EApplicationState state = EApplicationState(0);
    // Changes whose OnAppStateChanged has not run yet, oldest first.
    std::vector<EApplicationState> unreported;
    bool stopRandomThread = false;
  };
  struct FDeferredQueue
  {
    std::queue<std::shared_ptr<DeferredQueueMember>> calls;
    bool closed = false;
  };

  void PrintProfilingReport(std::chrono::steady_clock::time_point now);
  void RecordFrame(EFrameType type, std::chrono::steady_clock::duration duration);
  void SleepRestOfPass(std::chrono::steady_clock::time_point passStart, float periodUs, float warnMs);
  bool IsMainThread() const { return std::this_thread::get_id() == mMainThread; }
  // Whether the module is still in the registry; cheap while nothing was dropped since
  // dropGeneration was read.
  bool ModuleStillRegistered(const TAppModule* module, uint64_t dropGeneration) const;
  void SetCloseState(const TAppModule* module, int32_t closeState);
  void RandomStirringLoop(int64_t intervalMs);
  int CrashReport(int signal);
  // The framework's own teardown, also run by the destructor.
  void DestroyFramework();

  uint32_t mLogicIntervalMs = DefaultLogicIntervalMs;
  std::atomic<bool> mDeferredExecution{false};
  bool mSDLInitialized = false;
  // Set by the first signal handled; never cleared.
  std::atomic<bool> mSignalHandling{false};
  std::atomic<int> mQuitSignal{0};
  TStopToken mQuitToken;
  // Guards the queue and its closed mark; held only to add or take a call.
  ThreadSafeProperty<FDeferredQueue, std::mutex> mDeferredQueue;
  const std::thread::id mMainThread;
  int64_t mProfilingPeriodMs = 0;
  uint32_t mSDLSubsystems;
  std::string mMachineName;
  uint32_t mWorkerCount = DefaultWorkerCount;
  const std::string mApplicationName;
  // Written by the signal watcher too.
  std::atomic<int32_t> mTerminateType{0};
  // Passes per second, clamped to 0 (never sleep) and above.
  std::atomic<int32_t> mFrameRate;
  bool mDisableRebootOnExit = true;
  IHostControl* mHostControl;
  TLangMessages mLangMessages;
  ELanguage mLanguage = ELanguage::English;
  FrameDurationDataInternal mFrameStats[FrameTypeCount];
  // Registry by priority; among equal priorities in order of registration.
  ThreadSafeProperty<ModuleRegistry, std::shared_mutex> mModules;
  // Counts removals from the registry, so the main loop only re-checks a module it polls
  // from its copy when something was dropped since the copy was taken.
  std::atomic<uint64_t> mModuleDropGeneration{0};
  // Main thread only: the loop's copy of the registry, kept to reuse its storage.
  std::vector<TAppModule*> mPollList;
  // The state, its unreported changes and the random thread's stop mark. A leaf lock.
  ThreadSafeProperty<FStateData, std::mutex> mState;
  mutable std::condition_variable mStateCondition;
  std::atomic<bool> mDestroyed{false};
  // Set once Run or the signal path has called OnExitMainLoop.
  std::atomic<bool> mExitMainLoopRan{false};
  std::mutex mRandomThreadMutex;  // guards mRandomThread's start and join; taken alone
  std::thread mRandomThread;      // last: joined by Destroy before the fields above die
};

// The one application object: set by mainMethod (SetGlobalApplication), cleared by the
// application's destructor. Framework code reaches the application through it.
extern TApplication* pApp;
// Makes the application the global one: pApp, the parameters' manager and the catalogs'
// language host. Null clears all three.
void SetGlobalApplication(TApplication* app);

std::vector<std::string>& CommandLineArguments();
// Appends every entry of argv, the program name included; each call appends again.
void InitCommandLineArguments(int argc, const char** argv);
}  // namespace duziv_sdl2
