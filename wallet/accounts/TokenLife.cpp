// A transfer token's life in the accounts: made with the credits it carries, and forgotten once
// redeemed. Its file is TokenFiles.cpp's.
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/TokenFiles.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "foundation/Cryptography.h"

#include <cassert>
#include <mutex>

namespace
{
constexpr std::size_t SessionIdBytes = 12;
}  // namespace

bool TNanoWallet::SaveTokenFileNow(const TransferToken& token)
{
  // After what is queued for the token, on this thread.
  fileWrites.WaitForQueue(token_files::Queue(token.token));
  return token_files::Save(storageDir, token);
}

void TNanoWallet::RemoveTokenFileNow(uint64_t token)
{
  fileWrites.WaitForQueue(token_files::Queue(token));
  token_files::Remove(storageDir, token);
}

TNanoWallet::FWebPlayer TNanoWallet::MakeWebPlayer(PlayerView& view)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  std::string playerJurisdiction;
  {
    ScopedLock lock(player);
    // The action checks again under its locks; a web player made for nothing is deleted.
    if (player.Deleted() || player.Balance().IsEmpty() || player.Type() == +ENanoPlayerType::Temp) return {};
    playerJurisdiction = player.jurisdiction;
  }
  FWebPlayer made;
  // The web player carries its token's password from its first moment: the token id is
  // drawn now.
  made.tokenId = NanoPlayer::DrawTransferTokenId();
  PlayerCreateInfo info;
  info.type = ENanoPlayerType::Temp;
  info.pass = crypto::HashSHA256(std::to_string(made.tokenId), "");
  info.jurisdiction = playerJurisdiction;
  made.player = CreatePlayer(info);
  if (made.player) made.player->Unlock();
  return made;
}

std::shared_ptr<PlayerView> TNanoWallet::WebPlayerOfToken(PlayerView& view, uint64_t token)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  std::string web;
  {
    ScopedLock lock(player);
    const std::shared_ptr<TransferToken> found = player.RedeemTransferToken(token);
    if (found && found->player != found->owner) web = found->player;
  }
  if (web.empty()) return nullptr;
  return FindPlayer(web);
}

bool TNanoWallet::DiscardWebPlayer(PlayerView& webView)
{
  NanoPlayer& web = AsPlayer(webView);
  AssertOffDBThreads();
  ScopedLock lock(web);
  if (web.Deleted()) return false;
  if (web.DeletePlayer(/*removeFromDatabase=*/true)) return true;
  // An empty Temp player: the dead-player removal tries again.
  ServerLog(logs::EVerbosity::Error, "Web player " + web.username + " of a failed transfer token stays!");
  return false;
}

TNanoWallet::FTokenMade TNanoWallet::MakeTransferToken(PlayerView& view, const Session& session,
                                                       const std::string& targetSession,
                                                       const std::shared_ptr<PlayerView>& webView, uint64_t tokenId)
{
  NanoPlayer& player = AsPlayer(view);
  const std::shared_ptr<NanoPlayer> web = AsPlayer(webView);
  AssertOffDBThreads();
  FTokenMade made;
  try {
    made = MakeToken(player, session, targetSession, web, tokenId);
  } catch (...) {
    DiscardUnusedWebPlayer(web);
    throw;
  }
  if (!made.webPlayerKept && web) made.afterAnswer = [this, web] { DiscardUnusedWebPlayer(web); };
  return made;
}

void TNanoWallet::DiscardUnusedWebPlayer(const std::shared_ptr<NanoPlayer>& web)
{
  if (!web) return;
  try {
    DiscardWebPlayer(*web);
  } catch (const std::exception& error) {
    ServerLog(logs::EVerbosity::Error, std::string("A web player of a failed transfer token stays: ") + error.what());
  }
}

