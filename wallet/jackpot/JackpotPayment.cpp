// A win decided: the level marked won, and the win paid into the account that played the round
// (or the dead players'), tried again when it fails.
#include "wallet/jackpot/TNanoJackpot.h"

#include "wallet/accounts/JackpotWallet.h"
#include "wallet/accounts/players/PlayerView.h"
#include "wallet/jackpot/JackpotParts.h"
#include "wallet/records/WalletConstants.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using ekvar::jackpot::JackpotLevel;
using logs::EVerbosity;
using logs::Logger;

namespace
{
// The credit type in which wins are paid.
constexpr credit::CreditType PAYOUT_CREDIT_TYPE = credit::CreditType(2);

using FWork = TNanoJackpot::FWork;

// The account a win is paid to, held over its payment: the player that won, locked, or none
// (the win goes to DEAD_PLAYERS).
struct FPayee
{
  std::shared_ptr<PlayerView> player;
  std::unique_lock<FPlayerMutex> lock;
  // False when the database could not say whether the player of the winner's name is the
  // winner: nothing is paid.
  bool identified = true;

  void Drop()
  {
    lock.unlock();
    player.reset();
  }
};

// The account that won, held over the payment: a deletion either came before it (the account
// is gone: it carried the player's money over to DEAD_PLAYERS, and the win goes the same way)
// or waits for it.
FPayee HoldWinner(IJackpotWallet& wallet, const FWork& payment)
{
  FPayee payee;
  payee.player = payment.winner ? payment.winner->lock() : wallet.FindPlayer(payment.username);
  if (!payee.player) return payee;
  payee.lock = std::unique_lock<FPlayerMutex>(payee.player->GetMutex());
  if (payee.player->Deleted()) payee.Drop();
  return payee;
}

// A win read back from the store names its winner by name only: an account that has the
// winner's name or number since is not the winner, and the database tells them apart.
void IdentifyWinner(IJackpotWallet& wallet, const FWork& payment, FPayee& payee)
{
  if (!payee.player || payment.winner) return;
  const std::optional<bool> played = wallet.PlayedRound(payment.username, payment.gid);
  payee.identified = played.has_value();
  if (!played.value_or(true)) payee.Drop();
}

// The win paid into the payee's account, or DEAD_PLAYERS' without one; nothing when the payee
// is not identified. An exception is a failed payment like any other: nothing returned, so
// nothing was booked.
IJackpotWallet::FWinPaid Pay(IJackpotWallet& wallet, const FWork& payment, const FPayee& payee)
{
  if (!payee.identified) return {};
  const std::string& account = payee.player ? payment.username : DEAD_PLAYER_CLIENT_IP;
  if (!payee.player)
    Logger::Log(LogNano, EVerbosity::Warning,
                "Jackpot %s won by %s (game round %lu) goes to %s: the player was deleted", payment.levelName.c_str(),
                payment.username.c_str(), static_cast<unsigned long>(payment.gid), account.c_str());
  try {
    return wallet.PayJackpotWin(
      account, credit::CreditArray(PAYOUT_CREDIT_TYPE, static_cast<long>(payment.credits)), payment.gid,
      "Jackpot won (" + payment.levelName + ")",
      payment.winKey.empty() ? std::vector<std::string>{} : std::vector<std::string>{payment.winKey});
  } catch (const std::exception& error) {
    Logger::Log(LogNano, EVerbosity::Error, "Jackpot payment of %lu for player %s failed: %s",
                static_cast<unsigned long>(payment.credits), payment.username.c_str(), error.what());
  }
  return {};
}

// The paid win reaches the winner's balance and streams, and then the general streams.
void Announce(IJackpotWallet& wallet, IJackpotHost& host, const FWork& payment, FPayee& payee,
              const NanoTransaction& paid)
{
  if (payee.player) wallet.WinReached(*payee.player, paid);
  if (payee.lock.owns_lock()) payee.lock.unlock();
  Json::Value context(Json::objectValue);
  context["player"] = payment.username;
  context["level"] = Json::UInt(payment.levelId);
  context["amount"] = Json::UInt64(payment.credits);
  host.BroadcastEvent("jackpot-won", context);
}

void ReportUnpaid(const FWork& payment, unsigned tries)
{
  Logger::Log(
    LogNano, EVerbosity::Critical, "Jackpot %s won by %s (game round %lu) is unpaid: %lu credits after %u tries!%s",
    payment.levelName.c_str(), payment.username.c_str(), static_cast<unsigned long>(payment.gid),
    static_cast<unsigned long>(payment.credits), tries, payment.winKey.empty() ? "" : " It is paid at the next start.");
}

// A clear that could not tell whether it committed sealed the gate until the next start.
void ReportSealed(const FWork& payment)
{
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s won by %s (game round %lu) is unpaid: %lu credits; the wallet serves no money work "
              "until it starts again!",
              payment.levelName.c_str(), payment.username.c_str(), static_cast<unsigned long>(payment.gid),
              static_cast<unsigned long>(payment.credits));
}

