#pragma once

// Test support: the money invariant checker. A scenario reads the wallet's books before and
// after it runs, and the checker says what does not add up:
//   - for every player in memory, its balance in memory = its balance counters in the game
//     database = the sum of its stored transactions in its context;
//   - every stored transaction has its CREDIT_TRANSFERS rows (one per credit type moved, each
//     naming the transaction's type, parties and round, adding up to its amount) and every
//     row a transfer wrote belongs to exactly one stored transaction; a deleted player's
//     rows go with it, so a transaction of a deleted player may have none left;
//   - the change of all balance counters over all accounts equals the money paid in, minus
//     the money paid out, plus the players' net game result (the machine account is never
//     booked);
//   - the accounts no request touched (MONEY_IN, MONEY_OUT, the machine account, and
//     DEAD_PLAYERS unless players were deleted) are unchanged, every counter of them;
//   - no stored transaction went away or changed;
//   - no transfer is left pending in the store (a start settles every one).
//
// The books come from three places, each of which can be read in-process or from outside a
// running (or stopped) ekvarnano program:
//   - the balances in memory: from a TNanoWallet, or from the reply of the signed "list"
//     resource (which the caller fetches with its signed client);
//   - the game database: through a SOCI connection of the checker's own;
//   - the RocksDB transaction store: an open store, or the store's folder opened read-only
//     (while the program runs, or after it stopped).
// The checker reads; it never writes. Jobs still queued (the meters' increases) are the
// caller's to wait for before reading.

#include "wallet/accounts/TNanoWallet.h"
#include "wallet/records/CreditArray.h"
#include "wallet/records/NanoTransaction.h"

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace soci
{
class session;
}
namespace rocksdb
{
class DB;
}

namespace money_testing
{
// Account name to its balance by credit type.
using Balances = std::map<std::string, credit::CreditArray>;

// One CREDIT_TRANSFERS row.
struct TransferRow
{
  int64_t id = 0;
  int64_t gameId = 0;
  std::string client;  // the transaction type's name, or another writer's marker
  std::string from;
  std::string to;
  int64_t value = 0;
  int creditType = 0;  // the counter index of the credit type
};

struct Books
{
  // The players' balances as the program holds them; not set when memory was not read.
  std::optional<Balances> memory;
  // Every DIGITAL_COUNTERS row: account, then counter id, to value.
  std::map<std::string, std::map<int, int64_t>> counters;
  std::map<int64_t, TransferRow> rows;
  // The store's transactions by trid.
  std::map<uint64_t, std::shared_ptr<NanoTransaction>> stored;
  // Store entries that do not read as a transaction (key and reason).
  std::vector<std::string> unreadable;
  // Keys of the wallet's own records beside the transactions (pending transfers, unpaid
  // jackpot wins, a RAM clear under way; see TransactionJournal.h).
  std::vector<std::string> journal;
  // The "reversed:<target>" records: target trid to the key of the Rollback they name.
  std::map<uint64_t, std::string> reversed;
  // The trids of the database's pending-transfer rows (committed transfers whose records the
  // store may not have on disk yet).
  std::set<uint64_t> pendingRows;

  // Transfers whose commit a start has yet to settle: pending in the store, or committed
  // (a pending row) without a stored record.
  std::set<uint64_t> InDoubt() const;

  // The account's balance counters (10 to 15) as a credit array; zero when it has none.
  credit::CreditArray BalanceCounters(const std::string& account) const;
  // The sum of the stored transactions in the account's context.
  credit::CreditArray StoredBalance(const std::string& account) const;
  // Over every account of the database.
  credit::CreditArray AllBalanceCounters() const;
};

// ---- Reading the books ----------------------------------------------------------------
// The balances of the players in a wallet's memory, each read under its player's lock.
Balances MemoryBalances(TNanoWallet& wallet);
// The balances in the "list" resource's reply (an array of player descriptors).
Balances MemoryBalancesFromList(const Json::Value& list);
// Counters and transfer rows, read in a transaction of their own (ended before returning, so
// the next read sees what was committed since).
void ReadDatabase(soci::session& sql, Books& books);
// The same over a connection of its own, closed before returning.
void ReadDatabase(const std::string& connectString, Books& books);
void ReadStore(rocksdb::DB& store, Books& books);
// Opens the store folder read-only (a running program keeps it open for writing).
void ReadStore(const std::filesystem::path& storeFolder, Books& books);
// Everything of an in-process wallet: memory, database, its open store.
Books ReadBooks(TNanoWallet& wallet, const std::string& connectString);

// ---- Checking -------------------------------------------------------------------------
// What the scenario did to the money, as the test knows it from its own requests.
struct Expected
{
  credit::CreditArray paidIn;
  credit::CreditArray paidOut;
  // Wins and bonuses minus bets over all players, reversals included.
  credit::CreditArray gameResult;
  // Players deleted by the scenario: DEAD_PLAYERS may change (its balance counters by exactly
  // the given amount), and their transactions may have lost their rows.
  std::set<std::string> deleted;
  credit::CreditArray deadPlayersBalanceChange;
  // The machine account (never booked); empty when the scenario does not name it.
  std::string machineName;
};

// The rules that hold in every state: each finding is one line saying what is wrong. The
// transactions of the deleted players (deleted now or before) may have lost their rows.
std::vector<std::string> CheckBooks(const Books& books, const std::set<std::string>& deleted = {});
// CheckBooks of the state after, and the rules of the change from before.
std::vector<std::string> CheckChange(const Books& before, const Books& after, const Expected& expected);

// Accounts that no player request books: their counters never change but by a deletion.
extern const char* const MoneyInAccount;
extern const char* const MoneyOutAccount;
}  // namespace money_testing
