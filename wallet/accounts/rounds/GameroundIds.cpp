#include "wallet/accounts/rounds/GameroundIds.h"

#include "gamedb/TGameDBSrv.h"
#include "ground/Logger.h"
#include "wallet/accounts/base/WalletJobs.h"
#include "wallet/records/WalletConstants.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace
{
const std::string GameroundIdParameter = "GAMEROUND_ID";
// Refills run one after another on the task runner.
const std::string GameroundIdRefillQueue = "gameround-ids";

// Ends a refill once, also when its task is dropped unrun (a runner that shut down drops its
// queue), so a waiter and the stop never hang.
class FGameroundIdRefill
{
 public:
  explicit FGameroundIdRefill(std::function<void(bool)> end_) : end(std::move(end_)) {}
  ~FGameroundIdRefill() { End(/*stored=*/false); }
  FGameroundIdRefill(const FGameroundIdRefill&) = delete;
  FGameroundIdRefill& operator=(const FGameroundIdRefill&) = delete;
  void End(bool stored)
  {
    if (!end) return;
    const auto once = std::move(end);
    end = nullptr;
    once(stored);
  }

 private:
  std::function<void(bool)> end;
};
}  // namespace

TGameroundIds::TGameroundIds(FStoreEnd refillStore_, FStoreEnd ownStore_, FQueueTask queueTask_, unsigned takeWaitMs) :
    refillStore(std::move(refillStore_)),
    ownStore(std::move(ownStore_)),
    queueTask(std::move(queueTask_)),
    takeWait(takeWaitMs)
{
}

TGameroundIds::~TGameroundIds() { StopRefill(); }

void TGameroundIds::Store(TGameDBSrv& db, const std::string& machine, uint64_t value)
{
  const std::string text = std::to_string(value);
  if (db._SetParam(machine, "Nano", GameroundIdParameter, text, "", "", SettingLanguage, /*writeChangeLog=*/false) !=
      text)
    throw WalletJobRetry("GAMEROUND_ID was not stored");
}

void TGameroundIds::RaiseNext(uint64_t usedGid)
{
  // A restored round's number is never given out again.
  std::lock_guard<std::mutex> lock(mutex);
  if (usedGid >= next) next = usedGid + 1;
}

uint64_t TGameroundIds::Next() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return next;
}

void TGameroundIds::SetStored(uint64_t stored)
{
  std::lock_guard<std::mutex> lock(mutex);
  next = stored < 1 ? 1 : stored;
  covered = next;
}

uint64_t TGameroundIds::Take()
{
  std::unique_lock<std::mutex> lock(mutex);
  uint64_t gid = next;
  while (gid >= covered) {
    if (refillStopped) {
      // After the stop no task stores a block: this caller stores its own, as a GameStart of
      // a stopping server is rare and must still never reuse an ID.
      const uint64_t end = gid + Block;
      if (!ownStore(end)) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Game round IDs from %lu could not be reserved!",
                          static_cast<unsigned long>(gid));
        return 0;
      }
      covered = end;
      break;
    }
    // The block is used up: wait for its refill (started here when none is in flight).
    const uint64_t endedBefore = refillsEnded;
    if (reserving == 0) {
      const uint64_t end = gid + Block;
      reserving = end;
      lock.unlock();
      QueueRefill(end);
      lock.lock();
    }
    const auto ended = [&] { return refillsEnded != endedBefore; };
    if (takeWait.count() == 0) {
      refillEnded.wait(lock, ended);
    } else if (!refillEnded.wait_for(lock, takeWait, ended)) {
      // The refill waits for the database (its commit's verdict): nothing is handed out now.
      logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                        "Game round IDs from %lu could not be reserved in time: their store waits for the database",
                        static_cast<unsigned long>(gid));
      return 0;
    }
    gid = next;
    if (gid < covered) break;
    if (refillFailed) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Game round IDs from %lu could not be reserved!",
                        static_cast<unsigned long>(gid));
      return 0;
    }
  }
  next = gid + 1;
  uint64_t refillEnd = 0;
  if (reserving == 0 && !refillStopped && covered - (gid + 1) < RefillAt) {
    refillEnd = covered + Block;
    reserving = refillEnd;
  }
  lock.unlock();
  if (refillEnd != 0) QueueRefill(refillEnd);
  return gid;
}

void TGameroundIds::QueueRefill(uint64_t end)
{
  // This object outlives the task: its stop waits until this refill has ended.
  auto refill = std::make_shared<FGameroundIdRefill>([this, end](bool stored) {
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stored && end > covered) covered = end;
      reserving = 0;
      refillFailed = !stored;
      ++refillsEnded;
      stopped = refillStopped;
      // Under the lock: once it is let go the stop may return and this object go, so nothing
      // of it is touched after.
      refillEnded.notify_all();
    }
    if (!stored && !stopped)
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Game round IDs up to %lu could not be reserved!",
                        static_cast<unsigned long>(end));
  });
  // Only the task holds the refill: a runner that shut down drops it here, which ends it.
  queueTask(
    [this, end, refill = std::move(refill)] {
      bool stopped = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = refillStopped;
      }
      if (stopped) {
        refill->End(/*stored=*/false);
        return;
      }
      refill->End(refillStore(end));
    },
    GameroundIdRefillQueue);
}

void TGameroundIds::StopRefill()
{
  std::unique_lock<std::mutex> lock(mutex);
  refillStopped = true;
  refillEnded.wait(lock, [this] { return reserving == 0; });
}

void TGameroundIds::StoreReservation(TGameDBSrv& db, const std::string& machine)
{
  uint64_t value = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A refill in flight may commit its end before or after this job: both stay covered.
    value = std::max({covered, reserving, next});
  }
  Store(db, machine, value);
}