// It may have been paid: another try could pay it twice. Its settling books it (and removes the
// win's record with it); if it never committed, the record pays it at the next start.
void ReportPaymentInDoubt(const FWork& payment)
{
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s won by %s (game round %lu): the database could not say whether its payment of %lu "
              "credits was committed; it is not tried again%s",
              payment.levelName.c_str(), payment.username.c_str(), static_cast<unsigned long>(payment.gid),
              static_cast<unsigned long>(payment.credits),
              payment.winKey.empty() ? "" : ", and is paid at the next start if it was not committed");
}
}  // namespace

void TNanoJackpot::OnCheckResult(const std::shared_ptr<JackpotLevel>& level, const FWork& work,
                                 const FCheckResult& check, bool retried, const TClearGate::QueuedPass& pass)
{
  const std::string& username = work.username;
  const uint64_t gid = work.gid;
  if (check.result == CHECK_AGAIN) {
    if (!retried) {
      std::lock_guard<std::mutex> lock(lifetime->mutex);
      ++lifetime->checksAwaited;
    }
    if (auto sync = SyncTask()) sync->Disable();
    auto again = std::make_shared<FWork>();
    again->kind = FWork::EKind::Check;
    again->levels = {level};
    again->username = username;
    again->gid = gid;
    again->winner = work.winner;
    if (ContributionsCounted()) again->id = NewWorkId();
    if (!ScheduleRetry("JP check for " + username, again)) {
      Logger::Log(LogNano, EVerbosity::Warning, "Jackpot check of %s for %s in game round %lu dropped: stopping.",
                  level->Name().c_str(), username.c_str(), static_cast<unsigned long>(gid));
      CheckRetryEnded();
    }
    return;
  }
  if (retried) CheckRetryEnded();
  if (check.result != CHECK_WON) return;

  level->Win();
  if (auto sync = SyncTask()) sync->EnableAndExecuteImmediate();
  const std::optional<uint64_t> credits = CentsToCredits(check.wonCents, host.Denomination());
  if (!credits || *credits == 0) {
    Logger::Log(LogNano, EVerbosity::Error, "Error paying in jackpot of %lu for player %s!",
                static_cast<unsigned long>(credits.value_or(0)), username.c_str());
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s won by %s (game round %lu) for %ld cents cannot be paid in credits!", level->Name().c_str(),
                username.c_str(), static_cast<unsigned long>(gid), static_cast<long>(check.wonCents));
    return;
  }
  const std::optional<int64_t> paidCents = CreditsToCents(static_cast<int64_t>(*credits), host.Denomination());
  if (paidCents && *paidCents != check.wonCents)
    Logger::Log(LogNano, EVerbosity::Warning,
                "Jackpot %s won by %s for %ld cents pays %lu credits; %ld cents do not make a whole credit.",
                level->Name().c_str(), username.c_str(), static_cast<long>(check.wonCents),
                static_cast<unsigned long>(*credits), static_cast<long>(check.wonCents - *paidCents));
  auto payment = std::make_shared<FWork>();
  payment->kind = FWork::EKind::Payment;
  payment->levelName = level->Name();
  payment->levelId = level->id;
  payment->username = username;
  payment->gid = gid;
  payment->credits = *credits;
  payment->winKey = check.winKey;
  payment->winner = work.winner;
  PayWin(payment, 1, pass);
}

