/*
 * Decides for each refusal whether it gets its own log line or is only added to a count, and hands
 * out the counts when they are due. Refused and Counts share the address table, the overflow entry
 * and the line budget under one mutex. Nothing here runs on a timer, so counts surface only when
 * the owner calls Counts.
 */
#include "foundation/RefusalLog.h"

#include <algorithm>

TRefusalLog::TRefusalLog(const FLimits& limits_) : limits(limits_) {}

void TRefusalLog::Count(FAddress& entry, Clock::time_point now)
{
  // A run of counted refusals is reported a minute after its first at the latest, and never
  // sooner than a minute after the count before.
  const bool neverReported = entry.lastReported == Clock::time_point();
  // With a last report at 0:00, a run starting at 0:20 keeps that mark and is due at 1:00; one
  // starting at 5:00 moves the mark and is due at 6:00.
  if (entry.unlogged == 0 && (neverReported || now - entry.lastReported >= ReportInterval)) entry.lastReported = now;
  ++entry.unlogged;
  entry.lastRefused = now;
}

bool TRefusalLog::Refused(const std::string& address, Clock::time_point now)
{
  std::lock_guard<std::mutex> lock(mutex);
  auto found = addresses.find(address);
  if (found == addresses.end()) {
    if (addresses.size() >= limits.addressesMax) DropQuiet_AssumesLocked(now);
    if (addresses.size() >= limits.addressesMax) {
      Count(others, now);
      return false;
    }
    found = addresses.emplace(address, FAddress{now, now, 0, 0}).first;
  }
  FAddress& entry = found->second;
  // Tested before lastRefused is updated. Counted refusals move that time too, so a steady stream
  // never regains its full lines; only a gap of a minute does that.
  if (now - entry.lastRefused >= ReportInterval) entry.loggedInFull = 0;
  // The allowance is tested first, so an address that has used it up takes no line from the shared
  // budget.
  if (entry.loggedInFull < limits.inFullPerAddress && TakeLine_AssumesLocked(now)) {
    ++entry.loggedInFull;
    entry.lastRefused = now;
    return true;
  }
  Count(entry, now);
  return false;
}

std::vector<TRefusalLog::FCount> TRefusalLog::Counts(Clock::time_point now)
{
  std::vector<FCount> due;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = addresses.begin(); it != addresses.end();) {
    FAddress& entry = it->second;
    if (entry.unlogged != 0 && now - entry.lastReported >= ReportInterval) {
      if (TakeLine_AssumesLocked(now)) {
        due.push_back({it->first, entry.unlogged});
      } else {
        // Past the minute's lines: counted with the other addresses, whose line comes at most
        // once a minute.
        others.unlogged += entry.unlogged;
        others.lastRefused = std::max(others.lastRefused, entry.lastRefused);
      }
      entry.unlogged = 0;
      entry.lastReported = now;
    }
    // Runs after the reporting step, so a quiet address whose count was just handed over leaves in
    // the same pass.
    if (entry.unlogged == 0 && now - entry.lastRefused >= ReportInterval)
      it = addresses.erase(it);
    else
      ++it;
  }
  // Placed after the loop to include counts merged during this pass. It takes no line from the
  // budget, being the one extra line allowed.
  if (others.unlogged != 0 && now - others.lastReported >= ReportInterval) {
    due.push_back({OtherAddresses, others.unlogged});
    others.unlogged = 0;
    others.lastReported = now;
  }
  return due;
}

bool TRefusalLog::TakeLine_AssumesLocked(Clock::time_point now)
{
  if (limits.linesPerMinuteMax == 0) return true;
  // The minute starts at its first line, not on a clock boundary: a line at 0:50 keeps the window
  // until 1:50.
  if (lines == 0 || now - linesFrom >= ReportInterval) {
    linesFrom = now;
    lines = 0;
  }
  if (lines >= limits.linesPerMinuteMax) return false;
  ++lines;
  return true;
}

void TRefusalLog::DropQuiet_AssumesLocked(Clock::time_point now)
{
  for (auto it = addresses.begin(); it != addresses.end();) {
    if (now - it->second.lastRefused < ReportInterval) {
      ++it;
      continue;
    }
    if (it->second.unlogged != 0) {
      if (others.unlogged == 0) others.lastReported = it->second.lastReported;
      others.unlogged += it->second.unlogged;
      others.lastRefused = std::max(others.lastRefused, it->second.lastRefused);
    }
    it = addresses.erase(it);
  }
}
