#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/TransferParts.h"
#include "wallet/accounts/doubt/SettlingTimer.h"
#include "wallet/accounts/ledger/PendingRows.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/TDBManager.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <soci/soci.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

using transfer_parts::CreditTypeOfCounter;
using transfer_parts::ReadPendingRecord;
using transfer_parts::SameTransaction;
using transfer_parts::SettleBatch;

namespace
{
// What the store holds under the transaction's ID: NotFound, or ok with `same` telling whether
// it is this very transaction (an unreadable record is not).
rocksdb::Status StoredAs(rocksdb::DB& store, const NanoTransaction& transaction, bool& same)
{
  same = false;
  std::string existing;
  const rocksdb::Status got = store.Get(rocksdb::ReadOptions(), journal::RecordKey(transaction.trid), &existing);
  if (!got.ok()) return got;
  Json::Value json;
  try {
    if (!readJSON(existing, json)) return got;
    const std::shared_ptr<NanoTransaction> stored = NanoTransaction::FromJSON(json);
    same = stored && SameTransaction(*stored, transaction);
  } catch (const std::exception&) {
  }
  return got;
}

// How writing a transfer found committed went.
enum class ECommittedWrite
{
  Written,
  Taken,   // another record holds its trid: left for the operator (logged Critical)
  Failed,  // the store refused the write
};

// Writes the record of a transfer found committed after its commit went unanswered (at
// start-up, or once the database answers again), with a sync: its pending record (in the
// store, unless it is a row of its own transaction) and the keys it settles go in the same
// write. `cleaner`: the pending rows' cleaner that deletes its row once the record is written
// (none at start-up, which deletes the rows itself).
ECommittedWrite WriteCommitted(rocksdb::DB& store, TPendingRows* cleaner, const NanoTransaction& transaction,
                               uint64_t reversed, const std::vector<std::string>& settledKeys, bool pendingInRow)
{
  bool same = false;
  if (StoredAs(store, transaction, same).ok() && !same) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Transaction %lu was committed, but another record is stored under its id: its pending "
                      "record is left for the operator",
                      static_cast<unsigned long>(transaction.trid));
    return ECommittedWrite::Taken;
  }
  rocksdb::WriteBatch batch = SettleBatch(transaction, reversed, settledKeys, /*pendingInStore=*/!pendingInRow);
  rocksdb::WriteOptions sync;
  sync.sync = true;
  if (!store.Write(sync, &batch).ok()) return ECommittedWrite::Failed;
  if (pendingInRow && cleaner) cleaner->Written(transaction.trid);
  return ECommittedWrite::Written;
}

// One transfer whose commit's outcome the database is asked about (Classify): one whose pending
// record a start found in the store (SettleStoreRecordsAtStart) or as a row of
// NANO_PENDING_TRANSFERS (SettleRowsAtStart), or a transfer in doubt while the program runs
// (SettleTransfersInDoubt). "Pending" is only ever that record, written before the commit.
struct FUnsettled
{
  std::string key;
  std::shared_ptr<NanoTransaction> transaction;
  // A reversal's target (0: none).
  uint64_t reversed = 0;
  std::vector<std::string> settledKeys;
  enum class EOutcome
  {
    NotAsked,
    Committed,
    NeverCommitted,
    Mismatch,
    // A transaction still open holds its rows: that of the connection that sent its commit,
    // lost without the server hearing of it, whose commit may still land.
    StillOpen,
  } outcome = EOutcome::NotAsked;
  std::string reason;
  // StillOpen: the server's number of the transaction that holds its rows (0: not named).
  long long holder = 0;
  // Its pending record is a committed row: its commit happened, so rows not found do not
  // mean that it never committed.
  bool rowCommitted = false;
  // The store holds its record already (Committed without asking the database).
  bool recorded = false;
};

