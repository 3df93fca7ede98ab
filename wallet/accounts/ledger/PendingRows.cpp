/*
 * Collects record IDs in a set and clears them in passes of one sync and one deletion. CleanNow()
 * swaps the set out, so IDs written meanwhile wait for a later pass, and merges it back on
 * failure. The generation copied with the set shows whether Forget() came in between. Stop() joins
 * the thread before its own last pass.
 */
#include "wallet/accounts/ledger/PendingRows.h"
#include "ground/ThreadName.h"

#include <utility>

TPendingRows::TPendingRows(SyncStore syncStore, DeleteRows deleteRows) :
    sync(std::move(syncStore)),
    remove(std::move(deleteRows))
{
}

TPendingRows::~TPendingRows() { Stop(); }

void TPendingRows::Start(std::chrono::milliseconds interval)
{
  std::lock_guard<std::mutex> lock(mutex);
  if (thread.joinable() || stopping || interval.count() <= 0) return;
  thread = std::thread([this, interval] { Run(interval); });
}

void TPendingRows::Written(uint64_t trid)
{
  std::lock_guard<std::mutex> lock(mutex);
  waiting.insert(trid);
}

bool TPendingRows::CleanNow()
{
  // Held through both callbacks: a second caller waits, then takes whatever is waiting by then.
  std::lock_guard<std::mutex> pass(passes);
  std::set<uint64_t> taken;
  uint64_t takenGeneration = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    taken.swap(waiting);
    takenGeneration = generation;
  }
  if (taken.empty()) return true;
  // The sync comes after every taken record was written: each of them is on disk after it.
  bool done = sync();
  if (done)
    done = remove(taken, [this, takenGeneration] {
      // Can lock on the job's thread, as the pass holds only `passes` while `remove` runs.
      std::lock_guard<std::mutex> lock(mutex);
      return generation == takenGeneration;
    });
  if (!done) {
    std::lock_guard<std::mutex> lock(mutex);
    // Merged, not assigned: if 5 and 6 failed while 7 was written, all three wait. After a
    // Forget() the taken IDs are dropped, though the pass still returns false.
    if (generation == takenGeneration) waiting.insert(taken.begin(), taken.end());
  }
  return done;
}

void TPendingRows::Forget()
{
  std::lock_guard<std::mutex> lock(mutex);
  waiting.clear();
  ++generation;
}

void TPendingRows::Stop()
{
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Once: a second stop (the owner's, after its modules went) must not reach the database.
    if (stopping) return;
    stopping = true;
  }
  wake.notify_all();
  if (thread.joinable()) thread.join();
  CleanNow();
}

std::size_t TPendingRows::Waiting() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return waiting.size();
}

void TPendingRows::Run(std::chrono::milliseconds interval)
{
  ythread::SetCurrentThreadName("pending rows");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (wake.wait_for(lock, interval, [this] { return stopping; })) return;
    }
    CleanNow();
  }
}
