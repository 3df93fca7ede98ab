#pragma once

// What the jackpot (wallet/jackpot) needs of the wallet, beside the handlers' face (Wallet.h):
// the players its wins are paid to, the payment itself, the clear gate its work holds, the
// task runner's queues its work runs in, the owner of work in doubt that settles its works
// and wins whose commit went unanswered, and its own records in the transaction store, which
// the ledger keeps (Ledger.h) as it keeps the wallet's. TNanoWallet implements it; the jackpot
// holds the wallet as an IJackpotWallet and never names TNanoWallet. Of the accounts' insides it
// includes only the values its work is about: the clear gate's passes (ClearGate.h), the store's
// keys (ledger/TransactionJournal.h), a finished round (rounds/Session.h) and its view of the
// player it pays (players/PlayerView.h). The rounds' contributions go the other way: the
// jackpot takes them (IJackpotContributions), and the program hands it to the wallet.
//
// Threads: the records' operations (StoreOpen to SyncStoreLog) are store writes and reads, no
// database job: any thread, the jackpot's DB thread included (a job records its wins before
// its commit). PlayedRound and PayJackpotWin wait for the players' and the transfers' modules:
// never on a DB thread. The rest never waits.
//
// Locks: the records' operations take none of the wallet's locks (the store's log syncs have
// their own, taken alone); the payment takes the credit transfer's (Wallet.h), under the
// payee's player, which its caller may hold.

#include "wallet/accounts/ClearGate.h"
#include "wallet/accounts/players/PlayerView.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTransaction.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TCommitsInDoubt;

// Where a finished round's bets go: the progressive jackpot, when the program has one
// (TNanoJackpot: the program hands the wallet its own). Called on a request worker with the round's
// player held, several at once.
class IJackpotContributions
{
 public:
  virtual ~IJackpotContributions() = default;
  // Keeps the round's bets where the next start finds them; the work returned counts them
  // once the round's end was answered (empty: nothing to count).
  virtual std::function<void()> KeepJackpotContribution(const credit::CreditArray& bets,
                                                        const std::shared_ptr<PlayerView>& player, uint64_t gid) = 0;
};

class IJackpotWallet
{
 public:
  virtual ~IJackpotWallet() = default;

  // ---- Players and payments --------------------------------------------------------------
  // The player of that name, as IWallet::FindPlayer finds it.
  virtual std::shared_ptr<PlayerView> FindPlayer(const std::string& username) = 0;
  // Whether the account named `username` now is the one that played round `gid`: the game
  // database holds its bets of that round. A deleted account's rows went with it, and an
  // account given its name or number since never bet in that round (round IDs never repeat,
  // and an earlier account's rounds are closed when its name is given again). Nullopt when the
  // database could not be asked.
  virtual std::optional<bool> PlayedRound(const std::string& username, uint64_t gid) = 0;
  // What a win's payment came to: the Bonus booked (empty when it failed), and when its commit
  // was sent and its answer lost, its trid (else 0); such a payment is settled as any transfer
  // in doubt is, and is never to be made again meanwhile.
  struct FWinPaid
  {
    std::shared_ptr<NanoTransaction> transaction;
    uint64_t inDoubt = 0;
  };
  // Pays `amount` into the account `payee` as a Bonus from the machine's account; the store
  // keys `settledKeys` (the win's record) are removed in the same write that records the
  // transaction, so either both happened or neither. Throws what the credit transfer throws
  // (nothing is booked then). The caller may hold the payee's player.
  virtual FWinPaid PayJackpotWin(const std::string& payee, const credit::CreditArray& amount, uint64_t gid,
                                 const std::string& desc, const std::vector<std::string>& settledKeys) = 0;
  // The paid win reaches the winner's balance in memory and its streams. The caller holds the
  // winner.
  virtual void WinReached(PlayerView& winner, const NanoTransaction& paid) = 0;

  // ---- The clear gate and the task runner -------------------------------------------------
  // The gate a RAM clear closes (ClearGate.h): the jackpot's queued work and payments hold a
  // pass of it.
  virtual TClearGate& ClearGate() = 0;
  // Runs `task` on the wallet's task runner, after the tasks queued before it in `queue`, one
  // at a time. A runner that shut down drops it unrun: the task is destroyed without running.
  virtual void QueueTask(std::function<void()> task, const std::string& queue) = 0;
  // The wallet's one owner of work in doubt (doubt/CommitsInDoubt.h): the jackpot's works and
  // wins whose commit went unanswered are kinds of it, settled by its rule, on its timer and at
  // its module's reconnect, and first by a RAM clear.
  virtual TCommitsInDoubt& CommitsInDoubt() = 0;

  // ---- The jackpot's records in the transaction store ------------------------------------
  // Keys "jackpot-contribution:<id>" and "jackpot-win:<id>" (TransactionJournal.h), the text
  // the jackpot gives them.
  // The store is open (from the wallet's start on): before it nothing of the jackpot is kept.
  virtual bool StoreOpen() const = 0;
  // Writes the record with a sync: durable when true. False when the store refused it, with
  // the store's reason in `reason` (when not null), or none is open.
  virtual bool WriteJackpotRecord(const std::string& key, const std::string& text, std::string* reason) = 0;
  // Removes the records in one write, with a sync when `sync` (else they go durably with the
  // next sync of the store's log); nothing to remove is true. False as for a write.
  virtual bool RemoveJackpotRecords(const std::vector<std::string>& keys, bool sync, std::string* reason) = 0;
  // The records whose keys start with `prefix`, key and text, in key order; none without a
  // store.
  virtual std::vector<std::pair<std::string, std::string>> JackpotRecords(const std::string& prefix) const = 0;
  // Makes the store's writes done so far durable, in one sync of its log shared with the
  // wallet's own (TLedger::SyncStoreLog); false when it failed or no store is open.
  virtual bool SyncStoreLog() = 0;
};
