/*
 * Counts unsent bytes per client and in total; each share co-owns the common state, so it can
 * still release after the TSubnodeUnsent that made it is gone.
 */
#include "node/SubnodeUnsent.h"

#include <cassert>

namespace serverhub
{
TSubnodeUnsent::FShare::FShare(std::shared_ptr<FState> sharedState) : state(std::move(sharedState)) {}

TSubnodeUnsent::ERoom TSubnodeUnsent::FShare::Reserve(std::size_t bytes)
{
  std::lock_guard<std::mutex> lock(state->reserveMutex);
  // With 60 held and a bound of 100, 40 more bytes fit and 41 do not.
  if (held.load() + bytes > state->clientBytesMax.load()) return ERoom::OverClient;
  if (state->held.load() + bytes > state->totalBytesMax.load()) return ERoom::OverTotal;
  held.fetch_add(bytes);
  state->held.fetch_add(bytes);
  return ERoom::Taken;
}

void TSubnodeUnsent::FShare::Release(std::size_t bytes)
{
  // Releasing more than was reserved would wrap the unsigned counts.
  assert(held.load() >= bytes);
  held.fetch_sub(bytes);
  state->held.fetch_sub(bytes);
}

TSubnodeUnsent::TSubnodeUnsent(std::size_t clientBytesMax, std::size_t totalBytesMax) :
    state(std::make_shared<FState>())
{
  SetBounds(clientBytesMax, totalBytesMax);
}

void TSubnodeUnsent::SetBounds(std::size_t clientBytesMax, std::size_t totalBytesMax)
{
  // The lock keeps a reservation from seeing one old bound and one new.
  std::lock_guard<std::mutex> lock(state->reserveMutex);
  state->clientBytesMax.store(clientBytesMax);
  state->totalBytesMax.store(totalBytesMax);
}

std::shared_ptr<TSubnodeUnsent::FShare> TSubnodeUnsent::NewShare() const { return std::make_shared<FShare>(state); }

std::size_t TSubnodeUnsent::Held() const { return state->held.load(); }
}  // namespace serverhub
