/*
 * Gathers a wallet's money records from up to three places, the players in memory, the Firebird
 * tables and the RocksDB transaction store, into one Books value and reports where they disagree.
 * MemoryBalances, ReadDatabase and ReadStore each fill their own part, and ReadBooks runs all
 * three on a live wallet. CheckBooks then cross-checks a single Books, while CheckChange takes one
 * from before and one from after a test's actions and also checks that the difference is the
 * expected one. Disagreements come back as a list of texts, so one run shows them all; a source
 * that cannot be read at all throws instead. The reads follow one another without a common lock,
 * so the wallet has to be idle for the parts to match.
 */
#include "wallet/accounts/tests/MoneyBooks.h"

#include "gamedb/SociValues.h"
#include "ground/Lockable.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace money_testing
{
// CheckChange requires every counter of these two accounts to stay as it was; money paid in or out
// is given to it through Expected instead.
const char* const MoneyInAccount = "MONEY_IN";
const char* const MoneyOutAccount = "MONEY_OUT";

namespace
{
// The trailing newline a JSON writer may add is cut off, since the text is placed in the middle of
// a finding.
std::string Text(const credit::CreditArray& amount)
{
  std::string text = writeJSON(CreditJSON(amount));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool IsBalanceCounter(int id)
{
  return std::find(CREDIT_TYPE_COUNTER_IDS.begin(), CREDIT_TYPE_COUNTER_IDS.end(), id) != CREDIT_TYPE_COUNTER_IDS.end();
}

// The position of the ID in CREDIT_TYPE_COUNTER_IDS is the slot in a CreditArray. An ID that is
// not in the list gives the position after the last slot, so callers ask IsBalanceCounter first.
int CreditTypeOfCounter(int id)
{
  return static_cast<int>(std::find(CREDIT_TYPE_COUNTER_IDS.begin(), CREDIT_TYPE_COUNTER_IDS.end(), id) -
                          CREDIT_TYPE_COUNTER_IDS.begin());
}

// Whether a row's CLIENT_IP names a transaction type: the rows the credit transfer writes.
bool IsTransferRow(const TransferRow& row)
{
  return ENanoTransactionType::_from_string_nothrow(row.client.c_str()).has_value();
}

// Sorts the entries of the store into journal keys, readable transactions and unreadable entries.
// A bad entry is noted and the walk goes on, so one damaged record does not hide the others.
void ReadStoreEntries(rocksdb::DB& store, Books& books)
{
  std::unique_ptr<rocksdb::Iterator> it(store.NewIterator(rocksdb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string key = it->key().ToString();
    // Journal entries share the key space with the transactions but are not JSON records, so they
    // are taken out before the parser sees them.
    if (journal::IsJournalKey(key)) {
      books.journal.push_back(key);
      uint64_t target = 0;
      // rfind with position 0 tests only the start of the key. What follows the prefix is the
      // reversed transaction's trid, and the value is the record key of the Rollback that reversed
      // it, which CheckBooks follows in both directions.
      if (key.rfind(journal::ReversedPrefix, 0) == 0 &&
          journal::ParseRecordKey(key.substr(journal::ReversedPrefix.size()), target))
        books.reversed[target] = it->value().ToString();
      continue;
    }
    const std::string text = it->value().ToString();
    Json::Value json;
    std::string errors;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &json, &errors)) {
      books.unreadable.push_back(key + ": " + errors);
      continue;
    }
    try {
      auto transaction = NanoTransaction::FromJSON(json);
      // The key has to be exactly the decimal trid: a transaction 17 stored under "18" is reported
      // and kept out of the stored ones, where it would otherwise pass as a good record.
      if (std::to_string(transaction->trid) != key) {
        books.unreadable.push_back(key + ": stored under another trid (" + std::to_string(transaction->trid) + ")");
        continue;
      }
      books.stored[transaction->trid] = std::move(transaction);
    } catch (const std::exception& error) {
      books.unreadable.push_back(key + ": " + error.what());
    }
  }
  // A RocksDB iterator also becomes invalid on a read error, so only its status tells a finished
  // walk from one that broke off.
  if (!it->status().ok()) books.unreadable.push_back("store walk: " + it->status().ToString());
}

// Compares all counters of the account, not just its balance counters. The IDs of both sides are
// merged and a missing counter counts as 0: a counter 5 that disappears is reported as going from
// 5 to 0, while a new counter holding 0 is no change.
void CompareCounters(const Books& before, const Books& after, const std::string& account,
                     std::vector<std::string>& findings)
{
  // Stands in for an account without counters. It is static and const so that the references below
  // can bind to either map without a copy.
  static const std::map<int, int64_t> none;
  const auto was = before.counters.find(account);
  const auto is = after.counters.find(account);
  const std::map<int, int64_t>& a = was == before.counters.end() ? none : was->second;
  const std::map<int, int64_t>& b = is == after.counters.end() ? none : is->second;
  std::set<int> ids;
  for (const auto& [id, value] : a) ids.insert(id);
  for (const auto& [id, value] : b) ids.insert(id);
  for (int id : ids) {
    const auto x = a.find(id);
    const auto y = b.find(id);
    const int64_t first = x == a.end() ? 0 : x->second;
    const int64_t second = y == b.end() ? 0 : y->second;
    if (first != second)
      findings.push_back("account " + account + " was not to change, but its counter " + std::to_string(id) +
                         " went from " + std::to_string(first) + " to " + std::to_string(second));
  }
}
}  // namespace

// An account or a counter without a row leaves its slots as a default CreditArray has them, so an
// unknown account is no error here.
credit::CreditArray Books::BalanceCounters(const std::string& account) const
{
  credit::CreditArray balance;
  const auto found = counters.find(account);
  if (found == counters.end()) return balance;
  for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
    const auto counter = found->second.find(CREDIT_TYPE_COUNTER_IDS[slot]);
    if (counter != found->second.end()) balance[slot] = counter->second;
  }
  return balance;
}

