#include "wallet/accounts/NanoPlayer.h"
#include "wallet/accounts/TNanoWallet.h"

#include "framework/Timing.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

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
  total = 0;
  for (int i = 0; i < credit::CreditTypeCount; ++i)
    if (amount[i] < 0 || __builtin_add_overflow(total, amount[i], &total)) return false;
  return true;
}

// The statements of a transfer, prepared once per connection and kept between jobs (the
// transfer is the wallet's busiest job). The bound values come first: the statements refer
// to them.
struct TransferStatements
{
  explicit TransferStatements(soci::session& sql) :
      markerLookup((sql.prepare << "SELECT CT_ID FROM CREDIT_TRANSFERS WHERE CLIENT_IP=?", soci::into(markerId, markerNull),
                    soci::use(marker))),
      rowLookup((sql.prepare << "SELECT CREDIT_VALUE, CREDIT_TYPE FROM CREDIT_TRANSFERS WHERE CT_ID=? AND GAME_ID=? AND "
                                "FROM_IP=? AND TO_IP=?",
                 soci::into(rowValue), soci::into(rowCreditType), soci::use(rowId), soci::use(gameId), soci::use(payer),
                 soci::use(payee))),
      debit((sql.prepare << "select RESULT from DEC_DIGITAL_CNT(?, ?, ?, 0)", soci::into(debitResult, debitNull),
             soci::use(from), soci::use(counter), soci::use(credits))),
      generator((sql.prepare << "SELECT GEN_ID( GEN_CREDIT_TRANSFERS, 1 ) FROM RDB$DATABASE", soci::into(newRowId))),
      insert((sql.prepare << "insert into CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, "
                             "IS_CACHABLE, CREDIT_TYPE, TIME_STAMP) values(?, ?, ?, ?, ?, ?, ?, ?, GETEXACTTIMESTAMPUTC())",
              soci::use(newRowId), soci::use(gameId), soci::use(kind), soci::use(from), soci::use(to),
              soci::use(credits), soci::use(cashable), soci::use(counter))),
      credit((sql.prepare << "execute procedure INC_DIGITAL_CNT(?, ?, ?)", soci::use(to), soci::use(counter),
              soci::use(credits)))
  {
  }

  // Rollback look-ups.
  std::string marker;
  long long markerId = 0;
  soci::indicator markerNull = soci::i_null;
  long long rowId = 0;
  long long gameId = 0;
  std::string payer;  // the reversed row's payer: this transfer's payee
  std::string payee;
  long long rowValue = 0;
  int rowCreditType = 0;
  // One credit type moved.
  std::string from;
  std::string to;
  std::string kind;
  int counter = 0;
  long long credits = 0;
  int cashable = 0;
  int debitResult = 0;
  soci::indicator debitNull = soci::i_null;
  long long newRowId = 0;

  soci::statement markerLookup;
  soci::statement rowLookup;
  soci::statement debit;
  soci::statement generator;
  soci::statement insert;
  soci::statement credit;
};

