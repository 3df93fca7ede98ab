#pragma once

// Transfers whose commit was sent and whose answer was lost (the link broke meanwhile): what
// each would have booked, kept until the database says whether it committed
// (docs/durability.md). The settling itself is the wallet's (TNanoWallet::SettleTransfersInDoubt);
// this list holds what waits for it and whether a settling is asked for at the transfers'
// module's next reconnect.
//
// Until it is settled such a transfer is in doubt, and so are its two parties and its round:
// memory lacks what the database may hold, so no decision that reads memory (a balance that
// covers a bet, a flag that says a bet was reversed, a round with nothing left to void, an
// empty player to delete) may be taken on them. The list answers which transfer holds a
// party or a round; the wallet refuses money work on them meanwhile.
//
// Threads: every member may be called from any thread. Locks: the one mutex below, taken
// alone.

#include "wallet/records/NanoTransaction.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class TTransfersInDoubt
{
 public:
  struct FTransfer
  {
    std::shared_ptr<NanoTransaction> transaction;
    // The account on whose behalf it ran (see transfer_parts::PartiesMoved).
    std::string owner;
    std::vector<std::string> settledKeys;
    // Its pending record is a row of its own transaction (else a record of the store).
    bool pendingInRow = false;
    // A reversal's target.
    std::shared_ptr<NanoTransaction> target;
    // Its round was no longer in progress when it was made (a jackpot win is paid after the
    // round that won it): booked outside the round, as it would have been.
    bool afterItsRound = false;
  };

  void Add(FTransfer transfer);
  // A copy of those waiting, for a settling.
  std::vector<FTransfer> Waiting() const;
  std::size_t Count() const;
  // Those settled leave the list; true when none is left.
  bool Forget(const std::set<uint64_t>& settled);
  // A settling is to be asked for at the next reconnect: false when one is asked for already
  // or none waits.
  bool AskForReconnect();
  // The reconnect came: the next loss of an answer asks again.
  void ReconnectCame();
  // The trid of a waiting transfer that the account pays or is paid by, or whose round is
  // `gid` (never round 0); 0 when none. The lowest one when several do.
  uint64_t HoldingAccount(const std::string& account) const;
  uint64_t HoldingRound(uint64_t gid) const;
  // Whether the transfer of that trid waits.
  bool Waits(uint64_t trid) const;
  // A settling left the transfer of that trid for the operator (its rows do not match what was
  // recorded, or another record holds its number): as settled as the program can make it,
  // neither booked nor dropped. Called before it leaves the waiting list, so that its number
  // never reads as not known meanwhile; kept until the program stops (a start finds it again).
  void LeaveForOperator(uint64_t trid);
  bool LeftForOperator(uint64_t trid) const;
  // The store could not keep the transfer's number out of use for the next start: no answer
  // may name it (a client told it could read another transfer's record after a restart).
  void NumberNotKept(uint64_t trid);
  bool NumberKept(uint64_t trid) const;

 private:
  mutable std::mutex mutex;  // guards the fields below; taken alone
  std::vector<FTransfer> waiting;
  std::set<uint64_t> leftForOperator;
  std::set<uint64_t> numbersNotKept;
  bool askedForReconnect = false;
};