// What CREDIT_TRANSFERS says of the pending transaction's rows, read in a transaction begun after
// the transfers' module was asked whether a lost connection's commit may still land (see
// ClassifyAll): rows it finds are committed; none found is "never committed" only when no such
// commit can land any more.
void ClassifyRows(soci::session& sql, FUnsettled& transfer)
{
  const NanoTransaction& transaction = *transfer.transaction;
  long long id = 0;
  long long gameId = 0;
  std::string kind;
  std::string payer;
  std::string payee;
  long long value = 0;
  int creditType = 0;
  soci::statement lookup = (sql.prepare << "SELECT GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, CREDIT_TYPE FROM "
                                           "CREDIT_TRANSFERS WHERE CT_ID=?",
                            soci::into(gameId), soci::into(kind), soci::into(payer), soci::into(payee),
                            soci::into(value), soci::into(creditType), soci::use(id));
  std::size_t found = 0;
  std::size_t matching = 0;
  for (const unsigned long row : transaction.ctIDs) {
    id = static_cast<long long>(row);
    if (!lookup.execute(true)) continue;
    ++found;
    const int slot = CreditTypeOfCounter(creditType);
    if (static_cast<unsigned long>(gameId) == transaction.gid && kind == transaction.type._to_string() &&
        payer == transaction.from && payee == transaction.to && slot < credit::CreditTypeCount &&
        transaction.amount[slot] == value)
      ++matching;
  }
  using EOutcome = FUnsettled::EOutcome;
  if (found == 0 && !transfer.rowCommitted) {
    transfer.outcome = EOutcome::NeverCommitted;
  } else if (matching == transaction.ctIDs.size()) {
    transfer.outcome = EOutcome::Committed;
  } else {
    transfer.outcome = EOutcome::Mismatch;
    transfer.reason = found == 0 ? "none of its rows found"
                                 : std::to_string(found) + " of its " + std::to_string(transaction.ctIDs.size()) +
                                     " rows found, " + std::to_string(matching) + " as recorded";
  }
}

// A row that a transaction still open holds (on Firebird 3, whose read committed read asked not
// to wait fails on it) leaves the transfer open: that transaction may still commit.
void Classify(soci::session& sql, FUnsettled& transfer)
{
  try {
    ClassifyRows(sql, transfer);
  } catch (const soci::firebird_soci_error& e) {
    if (!gamedb::IsTransactionConflict(e)) throw;
    transfer.outcome = FUnsettled::EOutcome::StillOpen;
    transfer.holder = gamedb::ConflictingTransaction(e);
  }
}

// Asks the database about each transfer not yet recorded. Rows not found prove nothing while the
// connection that sent the commit may still be attached: a read shows nothing of a transaction
// not yet committed, and on Firebird 4 and later (ReadConsistency) it neither waits on nor fails
// on its rows. So the transfers' module is asked first whether a commit of a connection it lost
// can still land (it ends their attachments as it asks); only after it said no is a transfer
// none of whose rows the read finds never committed. Until then such a transfer is still open.
// False when the database could not be asked.
bool ClassifyAll(TNanoWallet& wallet, std::vector<FUnsettled>& unsettled)
{
  for (FUnsettled& transfer : unsettled)
    if (!transfer.recorded) {
      transfer.outcome = FUnsettled::EOutcome::NotAsked;
      transfer.reason.clear();
      transfer.holder = 0;
    }
  const std::optional<bool> mayLand = wallet.LostCommitsMayLand(EWalletDB::Transfers);
  if (!mayLand) return false;
  const bool asked = wallet.RunFencedReadSync(EWalletDB::Transfers, [&unsettled](TGameDBSrv&, soci::session& sql) {
    for (FUnsettled& transfer : unsettled)
      if (transfer.outcome == FUnsettled::EOutcome::NotAsked) Classify(sql, transfer);
  });
  if (!asked) return false;
  if (*mayLand)
    for (FUnsettled& transfer : unsettled)
      if (transfer.outcome == FUnsettled::EOutcome::NeverCommitted) transfer.outcome = FUnsettled::EOutcome::StillOpen;
  return true;
}

// When a transfer's outcome is settled: at start-up, from the pending record a stop left; or
// while the program runs, once the database answers again after its commit's answer was lost.
enum class EOccasion
{
  AtStart,
  InDoubt,
};

// What applying the database's answer about one transfer did.
enum class EApplied
{
  // Committed: its record is written.
  Booked,
  // Never committed: its pending record is removed.
  Dropped,
  // Left for the operator (logged): as settled as the program can make it.
  Left,
  // The store refused a write: not settled; it is asked about again.
  Failed,
  // Its commit may still land (an open transaction of a lost connection holds its rows): not
  // settled; it is asked about again.
  StillOpen,
};

