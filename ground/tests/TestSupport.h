#pragma once

// Helpers shared by the framework's tests: signals waited for under a deadline, and a
// recorder of the entries logged on a category.

#include "ground/Logger.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fwtest
{
constexpr auto kDeadline = std::chrono::seconds(20);

// A one-way signal.
class Gate
{
 public:
  void Open()
  {
    {
      std::lock_guard lock(mMutex);
      mOpen = true;
    }
    mCv.notify_all();
  }
  bool Wait()
  {
    std::unique_lock lock(mMutex);
    return mCv.wait_for(lock, kDeadline, [&] { return mOpen; });
  }
  bool IsOpen()
  {
    std::lock_guard lock(mMutex);
    return mOpen;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mOpen = false;
};

// For state that the code under test exposes but does not signal: checks it until it
// holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& condition)
{
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Every entry logged on a category, whatever the verbosity.
class LogRecorder
{
 public:
  explicit LogRecorder(logs::LogCategory& category) :
      mHandle(category.Subscribers.bind([this](const logs::LogEntry& entry) {
        std::lock_guard lock(mMutex);
        mEntries.push_back(entry);
      }))
  {
  }
  std::vector<std::string> Messages(logs::EVerbosity level) const
  {
    std::lock_guard lock(mMutex);
    std::vector<std::string> messages;
    for (const logs::LogEntry& entry : mEntries)
      if (entry.Level == level) messages.push_back(entry.Message);
    return messages;
  }
  std::size_t Count(logs::EVerbosity level, const std::string& message) const
  {
    std::size_t count = 0;
    for (const std::string& each : Messages(level))
      if (each == message) ++count;
    return count;
  }

 private:
  mutable std::mutex mMutex;
  std::vector<logs::LogEntry> mEntries;
  DelegateHandle mHandle;
};
}  // namespace fwtest
