/*
 * Keeps four independent maps by id, and each operation does its whole work under the lock of the
 * one map it touches. Lookups hand out shared pointers or copies, so callers go on with the result
 * after the lock is released. Session and token entries are weak and must be turned into strong
 * pointers before use, while the round maps keep their objects alive. The archived rounds rely on
 * the map's ascending key order, both to drop the lowest numbers and to list the highest first.
 */
#include "wallet/accounts/rounds/RoundStore.h"

#include <utility>

// ---- Sessions -----------------------------------------------------------------------------

bool TRoundStore::InsertSessionIfAbsent(const std::shared_ptr<Session>& session)
{
  ScopedLock lock(sessions);
  // `emplace` leaves an existing entry as it is, so the check and the insertion are one step.
  return sessions->emplace(session->id, session).second;
}

void TRoundStore::EraseSession(const std::string& id)
{
  ScopedLock lock(sessions);
  sessions->erase(id);
}

std::optional<std::shared_ptr<Session>> TRoundStore::FindSession(const std::string& id) const
{
  SharedScopedLock lock(sessions);
  const auto found = sessions->find(id);
  if (found == sessions->end()) return std::nullopt;
  // The strong pointer is made under the lock and keeps the session alive for the caller, even if
  // it is erased from the list right after.
  return found->second.lock();
}

// The copy holds weak pointers, so a session can still go while a caller walks it; each entry has
// to be locked and tested.
TRoundStore::FSessionMap TRoundStore::Sessions() const { return sessions.getCopy(); }

// ---- Transfer tokens ----------------------------------------------------------------------

bool TRoundStore::InsertTokenIfFree(const std::shared_ptr<TransferToken>& token)
{
  ScopedLock lock(tokens);
  auto [entry, added] = tokens->emplace(token->token, token);
  // The entry of a token that no longer exists is free again.
  if (!added && entry->second.expired()) {
    entry->second = token;
    added = true;
  }
  return added;
}

void TRoundStore::PutToken(const std::shared_ptr<TransferToken>& token)
{
  ScopedLock lock(tokens);
  (*tokens)[token->token] = token;
}

void TRoundStore::EraseToken(uint64_t id)
{
  ScopedLock lock(tokens);
  tokens->erase(id);
}

void TRoundStore::ClearTokens()
{
  ScopedLock lock(tokens);
  tokens->clear();
}

std::vector<std::shared_ptr<TransferToken>> TRoundStore::TakeTokensOf(const std::string& name)
{
  std::vector<std::shared_ptr<TransferToken>> taken;
  ScopedLock lock(tokens);
  for (auto it = tokens->begin(); it != tokens->end();) {
    // The strong pointer keeps the token from going between the name check and its move into
    // `taken`. Entries whose token has gone give null here and stay listed; `InsertTokenIfFree`
    // can reuse them.
    std::shared_ptr<TransferToken> token = it->second.lock();
    if (token && (token->owner == name || token->player == name)) {
      taken.push_back(std::move(token));
      // `erase` returns the entry after the removed one, so the `continue` must skip the increment
      // below or that entry would be missed.
      it = tokens->erase(it);
      continue;
    }
    ++it;
  }
  return taken;
}

TRoundStore::FTokenMap TRoundStore::Tokens() const { return tokens.getCopy(); }

// ---- Rounds in progress -------------------------------------------------------------------

void TRoundStore::PutActiveRound(const std::shared_ptr<Gameround>& round)
{
  ScopedLock lock(activeRounds);
  (*activeRounds)[round->gid] = round;
}

void TRoundStore::EraseActiveRound(uint64_t gid)
{
  ScopedLock lock(activeRounds);
  activeRounds->erase(gid);
}

std::shared_ptr<Gameround> TRoundStore::FindActiveRound(uint64_t gid) const
{
  SharedScopedLock lock(activeRounds);
  const auto found = activeRounds->find(gid);
  return found == activeRounds->end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Gameround>> TRoundStore::ActiveRoundsOf(const std::string& player) const
{
  std::vector<std::shared_ptr<Gameround>> rounds;
  SharedScopedLock lock(activeRounds);
  for (const auto& [gid, round] : *activeRounds)
    if (round && round->player == player) rounds.push_back(round);
  return rounds;
}

std::size_t TRoundStore::ActiveRoundCount() const
{
  SharedScopedLock lock(activeRounds);
  return activeRounds->size();
}

TRoundStore::FRoundMap TRoundStore::ActiveRounds() const { return activeRounds.getCopy(); }

// ---- Archived rounds ----------------------------------------------------------------------

void TRoundStore::RememberArchivedRound(const std::shared_ptr<Gameround>& round, std::size_t keptMax)
{
  // The new round counts like the others: with 5 and 8 listed and `keptMax` 2, adding 9 drops 5,
  // but adding 3 drops 3 itself at once. A `keptMax` of 0 leaves the list empty.
  ScopedLock lock(archivedRounds);
  (*archivedRounds)[round->gid] = round;
  while (archivedRounds->size() > keptMax) archivedRounds->erase(archivedRounds->begin());
}

bool TRoundStore::InsertArchivedRoundIfAbsent(const std::shared_ptr<Gameround>& round)
{
  ScopedLock lock(archivedRounds);
  return archivedRounds->emplace(round->gid, round).second;
}

std::shared_ptr<Gameround> TRoundStore::FindArchivedRound(uint64_t gid) const
{
  SharedScopedLock lock(archivedRounds);
  const auto found = archivedRounds->find(gid);
  return found == archivedRounds->end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<Gameround>> TRoundStore::NewestArchivedRounds(std::size_t countMax) const
{
  std::vector<std::shared_ptr<Gameround>> rounds;
  SharedScopedLock lock(archivedRounds);
  // Walks back from the highest key: with 5, 8 and 9 listed and `countMax` 2 the result is 9, 8.
  for (auto it = archivedRounds->rbegin(); it != archivedRounds->rend() && rounds.size() < countMax; ++it)
    rounds.push_back(it->second);
  return rounds;
}

std::size_t TRoundStore::ArchivedRoundCount() const
{
  SharedScopedLock lock(archivedRounds);
  return archivedRounds->size();
}

TRoundStore::FRoundMap TRoundStore::ArchivedRounds() const { return archivedRounds.getCopy(); }

void TRoundStore::ClearRounds()
{
  {
    // The inner block releases this lock before the next one is taken. Between the two, another
    // thread can see no active rounds while the archived ones are still listed.
    ScopedLock lock(activeRounds);
    activeRounds->clear();
  }
  ScopedLock lock(archivedRounds);
  archivedRounds->clear();
}