// Applies the database's answer about one transfer to the store, each repair logged Critical.
// `pendingInRow`: its pending record is a row of its own transaction (handed to `cleaner`, the
// pending rows' cleaner, when given), else a record in the store.
EApplied ApplyOutcome(rocksdb::DB& store, TPendingRows* cleaner, const FUnsettled& transfer, bool pendingInRow,
                      EOccasion when)
{
  // Where the tests make the store refuse a write of a settling in doubt.
  const auto storeRefuses = [when] {
    return when == EOccasion::InDoubt && TEST_POINT_REFUSES(TNanoWallet::TransferPoints::SettlingWrite);
  };
  const NanoTransaction& transaction = *transfer.transaction;
  const unsigned long trid = transaction.trid;
  const std::string described = "Transaction " + std::to_string(trid) + " (" + transaction.type._to_string() + " of " +
                                std::to_string(transaction.amount.Total()) + " from " + transaction.from + " to " +
                                transaction.to + ")" +
                                (when == EOccasion::InDoubt ? ", whose commit was not answered," : "");
  const char* const retried =
    when == EOccasion::InDoubt ? "it stays in doubt and its settling is tried again" : "the next start tries again";
  using EOutcome = FUnsettled::EOutcome;
  switch (transfer.outcome) {
    case EOutcome::Committed: {
      // Recorded by the commit's own step: nothing to repair.
      if (transfer.recorded) return EApplied::Booked;
      const ECommittedWrite write = storeRefuses() ? ECommittedWrite::Failed
                                                   : WriteCommitted(store, cleaner, transaction, transfer.reversed,
                                                                    transfer.settledKeys, pendingInRow);
      if (write == ECommittedWrite::Taken) return EApplied::Left;
      if (write == ECommittedWrite::Failed) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Transaction %lu was committed, but its record could not be written: %s", trid, retried);
        return EApplied::Failed;
      }
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "%s was committed%s", described.c_str(),
                        when == EOccasion::InDoubt ? ": it is booked now"
                        : pendingInRow             ? " before the stop: its record is written from its pending row"
                                                   : " before the stop: its record is written from its pending record");
      return EApplied::Booked;
    }
    case EOutcome::NeverCommitted: {
      rocksdb::WriteOptions sync;
      sync.sync = true;
      if (!pendingInRow && (storeRefuses() || !store.Delete(sync, journal::PendingKey(trid)).ok())) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Transaction %lu was never committed, but its pending record could not be removed: %s", trid,
                          retried);
        return EApplied::Failed;
      }
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "%s was never committed: its pending record is removed",
                        described.c_str());
      return EApplied::Dropped;
    }
    case EOutcome::StillOpen:
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "%s is still open on a connection that was lost, and its commit may still land: %s until "
                        "that connection has ended",
                        described.c_str(), when == EOccasion::InDoubt ? "it stays in doubt" : "the start waits");
      return EApplied::StillOpen;
    case EOutcome::Mismatch:
    case EOutcome::NotAsked: break;
  }
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                    "Transaction %lu does not match the database (%s): its pending record is left for the operator "
                    "and the transaction is not %s",
                    trid, transfer.reason.c_str(), when == EOccasion::InDoubt ? "booked" : "loaded");
  return EApplied::Left;
}
// Start-up: what the settling reads may still change (`why`), so nothing can be settled yet.
// Logs it and waits `pause` (which then doubles up to the longest); false when the stop came
// meanwhile.
bool WaitAtStart(const std::string& why, std::chrono::milliseconds& pause, const TStopToken& stop)
{
  logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                    "%s: its commit may still land, so the start waits for it to end (asked again in %lld ms)",
                    why.c_str(), static_cast<long long>(pause.count()));
  const bool stopped = stop.WaitFor(pause);
  pause = std::min(pause * 2, TCommitsInDoubt::PauseMost);
  return !stopped;
}

// Start-up: ClassifyAll, waiting while one of them is still open (see WaitAtStart). False when
// the database could not be asked or the stop came.
bool ClassifyAtStart(TNanoWallet& wallet, std::vector<FUnsettled>& unsettled, const TStopToken& stop)
{
  for (std::chrono::milliseconds pause = TCommitsInDoubt::PauseFirst;;) {
    if (!ClassifyAll(wallet, unsettled)) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "%lu pending transactions could not be settled: the database could not be asked",
                        static_cast<unsigned long>(unsettled.size()));
      return false;
    }
    const auto held = std::find_if(unsettled.begin(), unsettled.end(), [](const FUnsettled& transfer) {
      return transfer.outcome == FUnsettled::EOutcome::StillOpen;
    });
    if (held == unsettled.end()) return true;
    if (!WaitAtStart(TCommitsInDoubt::HeldBy(held->holder, "the rows of pending transfers"), pause, stop)) return false;
  }
}
}  // namespace

