#include "gamedb/NextJob.h"

#include <algorithm>
#include <iterator>

namespace gamedb
{
using Clock = std::chrono::steady_clock;

bool Groupable(const TDBManager::DBTransaction& request)
{
  return request.groupable && request.transactional && !request.shareable && request.job && !request.runAlone;
}

FQueuedRequests::const_iterator FirstDue(const FQueuedRequests& queue, Clock::time_point now)
{
  bool orderedPausing = false;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const bool ordered = !it->second->groupable;
    if (ordered && orderedPausing) continue;
    if (it->second->runAfter <= now) return it;
    if (ordered) orderedPausing = true;
  }
  return queue.end();
}

std::optional<Clock::time_point> NextPauseEnd(const FQueuedRequests& queue, Clock::time_point now)
{
  std::optional<Clock::time_point> end;
  for (const auto& entry : queue) {
    if (entry.second->runAfter > now && (!end || entry.second->runAfter < *end)) end = entry.second->runAfter;
  }
  return end;
}

FNextJob ChooseNext(const FQueuedRequests& queue, FQueuedRequests::const_iterator first, Clock::time_point now,
                    const FOpenChain& chain)
{
  FNextJob next;
  const TDBManager::DBTransaction& request = *first->second;
  next.request = first->second;
  const auto behind = std::next(first);
  if (!Groupable(request)) {
    // Shareable jobs queued back to back share one transaction through retaining commits.
    next.retain = request.shareable && request.transactional && request.options == chain.options &&
                  behind != queue.end() && behind->second->shareable && behind->second->transactional && chain.mayGrow;
    // A chain that grouped jobs left open ends before work that may not read its snapshot.
    next.leaveChain = chain.grouped && chain.transactionOpen && request.transactional && !request.shareable;
    return next;
  }
  next.group.push_back(first->second);
  for (auto it = behind; it != queue.end() && next.group.size() < TDBManager::GROUP_JOBS_MAX; ++it) {
    const TDBManager::DBTransaction& member = *it->second;
    if (!Groupable(member) || member.taken || member.runAfter > now || member.options != request.options) break;
    next.group.push_back(it->second);
  }
  const bool chainable =
    std::all_of(next.group.begin(), next.group.end(), [](const auto& member) { return member->chainable; });
  next.leaveChain = chain.grouped && chain.transactionOpen && !chainable;
  // Retained even with nothing queued behind: the next chainable job is spared beginning a
  // transaction.
  next.retain = chainable && (!chain.transactionOpen || request.options == chain.options) && chain.mayGrow;
  // A group of one is a request run alone (with the group's retaining rule).
  if (next.group.size() < 2) next.group.clear();
  return next;
}
}  // namespace gamedb
