#pragma once

// What the program gives the wallet's accounts (TNanoWallet) about the installation: the
// settings of its configuration, given when the wallet is made and fixed for its life, and the
// machine's parameters, which the start reads from the players' database once the wallet is
// made.

#include "wallet/records/WalletConfigSchema.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

struct FWalletSettings
{
  // How much of the game-end contexts the histories keep ("history.entry-bytes-max",
  // "history.session-entries-max"). A GameEnd whose context is longer (in its compact form) is
  // refused: each session and each player keep their newest ones, and a context of megabytes
  // would stay in memory with its session and be written with the player's file at every game
  // end. A session keeps its newest sessionHistoryEntriesMax contexts (its History answer), as a
  // player keeps its newest FPlayerHistory::HistoryEntriesMax.
  std::size_t historyEntryBytesMax = wallet_settings::HistoryEntryBytesDefault;
  std::size_t sessionHistoryEntriesMax = wallet_settings::SessionHistoryEntriesDefault;
  // Memory holds the newest transactions and archived rounds up to these bounds
  // ("memory.transactions-max", "memory.archived-gamerounds-max"), besides what the rounds in
  // progress hold; older ones are read from the store and the archive files when asked for, and
  // answer as they did from memory. A round is about 1.3 transactions of a few hundred bytes:
  // both windows stay within a few megabytes. At least the archived rounds a listing shows (the
  // highest numbers); tests lower both.
  std::size_t transactionsInMemoryMax = wallet_settings::TransactionsInMemoryDefault;
  std::size_t archivedGameroundsInMemoryMax = wallet_settings::ArchivedRoundsInMemoryDefault;
  // A restored round's transactions booked after its file's last write are looked for among
  // this many newest IDs: they are transfers of the last moments before the stop (a file
  // write waits behind a few hundred transfers at most, even under load), and a row without
  // a stored record must not make a start walk the whole store. Tests lower it.
  uint64_t lateTransactionsLookMax = 100000;
  // How long a request waits for the verdict on its own work whose commit's answer was lost (a
  // counter reset, a player's creation, a RAM clear) before it is answered as being settled: the loss is
  // usually found, and the verdict known, within seconds (the default is the wallet's bound of
  // a database wait, TNanoWallet::DatabaseWaitBoundMs). Tests on busy machines raise it.
  unsigned settleWaitMs = 15000;
  // How long a RAM clear waits for the work under way to end before it clears (requests,
  // queued jackpot payments): past it, it is answered not cleared, with nothing cleared, and the
  // work goes on. Requests meanwhile wait at its gate only for their own, shorter bound.
  unsigned ramClearWaitMs = 60000;
  // How often the rows of committed transfers whose records the store holds are removed
  // (see PendingRows.h); 0: only by TNanoWallet::CleanPendingRows.
  std::chrono::milliseconds pendingRowsInterval{1000};
  // "player.manage-kiosk-password": an emptied kiosk player that is paid in must log in again.
  bool manageKioskPassword = false;
};

// The machine's parameters in the players' database.
struct FMachineParameters
{
  // Its account, and the address of its own parameters (the round IDs' GAMEROUND_ID).
  std::string machineName;
  // BILL_CURRENCY, JURISDICTION and LOCALE: a new player's unless its own say otherwise.
  std::string currency;
  std::string jurisdiction;
  std::string locale;
};

// The machine's money conversion, read with its parameters: toCredit units of money
// (BILL_CURRENCY_TO_CREDIT) for toMoney credits (BILL_CREDIT_TO_CURRENCY). The program's
// cashier resources convert with it; the wallet keeps none of it.
struct FMoneyConversion
{
  long toCredit = 0;
  long toMoney = 0;
};

// Where the jackpot's database is: its server, database, user and password, as the program's
// jackpot module connects.
struct FJackpotDatabase
{
  std::string address;
  std::string name;
  std::string user;
  std::string password;
};
