/*
 * Moves credits between two accounts as one database job plus one record in a key-value store, and
 * closes a game round by reversing its transfers. NanoCreditTransfer validates, moves the counters
 * and writes a row per credit type, stores and reads back the transaction, and only after the
 * commit publishes it in the in-memory maps. VoidGame calls it once per transaction of the active
 * round with the parties swapped, then corrects the player's balance, announces the end and moves
 * the round to the archive. Both paths share the transaction and game round maps, each guarded by
 * its own lock.
 */
#include "wallet/NanoPlayer.h"
#include "wallet/TNanoWallet.h"

#include "framework/Timing.h"
#include "wallet/CreditJson.h"
#include "wallet/WalletConstants.h"

#include <json/reader.h>
#include <rocksdb/db.h>
#include <soci/soci.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace
{
// Inverse of CREDIT_TYPE_COUNTER_IDS[slot]: the position in the table is the slot, so the counter
// index listed third gives slot 2.
int CreditTypeOfCounter(int counterIndex)
{
  const auto found = std::find(CREDIT_TYPE_COUNTER_IDS.begin(), CREDIT_TYPE_COUNTER_IDS.end(), counterIndex);
  // An unlisted index maps to the sum's slot, whose writable access refuses it.
  return static_cast<int>(found - CREDIT_TYPE_COUNTER_IDS.begin());
}

// The credit type recorded as cashable in the transfer rows.
constexpr int CashableCreditType = 2;

[[noreturn]] void BrokenInvariant(const std::string& what)
{
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Money invariant broken in a credit transfer: %s",
                    what.c_str());
  throw MoneyInvariantError(what);
}

// The sum of amounts that have no negative slot, or false when it does not fit in 64 bits.
bool CheckedTotal(const credit::CreditArray& amount, long& total)
{
  // On false the total holds a partial or wrapped sum, so callers must not use it.
  total = 0;
  for (int i = 0; i < credit::CreditTypeCount; ++i)
    if (amount[i] < 0 || __builtin_add_overflow(total, amount[i], &total)) return false;
  return true;
}

bool SameTransaction(const NanoTransaction& a, const NanoTransaction& b)
{
  // Covers the nine values handed to the constructor. The rolledBack flag is left out, as it
  // changes during a transaction's life.
  return a.trid == b.trid && a.type == b.type && a.ctIDs == b.ctIDs && a.from == b.from && a.to == b.to &&
         a.amount == b.amount && a.gid == b.gid && a.time == b.time && a.desc == b.desc;
}
}  // namespace