TNanoWallet::FTokenMade TNanoWallet::MakeToken(NanoPlayer& player, const Session& session,
                                               const std::string& targetSession, const std::shared_ptr<NanoPlayer>& web,
                                               uint64_t tokenId)
{
  assert(player.HeldHere());
  FTokenMade made;
  if (player.Balance().IsEmpty()) {
    made.outcome = ETokenOutcome::EmptyBalance;
    return made;
  }
  if (player.Type() == +ENanoPlayerType::Temp) {
    made.outcome = ETokenOutcome::TempPlayer;
    return made;
  }
  const bool toWebPlayer = targetSession.empty();
  const std::shared_ptr<TransferToken> token =
    toWebPlayer && tokenId != 0 ? player.CreateTransferToken(tokenId) : player.CreateTransferToken();
  if (!token) {
    made.outcome = ETokenOutcome::IdCollision;
    return made;
  }
  // Whose credits it carries and where it leads are set before the token is listed: other
  // threads read a listed token's names under the list's lock alone.
  token->session = targetSession;
  if (!toWebPlayer) {
    token->player = token->owner;
  } else if (web) {
    token->player = web->username;
    token->session = crypto::GenRandID(SessionIdBytes);
  }
  if (!roundStore.InsertTokenIfFree(token)) {
    player.ClearTransferToken(token->token);
    made.outcome = ETokenOutcome::IdCollision;
    return made;
  }
  // Leaves no token anywhere: the owner's list, the token map and its file.
  bool fileWritten = false;
  const auto dropToken = [&] {
    if (fileWritten) RemoveTokenFileNow(token->token);
    player.ClearTransferToken(token->token);
    roundStore.EraseToken(token->token);
  };

  if (!toWebPlayer) {
    // On the disk before it is answered: the token outlives a crash right after its answer.
    fileWritten = SaveTokenFileNow(*token);
    if (!fileWritten) {
      dropToken();
      made.outcome = ETokenOutcome::TransferFailed;
      return made;
    }
    made.outcome = ETokenOutcome::Made;
    made.token = token;
    return made;
  }

  std::unique_lock<FPlayerMutex> webLock;
  if (web) webLock = std::unique_lock<FPlayerMutex>(web->GetMutex());
  if (!web || web->Deleted() || tokenId != token->token) {
    dropToken();
    ServerLog(logs::EVerbosity::Debug, "Error creating new player for transfer token!");
    made.outcome = ETokenOutcome::WebPlayerFailed;
    return made;
  }
  const Json::Value descriptor = web->Descriptor(false);
  const auto webSession = web->NewSession(token->session, /*timeout=*/true);
  FTransferResult moved;
  // The token is on the disk before the credits move: a crash after the transfer leaves a
  // token that brings them back, never credits on a web player nobody can redeem.
  if (CreateSession(*web, webSession) && (fileWritten = SaveTokenFileNow(*token))) {
    moved = NanoCreditTransfer(machineParameters.machineName, ENanoTransactionType::Withdraw, player.username,
                               web->username, player.Balance(), 0, "Transfer to web token");
    if (!moved.transaction)
      ServerLog(logs::EVerbosity::Warning,
                "Transfer error from player " + player.username + " to player " + web->username + "!");
  }
  if (moved.inDoubt) {
    // The credits may have moved: the token and its web player stay, so that they come back
    // by the token once the transfer is settled (an empty web player if it never committed).
    ServerLog(logs::EVerbosity::Critical, "Transfer token " + std::to_string(token->token) + " of player " +
                                            player.username + " is kept until its transfer is settled");
    made.outcome = ETokenOutcome::TransferInDoubt;
    made.token = token;
    made.webPlayerKept = true;
    return made;
  }
  const std::shared_ptr<NanoTransaction>& transaction = moved.transaction;
  if (!transaction) {
    // No credits moved: no token, and the web player goes with its session.
    dropToken();
    made.outcome = ETokenOutcome::TransferFailed;
    return made;
  }
  player.AbortHandpay();
  player.OnTransaction(*transaction, session.id, session.StreamGame());
  web->OnTransaction(*transaction, webSession->id, webSession->StreamGame());
  webLock.unlock();
  BroadcastPlayerEvent(web->username, "created", descriptor);
  made.outcome = ETokenOutcome::Made;
  made.token = token;
  made.webPlayerKept = true;
  return made;
}

void TNanoWallet::ForgetRedeemedToken(NanoPlayer& owner, uint64_t token)
{
  assert(owner.HeldHere());
  roundStore.EraseToken(token);
  owner.ClearTransferToken(token);
  fileWrites.Queue([this, token] { token_files::Remove(storageDir, token); }, token_files::Queue(token));
}
