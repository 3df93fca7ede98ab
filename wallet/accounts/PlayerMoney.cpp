// The cashier's pay-ins and pay-outs of a player: the handpay state the request asks for, the
// amount (money converted to whole credits), the credit transfer, and what a paid player
// starts afresh with; and the handpay's cancelling. On a request worker; the caller holds the
// player, answers the result, then runs its afterAnswer.
#include "wallet/accounts/OffDBThreads.h"
#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "ground/FormatHelpers.h"
#include "wallet/records/WalletConstants.h"

#include <cassert>
#include <cmath>

namespace
{
using FCashierMoved = TNanoWallet::FCashierMoved;
using EOutcome = FCashierMoved::EOutcome;

FCashierMoved Only(EOutcome outcome)
{
  FCashierMoved result;
  result.outcome = outcome;
  return result;
}

// What a request does with the handpay state: the transfer goes on (Moved), or ends with
// the handpay adjusted (HandpayOnly), or is refused.
EOutcome Decide(bool deposit, EHandpayBehavior behavior, bool inHandpay, NanoPlayer& player)
{
  if (deposit) {
    switch (behavior) {
      case EHandpayBehavior::OnlyAdjustHandpay:
        if (inHandpay) player.AbortHandpay();
        return EOutcome::HandpayOnly;
      case EHandpayBehavior::HandpayMustMatch: return inHandpay ? EOutcome::InHandpay : EOutcome::Moved;
      case EHandpayBehavior::AdjustHandpayOrDoTransfer:
        if (!inHandpay) return EOutcome::Moved;
        player.AbortHandpay();
        return EOutcome::HandpayOnly;
      case EHandpayBehavior::AdjustHandpayAndDoTransfer:
        if (inHandpay) player.AbortHandpay();
        return EOutcome::Moved;
    }
  } else {
    switch (behavior) {
      case EHandpayBehavior::OnlyAdjustHandpay:
        if (!inHandpay) player.StartHandpay();
        return EOutcome::HandpayOnly;
      case EHandpayBehavior::HandpayMustMatch: return inHandpay ? EOutcome::Moved : EOutcome::NotInHandpay;
      case EHandpayBehavior::AdjustHandpayOrDoTransfer:
        if (inHandpay) return EOutcome::Moved;
        player.StartHandpay();
        return EOutcome::HandpayOnly;
      case EHandpayBehavior::AdjustHandpayAndDoTransfer:
        if (!inHandpay) player.StartHandpay();
        return EOutcome::Moved;
    }
  }
  return EOutcome::UnknownHandpay;
}

// Money in cents becomes whole credits, slot by slot; what is left over is logged. False when
// no amount of money makes a whole credit at the denomination.
bool ToCredits(TNanoWallet& wallet, bool deposit, TNanoWallet::FCashierRequest& request)
{
  const long centsPerCredit = static_cast<long>(std::round(100 * request.denomination));
  // Below half a cent per credit no amount of money makes a whole credit.
  if (centsPerCredit <= 0) return false;
  for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
    const long money = request.amounts[slot];
    const long credits = money / centsPerCredit;
    const long leftover = money % centsPerCredit;
    request.amounts[slot] = credits;
    if (leftover != 0)
      wallet.ServerLog(logs::EVerbosity::Warning,
                       yutils::Format<512>("Converting for %s from %.2f %s to %ld credits with a denomination of "
                                           "%.2f results in %.2f leftover money.",
                                           deposit ? "deposit" : "withdraw", money * 0.01, wallet.Currency().c_str(),
                                           credits, request.denomination, leftover * 0.01));
  }
  return true;
}

// What a pay-out asks for once the handpay allows it: all of the balance when no amount is
// named; refused when there is nothing to pay out (the handpay ends) or the balance falls short.
EOutcome CheckPayOut(NanoPlayer& player, credit::CreditArray& amounts)
{
  const credit::CreditArray balance = player.Balance();
  if (balance.IsZero()) {
    player.AbortHandpay();
    return EOutcome::NothingToPayOut;
  }
  if (amounts.IsZero()) amounts = balance;
  if (!balance.Covers(amounts)) return EOutcome::NotCovered;
  return EOutcome::Moved;
}

