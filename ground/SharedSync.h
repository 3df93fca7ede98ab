#pragma once

// One sync to the disk (an fsync of a folder, of a log) shared by the callers that ask for it
// at about the same time. A caller asks once its writes are done, so any sync that starts
// after it asked carries them: the caller waits for such a sync instead of running one of its
// own. Under load one sync serves many callers; a caller alone syncs at once.
//
// What a caller hears, one rule for every user:
//  - true only when the first sync that started after it asked succeeded and no sync failed
//    while it waited. A sync that was already running when it asked may have started after
//    its writes and carried them, so that one's failure is the caller's too: after a failed
//    sync the system may have dropped the data it was to carry, and a later sync that
//    succeeds says nothing of it. A failure therefore reaches every caller whose data it may
//    have covered, and nobody retries it into a success.
//  - a failure is told once, to those callers: one that asks after the failed sync ended
//    starts a fresh sync and hears how that one went. A sync that ends after the caller's own
//    succeeded (another caller's) changes nothing of its answer.
//  - with false comes the failed sync's reason.
// The rule knows a caller from its ask only: a sync that failed between the caller's writes and
// its ask is not the caller's to hear. Callers therefore ask as soon as their writes are done.
//
// Lock: one mutex, taken alone and never held while the sync runs. Callers may hold locks of
// their own when they ask, as long as the sync function takes none of them.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

class TSharedSync
{
 public:
  // Makes the writes done so far durable; false with the reason when it failed. Runs on the
  // thread of the caller that starts it, one at a time, with no lock of this object held;
  // what it throws counts as a failure (with the exception's text).
  using FSync = std::function<bool(std::string& error)>;

  explicit TSharedSync(FSync sync_) : sync(std::move(sync_)) {}
  TSharedSync(const TSharedSync&) = delete;
  TSharedSync& operator=(const TSharedSync&) = delete;

  // The caller's writes are done; returns once a sync that started after this call has
  // ended, with the answer the rule above gives (the reason in `error` when false).
  bool Sync(std::string& error);
  bool Sync();

  // How many callers are inside Sync now, the one running the sync included.
  std::size_t Callers() const;

 private:
  struct FCaller;
  // The sync that covered the callers up to `through` ended: answers them, and marks every
  // caller still waiting as failed when it failed.
  void Ended_AssumesLocked(uint64_t through, bool done, const std::string& reason);

  const FSync sync;
  mutable std::mutex mutex;  // guards the fields below; taken alone
  std::condition_variable ended;
  uint64_t asked = 0;            // callers so far, numbered from 1
  std::deque<FCaller*> waiting;  // the callers not yet answered, in the order they asked
  bool running = false;
};
