#pragma once

// The pending rows (NANO_PENDING_TRANSFERS) of committed transfers whose records the store
// now holds, deleted once the store's log is on disk (docs/durability.md, step 5). One
// thread of this object ("pending rows") makes a pass every interval: one sync of the
// store's log, then one job that deletes the rows of every record written before that sync.
// A pass that could not sync or delete leaves its rows waiting for the next one.
// Forget() drops what waits (the books were emptied, the IDs start again): a pass that took
// its rows before that deletes nothing, so a row of a reused ID is never deleted before its
// record is on disk.
//
// Life: Start() starts the thread (an interval of 0 starts none: passes run only through
// CleanNow()); Stop() (or the destructor) makes a last pass and joins it. The callbacks must
// outlive that.
//
// Threads: every member may be called from any thread. Locks: the one mutex below, never
// held while a callback runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

class TPendingRows
{
 public:
  // Makes every write the store took so far durable; false when it could not.
  using SyncStore = std::function<bool()>;
  // Deletes the rows of these IDs in one committed job, unless `stillCurrent` (called on the
  // job's thread) says the rows were forgotten meanwhile; false when it did not commit.
  using DeleteRows = std::function<bool(const std::set<uint64_t>& trids, const std::function<bool()>& stillCurrent)>;

  TPendingRows(SyncStore sync, DeleteRows remove);
  ~TPendingRows();
  TPendingRows(const TPendingRows&) = delete;
  TPendingRows& operator=(const TPendingRows&) = delete;

  void Start(std::chrono::milliseconds interval);
  // The transfer's record is written to the store (not yet synced).
  void Written(uint64_t trid);
  // One pass now; false when what waited could not be synced or deleted (it waits still).
  bool CleanNow();
  void Forget();
  void Stop();
  std::size_t Waiting() const;

 private:
  void Run(std::chrono::milliseconds interval);

  const SyncStore sync;
  const DeleteRows remove;
  mutable std::mutex mutex;  // guards the fields below
  std::condition_variable wake;
  std::set<uint64_t> waiting;
  uint64_t generation = 0;  // raised by Forget()
  bool stopping = false;
  std::thread thread;
  std::mutex passes;  // one pass at a time; taken before `mutex`
};