// Returns nullptr when a check refuses the request or the job does not commit. For a Rollback,
// desc must be the decimal id of the transaction to reverse, and from and to must be that
// transaction's parties swapped.
std::shared_ptr<NanoTransaction> TNanoWallet::NanoCreditTransfer(const std::string& owner, ENanoTransactionType type,
                                                                 const std::string& from, const std::string& to,
                                                                 const credit::CreditArray& amount, long gid,
                                                                 const std::string& desc)
{
  if (from == to) return nullptr;
  long requestedTotal = 0;
  if (!amount.IsStrictlyPositive(false) || !CheckedTotal(amount, requestedTotal)) return nullptr;
  if (!transactionStore) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Credit transfer refused: no transaction store is open!");
    return nullptr;
  }

  const bool isRollback = type == +ENanoTransactionType::Rollback;
  std::shared_ptr<NanoTransaction> target;
  // Declared outside the block so that the lock outlives it and spans the whole database job.
  std::unique_lock<std::recursive_mutex> targetLock;
  if (isRollback) {
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(desc.c_str(), &end, 10);
    // The whole text must be one nonzero number in range: "", "12x" and "0" are all refused.
    if (end == desc.c_str() || *end != '\0' || number == 0 || errno == ERANGE) return nullptr;
    {
      SharedScopedLock lock(transactions);
      const auto found = transactions->find(static_cast<uint64_t>(number));
      if (found == transactions->end()) return nullptr;
      target = found->second;
    }
    // Held to the end: two reversals of one transaction run one after the other.
    targetLock = std::unique_lock<std::recursive_mutex>(target->rolledBack.GetMutex());
    // Tested under the lock: a second reversal that waited here sees the flag the first one set
    // before unlocking.
    if (*target->rolledBack) return nullptr;
  }

  // Taken once, outside the job, so that a re-run records the same time.
  const uint64_t time = ytime::GetSystemTimeMsec();
  const uint64_t roundId = static_cast<uint64_t>(gid);
  std::shared_ptr<NanoTransaction> result;
  std::set<uint64_t> writtenKeys;  // every key a run stored, across re-runs

  const bool committed = RunDBJobSync(
    EWalletDB::Transfers,
    [&](TGameDBSrv&, soci::session& sql) {
      // An earlier run may have set a result and then failed to commit.
      result.reset();
      credit::CreditArray working = amount;
      if (isRollback) {
        // A reversal takes its amount from the rows recorded for the target, not from the caller's
        // amount, so the result may be smaller than requested.
        working.Clear();
        for (const unsigned long row : target->ctIDs) {
          const std::string marker = "RB_" + std::to_string(row);
          long long markerId = 0;
          soci::indicator markerNull = soci::i_null;
          sql << "SELECT CT_ID FROM CREDIT_TRANSFERS WHERE CLIENT_IP=?", soci::into(markerId, markerNull),
            soci::use(marker);
          // A row with a marker entry counts as already reversed and adds nothing; row 512 is
          // looked up as "RB_512".
          if (sql.got_data() && markerNull == soci::i_ok && markerId != 0) continue;
          long long value = 0;
          int creditType = 0;
          const long long rowId = static_cast<long long>(row);
          const long long gameId = static_cast<long long>(roundId);
          // The parties are bound crosswise: the sender of this reversal must be the receiver in
          // the original row. A row with another game or other parties is skipped.
          sql << "SELECT CREDIT_VALUE, CREDIT_TYPE FROM CREDIT_TRANSFERS WHERE CT_ID=? AND GAME_ID=? AND FROM_IP=? AND "
                 "TO_IP=?",
            soci::into(value), soci::into(creditType), soci::use(rowId), soci::use(gameId), soci::use(to),
            soci::use(from);
          if (!sql.got_data()) continue;
          // CreditError for a type outside the table fails the job (no re-run).
          working[CreditTypeOfCounter(creditType)] += value;
        }
      }
      long workingTotal = 0;
      if (!CheckedTotal(working, workingTotal)) BrokenInvariant("negative or overflowing amount to move");
      if (!isRollback && working != amount) BrokenInvariant("amount changed inside the job");

      std::set<unsigned long> rows;
      for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
        const long long credits = working[slot];
        if (credits == 0) continue;
        const int counter = CREDIT_TYPE_COUNTER_IDS[slot];
        // The owner's side decides which counters move. With owner A, a transfer A to B only
        // decrements A, and B to A only increments A; an owner who is neither party causes both.
        // The row is inserted in each case.
        if (owner != to) {
          int refused = 0;
          soci::indicator resultNull = soci::i_null;
          sql << "select RESULT from DEC_DIGITAL_CNT(?, ?, ?, 0)", soci::into(refused, resultNull), soci::use(from),
            soci::use(counter), soci::use(credits);
          if (!sql.got_data()) throw WalletJobRetry("could not decrement counter");
          if (resultNull != soci::i_ok || refused != 0) throw WalletJobRetry("not enough credits");
        }
        long long rowId = 0;
        sql << "SELECT GEN_ID( GEN_CREDIT_TRANSFERS, 1 ) FROM RDB$DATABASE", soci::into(rowId);
        if (!sql.got_data()) throw WalletJobRetry("error fetching generator id of a credit transfer");
        const long long gameId = static_cast<long long>(roundId);
        const std::string kind = type._to_string();
        const int cashable = slot == CashableCreditType ? 1 : 0;
        sql << "insert into CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, IS_CACHABLE, "
               "CREDIT_TYPE, TIME_STAMP) values(?, ?, ?, ?, ?, ?, ?, ?, GETEXACTTIMESTAMPUTC())",
          soci::use(rowId), soci::use(gameId), soci::use(kind), soci::use(from), soci::use(to), soci::use(credits),
          soci::use(cashable), soci::use(counter);
        if (owner != from)
          sql << "execute procedure INC_DIGITAL_CNT(?, ?, ?)", soci::use(to), soci::use(counter), soci::use(credits);
        rows.insert(static_cast<unsigned long>(rowId));
      }

      // The id advances only after the read-back. If a run stores 41 and fails before that, the
      // next run takes 41 again; if it fails later, the next run takes 42 and 41 is deleted below.
      const uint64_t trid = nextTransactionId;
      auto transaction = std::make_shared<NanoTransaction>(trid, type, rows, from, to, working, roundId, time, desc);
      const std::string key = std::to_string(trid);
      const std::string text = writeJSON(transaction->ToJSON());
      // Never overwrite a transaction another transfer stored.
      std::string existing;
      // A key this call wrote itself may be overwritten. For others, anything but a clear "not
      // found", including a read error, stops the transfer.
      if (writtenKeys.count(trid) == 0 &&
          transactionStore->Get(rocksdb::ReadOptions(), key, &existing).IsNotFound() == false)
        BrokenInvariant("transaction id " + key + " is already stored");
      rocksdb::WriteOptions sync;
      sync.sync = true;
      // Recorded before the write, so that a Put that reports failure is cleaned up too.
      writtenKeys.insert(trid);
      if (!transactionStore->Put(sync, key, text).ok()) throw WalletJobRetry("error writing transaction to database");
      // Read back what the store holds before the money counts as moved.
      std::string stored;
      Json::Value json;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      // The order matters: the text is parsed only if it was read, and compared only if it parsed.
      if (!transactionStore->Get(rocksdb::ReadOptions(), key, &stored).ok() ||
          !reader->parse(stored.data(), stored.data() + stored.size(), &json, nullptr) ||
          !SameTransaction(*NanoTransaction::FromJSON(json), *transaction))
        BrokenInvariant("transaction " + key + " does not read back as written");
      ++nextTransactionId;
      result = transaction;
    },
    /*readOnly=*/false);

  if (!committed) result.reset();
  // Values of runs that did not commit must not outlive them.
  for (const uint64_t key : writtenKeys) {
    // The committed transaction's own key stays; without a result, every written key is removed.
    if (result && key == result->trid) continue;
    rocksdb::WriteOptions sync;
    sync.sync = true;
    if (!transactionStore->Delete(sync, std::to_string(key)).ok())
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Could not remove transaction %lu of a failed transfer from the store!",
                        static_cast<unsigned long>(key));
  }
  if (!result) return nullptr;

  // Set only after the commit and before the unlock, so a failed reversal can be tried again.
  if (isRollback) *target->rolledBack = true;
  if (targetLock.owns_lock()) targetLock.unlock();
  {
    // emplace keeps an entry already present under this id; the clash is logged and the transfer
    // still counts as done.
    ScopedLock lock(transactions);
    if (!transactions->emplace(result->trid, result).second)
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Could not save transaction ID %lu to cache because it seems one already exists with this ID!",
                        static_cast<unsigned long>(result->trid));
  }
  if (roundId != 0) {
    std::shared_ptr<Gameround> round;
    {
      // The map lock is released before the round is locked, so the two are not held together
      // here.
      SharedScopedLock lock(activeGamerounds);
      const auto found = activeGamerounds->find(roundId);
      if (found != activeGamerounds->end()) round = found->second;
    }
    if (round) {
      ScopedLock lock(*round);
      round->transactions[result->trid] = result;
    }
  }
  return result;
}

