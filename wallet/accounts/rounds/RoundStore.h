#pragma once

// The wallet's lists of sessions, transfer tokens and game rounds, by id.
//
// Sessions and tokens are listed weakly: the player holds the strong reference, and an entry
// whose object has gone is as good as none. Rounds are held: a round in progress until it is
// archived, an archived one while it is among the highest numbers memory keeps (the listing
// of archived rounds shows those; the others are read from their files when asked for).
//
// Locks: each of the four lists has its own lock, and each is the last lock a thread takes.
// Callers may hold a player, a session's data or a round (GameEnd archives its round under
// the round's lock) when they call in; no operation takes any other lock while it holds a
// list's lock, nor holds two of the lists' locks at once. Callers that lock what they found
// (a round, a session's data) do so after the operation returned.

#include "ground/Lockable.h"
#include "wallet/accounts/rounds/Session.h"
#include "wallet/records/TransferToken.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

class TRoundStore
{
 public:
  using FSessionMap = std::map<std::string, std::weak_ptr<Session>>;
  using FTokenMap = std::map<uint64_t, std::weak_ptr<TransferToken>>;
  using FRoundMap = std::map<uint64_t, std::shared_ptr<Gameround>>;

  TRoundStore() = default;
  TRoundStore(const TRoundStore&) = delete;
  TRoundStore& operator=(const TRoundStore&) = delete;

  // ---- Sessions -------------------------------------------------------------------------
  // Lists the session under its id; false, nothing changed, when the id is listed already
  // (even by a session that has gone: its player has not let it go yet).
  bool InsertSessionIfAbsent(const std::shared_ptr<Session>& session);
  void EraseSession(const std::string& id);
  // Empty when the id is not listed; an empty pointer when it is listed but its session has
  // gone (a request tells the two apart: an unknown session, an expired one).
  std::optional<std::shared_ptr<Session>> FindSession(const std::string& id) const;
  // The list as it stands, for walkers that then lock one session at a time.
  FSessionMap Sessions() const;

  // ---- Transfer tokens ------------------------------------------------------------------
  // Lists the token under its id, unless a token that still exists is listed there: the
  // check and the entry are one step, so two tokens of one id never both succeed. The
  // token's names (owner, player, session) are set before it is listed: other threads read a
  // listed token's names under the list's lock alone.
  bool InsertTokenIfFree(const std::shared_ptr<TransferToken>& token);
  // Lists the token under its id, replacing what was there (start-up, from its file).
  void PutToken(const std::shared_ptr<TransferToken>& token);
  void EraseToken(uint64_t id);
  void ClearTokens();
  // Takes out of the list, in one step, the tokens that still exist and whose owner or
  // player is that name, and returns them (its owner's own list is the caller's).
  std::vector<std::shared_ptr<TransferToken>> TakeTokensOf(const std::string& name);
  FTokenMap Tokens() const;

  // ---- Rounds in progress ---------------------------------------------------------------
  // Lists the round under its number, replacing what was there.
  void PutActiveRound(const std::shared_ptr<Gameround>& round);
  void EraseActiveRound(uint64_t gid);
  std::shared_ptr<Gameround> FindActiveRound(uint64_t gid) const;
  // The rounds in progress of that player (its name as the round holds it).
  std::vector<std::shared_ptr<Gameround>> ActiveRoundsOf(const std::string& player) const;
  std::size_t ActiveRoundCount() const;
  FRoundMap ActiveRounds() const;

  // ---- Archived rounds ------------------------------------------------------------------
  // Lists the round under its number (replacing what was there), then lets the lowest
  // numbers go until at most `keptMax` remain: the listing shows the highest ones.
  void RememberArchivedRound(const std::shared_ptr<Gameround>& round, std::size_t keptMax);
  // Start-up, from the archive files (which bound their number themselves): lists the round
  // unless its number is listed already; false then, nothing changed.
  bool InsertArchivedRoundIfAbsent(const std::shared_ptr<Gameround>& round);
  std::shared_ptr<Gameround> FindArchivedRound(uint64_t gid) const;
  // The highest-numbered archived rounds, highest first, at most `countMax`.
  std::vector<std::shared_ptr<Gameround>> NewestArchivedRounds(std::size_t countMax) const;
  std::size_t ArchivedRoundCount() const;
  FRoundMap ArchivedRounds() const;

  // Forgets every round, in progress and archived (a RAM clear that emptied the books); the
  // two lists are cleared one after the other, each under its own lock.
  void ClearRounds();

 private:
  // Each guards its list alone; see the locks above.
  ThreadSafeProperty<FSessionMap, std::shared_mutex> sessions;
  ThreadSafeProperty<FTokenMap, std::mutex> tokens;
  ThreadSafeProperty<FRoundMap, std::shared_mutex> activeRounds;
  ThreadSafeProperty<FRoundMap, std::shared_mutex> archivedRounds;
};