// Rebuilds the balance from the transactions alone, without looking at any counter; that
// independence is what makes the comparison in CheckBooks meaningful.
credit::CreditArray Books::StoredBalance(const std::string& account) const
{
  credit::CreditArray balance;
  for (const auto& [trid, transaction] : stored) balance += transaction->TransferedAmountInContextOf(account);
  return balance;
}

credit::CreditArray Books::AllBalanceCounters() const
{
  credit::CreditArray total;
  for (const auto& [account, values] : counters) total += BalanceCounters(account);
  return total;
}

// Each player is locked only while its own balance is read, so the result is no single moment
// across players if transfers are still running.
Balances MemoryBalances(TNanoWallet& wallet)
{
  const auto players = wallet.PlayerSnapshot();
  Balances balances;
  for (const auto& [name, player] : players) {
    ScopedLock lock(*player);
    // Deleted, and about to leave the map.
    if (player->Deleted()) continue;
    balances[player->username] = player->Balance();
  }
  return balances;
}

// The same balances taken from a JSON list of player descriptors, for callers without the wallet
// object at hand. If a username occurs twice, the later entry wins.
Balances MemoryBalancesFromList(const Json::Value& list)
{
  if (!list.isArray()) throw std::runtime_error("the list of players is not an array");
  Balances balances;
  for (const Json::Value& descriptor : list)
    balances[descriptor["username"].asString()] = CreditFromJSON(descriptor["balance"]);
  return balances;
}

