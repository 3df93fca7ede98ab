#include "wallet/http/TNanoHttp.h"

#include "ground/FormatHelpers.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <cmath>

namespace
{
enum class EPayOutcome
{
  Refused,
  NoTransfer,
  Transfer
};

// What a request does with the handpay state; the refusal's text is set when it is refused.
EPayOutcome Decide(bool deposit, EHandpayBehavior behavior, bool inHandpay, NanoPlayer& player, std::string& refusal)
{
  if (deposit) {
    switch (behavior) {
      case EHandpayBehavior::OnlyAdjustHandpay:
        if (inHandpay) player.AbortHandpay();
        return EPayOutcome::NoTransfer;
      case EHandpayBehavior::HandpayMustMatch:
        if (!inHandpay) return EPayOutcome::Transfer;
        refusal = "A session is in handpay state!";
        return EPayOutcome::Refused;
      case EHandpayBehavior::AdjustHandpayOrDoTransfer:
        if (!inHandpay) return EPayOutcome::Transfer;
        player.AbortHandpay();
        return EPayOutcome::NoTransfer;
      case EHandpayBehavior::AdjustHandpayAndDoTransfer:
        if (inHandpay) player.AbortHandpay();
        return EPayOutcome::Transfer;
    }
  } else {
    switch (behavior) {
      case EHandpayBehavior::OnlyAdjustHandpay:
        if (!inHandpay) player.StartHandpay();
        return EPayOutcome::NoTransfer;
      case EHandpayBehavior::HandpayMustMatch:
        if (inHandpay) return EPayOutcome::Transfer;
        refusal = "No session is in handpay state!";
        return EPayOutcome::Refused;
      case EHandpayBehavior::AdjustHandpayOrDoTransfer:
        if (inHandpay) return EPayOutcome::Transfer;
        player.StartHandpay();
        return EPayOutcome::NoTransfer;
      case EHandpayBehavior::AdjustHandpayAndDoTransfer:
        if (!inHandpay) player.StartHandpay();
        return EPayOutcome::Transfer;
    }
  }
  refusal = "Unknown handpay behavior";
  return EPayOutcome::Refused;
}
}  // namespace

void TNanoHttp::CreditTransfer(const HttpConnectionPtr& connection, const std::string& resource,
                               const std::shared_ptr<NanoPlayer>& player, nano_request_credit_transfer& request)
{
  if (RefusedWhileSettling(connection, {player.get()})) return;
  const bool deposit = resource == "deposit";
  const double denomination = host.Denomination();
  const bool inHandpay = player->Instance().status == HANDPAY_STATUS;

  if (request.isMoney) {
    const long centsPerCredit = static_cast<long>(std::round(100 * denomination));
    // Below half a cent per credit no amount of money makes a whole credit.
    if (centsPerCredit <= 0) {
      send_with_status(connection, 406, "Money cannot be converted to credits with this denomination!");
      return;
    }
    for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
      const long money = request.amounts[slot];
      const long credits = money / centsPerCredit;
      const long leftover = money % centsPerCredit;
      request.amounts[slot] = credits;
      if (leftover != 0)
        wallet.ServerLog(logs::EVerbosity::Warning,
                         yutils::Format<512>("Converting for %s from %.2f %s to %ld credits with a denomination of "
                                             "%.2f results in %.2f leftover money.",
                                             resource.c_str(), money * 0.01, wallet.currency.c_str(), credits,
                                             denomination, leftover * 0.01));
    }
  }
  const long previousTotal = player->Balance().Total();

  const auto reply = [&](const std::shared_ptr<NanoTransaction>& transaction) {
    Json::Value body(Json::objectValue);
    body["balance"] = CreditJSON(player->Balance());
    body["transaction"] = transaction ? transaction->ToShortJSON() : Json::Value();
    body["denomination"] = denomination;
    set_signed_body(connection, body);
    send_with_status(connection, 200, "");
  };

  std::string refusal;
  const EPayOutcome outcome = Decide(deposit, request.handpayBehavior, inHandpay, *player, refusal);
  if (outcome == EPayOutcome::Refused) {
    send_with_status(connection, 406, refusal);
    return;
  }
  if (outcome == EPayOutcome::NoTransfer) {
    reply(nullptr);
    return;
  }

  TNanoWallet::FTransferResult done;
  if (deposit) {
    if (request.amounts.IsZero()) {
      send_with_status(connection, 406, "Can't pay in 0!");
      return;
    }
    done = wallet.NanoCreditTransfer(player->username, ENanoTransactionType::Deposit, request.source, player->username,
                                     request.amounts, 0, request.description);
  } else {
    const credit::CreditArray balance = player->Balance();
    if (balance.IsZero()) {
      player->AbortHandpay();
      send_with_status(connection, 406, "Nothing to pay out!");
      return;
    }
    if (request.amounts.IsZero()) request.amounts = balance;
    if (!balance.Covers(request.amounts)) {
      send_with_status(connection, 406, "Not enough credits!");
      return;
    }
    done = wallet.NanoCreditTransfer(player->username, ENanoTransactionType::Withdraw, player->username, request.source,
                                     request.amounts, 0, request.description);
  }
  const std::shared_ptr<NanoTransaction>& transaction = done.transaction;
  if (!transaction) {
    wallet.ServerLog(logs::EVerbosity::Warning,
                     std::string(deposit ? "Deposit" : "Withdraw") + " error for player " + player->username + "!");
    if (done.inDoubt)
      AnswerInDoubt(connection, done.inDoubt, "Error processing " + resource);
    else
      send_with_status(connection, 500, "Error processing " + resource);
    return;
  }

  player->AbortHandpay();
  player->OnTransaction(*transaction, "", 0);
  reply(transaction);
  const long newTotal = player->Balance().Total();
  const long requestedTotal = request.amounts.Total();
  if (!deposit && player->Balance().IsZero() && player->Type() == +ENanoPlayerType::Kiosk) {
    if (wallet.manageKioskPassword) player->SetPassword("");
    for (const auto& [id, session] : player->sessions) {
      ScopedLock lock(session->data);
      session->data.history.Clear();
    }
  }
  if (deposit)
    wallet.ServerLog(logs::EVerbosity::Info,
                     yutils::Format<512>(
                       "Pay-in success for player %s: %ld + %.2f(money) -> %ld [denomination is %.2f]",
                       player->username.c_str(), previousTotal, requestedTotal * denomination, newTotal, denomination));
  else
    wallet.ServerLog(logs::EVerbosity::Info,
                     yutils::Format<512>("Pay-out success for player %s: %ld - %s -> %ld", player->username.c_str(),
                                         previousTotal, std::to_string(requestedTotal).c_str(), newTotal));
  const long moved = deposit ? newTotal - previousTotal : previousTotal - newTotal;
  if (moved != requestedTotal)
    wallet.ServerLog(logs::EVerbosity::Warning,
                     yutils::Format<512>(deposit ? "Paid value does not exactly match for player %s: %.2f exact payin "
                                                   "requested vs %.2f actually paid"
                                                 : "Paid out value does not exactly match for player %s: %.2f exact "
                                                   "payin requested vs %.2f actually paid",
                                         player->username.c_str(), requestedTotal * denomination,
                                         (newTotal - previousTotal) * denomination));
  player->SetActive(true);
}
