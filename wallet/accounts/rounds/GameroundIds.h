#pragma once

// The game-round IDs that GameStarts hand out, reserved ahead in the database.
//
// The parameter GAMEROUND_ID (at the machine's address) holds the first ID a start may
// hand out. IDs are reserved in blocks: before the first ID of a block is handed out, the
// block's end is stored and committed, so no ID is ever handed out twice, also across a
// crash. Once fewer than RefillAt IDs of the block are left, the next block is stored in the
// background (a task on the task runner), so a GameStart waits for the database only when the
// IDs run out before that store committed (the first one after a start, or a database that is
// slower than the rounds).
// A block outlasts the players' module's queue under load (its jobs measured up to 3.4 s
// behind each other with the machine busy): half a block is five seconds at a hundred
// GameStarts a second. A start skips what the block before it left unused.
//
// Life: StopRefill (or the destructor) waits for the refill in flight, and none starts after
// it; a take past the block then stores its own block. The owner stops it before the players'
// module closes: the stores and the task queue it was given must work until then.
//
// Lock: one mutex over the IDs and the refills' state, guarding the hand-out of IDs. It is
// taken after a player's and a session's locks, and inside a RAM clear's job
// (StoreReservation). It is never held while waiting for a database job, except by a take
// after the stop (which stores its block itself): a refill's store and the queueing of its
// task run without it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TGameDBSrv;

class TGameroundIds
{
 public:
  static constexpr uint64_t Block = 1000;
  static constexpr uint64_t RefillAt = Block / 2;
  static_assert(RefillAt > 0 && RefillAt < Block, "the refill starts while IDs of the block are left");

  // Stores a block's end as GAMEROUND_ID on the players' module and waits for it: true only
  // once it is committed.
  using FStoreEnd = std::function<bool(uint64_t end)>;
  // Queues the task on the task runner, behind the tasks queued before under the same name; a
  // runner that has shut down drops it unrun.
  using FQueueTask = std::function<void(std::function<void()> task, const std::string& queueName)>;

  // `refillStore` stores a refill's block, on the refill's task (queued by `queueTask`);
  // `ownStore` the block a take stores itself after the stop, on the taking thread. A take waits
  // at most `takeWaitMs` (0: without a bound) for a refill: a refill whose commit's answer was
  // lost waits for its verdict, and its block is not stored again meanwhile.
  TGameroundIds(FStoreEnd refillStore, FStoreEnd ownStore, FQueueTask queueTask, unsigned takeWaitMs = 0);
  ~TGameroundIds();
  TGameroundIds(const TGameroundIds&) = delete;
  TGameroundIds& operator=(const TGameroundIds&) = delete;

  // Start-up: IDs continue from the stored value (nothing beyond it is reserved yet).
  void SetStored(uint64_t stored);
  // A new round ID; 0 when its block could not be stored (nothing was handed out). Not on
  // the players' DB thread: it may wait for a job there.
  uint64_t Take();
  // Keeps the game-round counter above a round number in use.
  void RaiseNext(uint64_t usedGid);
  // The ID the next take hands out, unless its block cannot be stored.
  uint64_t Next() const;
  // Waits for the round-ID refill in flight; none starts after it.
  void StopRefill();
  // Stores the reservation again inside a job (one that deleted the parameters); throws
  // WalletJobRetry when the database does not take it.
  void StoreReservation(TGameDBSrv& db, const std::string& machine);
  // Stores `value` as the machine's GAMEROUND_ID inside a job; throws WalletJobRetry when
  // the database does not take it.
  static void Store(TGameDBSrv& db, const std::string& machine, uint64_t value);

 private:
  // Queues the background store of the block ending at `end`, once `reserving` says so;
  // called without the mutex (a dropped task ends the refill at once).
  void QueueRefill(uint64_t end);

  const FStoreEnd refillStore;
  const FStoreEnd ownStore;
  const FQueueTask queueTask;
  const std::chrono::milliseconds takeWait;
  // Guards the fields below and the hand-out of IDs (see the lock rule above).
  mutable std::mutex mutex;
  // Notified when a refill has ended, stored or not.
  std::condition_variable refillEnded;
  uint64_t next = 1;
  // IDs below it are covered by the stored GAMEROUND_ID (0: nothing reserved).
  uint64_t covered = 0;
  // The end the refill in flight (queued or running) stores; 0: none in flight.
  uint64_t reserving = 0;
  // Refills ended so far, and whether the last one failed.
  uint64_t refillsEnded = 0;
  bool refillFailed = false;
  // Set by the stop: no refill starts any more.
  bool refillStopped = false;
};