void TNanoJackpot::PayWin(const std::shared_ptr<FWork>& payment, unsigned tryNumber,
                          const TClearGate::QueuedPass& running)
{
  // Money work, with a pass of the clear gate (ClearGate.h): through the queued pass of the
  // work that pays (a RAM clear closed since waits for this payment), or one had without
  // waiting. The jackpot's queue never waits for a clear: one on its way is waited for by
  // trying again later, and the win is paid on the books the clear leaves.
  const TClearGate::Pass pass = running ? running.Enter() : wallet.ClearGate().TryEnter();
  if (!pass) {
    if (wallet.ClearGate().Sealed()) return ReportSealed(*payment);
    return WaitToPay(payment, tryNumber, "the RAM clear under way", payment->waitedForClear);
  }
  FPayee payee = HoldWinner(wallet, *payment);
  // The account may be gone from the database already: paid now, the win would land on counters
  // no start loads, and only the deletion's settling carries them on. It waits, its record
  // kept (a stop before its payment leaves it to the next start), and is tried again.
  if (payee.player && payee.player->DeletionInDoubt()) {
    payee.lock.unlock();
    return WaitToPay(payment, tryNumber, "the deletion of the player to be settled", payment->waitedForDeletion);
  }
  IdentifyWinner(wallet, *payment, payee);
  const IJackpotWallet::FWinPaid paid = Pay(wallet, *payment, payee);
  if (paid.transaction) return Announce(wallet, host, *payment, payee, *paid.transaction);
  if (payee.lock.owns_lock()) payee.lock.unlock();
  if (paid.inDoubt) return ReportPaymentInDoubt(*payment);
  PayAgainLater(payment, tryNumber);
}

void TNanoJackpot::WaitToPay(const std::shared_ptr<FWork>& payment, unsigned tryNumber, const char* what, bool& told)
{
  // What is under way first: the payment is tried again later (said once), its try not counted.
  payment->payTries = tryNumber - 1;
  if (!told)
    Logger::Log(LogNano, EVerbosity::Warning,
                "Jackpot %s won by %s (game round %lu) waits for %s: %lu credits are paid after it",
                payment->levelName.c_str(), payment->username.c_str(), static_cast<unsigned long>(payment->gid), what,
                static_cast<unsigned long>(payment->credits));
  told = true;
  if (!ScheduleRetry("JP payment for " + payment->username, payment)) ReportUnpaid(*payment, tryNumber - 1);
}

void TNanoJackpot::PayAgainLater(const std::shared_ptr<FWork>& payment, unsigned tryNumber)
{
  Logger::Log(LogNano, EVerbosity::Error, "Error paying in jackpot of %lu for player %s!",
              static_cast<unsigned long>(payment->credits), payment->username.c_str());
  // A transfer that returned nothing with a known outcome did not commit (nor did one never
  // made, its winner not known): trying again cannot pay twice. The try holds a queued pass
  // from now on, so a RAM clear closed meanwhile waits for it.
  if (tryNumber < PAYMENT_TRY_COUNT_MAX) {
    payment->payTries = tryNumber;
    payment->pass = wallet.ClearGate().PassForQueue();
    if (ScheduleRetry("JP payment for " + payment->username, payment)) return;
  }
  ReportUnpaid(*payment, tryNumber);
}

std::shared_ptr<FWork> TNanoJackpot::LeftWinPayment(const std::string& key, const FWinRecord& record) const
{
  const std::optional<uint64_t> credits = CentsToCredits(record.cents, host.Denomination());
  if (!credits || *credits == 0) {
    Logger::Log(LogNano, EVerbosity::Critical,
                "Jackpot %s won by %s (game round %lu) for %ld cents cannot be paid in credits; its record is kept",
                record.level.c_str(), record.player.c_str(), static_cast<unsigned long>(record.gid),
                static_cast<long>(record.cents));
    return nullptr;
  }
  Logger::Log(LogNano, EVerbosity::Critical,
              "Jackpot %s won by %s (game round %lu) for %ld cents was left unpaid: paying %lu credits now",
              record.level.c_str(), record.player.c_str(), static_cast<unsigned long>(record.gid),
              static_cast<long>(record.cents), static_cast<unsigned long>(*credits));
  const std::shared_ptr<FWork> payment = FWork::PaymentOf(key, record);
  payment->credits = *credits;
  return payment;
}

void TNanoJackpot::PayLeftWin(const std::string& key, const FWinRecord& record, const TClearGate::QueuedPass& running)
{
  const std::shared_ptr<FWork> payment = LeftWinPayment(key, record);
  if (!payment) return;
  // Queued without it, the payment would take its pass only when it runs: after a clear
  // closed meanwhile, which the running work's pass alone holds back.
  HoldClearGate(*payment, running);
  QueueWork(payment);
}

void TNanoJackpot::PayLeftWinNow(const std::string& key, const FWinRecord& record)
{
  // On the thread that followed a verdict, within its pass: before a RAM clear that settled it.
  if (const std::shared_ptr<FWork> payment = LeftWinPayment(key, record)) PayWin(payment, 1, /*running=*/{});
}
