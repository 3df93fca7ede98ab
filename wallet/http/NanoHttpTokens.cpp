#include "wallet/http/TNanoHttp.h"

#include "foundation/Cryptography.h"
#include "wallet/records/ActionMessages.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

namespace
{
constexpr std::size_t SessionIdBytes = 12;
const char* const TokenTransferFailed = "Could not transfer credits for the token!";
}  // namespace

void TNanoHttp::PrepareTokenAction(FAction& action)
{
  if (action.type == +ENanoPlayerAction::TransferToken) {
    const nano_action_transfer_token request(action.body);
    if (!request.targetSession.empty()) return;
    std::string jurisdiction;
    {
      ScopedLock lock(*action.player);
      // The action checks again under its locks; a web player made for nothing is deleted.
      if (action.player->Deleted() || action.player->Balance().IsEmpty() ||
          action.player->Type() == +ENanoPlayerType::Temp)
        return;
      jurisdiction = action.player->jurisdiction;
    }
    // The web player carries its token's password from its first moment: the token id is
    // drawn now.
    action.tokenId = NanoPlayer::DrawTransferTokenId();
    PlayerCreateInfo info;
    info.type = ENanoPlayerType::Temp;
    info.pass = crypto::HashSHA256(std::to_string(action.tokenId), "");
    info.jurisdiction = jurisdiction;
    action.other = wallet.CreatePlayer(info);
    if (action.other) action.other->Unlock();
    return;
  }
  if (action.type == +ENanoPlayerAction::RedeemTransferToken) {
    uint64_t id = 0;
    try {
      id = nano_action_redeem_transfer_token(action.body).token;
    } catch (const nano_parse_error&) {
      return;  // refused by the action itself
    }
    std::string web;
    {
      ScopedLock lock(*action.player);
      const std::shared_ptr<::TransferToken> token = action.player->RedeemTransferToken(id);
      if (token && token->player != token->owner) web = token->player;
    }
    if (!web.empty()) action.other = FindPlayer(web);
  }
}

void TNanoHttp::DiscardWebPlayer(const std::shared_ptr<NanoPlayer>& web)
{
  if (!web) return;
  ScopedLock lock(*web);
  if (web->Deleted()) return;
  if (web->DeletePlayer(/*removeFromDatabase=*/true))
    RetirePlayer(web);
  else
    // An empty Temp player: the dead-player removal tries again.
    wallet.ServerLog(logs::EVerbosity::Error, "Web player " + web->username + " of a failed transfer token stays!");
}

void TNanoHttp::TransferToken(FAction& action)
{
  const nano_action_transfer_token request(action.body);
  NanoPlayer& player = *action.player;
  // A web player made before the locks and not used goes again, from the database too.
  std::shared_ptr<NanoPlayer> unused = action.other;
  struct FDiscard
  {
    TNanoHttp& http;
    std::shared_ptr<NanoPlayer>& web;
    ~FDiscard()
    {
      try {
        http.DiscardWebPlayer(web);
      } catch (const std::exception& error) {
        http.wallet.ServerLog(logs::EVerbosity::Error,
                              std::string("A web player of a failed transfer token stays: ") + error.what());
      }
    }
  } discard{*this, unused};

  if (player.Balance().IsEmpty()) {
    send_with_status(action.connection, 406, "Transfer tokens cannot be created with a zero balance");
    return;
  }
  if (player.Type() == +ENanoPlayerType::Temp) {
    send_with_status(action.connection, 406, "Temporary players may not create transfer tokens");
    return;
  }
  const bool toWebPlayer = request.targetSession.empty();
  const std::shared_ptr<::TransferToken> token =
    toWebPlayer && action.tokenId != 0 ? player.CreateTransferToken(action.tokenId) : player.CreateTransferToken();
  if (!token) {
    send_with_status(action.connection, 500, "Token unique ID collision!");
    return;
  }
  // Whose credits it carries and where it leads are set before the token is listed: other
  // threads read a listed token's names under the list's lock alone.
  token->session = request.targetSession;
  if (!toWebPlayer) {
    token->player = token->owner;
  } else if (action.other) {
    token->player = action.other->username;
    token->session = crypto::GenRandID(SessionIdBytes);
  }
  if (!wallet.roundStore.InsertTokenIfFree(token)) {
    player.ClearTransferToken(token->token);
    send_with_status(action.connection, 500, "Token unique ID collision!");
    return;
  }
  // Leaves no token anywhere: the owner's list, the token map and its file.
  bool fileWritten = false;
  const auto dropToken = [&] {
    if (fileWritten) RemoveTokenFileNow(token->token);
    player.ClearTransferToken(token->token);
    wallet.roundStore.EraseToken(token->token);
  };

  if (!toWebPlayer) {
    // On the disk before it is answered: the token outlives a crash right after its answer.
    fileWritten = SaveTokenFileNow(*token);
    if (!fileWritten) {
      dropToken();
      send_with_status(action.connection, 500, TokenTransferFailed);
      return;
    }
  } else {
    const std::shared_ptr<NanoPlayer> web = action.other;
    std::unique_lock<FPlayerMutex> webLock;
    if (web) webLock = std::unique_lock<FPlayerMutex>(web->GetMutex());
    if (!web || web->Deleted() || action.tokenId != token->token) {
      dropToken();
      wallet.ServerLog(logs::EVerbosity::Debug, "Error creating new player for transfer token!");
      send_with_status(action.connection, 500, "Error creating new player for transfer token");
      return;
    }
    const Json::Value descriptor = web->Descriptor(false);
    const auto session = web->NewSession(token->session, /*timeout=*/true);
    std::shared_ptr<NanoTransaction> transaction;
    uint64_t inDoubt = 0;
    // The token is on the disk before the credits move: a crash after the transfer leaves a
    // token that brings them back, never credits on a web player nobody can redeem.
    if (wallet.CreateSession(*web, session) && (fileWritten = SaveTokenFileNow(*token))) {
      transaction =
        wallet.NanoCreditTransfer(wallet.machineName, ENanoTransactionType::Withdraw, player.username, web->username,
                                  player.Balance(), 0, "Transfer to web token", {}, &inDoubt);
      if (!transaction)
        wallet.ServerLog(logs::EVerbosity::Warning,
                         "Transfer error from player " + player.username + " to player " + web->username + "!");
    }
    if (inDoubt) {
      // The credits may have moved: the token and its web player stay, so that they come back
      // by the token once the transfer is settled (an empty web player if it never committed).
      unused.reset();
      wallet.ServerLog(logs::EVerbosity::Critical, "Transfer token " + std::to_string(token->token) + " of player " +
                                                     player.username + " is kept until its transfer is settled");
      // The client learns the token it may redeem once the transfer proves committed (if it
      // never committed, the token goes with its web player).
      Json::Value settling(Json::objectValue);
      settling["token"] = Json::UInt64(token->token);
      settling["settling"] = true;
      set_signed_body(action.connection, settling);
      send_with_status(action.connection, 500, TokenTransferFailed);
      return;
    }
    if (!transaction) {
      // No credits moved: no token, and the web player goes with its session.
      dropToken();
      send_with_status(action.connection, 500, TokenTransferFailed);
      return;
    }
    unused.reset();
    player.AbortHandpay();
    player.OnTransaction(*transaction, action.session->id, action.session->StreamGame());
    web->OnTransaction(*transaction, session->id, session->StreamGame());
    webLock.unlock();
    wallet.BroadcastPlayerEvent(web->username, "created", descriptor);
  }

  set_signed_body(action.connection, token->ToJSON());
  send_with_status(action.connection, 200, "");
}

