/*
 * Keeps each transfer token as a JSON file on the disk and keeps those files in step with the
 * tokens in memory. Saving and removing build one path from the storage directory and the token's
 * ID, and the per-token queue name lets callers order a removal after earlier writes. Loading
 * reads each file, looks up its two players, restores a web player's session where needed, and
 * lists the token with its owner before the round store gets it. Two further paths take tokens
 * away, for a reused player name and for a transfer that was never booked; both clear the owner's
 * list, the store and the file.
 */
#include "wallet/accounts/TokenFiles.h"
#include "wallet/accounts/TNanoWallet.h"

#include "wallet/accounts/base/DurableFiles.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace
{
// A token file's stem: its ID in decimal.
bool IsTokenId(const std::string& stem)
{
  // The largest 64-bit ID, 18446744073709551615, has 20 digits, so a longer stem is no ID. The
  // empty stem is refused here because the loop below would let it pass.
  if (stem.empty() || stem.size() > 20) return false;
  for (char c : stem)
    if (c < '0' || c > '9') return false;
  return true;
}
}  // namespace

std::filesystem::path token_files::Path(const std::filesystem::path& storageDir, uint64_t token)
{
  return storageDir / "Tokens" / (std::to_string(token) + TOKEN_FILE_EXTENSION);
}

// Does not wait for the token's queue itself: SaveTokenFileNow does that first, so that work
// queued earlier cannot run after this write.
bool token_files::Save(const std::filesystem::path& storageDir, const TransferToken& token)
{
  std::ostringstream out;
  Json::StyledStreamWriter writer;
  writer.write(out, token.ToJSON());
  std::string error;
  if (!durable::WriteFile(Path(storageDir, token.token), out.str(), error)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Transfer token %lu could not be saved!",
                      static_cast<unsigned long>(token.token));
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Transfer token %lu: %s",
                      static_cast<unsigned long>(token.token), error.c_str());
    return false;
  }
  return true;
}

// Sets no order of its own. Callers either queue it under Queue(token) or wait for that queue
// first; otherwise a write still queued could bring the file back.
void token_files::Remove(const std::filesystem::path& storageDir, uint64_t token)
{
  std::string error;
  if (!durable::RemoveFile(Path(storageDir, token), error))
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Transfer token %lu file could not be removed: %s",
                      static_cast<unsigned long>(token), error.c_str());
}

// Token 42 gives "token-42". The name differs per token, so the work of one token is not ordered
// against that of another.
std::string token_files::Queue(uint64_t token) { return "token-" + std::to_string(token); }

std::filesystem::path TNanoWallet::TokenFilePath(uint64_t token) const { return token_files::Path(storageDir, token); }

namespace
{
// A token file's token; empty (with the reason logged) when it cannot be read.
std::shared_ptr<TransferToken> ReadTokenFile(const std::filesystem::path& path)
{
  const std::string file = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Can't open token file %s!", file.c_str());
    return nullptr;
  }
  Json::CharReaderBuilder builder;
  Json::Value json;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &json, &errors)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Token file %s could not be parsed to JSON: %s", file.c_str(),
                      errors.c_str());
    return nullptr;
  }
  // JSON that parses may still not make a token. The exception becomes a null result, so one bad
  // file does not end the callers' walk over the directory.
  try {
    return std::make_shared<TransferToken>(TransferToken::FromJSON(json));
  } catch (const std::exception& failure) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Transfer token file %s could not be read: %s", file.c_str(),
                      failure.what());
    return nullptr;
  }
}
}  // namespace

// Tokens refer to players by name, so a new player given an old name would otherwise take over the
// earlier player's tokens. Memory is cleared first, then the files, whose tokens need not be in
// memory.
void TNanoWallet::RetireTokensOf(const std::string& name)
{
  const std::vector<std::shared_ptr<TransferToken>> stale = roundStore.TakeTokensOf(name);
  for (const auto& token : stale) {
    const std::shared_ptr<NanoPlayer> owner = Player(token->owner);
    if (owner) {
      // Held for one token's owner at a time, and released before the next owner is locked.
      ScopedLock lock(*owner);
      owner->ClearTransferToken(token->token);
    }
  }
  // The files too, those of tokens whose owner is gone included (kept on the disk at a start).
  std::error_code error;
  // With the error code given, a directory that cannot be opened yields an empty walk instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(storageDir / "Tokens", error)) {
    std::error_code kind;
    if (!entry.is_regular_file(kind) || entry.path().extension() != TOKEN_FILE_EXTENSION ||
        !IsTokenId(entry.path().stem().string()))
      continue;
    const std::shared_ptr<TransferToken> token = ReadTokenFile(entry.path());
    // Either side of the token counts: for name B, the files of A->B, B->A and B->B go, while A->C
    // stays. An unreadable file stays too, as its names are not known.
    if (!token || (token->owner != name && token->player != name)) continue;
    std::string removeError;
    if (!durable::RemoveFile(entry.path(), removeError)) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Transfer token %lu file could not be removed: %s",
                        static_cast<unsigned long>(token->token), removeError.c_str());
      continue;
    }
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "Transfer token %lu of an earlier player %s is removed: the name is given to a new player",
                      static_cast<unsigned long>(token->token), name.c_str());
  }
}

