#pragma once

// The DB thread's choice of what it runs next from its module's queue, apart from the run
// itself: which request is due, which grouped requests join it, whether its transaction is
// kept open for the next one (a retaining commit) and whether an open chain of grouped jobs
// ends before it. Pure functions of the queue and of what the caller knows of its open
// transaction, so that the rules can be tried without a database. The caller holds the
// queue's mutex around them (see TDBManager::FWorker::TakeNext).

#include "gamedb/TDBManager.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace gamedb
{
using FQueuedRequests = std::map<unsigned long, std::shared_ptr<TDBManager::DBTransaction>>;

// What the choice needs to know of the DB thread's open transaction.
struct FOpenChain
{
  // A transaction is open on the connection (a chain of retaining commits).
  bool transactionOpen = false;
  // A grouped job's retaining commit is in it: see TDBManager::ExecuteJob for what may still
  // run in it.
  bool grouped = false;
  // It may take one more retaining commit (true when none is open).
  bool mayGrow = true;
  // The options it was begun with.
  TDBManager::TransactionOptions options;
};

struct FNextJob
{
  // The request to run; with `group`, the first of them.
  std::shared_ptr<TDBManager::DBTransaction> request;
  // Two or more grouped requests run as one group, in one transaction; empty otherwise.
  std::vector<std::shared_ptr<TDBManager::DBTransaction>> group;
  // Its commit keeps the transaction open for the next job.
  bool retain = false;
  // The open chain of grouped jobs ends (with a commit) before it runs.
  bool leaveChain = false;
};

// May run in a group with the requests queued next to it: grouped, and not one that met a
// conflict in a group (which runs alone).
bool Groupable(const TDBManager::DBTransaction& request);

// The first request whose conflict pause (if any) is over at `now`; end() when none is.
// Requests that are not grouped keep their order among themselves: none is due while one
// queued before it pauses. Grouped ones may pass a paused request.
FQueuedRequests::const_iterator FirstDue(const FQueuedRequests& queue, std::chrono::steady_clock::time_point now);

// When the next conflict pause under way at `now` ends; nullopt when none is.
std::optional<std::chrono::steady_clock::time_point> NextPauseEnd(const FQueuedRequests& queue,
                                                                  std::chrono::steady_clock::time_point now);

// What runs next, given that `first` is due (from FirstDue at the same `now`). Decided
// once: a request that arrives while it runs changes nothing. A group takes only what is
// queued now, right behind the first request, at most TDBManager::GROUP_JOBS_MAX of the same
// options, and never a request the DB thread took before (one waiting in the queue between
// two runs) or one still in its conflict pause: such a request runs when its own turn comes.
FNextJob ChooseNext(const FQueuedRequests& queue, FQueuedRequests::const_iterator first,
                    std::chrono::steady_clock::time_point now, const FOpenChain& chain);
}  // namespace gamedb
