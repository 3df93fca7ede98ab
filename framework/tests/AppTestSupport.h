#pragma once

// An application for the framework's tests: the real TApplication with hooks that tests
// fill in, made the global application for its lifetime, acting on a recording host
// control only.

#include "framework/TAppModule.h"
#include "framework/TApplication.h"

#include "framework/tests/TempDir.h"

#include "RecordingHostControl.h"
#include "ground/tests/TestSupport.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fwtest
{
using State = duziv_sdl2::TApplication::EApplicationState;

// Every test process has one recorder; it outlives every application of the process.
inline RecordingHostControl& TestHost()
{
  static RecordingHostControl host;
  return host;
}

// Sets or clears an environment variable for a scope.
class ScopedEnv
{
 public:
  ScopedEnv(const char* name, const char* value) : mName(name)
  {
    if (const char* old = std::getenv(name)) mOld = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv()
  {
    if (mOld)
      setenv(mName.c_str(), mOld->c_str(), 1);
    else
      unsetenv(mName.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string mName;
  std::optional<std::string> mOld;
};

// A fresh directory, removed with its contents at the end of the scope.
using TempDir = fwtest::TempDir;

class TestApp : public duziv_sdl2::TApplication
{
 public:
  explicit TestApp(const std::string& name = "TEST") : TApplication(name)
  {
    SetHostControl(&TestHost());
    duziv_sdl2::SetGlobalApplication(this);
  }

  int RunOnce() override
  {
    ++runOnceCalls;
    return runOnce ? runOnce() : 0;
  }
  void PreRunOnce() override
  {
    if (preRunOnce) preRunOnce();
  }
  void OnAppStateChanged(EApplicationState state) override
  {
    {
      std::lock_guard lock(recordMutex);
      stateChanges.push_back(state);
      stateChangeThreads.push_back(std::this_thread::get_id());
    }
    TApplication::OnAppStateChanged(state);
  }
  bool CanExit() const override { return canExit; }
  int LoadEnvironmentVariables() override
  {
    return callFrameworkEnvironment ? TApplication::LoadEnvironmentVariables() : 0;
  }

  std::vector<State> StateChanges()
  {
    std::lock_guard lock(recordMutex);
    return stateChanges;
  }

  std::function<int()> runOnce;
  std::function<void()> preRunOnce;
  std::atomic<int> runOnceCalls{0};
  bool canExit = true;
  bool callFrameworkEnvironment = true;
  std::mutex recordMutex;
  std::vector<State> stateChanges;
  std::vector<std::thread::id> stateChangeThreads;
};

// A module that records what the framework asks of it in a shared journal.
class RecordingModule : public duziv_sdl2::TAppModule
{
 public:
  RecordingModule(std::vector<std::string>& journal, bool owned = true) : TAppModule(owned), mJournal(journal) {}
  ~RecordingModule() override
  {
    if (destroyedFlag) *destroyedFlag = true;
  }

  void Poll() override
  {
    mJournal.push_back("poll " + Name());
    if (onPoll) onPoll();
  }
  void RequestClose() override { mJournal.push_back("close " + Name()); }
  bool ReadyToExit() const override
  {
    mJournal.push_back("ready? " + Name());
    return ready;
  }
  int Load(void* data) override
  {
    mJournal.push_back("load " + Name());
    const int base = TAppModule::Load(data);
    return loadResult != 0 ? loadResult : base;
  }
  int Unload() override
  {
    mJournal.push_back("unload " + Name());
    if (throwOnUnload) throw std::runtime_error("unload failed");
    TAppModule::Unload();
    return unloadResult;
  }

  bool ready = true;
  int loadResult = 0;
  int unloadResult = 0;
  bool throwOnUnload = false;
  bool* destroyedFlag = nullptr;
  std::function<void()> onPoll;

 private:
  std::vector<std::string>& mJournal;
};
}  // namespace fwtest