bool TNanoWallet::SettleAtStart(const TStopToken& stop)
{
  if (settledAtStart) return true;
  // First: a RAM clear that committed took every pending transfer's rows with it (the order
  // of a clear and the transfers around it: RamClear.cpp). Then the rows, whose records the
  // store may lack, before the store's own pending records.
  settledAtStart =
    !ledger.Store() || (FinishStoppedClear(stop) && EnsureWalletTables() &&
                        (!pendingRowsInDatabase || SettleRowsAtStart(stop)) && SettleStoreRecordsAtStart(stop));
  return settledAtStart;
}

bool TNanoWallet::SettleStoreRecordsAtStart(const TStopToken& stop)
{
  std::vector<FUnsettled> unsettled;
  {
    std::unique_ptr<rocksdb::Iterator> it(ledger.Store()->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(journal::PendingPrefix); it->Valid() && it->key().starts_with(journal::PendingPrefix); it->Next()) {
      FUnsettled transfer;
      transfer.key = it->key().ToString();
      uint64_t trid = 0;
      if (!journal::ParsePendingKey(transfer.key, trid) ||
          !ReadPendingRecord(it->value().ToString(), transfer.transaction, transfer.settledKeys) ||
          transfer.transaction->trid != trid) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Pending record %s cannot be read: left in the store for the operator", transfer.key.c_str());
        continue;
      }
      // A reversal's target is known by its record alone, as for every stored reversal.
      transfer.reversed = journal::ReversedTarget(*transfer.transaction);
      unsettled.push_back(std::move(transfer));
    }
  }
  if (unsettled.empty()) return true;

  if (!ClassifyAtStart(*this, unsettled, stop)) return false;
  bool written = true;
  for (const FUnsettled& transfer : unsettled) {
    const EApplied settled =
      ApplyOutcome(*ledger.Store(), /*cleaner=*/nullptr, transfer, /*pendingInRow=*/false, EOccasion::AtStart);
    if (settled == EApplied::Failed) written = false;
    if (settled == EApplied::Left) transfersInDoubt.LeaveForOperator(transfer.transaction->trid);
  }
  if (!written)
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Pending transactions could not be settled in the store!");
  return written;
}

std::size_t TNanoWallet::TransfersInDoubt() const { return transfersInDoubt.Count(); }

void TNanoWallet::NoteTransferInDoubt(TTransfersInDoubt::FTransfer transfer)
{
  assert(dbManager2 && dbManager2->IsInDBThread());
  // Its client is told its trid and may ask about it: whatever the settling finds, no start
  // may hand it out again (a start knows nothing of one never committed). A write the store
  // refuses is tried again; a floor it never takes leaves the trid unnamed.
  const uint64_t trid = transfer.transaction->trid;
  bool kept = false;
  for (int tries = 0; !kept && tries < FloorWriteTries; ++tries) {
    try {
      kept = !TEST_POINT_REFUSES(TransferPoints::FloorWrite) && journal::RaiseTridFloor(*ledger.Store(), trid + 1);
    } catch (const std::exception&) {
      kept = false;
    }
  }
  if (!kept) {
    transfersInDoubt.NumberNotKept(trid);
    logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                      "Transaction %lu: the store could not keep its ID out of use for the next start; no answer "
                      "names it",
                      static_cast<unsigned long>(trid));
  }
  transfersInDoubt.Add(std::move(transfer));
  AskSettlingAtReconnect();
  // Also when no reconnect follows (the connection outlived the lost answer), or one comes
  // before the settling asked for it is registered: asked after the first pause at the latest.
  settlingTimer->Arm(TCommitsInDoubt::PauseFirst);
}

void TNanoWallet::AskSettlingAgainLater(std::size_t left)
{
  const std::chrono::milliseconds pause = settlingTimer->NextPause();
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                    "%lu transfers whose commit was not answered are still in doubt: the database is asked again in "
                    "%lld ms",
                    static_cast<unsigned long>(left), static_cast<long long>(pause.count()));
  settlingTimer->Arm(pause);
}

