#include "wallet/http/TNanoHttp.h"

#include "foundation/Cryptography.h"
#include "wallet/records/ActionMessages.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

namespace
{
constexpr std::size_t SessionIdBytes = 12;

// The writing and the removal of one token's file run in the order queued: a token redeemed
// at once must not see its file written again after the removal.
std::string TokenFileQueue(uint64_t token)
{
  return "token-" + std::to_string(token);
}
}  // namespace

void TNanoHttp::TransferToken(FAction& action)
{
  const nano_action_transfer_token request(action.body);
  NanoPlayer& player = *action.player;
  if (player.Balance().IsEmpty()) {
    send_with_status(action.connection, 406, "Transfer tokens cannot be created with a zero balance");
    return;
  }
  if (player.Type() == +ENanoPlayerType::Temp) {
    send_with_status(action.connection, 406, "Temporary players may not create transfer tokens");
    return;
  }
  const std::shared_ptr<::TransferToken> token = player.CreateTransferToken();
  if (!token) {
    send_with_status(action.connection, 500, "Token unique ID collision!");
    return;
  }
  token->session = request.targetSession;
  {
    ScopedLock lock(wallet.tokens);
    auto [entry, added] = wallet.tokens->emplace(token->token, token);
    // The entry of a token that no longer exists is free again.
    if (!added && entry->second.expired()) {
      entry->second = token;
      added = true;
    }
    if (!added) {
      player.ClearTransferToken(token->token);
      send_with_status(action.connection, 500, "Token unique ID collision!");
      return;
    }
  }

  if (!token->session.empty()) {
    token->player = token->owner;
  } else {
    PlayerCreateInfo info;
    info.type = ENanoPlayerType::Temp;
    info.pass = crypto::HashSHA256(std::to_string(token->token), "");
    info.jurisdiction = player.jurisdiction;
    info.username.clear();
    info.nickname.clear();
    const std::shared_ptr<NanoPlayer> web = wallet.CreatePlayer(info);
    if (!web) {
      player.ClearTransferToken(token->token);
      {
        ScopedLock lock(wallet.tokens);
        wallet.tokens->erase(token->token);
      }
      wallet.ServerLog(logs::EVerbosity::Debug, "Error creating new player for transfer token!");
      send_with_status(action.connection, 500, "Error creating new player for transfer token");
      return;
    }
    token->player = web->username;
    const Json::Value descriptor = web->Descriptor(false);
    const auto session = std::make_shared<Session>(crypto::GenRandID(SessionIdBytes), web, /*timeout=*/true);
    if (wallet.CreateSession(*web, session)) {
      const auto transaction =
        wallet.NanoCreditTransfer(wallet.machineName, ENanoTransactionType::Withdraw, player.username, web->username,
                                  player.Balance(), 0, "Transfer to web token");
      if (transaction) {
        token->session = session->id;
        player.AbortHandpay();
        player.OnTransaction(*transaction, action.session->id, action.session->data.gameID);
        int webGame = 0;
        {
          ScopedLock lock(session->data);
          webGame = session->data.gameID;
        }
        web->OnTransaction(*transaction, session->id, webGame);
      } else {
        wallet.ServerLog(logs::EVerbosity::Warning,
                         "Transfer error from player " + player.username + " to player " + web->username + "!");
      }
    }
    if (token->session.empty()) {
      web->EndAllSessions();
      RetirePlayer(web);
    }
    web->Unlock();
    if (!token->session.empty()) wallet.BroadcastPlayerEvent(web->username, "created", descriptor);
  }

  set_signed_body(action.connection, token->ToJSON());
  send_with_status(action.connection, 200, "");
  const ::TransferToken copy = *token;
  TNanoWallet& server = wallet;
  wallet.QueueFileWrite([&server, copy] { server.SaveTokenFile(copy); }, TokenFileQueue(copy.token));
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
    const char* gone = "Player that was paid to no longer exists (probably was deleted due to reaching 0 credit balance)";
    std::shared_ptr<NanoPlayer> web = FindPlayer(token->player);
    if (!web) {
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
      web->DeletePlayer(true);
      RetirePlayer(web);
      return;
    }
    const auto transaction = wallet.NanoCreditTransfer(wallet.machineName, ENanoTransactionType::Deposit,
                                                       web->username, token->owner, web->Balance(), 0,
                                                       "Web token deposit");
    if (!transaction) {
      send_with_status(action.connection, 500, "Failed to deposit amount back to original player account");
      return;
    }
    player.OnTransaction(*transaction, action.session->id, action.session->data.gameID);
    web->OnTransaction(*transaction, token->session, 0);
    web->DeletePlayer(true);
    RetirePlayer(web);
    moved = CreditJSON(transaction->amount);
  }
  {
    ScopedLock lock(wallet.tokens);
    wallet.tokens->erase(token->token);
  }
  player.ClearTransferToken(token->token);
  const uint64_t id = token->token;
  TNanoWallet& server = wallet;
  wallet.QueueFileWrite([&server, id] { server.RemoveTokenFile(id); }, TokenFileQueue(id));
  if (!moved.isNull()) set_signed_body(action.connection, moved);
  send_with_status(action.connection, 200, "");
}