// Replaces the counters, rows and pending rows, and leaves the memory and store parts of the books
// alone. The closing commit ends the read transaction, so the session does not keep an old view
// open.
void ReadDatabase(soci::session& sql, Books& books)
{
  // A transaction of its own, so what was committed before this read is seen.
  sql.commit();
  books.counters.clear();
  books.rows.clear();
  {
    soci::rowset<soci::row> rows = sql.prepare
                                   << "SELECT CLIENT_IP, COUNTER_INDEX, COUNTER_VALUE FROM DIGITAL_COUNTERS";
    for (const soci::row& row : rows)
      books.counters[row.get<std::string>(0)][static_cast<int>(gamedb::Int64Of(row, 1))] = gamedb::Int64Of(row, 2);
  }
  {
    soci::rowset<soci::row> rows = sql.prepare
                                   << "SELECT CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, CREDIT_TYPE "
                                      "FROM CREDIT_TRANSFERS";
    for (const soci::row& row : rows) {
      TransferRow transfer;
      transfer.id = gamedb::Int64Of(row, 0);
      // A NULL round is read as 0, so such a row agrees with a stored transaction whose gid is 0
      // when CheckBooks compares them.
      transfer.gameId = row.get_indicator(1) == soci::i_null ? 0 : gamedb::Int64Of(row, 1);
      // The second argument is what a NULL column yields; without it SOCI throws on NULL.
      transfer.client = row.get<std::string>(2, "");
      transfer.from = row.get<std::string>(3, "");
      transfer.to = row.get<std::string>(4, "");
      transfer.value = gamedb::Int64Of(row, 5);
      transfer.creditType = static_cast<int>(gamedb::Int64Of(row, 6));
      books.rows[transfer.id] = transfer;
    }
  }
  books.pendingRows.clear();
  long long tables = 0;
  // A database made before the table has none.
  sql << "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='NANO_PENDING_TRANSFERS'", soci::into(tables);
  // Firebird rejects a query that names an unknown table, hence the look into its catalogue first.
  // Without the table pendingRows stays empty.
  if (tables > 0) {
    soci::rowset<soci::row> rows = sql.prepare << "SELECT TRID FROM NANO_PENDING_TRANSFERS";
    for (const soci::row& row : rows) books.pendingRows.insert(static_cast<uint64_t>(gamedb::Int64Of(row, 0)));
  }
  sql.commit();
}

// Uses a connection of its own, so it sees what the wallet has committed and nothing its sessions
// still hold open.
void ReadDatabase(const std::string& connectString, Books& books)
{
  soci::session sql(soci::firebird, connectString);
  ReadDatabase(sql, books);
  sql.close();
}

void ReadStore(rocksdb::DB& store, Books& books)
{
  books.stored.clear();
  books.unreadable.clear();
  books.journal.clear();
  ReadStoreEntries(store, books);
}

// For a store that no wallet object hands over. Opening read-only changes nothing on disk, and a
// missing or damaged store throws rather than passing for an empty one.
void ReadStore(const std::filesystem::path& storeFolder, Books& books)
{
  rocksdb::Options options;
  rocksdb::DB* opened = nullptr;
  const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, storeFolder.string(), &opened);
  if (!status.ok() || !opened)
    throw std::runtime_error("the transaction store " + storeFolder.string() + " does not open: " + status.ToString());
  // RocksDB returns a raw pointer that the caller owns; this closes the store on every way out.
  const std::unique_ptr<rocksdb::DB> store(opened);
  ReadStore(*store, books);
}

Books ReadBooks(TNanoWallet& wallet, const std::string& connectString)
{
  Books books;
  books.memory = MemoryBalances(wallet);
  ReadDatabase(connectString, books);
  if (!wallet.TransactionStore()) throw std::runtime_error("the wallet has no transaction store open");
  ReadStore(*wallet.TransactionStore(), books);
  return books;
}

// A transfer is in doubt if the store still has its pending key, or if the database has its
// pending row but the store has no record of it. With pending rows 7 and 8 and only 7 stored, 8 is
// in doubt. The set removes trids found both ways.
std::set<uint64_t> Books::InDoubt() const
{
  std::set<uint64_t> trids;
  uint64_t trid = 0;
  for (const std::string& key : journal)
    if (journal::ParsePendingKey(key, trid)) trids.insert(trid);
  for (const uint64_t row : pendingRows)
    if (stored.count(row) == 0) trids.insert(row);
  return trids;
}

