#include "wallet/accounts/ledger/Ledger.h"

#include <mutex>

std::shared_ptr<NanoTransaction> TLedger::Find(uint64_t trid) const
{
  SharedScopedLock lock(transactions);
  const auto found = transactions->find(trid);
  return found == transactions->end() ? nullptr : found->second;
}

bool TLedger::Remember(const std::shared_ptr<NanoTransaction>& transaction, std::size_t windowMax)
{
  ScopedLock lock(transactions);
  const auto entered = transactions->emplace(transaction->trid, transaction);
  const bool held = entered.second || entered.first->second == transaction;
  // The oldest leave first; the store keeps them, and a round in progress keeps its own.
  while (transactions->size() > windowMax) transactions->erase(transactions->begin());
  return held;
}

void TLedger::RememberStored(const std::vector<std::shared_ptr<NanoTransaction>>& newest)
{
  ScopedLock lock(transactions);
  for (const auto& transaction : newest) transactions->emplace(transaction->trid, transaction);
}

TransactionMap TLedger::Snapshot() const { return transactions.getCopy(); }

std::size_t TLedger::Count() const
{
  SharedScopedLock lock(transactions);
  return transactions->size();
}

void TLedger::Clear()
{
  ScopedLock lock(transactions);
  transactions->clear();
}