// The lines of a paid request, and the player's activity, once it is answered; a Kiosk paid
// out to nothing starts afresh.
void AfterPaying(TNanoWallet& wallet, NanoPlayer& player, bool deposit, long previousTotal, long requestedTotal,
                 double denomination)
{
  const long newTotal = player.Balance().Total();
  if (!deposit && player.Balance().IsZero() && player.Type() == +ENanoPlayerType::Kiosk) {
    if (wallet.Settings().manageKioskPassword) player.SetPassword("");
    for (const auto& [id, session] : player.sessions) {
      ScopedLock lock(session->data);
      session->data.history.Clear();
    }
  }
  if (deposit)
    wallet.ServerLog(logs::EVerbosity::Info,
                     yutils::Format<512>(
                       "Pay-in success for player %s: %ld + %.2f(money) -> %ld [denomination is %.2f]",
                       player.username.c_str(), previousTotal, requestedTotal * denomination, newTotal, denomination));
  else
    wallet.ServerLog(logs::EVerbosity::Info,
                     yutils::Format<512>("Pay-out success for player %s: %ld - %s -> %ld", player.username.c_str(),
                                         previousTotal, std::to_string(requestedTotal).c_str(), newTotal));
  const long moved = deposit ? newTotal - previousTotal : previousTotal - newTotal;
  if (moved != requestedTotal)
    wallet.ServerLog(logs::EVerbosity::Warning,
                     yutils::Format<512>(deposit ? "Paid value does not exactly match for player %s: %.2f exact payin "
                                                   "requested vs %.2f actually paid"
                                                 : "Paid out value does not exactly match for player %s: %.2f exact "
                                                   "payin requested vs %.2f actually paid",
                                         player.username.c_str(), requestedTotal * denomination,
                                         (newTotal - previousTotal) * denomination));
  player.SetActive(true);
}

FCashierMoved Pay(TNanoWallet& wallet, NanoPlayer& player, bool deposit, TNanoWallet::FCashierRequest request)
{
  const bool inHandpay = player.Instance().status == HANDPAY_STATUS;
  if (request.isMoney && !ToCredits(wallet, deposit, request)) return Only(EOutcome::NotConvertible);
  const long previousTotal = player.Balance().Total();
  const EOutcome allowed = Decide(deposit, request.handpay, inHandpay, player);
  if (allowed != EOutcome::Moved) return Only(allowed);
  if (deposit && request.amounts.IsZero()) return Only(EOutcome::NothingToPayIn);
  if (!deposit) {
    const EOutcome covered = CheckPayOut(player, request.amounts);
    if (covered != EOutcome::Moved) return Only(covered);
  }
  const TNanoWallet::FTransferResult moved =
    deposit ? wallet.NanoCreditTransfer(player.username, ENanoTransactionType::Deposit, request.source, player.username,
                                        request.amounts, 0, request.description)
            : wallet.NanoCreditTransfer(player.username, ENanoTransactionType::Withdraw, player.username,
                                        request.source, request.amounts, 0, request.description);
  FCashierMoved result;
  result.transaction = moved.transaction;
  if (!moved.transaction) {
    wallet.ServerLog(logs::EVerbosity::Warning,
                     std::string(deposit ? "Deposit" : "Withdraw") + " error for player " + player.username + "!");
    result.outcome = moved.inDoubt != 0 ? EOutcome::InDoubt : EOutcome::Failed;
    result.inDoubt = moved.inDoubt;
    return result;
  }
  player.AbortHandpay();
  player.OnTransaction(*moved.transaction, "", 0);
  result.outcome = EOutcome::Moved;
  result.afterAnswer = [&wallet, &player, deposit, previousTotal, requestedTotal = request.amounts.Total(),
                        denomination = request.denomination] {
    AfterPaying(wallet, player, deposit, previousTotal, requestedTotal, denomination);
  };
  return result;
}
}  // namespace

TNanoWallet::FCashierMoved TNanoWallet::PayIn(PlayerView& view, const FCashierRequest& request)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  return Pay(*this, player, /*deposit=*/true, request);
}

TNanoWallet::FCashierMoved TNanoWallet::PayOut(PlayerView& view, const FCashierRequest& request)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  return Pay(*this, player, /*deposit=*/false, request);
}

TNanoWallet::FHandpayCancelled TNanoWallet::CancelHandpay(PlayerView& view)
{
  NanoPlayer& player = AsPlayer(view);
  AssertOffDBThreads();
  assert(player.HeldHere());
  player.AbortHandpay();
  FHandpayCancelled cancelled;
  cancelled.outcome = FHandpayCancelled::EOutcome::Cancelled;
  cancelled.afterAnswer = [&player] { player.SetActive(true); };
  return cancelled;
}
