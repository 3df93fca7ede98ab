/*
 * Answers a deposit or a withdrawal. The request and the host's denomination become one cashier
 * request, the wallet moves the money, and its outcome picks the reply. Refusals and failures
 * return from the switch with an unsigned status; the outcomes that break out of it get a signed
 * body built from the player's balance after the move.
 */
#include "wallet/http/TNanoHttp.h"

#include "wallet/records/CreditJson.h"

void TNanoHttp::CreditTransfer(const HttpConnectionPtr& connection, const std::string& resource,
                               const std::shared_ptr<PlayerView>& player, nano_request_credit_transfer& request)
{
  // Must come before the move: with an earlier transfer still in doubt, the balance in memory may
  // lack it.
  if (RefusedWhileSettling(connection, {player.get()})) return;
  const IWallet::FCashierRequest asked{request.handpayBehavior, request.isMoney, host.Denomination(),
                                       request.amounts,         request.source,  request.description};
  // Every resource name other than "deposit" pays out, so a new name routed here would withdraw.
  const IWallet::FCashierMoved done =
    resource == "deposit" ? wallet.PayIn(*player, asked) : wallet.PayOut(*player, asked);
  using EOutcome = IWallet::FCashierMoved::EOutcome;
  switch (done.outcome) {
    case EOutcome::NotConvertible:
      return send_with_status(connection, 406, "Money cannot be converted to credits with this denomination!");
    case EOutcome::InHandpay: return send_with_status(connection, 406, "A session is in handpay state!");
    case EOutcome::NotInHandpay: return send_with_status(connection, 406, "No session is in handpay state!");
    case EOutcome::UnknownHandpay: return send_with_status(connection, 406, "Unknown handpay behavior");
    case EOutcome::NothingToPayIn: return send_with_status(connection, 406, "Can't pay in 0!");
    case EOutcome::NothingToPayOut: return send_with_status(connection, 406, "Nothing to pay out!");
    case EOutcome::NotCovered: return send_with_status(connection, 406, "Not enough credits!");
    case EOutcome::Failed: return AnswerMoveFailed(connection, 500, "Error processing " + resource);
    case EOutcome::InDoubt: return AnswerInDoubt(connection, done.inDoubt, "Error processing " + resource);
    case EOutcome::HandpayOnly:
    case EOutcome::Moved: break;
  }
  Json::Value body(Json::objectValue);
  body["balance"] = CreditJSON(player->Balance());
  // The member is present even without a transaction, as a JSON null.
  body["transaction"] = done.transaction ? done.transaction->ToShortJSON() : Json::Value();
  body["denomination"] = asked.denomination;
  set_signed_body(connection, body);
  send_with_status(connection, 200, "");
  // Runs only after the reply has been sent, and may be unset.
  if (done.afterAnswer) done.afterAnswer();
}
