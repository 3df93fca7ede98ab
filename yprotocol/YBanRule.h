#pragma once

// Ban rules: a limit on a client's behaviour and how long a ban for breaking it would last.
// A rule is off until a configuration with a non-zero "duration" is loaded into it.

#include "config/TConfiguration.h"

#include <cstdint>
#include <filesystem>
#include <list>
#include <string>

namespace yserver
{
// {"duration": seconds}, required.
const JsonSchema& BanSchema();
// {"max-occurances": 50, "interval": 10 seconds}, both optional.
const JsonSchema& IntervalBanSchema();

class YBanRule : public TConfiguration
{
 public:
  YBanRule(const std::string& name, const std::string& description);
  YBanRule(const YBanRule&) = default;
  YBanRule& operator=(const YBanRule&) = default;
  ~YBanRule() override = default;

  void OnConfigLoaded(const std::filesystem::path& path) override;
  virtual bool ShouldBan() const = 0;

  const std::string& Name() const { return mName; }
  // 0 means the rule is off.
  uint64_t DurationMs() const { return mDurationMs; }

 protected:
  uint64_t mDurationMs = 0;
  std::string mName;
};

// Counts occurrences of an event in a sliding window.
// No lock: a client's copy is written only from the thread that delivers its messages.
class IntervalBanRule : public YBanRule
{
 public:
  IntervalBanRule(const std::string& name, const std::string& description);
  IntervalBanRule(const IntervalBanRule&) = default;
  IntervalBanRule& operator=(const IntervalBanRule&) = default;

  void OnConfigLoaded(const std::filesystem::path& path) override;
  // Records one occurrence now; occurrences older than the interval leave the list here.
  void NewOccurance();
  // More occurrences in the list than allowed, and the rule is on.
  bool ShouldBan() const override;

  uint64_t MaxOccurrences() const { return mMaxOccurrences; }
  uint64_t IntervalMs() const { return mIntervalMs; }
  const std::list<uint64_t>& Occurrences() const { return mOccurrences; }

 private:
  uint64_t mMaxOccurrences = 0;
  uint64_t mIntervalMs = 0;
  std::list<uint64_t> mOccurrences;  // monotonic ms, oldest first
};
}  // namespace yserver
