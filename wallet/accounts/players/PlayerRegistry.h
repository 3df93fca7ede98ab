#pragma once

// The players in memory by user name, and the player numbers held for players being made.
//
// A number is reserved while its player is being made (its database rows written, its files
// loaded), so that two creations never pick the same one; the reservation is the registry's
// own: it is never found, listed or counted as a player, and the made player takes its place
// in one hold, so the number is never free in between.
//
// Lock: one reader-writer mutex over the players and the reservations, first of the wallet's
// data locks (after the clear gate, ClearGate.h): the registry before one player, never the
// other way. Code that holds a player never calls the registry: a deleted player leaves it
// once its deleter has let it go (EraseIfSame), and a player is made with no player held.
// Every operation holds the lock only for the map itself and locks no player, except the work
// given to Hold (start-up loading). Walkers take a Snapshot and then lock one player at a time.

#include "ground/Lockable.h"

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

class NanoPlayer;

class TPlayerRegistry
{
 public:
  using FPlayers = std::map<std::string, std::shared_ptr<NanoPlayer>>;
  // Player numbers are places 1 to this.
  static constexpr int NumberMax = 32767;

  // The player of that name; empty when there is none.
  std::shared_ptr<NanoPlayer> Find(const std::string& username) const;
  // The players of both names, read in one hold: both come from the same state of the map.
  std::pair<std::shared_ptr<NanoPlayer>, std::shared_ptr<NanoPlayer>> FindBoth(const std::string& first,
                                                                               const std::string& second) const;
  // A copy of the players, for walkers: they lock its players one at a time after the copy,
  // as a player may be held for long and the map must not wait for it.
  FPlayers Snapshot() const;
  std::size_t Count() const;

  // Puts the player in under its user name; false, and nothing changed, when the name is taken.
  bool Insert(const std::shared_ptr<NanoPlayer>& player);
  // Takes the player of that name out; returns it, or empty when there was none.
  std::shared_ptr<NanoPlayer> Erase(const std::string& username);
  // Takes the player out when its name still maps to this very object: a player put in since
  // under the same name stays. True when it was taken out.
  bool EraseIfSame(const std::shared_ptr<NanoPlayer>& player);
  // Empties the map and returns the players it held, in one hold.
  FPlayers TakeAll();

  // The lowest number that no player in the map, no reservation and no excluded number holds,
  // reserved until it is dropped or its player put in; 0 when none is free.
  int ReserveNumber(const std::set<int>& excluded);
  // Frees the number when it is still reserved.
  void DropReservation(int number);
  // The made player in place of its number's reservation. False when its name was taken
  // meanwhile: the player stays out, and the reservation is gone all the same.
  bool InsertReserved(int number, const std::shared_ptr<NanoPlayer>& player);
  // How many numbers are reserved by creations under way.
  std::size_t ReservationCount() const;

  // What work run under Hold sees of the registry: the players only, as no creation runs then.
  class FHeld
  {
   public:
    bool Contains(const std::string& username) const;
    // As TPlayerRegistry::Insert.
    bool Insert(const std::shared_ptr<NanoPlayer>& player);
    std::size_t Count() const;

   private:
    friend class TPlayerRegistry;
    explicit FHeld(FPlayers& held) : players(held) {}
    FPlayers& players;
  };
  // Runs `work` with the registry held for writing, for work that reads and fills it with
  // nothing else in between (start-up loading, which also waits for its database job meanwhile,
  // a job that must not call the registry). The work may lock a player it put in (the
  // registry before a player); it must not call the registry's other operations.
  template <typename Work>
  auto Hold(Work&& work)
  {
    ScopedLock lock(state);
    FHeld held(state->players);
    return std::forward<Work>(work)(held);
  }

 private:
  struct FState
  {
    FPlayers players;
    std::set<int> reserved;
  };
  // Guards the players and the reservations together: a reservation is taken against the
  // numbers of the players, and a made player replaces its reservation, each in one hold.
  ThreadSafeProperty<FState, std::shared_mutex> state;
};
