/*
 * Finds, adds and removes players by user name and picks free player numbers, all on one state
 * behind one reader-writer lock. Lookups and counts share the lock, while changes take it alone. A
 * creation starts with ReserveNumber and ends with InsertReserved, or with DropReservation when no
 * player comes of it.
 */
#include "wallet/accounts/players/PlayerRegistry.h"

#include "wallet/accounts/players/NanoPlayer.h"

#include <vector>

std::shared_ptr<NanoPlayer> TPlayerRegistry::Find(const std::string& username) const
{
  SharedScopedLock lock(state);
  const auto found = state->players.find(username);
  return found == state->players.end() ? nullptr : found->second;
}

std::pair<std::shared_ptr<NanoPlayer>, std::shared_ptr<NanoPlayer>> TPlayerRegistry::FindBoth(
  const std::string& first, const std::string& second) const
{
  SharedScopedLock lock(state);
  const auto foundFirst = state->players.find(first);
  const auto foundSecond = state->players.find(second);
  return {foundFirst == state->players.end() ? nullptr : foundFirst->second,
          foundSecond == state->players.end() ? nullptr : foundSecond->second};
}

TPlayerRegistry::FPlayers TPlayerRegistry::Snapshot() const
{
  SharedScopedLock lock(state);
  return state->players;
}

std::size_t TPlayerRegistry::Count() const
{
  SharedScopedLock lock(state);
  return state->players.size();
}

bool TPlayerRegistry::Insert(const std::shared_ptr<NanoPlayer>& player)
{
  ScopedLock lock(state);
  return state->players.emplace(player->username, player).second;
}

std::shared_ptr<NanoPlayer> TPlayerRegistry::Erase(const std::string& username)
{
  ScopedLock lock(state);
  const auto found = state->players.find(username);
  if (found == state->players.end()) return nullptr;
  // Moved out before the erase, which destroys the entry and the pointer in it.
  std::shared_ptr<NanoPlayer> player = std::move(found->second);
  state->players.erase(found);
  return player;
}

bool TPlayerRegistry::EraseIfSame(const std::shared_ptr<NanoPlayer>& player)
{
  ScopedLock lock(state);
  const auto found = state->players.find(player->username);
  if (found == state->players.end() || found->second != player) return false;
  // The caller's pointer keeps the player alive, so its destructor does not run under the lock.
  state->players.erase(found);
  return true;
}

TPlayerRegistry::FPlayers TPlayerRegistry::TakeAll()
{
  ScopedLock lock(state);
  FPlayers all;
  // The swap leaves the reservations as they were, and the players are let go by the caller,
  // outside the lock.
  all.swap(state->players);
  return all;
}

int TPlayerRegistry::ReserveNumber(const std::set<int>& excluded)
{
  ScopedLock lock(state);
  // One place more than NumberMax, so that a number is its own index; place 0 is never picked.
  std::vector<bool> taken(NumberMax + 1, false);
  const auto take = [&taken](long place) {
    // Numbers outside the range cannot collide with one picked here.
    if (place >= 0 && place <= NumberMax) taken[place] = true;
  };
  // Marking and reserving happen in one exclusive hold, so two creations cannot pick the same
  // number. With 1 and 2 on players, 3 reserved and 4 excluded, the result is 5.
  for (const auto& [name, player] : state->players) take(player->Instance().typeNumber);
  for (int place : state->reserved) take(place);
  for (int place : excluded) take(place);
  for (int place = 1; place <= NumberMax; ++place) {
    if (taken[place]) continue;
    state->reserved.insert(place);
    return place;
  }
  return 0;
}

void TPlayerRegistry::DropReservation(int number)
{
  ScopedLock lock(state);
  state->reserved.erase(number);
}

bool TPlayerRegistry::InsertReserved(int number, const std::shared_ptr<NanoPlayer>& player)
{
  ScopedLock lock(state);
  // In the same hold as the insert, so the number passes straight from the reservation to the
  // player, whose typeNumber ReserveNumber reads.
  state->reserved.erase(number);
  return state->players.emplace(player->username, player).second;
}

std::size_t TPlayerRegistry::ReservationCount() const
{
  SharedScopedLock lock(state);
  return state->reserved.size();
}

// The methods of FHeld take no lock: Hold already has it for writing, and a std::shared_mutex must
// not be locked again by the thread that owns it.
bool TPlayerRegistry::FHeld::Contains(const std::string& username) const { return players.count(username) != 0; }

bool TPlayerRegistry::FHeld::Insert(const std::shared_ptr<NanoPlayer>& player)
{
  return players.emplace(player->username, player).second;
}

std::size_t TPlayerRegistry::FHeld::Count() const { return players.size(); }