bool TNanoHttp::SaveTokenFileNow(const ::TransferToken& token)
{
  // After what is queued for the token, on this thread.
  wallet.fileWrites.WaitForQueue(TNanoWallet::TokenFileQueue(token.token));
  return wallet.SaveTokenFile(token);
}

void TNanoHttp::RemoveTokenFileNow(uint64_t token)
{
  wallet.fileWrites.WaitForQueue(TNanoWallet::TokenFileQueue(token));
  wallet.RemoveTokenFile(token);
}

void TNanoHttp::RedeemTransferToken(FAction& action)
{
  const nano_action_redeem_transfer_token request(action.body);
  NanoPlayer& player = *action.player;
  const std::shared_ptr<::TransferToken> token = player.RedeemTransferToken(request.token);
  if (!token) {
    send_with_status(action.connection, 404, "Token not found!");
    return;
  }
  Json::Value moved;
  if (token->player != token->owner) {
    const char* gone =
      "Player that was paid to no longer exists (probably was deleted due to reaching 0 credit balance)";
    // Found before the locks were taken: no player is held while the map is looked at.
    const std::shared_ptr<NanoPlayer> web = action.other;
    if (!web || web->username != token->player) {
      send_with_status(action.connection, 204, gone);
      return;
    }
    ScopedLock webLock(*web);
    if (!IsCurrent(web)) {
      send_with_status(action.connection, 204, gone);
      return;
    }
    if (web->Balance().IsEmpty()) {
      send_with_status(action.connection, 204, "Nothing to payin");
      if (web->DeletePlayer(true)) RetirePlayer(web);
      return;
    }
    uint64_t inDoubt = 0;
    const auto transaction =
      wallet.NanoCreditTransfer(wallet.machineName, ENanoTransactionType::Deposit, web->username, token->owner,
                                web->Balance(), 0, "Web token deposit", {}, &inDoubt);
    if (!transaction) {
      const char* const failed = "Failed to deposit amount back to original player account";
      if (inDoubt)
        AnswerInDoubt(action.connection, inDoubt, failed);
      else
        send_with_status(action.connection, 500, failed);
      return;
    }
    player.OnTransaction(*transaction, action.session->id, action.session->StreamGame());
    web->OnTransaction(*transaction, token->session, 0);
    // When its deletion fails the empty web player stays; the dead-player removal takes it.
    if (web->DeletePlayer(true)) RetirePlayer(web);
    moved = CreditJSON(transaction->amount);
  }
  wallet.roundStore.EraseToken(token->token);
  player.ClearTransferToken(token->token);
  const uint64_t id = token->token;
  TNanoWallet& server = wallet;
  wallet.fileWrites.Queue([&server, id] { server.RemoveTokenFile(id); }, TNanoWallet::TokenFileQueue(id));
  if (!moved.isNull()) set_signed_body(action.connection, moved);
  send_with_status(action.connection, 200, "");
}
