/*
 * Creates and redeems transfer tokens. Both actions work in two steps: the preparation runs before
 * the session and player are locked and leaves the web player, if one is needed, in the action;
 * the action itself then runs under the locks and hands that player to the wallet. The wallet does
 * the money work, and the code here turns its outcomes into replies.
 */
#include "wallet/http/TNanoHttp.h"

#include "wallet/records/ActionMessages.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

namespace
{
const char* const TokenTransferFailed = "Could not transfer credits for the token!";
const char* const RedeemFailed = "Failed to deposit amount back to original player account";
}  // namespace

void TNanoHttp::PrepareTokenAction(FAction& action)
{
  if (action.type == +ENanoPlayerAction::TransferToken) {
    const nano_action_transfer_token request(action.body);
    // A request that names a target session needs no web player: other stays null and tokenId 0.
    if (!request.targetSession.empty()) return;
    IWallet::FWebPlayer made = wallet.MakeWebPlayer(*action.player);
    // Kept for the action, which must create the token under this same id, since the web player's
    // password depends on it.
    action.tokenId = made.tokenId;
    action.other = std::move(made.player);
    return;
  }
  if (action.type == +ENanoPlayerAction::RedeemTransferToken) {
    uint64_t id = 0;
    try {
      id = nano_action_redeem_transfer_token(action.body).token;
    } catch (const nano_parse_error&) {
      return;  // refused by the action itself
    }
    action.other = wallet.WebPlayerOfToken(*action.player, id);
  }
}

void TNanoHttp::DiscardWebPlayer(const std::shared_ptr<PlayerView>& web)
{
  // Accepts null, so a refused action that made no web player can be passed on unchecked.
  if (web) wallet.DiscardWebPlayer(*web);
}

void TNanoHttp::TransferToken(FAction& action)
{
  // The body is parsed again here; the preparation keeps only the web player and the token id.
  const nano_action_transfer_token request(action.body);
  const IWallet::FTokenMade made =
    wallet.MakeTransferToken(*action.player, *action.session, request.targetSession, action.other, action.tokenId);
  AnswerTokenMade(action.connection, made);
  if (made.afterAnswer) made.afterAnswer();
}

void TNanoHttp::AnswerTokenMade(const HttpConnectionPtr& connection, const IWallet::FTokenMade& made)
{
  using EOutcome = IWallet::ETokenOutcome;
  switch (made.outcome) {
    case EOutcome::Made:
      set_signed_body(connection, made.token->ToJSON());
      send_with_status(connection, 200, "");
      return;
    case EOutcome::EmptyBalance:
      send_with_status(connection, 406, "Transfer tokens cannot be created with a zero balance");
      return;
    case EOutcome::TempPlayer:
      send_with_status(connection, 406, "Temporary players may not create transfer tokens");
      return;
    case EOutcome::IdCollision: send_with_status(connection, 500, "Token unique ID collision!"); return;
    case EOutcome::WebPlayerFailed:
      send_with_status(connection, 500, "Error creating new player for transfer token");
      return;
    case EOutcome::TransferFailed: AnswerMoveFailed(connection, 500, TokenTransferFailed); return;
    case EOutcome::TransferInDoubt: {
      // The client learns the token it may redeem once the transfer proves committed (if it
      // never committed, the token goes with its web player).
      Json::Value settling(Json::objectValue);
      // The cast picks one Json::Value constructor; a plain uint64_t can be ambiguous where it is
      // unsigned long. For token 7 the body is {"token": 7, "settling": true}, sent with status
      // 500.
      settling["token"] = Json::UInt64(made.token->token);
      settling["settling"] = true;
      set_signed_body(connection, settling);
      send_with_status(connection, 500, TokenTransferFailed);
      return;
    }
  }
}

void TNanoHttp::RedeemTransferToken(FAction& action)
{
  // A malformed body, which the preparation let pass, throws from here.
  const nano_action_redeem_transfer_token request(action.body);
  using EOutcome = IWallet::FRedeemed::EOutcome;
  const IWallet::FRedeemed done = wallet.RedeemToken(*action.player, *action.session, request.token, action.other);
  switch (done.outcome) {
    case EOutcome::NotFound: send_with_status(action.connection, 404, "Token not found!"); return;
    case EOutcome::WebPlayerGone:
      // A 204 carries no body, so the explanation travels in the reason phrase.
      send_with_status(action.connection, 204,
                       "Player that was paid to no longer exists (probably was deleted due to reaching 0 credit "
                       "balance)");
      return;
    case EOutcome::NothingToPayIn: send_with_status(action.connection, 204, "Nothing to payin"); return;
    case EOutcome::Failed: AnswerMoveFailed(action.connection, 500, RedeemFailed); return;
    case EOutcome::InDoubt: AnswerInDoubt(action.connection, done.inDoubt, RedeemFailed); return;
    case EOutcome::Redeemed: break;
  }
  // When the amount moved is empty, the 200 goes out without a signed body.
  if (!done.moved.IsEmpty()) set_signed_body(action.connection, CreditJSON(done.moved));
  send_with_status(action.connection, 200, "");
}
