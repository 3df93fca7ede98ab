/*
 * Holds the in-doubt transfers in a vector in order of arrival and answers questions about a
 * party, a round or a trid by scanning it. Each method locks for its own call only, so an answer
 * may be out of date by the next call. The two sets of marked trids are separate from the list:
 * forgetting a transfer leaves its marks in place.
 */
#include "wallet/accounts/ledger/TransfersInDoubt.h"

#include <algorithm>
#include <utility>

void TTransfersInDoubt::Add(FTransfer transfer)
{
  std::lock_guard<std::mutex> lock(mutex);
  waiting.push_back(std::move(transfer));
}

std::vector<TTransfersInDoubt::FTransfer> TTransfersInDoubt::Waiting() const
{
  std::lock_guard<std::mutex> lock(mutex);
  // The copied entries share their transaction objects with the list, so the list sees a change
  // made through one.
  return waiting;
}

std::size_t TTransfersInDoubt::Count() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return waiting.size();
}

bool TTransfersInDoubt::Forget(const std::set<uint64_t>& settled)
{
  std::lock_guard<std::mutex> lock(mutex);
  // Trids that are not waiting are ignored; a transfer added since the caller took its copy stays,
  // and the result is then false.
  waiting.erase(
    std::remove_if(waiting.begin(), waiting.end(),
                   [&settled](const FTransfer& each) { return settled.count(each.transaction->trid) != 0; }),
    waiting.end());
  return waiting.empty();
}

bool TTransfersInDoubt::AskForReconnect()
{
  std::lock_guard<std::mutex> lock(mutex);
  // Emptying the list does not reset the flag; only ReconnectCame does.
  if (askedForReconnect || waiting.empty()) return false;
  askedForReconnect = true;
  return true;
}

void TTransfersInDoubt::ReconnectCame()
{
  std::lock_guard<std::mutex> lock(mutex);
  askedForReconnect = false;
}

uint64_t TTransfersInDoubt::HoldingAccount(const std::string& account) const
{
  std::lock_guard<std::mutex> lock(mutex);
  uint64_t holding = 0;
  for (const FTransfer& each : waiting) {
    const NanoTransaction& transaction = *each.transaction;
    // Zero means none found yet: matching trids 12, 9, 15 leave 12, then 9, then 9.
    if ((transaction.from == account || transaction.to == account) && (holding == 0 || transaction.trid < holding))
      holding = transaction.trid;
  }
  return holding;
}

bool TTransfersInDoubt::Waits(uint64_t trid) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return std::any_of(waiting.begin(), waiting.end(),
                     [trid](const FTransfer& each) { return each.transaction->trid == trid; });
}

uint64_t TTransfersInDoubt::HoldingRound(uint64_t gid) const
{
  // Without this, round 0 would match waiting transfers whose gid is 0.
  if (gid == 0) return 0;
  std::lock_guard<std::mutex> lock(mutex);
  uint64_t holding = 0;
  for (const FTransfer& each : waiting) {
    const NanoTransaction& transaction = *each.transaction;
    if (transaction.gid == gid && (holding == 0 || transaction.trid < holding)) holding = transaction.trid;
  }
  return holding;
}

void TTransfersInDoubt::LeaveForOperator(uint64_t trid)
{
  std::lock_guard<std::mutex> lock(mutex);
  leftForOperator.insert(trid);
}

bool TTransfersInDoubt::LeftForOperator(uint64_t trid) const
{
  std::lock_guard<std::mutex> lock(mutex);
  return leftForOperator.count(trid) != 0;
}

void TTransfersInDoubt::NumberNotKept(uint64_t trid)
{
  std::lock_guard<std::mutex> lock(mutex);
  numbersNotKept.insert(trid);
}

bool TTransfersInDoubt::NumberKept(uint64_t trid) const
{
  std::lock_guard<std::mutex> lock(mutex);
  // A trid never marked counts as kept, even one that was never added.
  return numbersNotKept.count(trid) == 0;
}