// An empty result means the books agree. The names in deleted are players whose deletion may have
// taken transfer rows along. Without memory balances the checks per player are skipped and the
// rest still runs.
std::vector<std::string> CheckBooks(const Books& books, const std::set<std::string>& deleted)
{
  std::vector<std::string> findings;
  for (const std::string& entry : books.unreadable) findings.push_back("store entry unreadable: " + entry);
  for (const std::string& key : books.journal)
    if (key.rfind(journal::PendingPrefix, 0) == 0) findings.push_back("transfer left pending in the store: " + key);
  // A pending row whose transaction is stored is no finding: the record arrived and only the row
  // is left over.
  for (const uint64_t trid : books.pendingRows)
    if (books.stored.count(trid) == 0)
      findings.push_back("transfer committed without its record in the store: pending row " + std::to_string(trid));
  // Each stored Rollback is recorded beside its target, so that a target read back from the
  // store knows it was reversed; and each such record names a stored Rollback of it.
  std::map<uint64_t, std::string> reversals;
  // A target of 0 means the Rollback names none. A Rollback 9 of transaction 5 becomes
  // reversals[5] = the record key of 9, the same form as the values in books.reversed.
  for (const auto& [trid, transaction] : books.stored)
    if (transaction->type == +ENanoTransactionType::Rollback)
      if (const uint64_t target = journal::ReversedTarget(*transaction)) reversals[target] = journal::RecordKey(trid);
  // This direction finds missing reversal records only; a record that names the wrong transaction
  // is caught by the next loop.
  for (const auto& [target, rollback] : reversals) {
    const auto found = books.reversed.find(target);
    if (found == books.reversed.end())
      findings.push_back("transaction " + std::to_string(target) + " is reversed by " + rollback +
                         " but has no reversal record");
  }
  for (const auto& [target, rollback] : books.reversed) {
    uint64_t trid = 0;
    // An unparsable key ends up as end(), the same as a trid that is not stored, and the condition
    // below tests for end() before it dereferences.
    const auto named = journal::ParseRecordKey(rollback, trid) ? books.stored.find(trid) : books.stored.end();
    if (named == books.stored.end() || named->second->type != +ENanoTransactionType::Rollback ||
        journal::ReversedTarget(*named->second) != target)
      findings.push_back("reversal record of transaction " + std::to_string(target) + " names " + rollback +
                         ", which is no stored Rollback of it");
  }

  // Each player: memory, counters and transactions agree.
  if (books.memory) {
    // Two comparisons tie the three sources together: with 100 won and 30 bet in the store, the
    // counters must say 70, and memory must say what the counters say.
    for (const auto& [name, balance] : *books.memory) {
      const credit::CreditArray counters = books.BalanceCounters(name);
      const credit::CreditArray stored = books.StoredBalance(name);
      if (balance != counters)
        findings.push_back("player " + name + ": balance in memory " + Text(balance) + " but balance counters " +
                           Text(counters));
      if (counters != stored)
        findings.push_back("player " + name + ": balance counters " + Text(counters) +
                           " but its stored transactions add up to " + Text(stored));
    }
    // An account with balance counters that is no player: money nobody can reach. The dead
    // players' pool is the one such account.
    for (const auto& [account, values] : books.counters) {
      if (account == DEAD_PLAYER_CLIENT_IP || books.memory->count(account)) continue;
      const credit::CreditArray balance = books.BalanceCounters(account);
      if (!balance.IsEmpty())
        findings.push_back("account " + account + " holds balance counters " + Text(balance) +
                           " but is no player in memory");
    }
  }

  // Each stored transaction: its rows, and rows of nobody else.
  std::map<int64_t, uint64_t> owners;
  // owners remembers which transaction claimed a row first. It serves to find rows claimed twice
  // here and rows claimed by nobody after the loop.
  for (const auto& [trid, transaction] : books.stored) {
    const std::string name = "transaction " + std::to_string(trid);
    if (!transaction->amount.IsStrictlyPositive(/*orZero=*/false))
      findings.push_back(name + " moves " + Text(transaction->amount) + ", not a positive amount");
    credit::CreditArray fromRows;
    const bool ofDeleted = deleted.count(transaction->from) != 0 || deleted.count(transaction->to) != 0;
    // Also true for a transaction that names no rows. If even one row is left, the full check
    // below runs, so a deletion that removed only part of the rows shows up as missing ones.
    const bool noRowLeft =
      std::none_of(transaction->ctIDs.begin(), transaction->ctIDs.end(),
                   [&books](unsigned long id) { return books.rows.count(static_cast<int64_t>(id)) != 0; });
    // A deletion takes the rows of every transfer the player was part of.
    if (ofDeleted && noRowLeft) continue;
    for (const unsigned long id : transaction->ctIDs) {
      // emplace keeps the first owner, so a second claim is reported against it, even when one
      // transaction lists the same row twice.
      const auto claimed = owners.emplace(static_cast<int64_t>(id), trid);
      if (!claimed.second)
        findings.push_back(name + " names row " + std::to_string(id) + " of transaction " +
                           std::to_string(claimed.first->second));
      const auto row = books.rows.find(static_cast<int64_t>(id));
      if (row == books.rows.end()) {
        findings.push_back(name + " names row " + std::to_string(id) + ", which CREDIT_TRANSFERS lacks");
        continue;
      }
      const TransferRow& r = row->second;
      if (r.client != transaction->type._to_string() || r.from != transaction->from || r.to != transaction->to ||
          static_cast<uint64_t>(r.gameId) != transaction->gid)
        findings.push_back(name + " (" + transaction->type._to_string() + " " + transaction->from + " -> " +
                           transaction->to + ", round " + std::to_string(transaction->gid) + ") names row " +
                           std::to_string(id) + " of " + r.client + " " + r.from + " -> " + r.to + ", round " +
                           std::to_string(r.gameId));
      // The credit type column holds a balance counter's ID, not a slot. Any other value has no
      // slot to be added to, so the row is reported and left out of the sum.
      if (!IsBalanceCounter(r.creditType)) {
        findings.push_back("row " + std::to_string(id) + " has credit type " + std::to_string(r.creditType));
        continue;
      }
      fromRows[CreditTypeOfCounter(r.creditType)] += r.value;
    }
    // A transfer may be spread over several rows, one per credit type for example, so only their
    // sum per slot has to equal the amount.
    if (fromRows != transaction->amount)
      findings.push_back(name + " moves " + Text(transaction->amount) + " but its rows add up to " + Text(fromRows));
  }
  // Rows whose client is not a transaction type were not written by a transfer and need no owner.
  for (const auto& [id, row] : books.rows)
    if (IsTransferRow(row) && owners.count(id) == 0)
      findings.push_back("row " + std::to_string(id) + " (" + row.client + " " + row.from + " -> " + row.to + ", " +
                         std::to_string(row.value) + ") belongs to no stored transaction");
  return findings;
}

