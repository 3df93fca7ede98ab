// TNanoWallet as the jackpot's wallet (JackpotWallet.h): the round's player asked of the game
// database, the win's payment as a credit transfer, the task runner's queues, and the jackpot's
// records kept by the ledger.
#include "wallet/accounts/TNanoWallet.h"

#include "wallet/accounts/OffDBThreads.h"

#include "ground/RequestExpires.h"

#include <soci/soci.h>

#include <cassert>
#include <utility>

std::optional<bool> TNanoWallet::PlayedRound(const std::string& username, uint64_t gid)
{
  AssertOffDBThreads();
  long long bets = 0;
  const bool asked = RunDBJobSync(
    EWalletDB::Players,
    [&](TGameDBSrv&, soci::session& sql) {
      std::string player = username;
      std::string kind = (+ENanoTransactionType::Bet)._to_string();
      long long game = static_cast<long long>(gid);
      bets = 0;
      sql << "SELECT COUNT(*) FROM CREDIT_TRANSFERS WHERE GAME_ID=? AND FROM_IP=? AND CLIENT_IP=?", soci::use(game),
        soci::use(player), soci::use(kind), soci::into(bets);
    },
    /*readOnly=*/true);
  if (!asked) return std::nullopt;
  return bets > 0;
}

void TNanoWallet::WinReached(PlayerView& winner, const NanoTransaction& paid)
{
  assert(winner.HeldHere());
  AsPlayer(winner).OnTransaction(paid, /*session=*/"", /*gameID=*/0);
}

IJackpotWallet::FWinPaid TNanoWallet::PayJackpotWin(const std::string& payee, const credit::CreditArray& amount,
                                                    uint64_t gid, const std::string& desc,
                                                    const std::vector<std::string>& settledKeys)
{
  AssertOffDBThreads();
  // A win is paid whatever request's thread pays it: that request's Expires is not the win's.
  const TRequestExpires unbounded(/*expiresMs=*/0);
  // The payee's own account is the booked side, so only its balance counter is credited, as
  // for any win paid by the machine.
  const FTransferResult paid = NanoCreditTransfer(payee, ENanoTransactionType::Bonus, machineParameters.machineName,
                                                  payee, amount, gid, desc, settledKeys);
  return {paid.transaction, paid.inDoubt};
}

void TNanoWallet::QueueTask(std::function<void()> task, const std::string& queue)
{
  TaskRunner().DoAsyncTask(std::move(task), queue);
}

bool TNanoWallet::StoreOpen() const { return ledger.Store() != nullptr; }

bool TNanoWallet::WriteJackpotRecord(const std::string& key, const std::string& text, std::string* reason)
{
  return ledger.WriteJackpotRecord(key, text, reason);
}

bool TNanoWallet::RemoveJackpotRecords(const std::vector<std::string>& keys, bool sync, std::string* reason)
{
  return ledger.RemoveJackpotRecords(keys, sync, reason);
}

std::vector<std::pair<std::string, std::string>> TNanoWallet::JackpotRecords(const std::string& prefix) const
{
  return ledger.JackpotRecords(prefix);
}

bool TNanoWallet::SyncStoreLog() { return ledger.SyncStoreLog(); }
