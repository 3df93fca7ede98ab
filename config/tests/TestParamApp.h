#pragma once

// A stand-in for the application object in the parameter tests: a parameter manager that
// makes itself the application's manager and records what reaches its hooks.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/TParamMan.h"

namespace paramtest
{
class TestParamApp : public duziv_sdl2::TParamMan
{
 public:
  TestParamApp()
  {
    // The limits are process-wide: each test starts from none, as a fresh program does.
    Limits().clear();
    duziv_sdl2::SetAppParamMan(this);
  }
  ~TestParamApp() override
  {
    SaveParams();
    duziv_sdl2::SetAppParamMan(nullptr);
  }

  Parameter OnRequestValue(const std::string& address, const std::string& name) override
  {
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      requests.push_back(address + "/" + name);
    }
    if (requestHook) return requestHook(address, name);
    return TParamMan::OnRequestValue(address, name);
  }
  void OnStoreValue(duziv_sdl2::TAppParam& param, duziv_sdl2::EParamSaveMode mode, bool flag) override
  {
    {
      std::lock_guard<std::mutex> lock(recordMutex);
      stores.push_back(param.Name() + "=" + param.Value());
    }
    TParamMan::OnStoreValue(param, mode, flag);
  }
  void OnDeleteValue(const duziv_sdl2::TAppParam& param) override
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    deletes.push_back(param.Name());
  }
  void OnStoreValues(const StoreQueue& params) override
  {
    std::vector<std::string> names;
    for (const auto& weak : params)
      if (auto param = weak.lock()) names.push_back(param->Name() + "@" + param->GetRawDomain());
    std::lock_guard<std::mutex> lock(recordMutex);
    storeBatches.push_back(names);
  }
  void OnRebootRequired() override
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    ++rebootsRequired;
  }
  void RaiseParameterAction(const std::string& action, duziv_sdl2::TAppParam* param) override
  {
    std::lock_guard<std::mutex> lock(recordMutex);
    actions.emplace_back(action, param);
  }

  // The hooks run on the callers' threads; the records below are read once the callers are done.
  std::mutex recordMutex;
  std::function<Parameter(const std::string&, const std::string&)> requestHook;
  std::vector<std::string> requests;
  std::vector<std::string> stores;
  std::vector<std::string> deletes;
  std::vector<std::vector<std::string>> storeBatches;
  int rebootsRequired = 0;
  std::vector<std::pair<std::string, duziv_sdl2::TAppParam*>> actions;
};

struct LoggedLine
{
  logs::EVerbosity level;
  std::string message;
};

// Collects the lines of the "params" category for the scope of a test.
class ParamLogCapture
{
 public:
  ParamLogCapture()
  {
    LogParams.Output = [this](const logs::LogEntry& entry) { lines.push_back({entry.Level, entry.Message}); };
  }
  ~ParamLogCapture() { LogParams.Output = nullptr; }
  ParamLogCapture(const ParamLogCapture&) = delete;
  ParamLogCapture& operator=(const ParamLogCapture&) = delete;

  std::vector<std::string> At(logs::EVerbosity level) const
  {
    std::vector<std::string> found;
    for (const auto& line : lines)
      if (line.level == level) found.push_back(line.message);
    return found;
  }
  bool AnyContains(const std::string& text) const
  {
    for (const auto& line : lines)
      if (line.message.find(text) != std::string::npos) return true;
    return false;
  }

  std::vector<LoggedLine> lines;
};
}  // namespace paramtest