void TNanoWallet::StopSettlingAgain() { settlingTimer->Stop(); }

void TNanoWallet::AskSettlingAtReconnect()
{
  if (!dbManager2 || !transfersInDoubt.AskForReconnect()) return;
  // Called on the DB thread, which must not wait for players or for its own jobs.
  dbManager2->WhenReconnected([this] {
    transfersInDoubt.ReconnectCame();
    SettleTransfersInDoubtLater();
  });
}

void TNanoWallet::SettleTransfersInDoubtLater()
{
  TaskRunner().DoAsyncTask([this] { SettleTransfersInDoubt(); }, SettlingQueue);
}

bool TNanoWallet::SettleTransfersInDoubt()
{
  // It waits on the transfers' module.
  assert(!(dbManager2 && dbManager2->IsInDBThread()));
  // Books nothing while a RAM clear runs; a sealed gate leaves them to the next start.
  const TClearGate::Pass pass = clearGate.Enter();
  if (!pass) return false;
  const std::vector<TTransfersInDoubt::FTransfer> waiting = transfersInDoubt.Waiting();
  if (waiting.empty()) return true;
  std::vector<FUnsettled> unsettled(waiting.size());
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    unsettled[i].transaction = waiting[i].transaction;
    unsettled[i].reversed = waiting[i].target ? waiting[i].target->trid : 0;
    unsettled[i].settledKeys = waiting[i].settledKeys;
  }
  if (!ClassifyAll(*this, unsettled)) {
    // The link went again: the next reconnect tries, and the timer in case that reconnect came
    // before this settling's registration for it.
    AskSettlingAtReconnect();
    AskSettlingAgainLater(waiting.size());
    return false;
  }

  std::set<uint64_t> settled;
  std::vector<const TTransfersInDoubt::FTransfer*> booked;
  std::vector<const NanoTransaction*> dropped;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const TTransfersInDoubt::FTransfer& transfer = waiting[i];
    switch (ApplyOutcome(*ledger.Store(), pendingRows.get(), unsettled[i], transfer.pendingInRow, EOccasion::InDoubt)) {
      case EApplied::Failed:
      case EApplied::StillOpen: continue;
      case EApplied::Booked: booked.push_back(&transfer); break;
      case EApplied::Dropped: dropped.push_back(transfer.transaction.get()); break;
      case EApplied::Left: transfersInDoubt.LeaveForOperator(transfer.transaction->trid); break;
    }
    settled.insert(transfer.transaction->trid);
  }

  for (const TTransfersInDoubt::FTransfer* transfer : booked) BookSettled(*transfer);
  for (const NanoTransaction* transaction : dropped) DropTokenOfUnbookedTransfer(*transaction);
  // Last: the hold of what was settled ends once memory shows it.
  if (transfersInDoubt.Forget(settled)) {
    settlingTimer->ResetPause();
    return true;
  }
  AskSettlingAgainLater(transfersInDoubt.Count());
  return false;
}

void TNanoWallet::BookSettled(const TTransfersInDoubt::FTransfer& transfer)
{
  const std::shared_ptr<NanoTransaction>& transaction = transfer.transaction;
  if (transfer.target) {
    std::lock_guard<std::recursive_mutex> lock(transfer.target->rolledBack.GetMutex());
    *transfer.target->rolledBack = true;
  }
  // Its round stayed in progress: no round a transfer in doubt holds ends before it is settled.
  // One made after its round had ended (a jackpot win's payment) never enters it.
  if (!EnterMemory(transaction)) {
    if (transfer.afterItsRound)
      logs::Logger::Log(LogNano, logs::EVerbosity::Info,
                        "Transaction %lu, booked at its settling, was made after its game round %lu had ended: it "
                        "is not in the round's record",
                        static_cast<unsigned long>(transaction->trid), static_cast<unsigned long>(transaction->gid));
    else
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu, booked at its settling, names game round %lu, which is no longer in "
                        "progress: the round's record lacks it",
                        static_cast<unsigned long>(transaction->trid), static_cast<unsigned long>(transaction->gid));
  }
  // Its players' balances in memory never saw it: those whose counters it moved take it now,
  // with its events (a cashier's deposit names a source whose counters it leaves alone).
  const transfer_parts::FPartiesMoved moved =
    transfer_parts::PartiesMoved(transfer.owner, transaction->from, transaction->to);
  std::set<std::string> parties;
  if (moved.payer) parties.insert(transaction->from);
  if (moved.payee) parties.insert(transaction->to);
  for (const std::string& name : parties) {
    const std::shared_ptr<NanoPlayer> player = Player(name);
    if (!player) continue;
    ScopedLock lock(*player);
    if (player->Deleted()) continue;
    player->OnTransaction(*transaction, /*session=*/"", /*gameID=*/0);
  }
}

