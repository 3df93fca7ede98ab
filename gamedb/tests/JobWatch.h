#pragma once

// Test support: hears one database module's jobs at the module's job points
// (TDBManager::JobPoints), for tests that count the runs of a module's jobs or put a fault of
// the caller's own code around a job. A point takes one attachment at a time, while a test may
// watch several modules at once (a wallet's two; two wallets' while one replaces the other): the
// watches share one attachment per point, made at the first watch and kept for the process,
// and each hears only its own module's jobs. Tests hear the job points through JobWatch only.

#include "gamedb/TDBManager.h"

#include <functional>
#include <memory>

namespace gamedb::testing
{
class JobWatch
{
 public:
  // Told whether the job was queued by ExecuteAsync, which nobody waits for.
  using FHeard = std::function<void(bool queued)>;

  // From here until the watch goes, `submitting` runs at the module's Submitting point (on the
  // caller's thread; what it throws leaves the call, and the job neither runs nor is queued),
  // `running` at its Running point (before each run of a job); either may be empty.
  JobWatch(const TDBManager& module, FHeard submitting, FHeard running = {});
  // Stops hearing, then waits for the calls under way on other threads, so that a call never
  // outlives what it captured; never destroyed from inside one of its own calls.
  ~JobWatch();
  JobWatch(const JobWatch&) = delete;
  JobWatch& operator=(const JobWatch&) = delete;

  struct FWatched;

 private:
  std::shared_ptr<FWatched> watched;
};
}  // namespace gamedb::testing
