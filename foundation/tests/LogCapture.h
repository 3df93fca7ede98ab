#pragma once

#include "ground/Logger.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace nettest
{
// Collects the entries of one log category while it lives.
class LogCapture
{
 public:
  explicit LogCapture(logs::LogCategory& category) :
      handle(category.Subscribers.bind([this](const logs::LogEntry& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.emplace_back(entry.Level, entry.Message);
        changed.notify_all();
      }))
  {
  }

  bool Has(logs::EVerbosity level, const std::string& message)
  {
    std::lock_guard<std::mutex> lock(mutex);
    return HasAssumesLocked(level, message);
  }

  // Waits, under a deadline, for an entry the code logs from another thread.
  bool WaitFor(logs::EVerbosity level, const std::string& message,
               std::chrono::milliseconds deadline = std::chrono::seconds(5))
  {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return HasAssumesLocked(level, message); });
  }

  std::vector<std::string> MessagesStartingWith(const std::string& prefix)
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> found;
    for (const auto& [level, text] : entries)
      if (text.rfind(prefix, 0) == 0) found.push_back(text);
    return found;
  }

 private:
  bool HasAssumesLocked(logs::EVerbosity level, const std::string& message) const
  {
    for (const auto& [entryLevel, text] : entries)
      if (entryLevel == level && text == message) return true;
    return false;
  }

  std::mutex mutex;  // guards entries
  std::condition_variable changed;
  std::vector<std::pair<logs::EVerbosity, std::string>> entries;
  DelegateHandle handle;  // last: unbound before the entries die
};
}  // namespace nettest