void TNanoWallet::LoadTokenFiles()
{
  // Files to delete are collected and removed after the walk, so the directory does not change
  // under its iterator.
  std::vector<std::filesystem::path> doomed;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(storageDir / "Tokens", error)) {
    std::error_code kind;
    if (!entry.is_regular_file(kind) || entry.path().extension() != TOKEN_FILE_EXTENSION) continue;
    const std::string file = entry.path().string();
    if (!IsTokenId(entry.path().stem().string())) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Weird token file %s does not have a valid token ID in its name", file.c_str());
      continue;
    }
    std::shared_ptr<TransferToken> token = ReadTokenFile(entry.path());
    if (!token) continue;
    const unsigned long id = static_cast<unsigned long>(token->token);
    const auto [owner, target] = playerRegistry.FindBoth(token->owner, token->player);
    // Checked before the owner: without a target the file goes, whether or not the owner still
    // exists.
    if (!target) {
      // The player that held the token's money is gone: nothing is left to redeem.
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Token %lu target player %s does not exist anymore, deleting it!", id, token->player.c_str());
      doomed.push_back(entry.path());
      continue;
    }
    // Only a token that leads to a separate web player needs this. One whose owner is also its
    // player may name a session as well, but none is re-created for it.
    if (token->owner != token->player && !token->session.empty()) {
      bool known = false;
      {
        ScopedLock lock(*target);
        known = target->sessions.count(token->session) != 0;
      }
      // The web player's session, so that its client can go on after a restart.
      if (!known && !CreateSession(*target, target->NewSession(token->session, /*timeout=*/false)))
        logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                          "Error re-creating session for transfer token %lu (player %s) - UID collision", id,
                          token->player.c_str());
    }
    // By now the web player's session may have been restored, but the token enters neither an
    // owner's list nor the round store.
    if (!owner) {
      // Kept on disk: it is the only record tying the target's credits to their owner.
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning, "Token %lu owner player %s does not exist anymore!", id,
                        token->owner.c_str());
      continue;
    }
    {
      // The list's object replaces the one just read, so that owner and store share a single
      // token. Files named 7 and 07 could both hold token 7; the second then resolves to the
      // object loaded from the first.
      ScopedLock lock(*owner);
      owner->LoadTransferToken(token);
      token = owner->tokens.at(token->token);  // the first of an id is kept
    }
    roundStore.PutToken(token);
    logs::Logger::Log(LogNano, logs::EVerbosity::Info, "Loaded transfer token %lu for player %s->%s", id,
                      token->owner.c_str(), token->player.c_str());
  }
  for (const auto& path : doomed) std::filesystem::remove(path, error);
}

// Undoes what MakeToken keeps while a commit is in doubt, so it must run only once the transfer is
// known not to have been booked.
void TNanoWallet::DropTokenOfUnbookedTransfer(const NanoTransaction& transaction)
{
  // A token's transfer pays its owner's credits to the web player made for it alone.
  if (transaction.type != +ENanoTransactionType::Withdraw) return;
  // A strong reference, as the store's entries are weak: the names are still read below, after the
  // token has left the owner's list and the store.
  std::shared_ptr<TransferToken> token;
  for (const auto& [id, listed] : roundStore.Tokens()) {
    const std::shared_ptr<TransferToken> each = listed.lock();
    if (each && each->owner == transaction.from && each->player == transaction.to && each->player != each->owner) {
      token = each;
      break;
    }
  }
  if (!token) return;
  const uint64_t id = token->token;
  if (const std::shared_ptr<NanoPlayer> owner = Player(token->owner)) {
    ScopedLock lock(*owner);
    owner->ClearTransferToken(id);
  }
  roundStore.EraseToken(id);
  // Queued behind any write of this token's file. The ID is captured by value, so the task does
  // not depend on the token object.
  fileWrites.Queue([this, id] { token_files::Remove(storageDir, id); }, token_files::Queue(id));
  // Becomes true only if the web player was still there, held no credits and was deleted. One with
  // a balance is never deleted here.
  bool webDeleted = false;
  const std::shared_ptr<NanoPlayer> web = Player(token->player);
  if (web) {
    ScopedLock lock(*web);
    // Empty, as nothing reached it: deleted like the web player of a token refused at once.
    webDeleted = !web->Deleted() && web->Balance().IsEmpty() && web->DeletePlayer(/*removeFromDatabase=*/true);
  }
  // Out of the map with no player held.
  if (webDeleted) playerRegistry.EraseIfSame(web);
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                    "Transfer token %lu of player %s is removed, its transfer never committed; its web player %s %s",
                    static_cast<unsigned long>(id), token->owner.c_str(), token->player.c_str(),
                    webDeleted ? "is deleted" : "stays (the dead-player removal takes it)");
}