bool SameTransaction(const NanoTransaction& a, const NanoTransaction& b)
{
  return a.trid == b.trid && a.type == b.type && a.ctIDs == b.ctIDs && a.from == b.from && a.to == b.to &&
         a.amount == b.amount && a.gid == b.gid && a.time == b.time && a.desc == b.desc;
}
}  // namespace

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
  std::unique_lock<std::recursive_mutex> targetLock;
  if (isRollback) {
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(desc.c_str(), &end, 10);
    if (end == desc.c_str() || *end != '\0' || number == 0 || errno == ERANGE) return nullptr;
    {
      SharedScopedLock lock(transactions);
      const auto found = transactions->find(static_cast<uint64_t>(number));
      if (found == transactions->end()) return nullptr;
      target = found->second;
    }
    // Held to the end: two reversals of one transaction run one after the other.
    targetLock = std::unique_lock<std::recursive_mutex>(target->rolledBack.GetMutex());
    if (*target->rolledBack) return nullptr;
  }

  const uint64_t time = ytime::GetSystemTimeMsec();
  const uint64_t roundId = static_cast<uint64_t>(gid);
  std::shared_ptr<NanoTransaction> result;
  std::set<uint64_t> writtenKeys;  // every key a run stored, across re-runs

  const bool committed = RunDBJobSync(
    EWalletDB::Transfers,
    [&](TGameDBSrv& db, soci::session&) {
      result.reset();
      TransferStatements& st = db.CachedStatements<TransferStatements>();
      st.from = from;
      st.to = to;
      st.kind = type._to_string();
      st.gameId = static_cast<long long>(roundId);
      credit::CreditArray working = amount;
      if (isRollback) {
        working.Clear();
        // The reversed rows ran the other way: their payer is this transfer's payee.
        st.payer = to;
        st.payee = from;
        for (const unsigned long row : target->ctIDs) {
          st.marker = "RB_" + std::to_string(row);
          st.markerId = 0;
          st.markerNull = soci::i_null;
          if (st.markerLookup.execute(true) && st.markerNull == soci::i_ok && st.markerId != 0) continue;
          st.rowId = static_cast<long long>(row);
          if (!st.rowLookup.execute(true)) continue;
          // CreditError for a type outside the table fails the job (no re-run).
          working[CreditTypeOfCounter(st.rowCreditType)] += st.rowValue;
        }
        // Nothing of the target is left to reverse here (another round, the other direction,
        // or every row reversed before): refused, so nothing is stored and the target stays
        // open for the reversal that does find its rows.
        if (working.IsEmpty()) return;
      }
      long workingTotal = 0;
      if (!CheckedTotal(working, workingTotal)) BrokenInvariant("negative or overflowing amount to move");
      if (!isRollback && working != amount) BrokenInvariant("amount changed inside the job");

      std::set<unsigned long> rows;
      for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
        if (working[slot] == 0) continue;
        st.counter = CREDIT_TYPE_COUNTER_IDS[slot];
        st.credits = working[slot];
        if (owner != to) {
          st.debitResult = 0;
          st.debitNull = soci::i_null;
          if (!st.debit.execute(true)) throw WalletJobRetry("could not decrement counter");
          if (st.debitNull != soci::i_ok || st.debitResult != 0) throw WalletJobRetry("not enough credits");
        }
        if (!st.generator.execute(true)) throw WalletJobRetry("error fetching generator id of a credit transfer");
        st.cashable = slot == CashableCreditType ? 1 : 0;
        st.insert.execute(true);
        if (owner != from) st.credit.execute(true);
        rows.insert(static_cast<unsigned long>(st.newRowId));
      }

      const uint64_t trid = nextTransactionId;
      auto transaction = std::make_shared<NanoTransaction>(trid, type, rows, from, to, working, roundId, time, desc);
      const std::string key = std::to_string(trid);
      const std::string text = writeJSON(transaction->ToJSON());
      // Never overwrite a transaction another transfer stored.
      std::string existing;
      if (writtenKeys.count(trid) == 0 &&
          transactionStore->Get(rocksdb::ReadOptions(), key, &existing).IsNotFound() == false)
        BrokenInvariant("transaction id " + key + " is already stored");
      rocksdb::WriteOptions sync;
      sync.sync = true;
      writtenKeys.insert(trid);
      if (!transactionStore->Put(sync, key, text).ok()) throw WalletJobRetry("error writing transaction to database");
      // Read back what the store holds before the money counts as moved.
      std::string stored;
      Json::Value json;
      Json::CharReaderBuilder builder;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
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
    if (result && key == result->trid) continue;
    rocksdb::WriteOptions sync;
    sync.sync = true;
    if (!transactionStore->Delete(sync, std::to_string(key)).ok())
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Could not remove transaction %lu of a failed transfer from the store!",
                        static_cast<unsigned long>(key));
  }
  if (!result) return nullptr;

  if (isRollback) *target->rolledBack = true;
  if (targetLock.owns_lock()) targetLock.unlock();
  {
    ScopedLock lock(transactions);
    if (!transactions->emplace(result->trid, result).second)
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Could not save transaction ID %lu to cache because it seems one already exists with this ID!",
                        static_cast<unsigned long>(result->trid));
  }
  if (roundId != 0) {
    std::shared_ptr<Gameround> round;
    {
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

bool TNanoWallet::VoidGame(Session& session)
{
  ScopedLock sessionLock(session.data);
  if (!session.data.HasActiveGameround()) return true;
  const std::shared_ptr<Gameround> round = session.data.gameround;
  const std::shared_ptr<NanoPlayer> player = session.player.lock();

  TransactionMap entries;
  {
    ScopedLock lock(*round);
    entries = round->transactions;
  }
  // Reversals are not reversed, and what was reversed already stays reversed: voiding a round
  // after a Rollback leaves the player where the round started, never pays the bet back twice.
  // Each reversal is a transfer of its own; the first that cannot be made stops the void, and
  // the round stays active so that a later void reverses the rest.
  bool complete = true;
  for (const auto& [trid, transaction] : entries) {
    if (!transaction || transaction->type == +ENanoTransactionType::Rollback || transaction->rolledBack.getCopy())
      continue;
    const auto reversal =
      NanoCreditTransfer(round->player, ENanoTransactionType::Rollback, transaction->to, transaction->from,
                         transaction->amount, static_cast<long>(round->gid), std::to_string(trid));
    if (!reversal) {
      complete = false;
      break;
    }
    if (reversal->amount != transaction->amount)
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Recovery: credit check failed for transaction %lu (%ld of %ld recovered)!",
                        static_cast<unsigned long>(trid), reversal->amount.Total(), transaction->amount.Total());
    // The balance in memory follows what the database booked, whatever was asked for.
    if (player) player->balance += reversal->TransferedAmountInContextOf(player->username);
  }
  if (!complete) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Game round %lu of player %s could not be voided: a transaction of it could not be reversed!",
                      static_cast<unsigned long>(round->gid), round->player.c_str());
    // The reversals made so far are the round's now; its file lists them.
    SaveSession(session, /*archive=*/false);
    return false;
  }

  const uint64_t voidedAt = ytime::GetSystemTimeMsec();
  {
    ScopedLock lock(*round);
    round->ended = voidedAt;
    round->isVoid = true;
  }
  if (player) {
    Json::Value context(Json::objectValue);
    context["gid"] = Json::UInt64(round->gid);
    context["total-change"] = CreditJSON(round->TotalChange());
    context["ended"] = Json::UInt64(voidedAt);
    player->TriggerEvent(session.id, "game-end", context, ToSession);
    BroadcastPlayerEvent(player->username, "game-end", context);
  }
  SaveSession(session, /*archive=*/false);
  SaveSession(session, /*archive=*/true);
  {
    ScopedLock lock(activeGamerounds);
    activeGamerounds->erase(round->gid);
  }
  {
    ScopedLock lock(archivedGamerounds);
    (*archivedGamerounds)[round->gid] = round;
  }
  session.data.gameround.reset();
  return true;
}