void TNanoWallet::VoidGame(Session& session)
{
  ScopedLock sessionLock(session.data);
  if (!session.data.HasActiveGameround()) return;
  const std::shared_ptr<Gameround> round = session.data.gameround;
  // May be null when the player object is gone; the credits are still reversed, but balance and
  // events are skipped.
  const std::shared_ptr<NanoPlayer> player = session.player.lock();

  // Pairs of (reversed, reversal). Kept across re-runs of the job: a reversal that was
  // returned is committed on the transfer module whatever happens to this job.
  std::vector<std::pair<std::shared_ptr<NanoTransaction>, std::shared_ptr<NanoTransaction>>> reversals;
  RunDBJobSync(
    EWalletDB::Players,
    [&](TGameDBSrv&, soci::session&) {
      TransactionMap entries;
      {
        ScopedLock lock(*round);
        // Works on a copy, because each reversal locks the round and adds itself to this same map.
        // The loop thus does not visit the reversals it creates.
        entries = round->transactions;
      }
      for (const auto& [trid, transaction] : entries) {
        if (!transaction) continue;
        auto reversal = NanoCreditTransfer(round->player, ENanoTransactionType::Rollback, transaction->to,
                                           transaction->from, transaction->amount, static_cast<long>(round->gid),
                                           std::to_string(trid));
        if (reversal) {
          reversals.emplace_back(transaction, reversal);
        } else {
          // A refusal is expected for a transaction reversed earlier, so only the others are worth
          // a warning.
          const bool alreadyReversed = transaction->rolledBack.getCopy();
          if (!alreadyReversed)
            logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                              "Recovery: transaction %lu of game round %lu could not be reversed!",
                              static_cast<unsigned long>(trid), static_cast<unsigned long>(round->gid));
        }
      }
    },
    /*readOnly=*/false);

  for (const auto& [reversed, reversal] : reversals) {
    // The reversal carries what its rows yielded. If 300 of 500 came back, the shortfall is logged
    // and the balance in memory is left unchanged.
    if (reversal->amount != reversed->amount) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Recovery: credit check failed for transaction %lu (%ld of %ld recovered)!",
                        static_cast<unsigned long>(reversed->trid), reversal->amount.Total(),
                        reversed->amount.Total());
      continue;
    }
    if (player) player->balance += reversal->TransferedAmountInContextOf(player->username);
  }

  if (player) {
    Json::Value context(Json::objectValue);
    context["gid"] = Json::UInt64(round->gid);
    context["total-change"] = CreditJSON(round->TotalChange());
    {
      ScopedLock lock(*round);
      context["ended"] = Json::UInt64(round->ended);
    }
    player->TriggerEvent(session.id, "game-end", context, ToSession);
    BroadcastPlayerEvent(player->username, "game-end", context);
  }
  SaveSession(session, /*archive=*/false);
  SaveSession(session, /*archive=*/true);
  {
    // The local pointer keeps the round alive between leaving this map and entering the archive;
    // in that gap it is in neither.
    ScopedLock lock(activeGamerounds);
    activeGamerounds->erase(round->gid);
  }
  {
    ScopedLock lock(archivedGamerounds);
    (*archivedGamerounds)[round->gid] = round;
  }
  session.data.gameround.reset();
}