bool TNanoWallet::SettleRowsAtStart(const TStopToken& stop)
{
  std::vector<std::pair<uint64_t, std::string>> rows;
  // A row that an open transaction holds (on Firebird 3, whose read committed read asked not to
  // wait fails on it) may still change; so may the rows while a connection of the module that
  // was lost is not known ended (a commit of it may still land, whatever the read shows).
  long long holder = 0;
  const auto readRows = [&rows, &holder](TGameDBSrv&, soci::session& sql) {
    holder = 0;
    try {
      rows.clear();
      long long trid = 0;
      std::string record;
      soci::statement select = (sql.prepare << "SELECT TRID, RECORD FROM NANO_PENDING_TRANSFERS ORDER BY TRID",
                                soci::into(trid), soci::into(record));
      select.execute();
      while (select.fetch()) rows.emplace_back(static_cast<uint64_t>(trid), record);
    } catch (const soci::firebird_soci_error& e) {
      if (!gamedb::IsTransactionConflict(e)) throw;
      holder = gamedb::ConflictingTransaction(e);
      // Named or not, the rows are held.
      if (holder == 0) holder = -1;
    }
  };
  bool asked = false;
  for (std::chrono::milliseconds pause = TCommitsInDoubt::PauseFirst;;) {
    const std::optional<bool> mayLand = LostCommitsMayLand(EWalletDB::Transfers);
    asked = mayLand && RunFencedReadSync(EWalletDB::Transfers, readRows);
    if (!asked || (!*mayLand && holder == 0)) break;
    if (!WaitAtStart(TCommitsInDoubt::HeldBy(holder, "rows of pending transfers"), pause, stop)) return false;
  }
  if (!asked) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Pending transactions could not be settled: the database could not be asked");
    return false;
  }

  const auto leave = [this](uint64_t trid) {
    pendingRowsKeptHighest = std::max(pendingRowsKeptHighest, trid);
    transfersInDoubt.LeaveForOperator(trid);
  };
  std::vector<FUnsettled> unsettled;
  for (const auto& [trid, record] : rows) {
    FUnsettled transfer;
    transfer.rowCommitted = true;
    if (!ReadPendingRecord(record, transfer.transaction, transfer.settledKeys) || transfer.transaction->trid != trid) {
      leave(trid);
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Pending row of transaction %lu cannot be read: it is left for the operator and the "
                        "transaction is not loaded",
                        static_cast<unsigned long>(trid));
      continue;
    }
    transfer.reversed = journal::ReversedTarget(*transfer.transaction);
    // Its record in the store was written by the commit's own step: the commit happened. (A
    // crash of the process alone leaves every such row; only a record the store lost needs its
    // rows looked up.)
    bool same = false;
    if (StoredAs(*ledger.Store(), *transfer.transaction, same).ok() && same) {
      transfer.outcome = FUnsettled::EOutcome::Committed;
      transfer.recorded = true;
    }
    unsettled.push_back(std::move(transfer));
  }
  if (!ClassifyAtStart(*this, unsettled, stop)) return false;
  std::set<uint64_t> settled;
  for (const FUnsettled& transfer : unsettled) {
    switch (ApplyOutcome(*ledger.Store(), /*cleaner=*/nullptr, transfer, /*pendingInRow=*/true, EOccasion::AtStart)) {
      case EApplied::Booked: settled.insert(transfer.transaction->trid); break;
      case EApplied::Left: leave(transfer.transaction->trid); break;
      case EApplied::Dropped:
      case EApplied::StillOpen: break;
      case EApplied::Failed: return false;
    }
  }
  // The store holds every settled record on disk now: their rows may go. Rows that stay are
  // settled again by the next start.
  if (!settled.empty() && !DeletePendingRows(settled, [] { return true; }))
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "The pending rows of %lu settled transactions could not be deleted; the next start deletes them",
                      static_cast<unsigned long>(settled.size()));
  return true;
}
