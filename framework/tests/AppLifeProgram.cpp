// A small program built on mainMethod for the life-cycle tests, which run it as a
// subprocess. It is a test fixture, never shipped: every host command goes to a
// recording double that only prints what it was asked.
//
// LIFE_MODE chooses what it does:
//   clean          runs a few logic steps, then asks for the exit
//   init-fail      its Init fails             init-throw    its Init throws
//   init-fail-late / init-throw-late: the same after the framework's Init and a module's load
//   run-throw      PreStartup throws          startup-throw Startup throws
//   loop-throw     RunOnce throws             runonce       RunOnce returns 7
//   modules        two modules, polled; prints each poll, then exits
//   signal         three modules that take a few passes to close; prints READY once
//                  running and waits for a signal
//   profiling      runs until two profiling reports were printed
//   fps            counts 50 passes and prints how long they took
//   crash          raises SIGSEGV from RunOnce
// Lines the tests read are printed on standard output as "life: ...".

#include "framework/MainMethod.h"
#include "framework/TAppModule.h"
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"
#include "ground/Console.h"

#include "RecordingHostControl.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using duziv_sdl2::TApplication;
using Clock = std::chrono::steady_clock;

const Clock::time_point gStart = Clock::now();
// When the main loop last called PreRunOnce, in microseconds since the start.
std::atomic<long long> gLastPreRunOnceUs{0};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  // On the console's own path, so it keeps its place among the log lines.
  logs::PrintConsoleLine(std::string("life: ") + text);
  std::fflush(stdout);
}

long long MicrosSinceStart()
{
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - gStart).count();
}

std::string Mode()
{
  const char* mode = std::getenv("LIFE_MODE");
  return mode != nullptr ? mode : "clean";
}

class LifeModule : public duziv_sdl2::TAppModule
{
 public:
  LifeModule(bool announcePolls, int passesToClose) :
      TAppModule(/*ownedByApplication=*/true),
      mAnnouncePolls(announcePolls),
      mPassesToClose(passesToClose)
  {
  }
  void Poll() override
  {
    if (mAnnouncePolls) Say("poll %s at %lld pre %lld", Name().c_str(), MicrosSinceStart(), gLastPreRunOnceUs.load());
  }
  void RequestClose() override { Say("close %s", Name().c_str()); }
  bool ReadyToExit() const override
  {
    if (mPassesToClose > 0) {
      --mPassesToClose;
      return false;
    }
    if (!mReported) {
      Say("ready %s", Name().c_str());
      mReported = true;
    }
    return true;
  }
  int Unload() override
  {
    Say("unload %s", Name().c_str());
    if (Mode() == "init-fail-late" || Mode() == "init-throw-late")
      Say("pool workers at unload %zu", duziv_sdl2::pApp->WorkerCount());
    return TAppModule::Unload();
  }

 private:
  const bool mAnnouncePolls;
  mutable int mPassesToClose;
  mutable bool mReported = false;
};

class LifeApp : public TApplication
{
 public:
  LifeApp() : TApplication("LIFE"), mMode(Mode())
  {
    // As both programs do.
    SetLogicInterval(2);
  }

  int Init(const std::vector<std::string>& args) override
  {
    if (mMode == "init-fail") return -1;
    if (mMode == "init-throw") throw std::runtime_error("init broke");
    const int framework = TApplication::Init(args);
    if (framework != 0) return framework;
    if (mMode == "init-fail-late" || mMode == "init-throw-late") {
      // The pool runs by now, and a module is loaded.
      AddLifeModule("loaded", 1, false, 0);
      if (mMode == "init-fail-late") return -1;
      throw std::runtime_error("init broke late");
    }
    if (mMode == "modules") {
      // Registered out of order: the registry orders them.
      AddLifeModule("second", 20, /*announcePolls=*/true, 0);
      AddLifeModule("first", 10, /*announcePolls=*/true, 0);
    } else if (mMode == "signal") {
      AddLifeModule("late", 2, false, 0);
      AddLifeModule("slow", 1, false, 3);
      AddLifeModule("quick", 1, false, 0);
    }
    if (mMode == "profiling") {
      mReportWatch = LogApp.Subscribers.bind([this](const logs::LogEntry& entry) {
        if (entry.Message == "======================= PROFILING =======================") ++mReports;
      });
    }
    setStatus(EApplicationState(4));
    return 0;
  }

  int PreStartup() override
  {
    if (mMode == "run-throw") throw std::runtime_error("pre-startup broke");
    return 0;
  }
  void Startup() override
  {
    if (mMode == "startup-throw") throw std::runtime_error("startup broke");
    TApplication::Startup();
  }
  void PreRunOnce() override
  {
    gLastPreRunOnceUs.store(MicrosSinceStart());
    if (mMode != "fps" || mPasses < 0) return;
    if (mPasses == 0) mFpsStart = Clock::now();
    if (++mPasses == kFpsPasses + 1) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - mFpsStart).count();
      Say("fps rate=%u passes=%d elapsed_us=%lld sleeps=%llu", FrameRate(), kFpsPasses, (long long)elapsed,
          (unsigned long long)FrameDurationSnapshot(duziv_sdl2::EFrameType::Sleep).count);
      mPasses = -1;
      terminate(duziv_sdl2::ETerminateType(0), /*graceful=*/true);
    }
  }
  int RunOnce() override
  {
    ++mLogicSteps;
    if (mMode == "loop-throw") throw std::runtime_error("loop broke");
    if (mMode == "runonce") return 7;
    if (mMode == "crash") std::raise(SIGSEGV);
    if (mMode == "clean" && mLogicSteps == 5) terminate(duziv_sdl2::ETerminateType(0), /*graceful=*/true);
    if (mMode == "modules" && mLogicSteps == 20) terminate(duziv_sdl2::ETerminateType(0), /*graceful=*/true);
    if (mMode == "profiling" && mReports.load() >= 2) terminate(duziv_sdl2::ETerminateType(0), /*graceful=*/true);
    return 0;
  }
  void OnAppStateChanged(EApplicationState state) override
  {
    TApplication::OnAppStateChanged(state);
    Say("state %d", int(state));
    if (state == EApplicationState(6)) Say("READY");
  }
  int OnExitMainLoop() override
  {
    Say("OnExitMainLoop");
    return TApplication::OnExitMainLoop();
  }
  void Destroy() override
  {
    Say("Destroy");
    TApplication::Destroy();
  }

 private:
  static constexpr int kFpsPasses = 50;

  void AddLifeModule(const std::string& name, int priority, bool announcePolls, int passesToClose)
  {
    auto* module = new LifeModule(announcePolls, passesToClose);
    if (module->InitAndLoad(name, nullptr, priority) != 0) Say("module %s did not load", name.c_str());
  }

  const std::string mMode;
  int mLogicSteps = 0;
  int mPasses = 0;
  Clock::time_point mFpsStart;
  std::atomic<int> mReports{0};
  DelegateHandle mReportWatch;
};
}  // namespace

int main(int argc, char** argv)
{
  static fwtest::RecordingHostControl host(/*echo=*/true);
  return duziv_sdl2::mainMethod<LifeApp>(argc, const_cast<const char**>(argv), host);
}