// Only the later books are checked for agreement in themselves; the earlier ones serve as the
// baseline for the differences.
std::vector<std::string> CheckChange(const Books& before, const Books& after, const Expected& expected)
{
  std::vector<std::string> findings = CheckBooks(after, expected.deleted);

  const credit::CreditArray change = after.AllBalanceCounters() - before.AllBalanceCounters();
  // With 100 paid in, 20 paid out and a game result of -30, all balance counters together must
  // have grown by 50. The machine's counters are held to no change below, so a bet lowers this
  // total instead of cancelling out, and the game result has to carry it.
  const credit::CreditArray explained = expected.paidIn - expected.paidOut + expected.gameResult;
  if (change != explained)
    findings.push_back("all balance counters changed by " + Text(change) + ", but paid in " + Text(expected.paidIn) +
                       " minus paid out " + Text(expected.paidOut) + " plus the game result " +
                       Text(expected.gameResult) + " make " + Text(explained));

  std::vector<std::string> untouched = {MoneyInAccount, MoneyOutAccount};
  if (!expected.machineName.empty()) untouched.push_back(expected.machineName);
  // With no deletion expected, no counter of the dead players' pool may move. With one, just its
  // balance counters are compared, against the expected change.
  if (expected.deleted.empty()) untouched.push_back(DEAD_PLAYER_CLIENT_IP);
  for (const std::string& account : untouched) CompareCounters(before, after, account, findings);
  if (!expected.deleted.empty()) {
    const credit::CreditArray carried =
      after.BalanceCounters(DEAD_PLAYER_CLIENT_IP) - before.BalanceCounters(DEAD_PLAYER_CLIENT_IP);
    if (carried != expected.deadPlayersBalanceChange)
      findings.push_back("DEAD_PLAYERS balance counters changed by " + Text(carried) + ", expected " +
                         Text(expected.deadPlayersBalanceChange));
  }

  // Stored transactions may be added but not lost or altered. New ones are not reported here, and
  // old ones are compared by everything ToJSON writes.
  for (const auto& [trid, transaction] : before.stored) {
    const auto kept = after.stored.find(trid);
    if (kept == after.stored.end()) {
      findings.push_back("stored transaction " + std::to_string(trid) + " is gone");
      continue;
    }
    if (writeJSON(kept->second->ToJSON()) != writeJSON(transaction->ToJSON()))
      findings.push_back("stored transaction " + std::to_string(trid) + " changed");
  }
  return findings;
}
}  // namespace money_testing
