#include "wallet/accounts/TNanoWallet.h"
#include "wallet/accounts/TransferParts.h"
#include "wallet/accounts/ledger/PendingRows.h"
#include "wallet/accounts/players/NanoPlayer.h"

#include "gamedb/DBJob.h"
#include "gamedb/TDBManager.h"
#include "ground/RequestExpires.h"
#include "ground/Timing.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>
#include <soci/soci.h>

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

using transfer_parts::CheckedTotal;
using transfer_parts::CreditTypeOfCounter;
using transfer_parts::FJoinedMoves;
using transfer_parts::FMove;
using transfer_parts::FMoveOutcome;
using transfer_parts::PendingRecord;
using transfer_parts::ReadPendingRecord;
using transfer_parts::SameTransaction;
using transfer_parts::SettleBatch;
using transfer_parts::TransferStatements;

namespace
{
// The credit type recorded as cashable in the transfer rows.
constexpr int CashableCreditType = 2;

[[noreturn]] void BrokenInvariant(const std::string& what)
{
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Money invariant broken in a credit transfer: %s",
                    what.c_str());
  throw MoneyInvariantError(what);
}

// The statements that add transfers' pending rows to the open transaction, prepared once per
// connection: a group's short records go several to a round trip, a longer one alone.
struct PendingRowStatements
{
  // Rows of one batch statement, and the longest record it takes.
  static constexpr std::size_t BatchRows = 8;
  static constexpr std::size_t BatchRecordMax = 2000;

  explicit PendingRowStatements(soci::session& sql) :
      insert((sql.prepare << "INSERT INTO NANO_PENDING_TRANSFERS(TRID, RECORD) VALUES(?, ?)", soci::use(trid),
              soci::use(record))),
      insertBatch(sql)
  {
    // A slot whose TRID is null adds no row.
    std::string parameters;
    std::string inserts;
    for (std::size_t i = 0; i < BatchRows; ++i) {
      const std::string n = std::to_string(i);
      parameters += (i == 0 ? "" : ", ") + std::string("T") + n + " BIGINT = ?, R" + n + " VARCHAR(" +
                    std::to_string(BatchRecordMax) + ") CHARACTER SET OCTETS = ?";
      inserts += "  IF (T" + n + " IS NOT NULL) THEN INSERT INTO NANO_PENDING_TRANSFERS(TRID, RECORD) VALUES(:T" + n +
                 ", :R" + n + ");\n";
      insertBatch.exchange(soci::use(batchTrids[i], batchTridNull[i]));
      insertBatch.exchange(soci::use(batchRecords[i], batchRecordNull[i]));
    }
    insertBatch.alloc();
    insertBatch.prepare("EXECUTE BLOCK (" + parameters + ")\nAS\nBEGIN\n" + inserts + "END");
    insertBatch.define_and_bind();
  }
  long long trid = 0;
  std::string record;
  soci::statement insert;
  std::array<long long, BatchRows> batchTrids{};
  std::array<soci::indicator, BatchRows> batchTridNull{};
  std::array<std::string, BatchRows> batchRecords{};
  std::array<soci::indicator, BatchRows> batchRecordNull{};
  soci::statement insertBatch;
};

// The statements of the reversed rows' table, prepared once per connection where the table is.
struct ReversedRowStatements
{
  explicit ReversedRowStatements(soci::session& sql) :
      lookup((sql.prepare << "SELECT BY_CT_ID FROM NANO_REVERSED_ROWS WHERE CT_ID=?", soci::into(byRow, byRowNull),
              soci::use(row))),
      insert((sql.prepare << "INSERT INTO NANO_REVERSED_ROWS(CT_ID, BY_CT_ID) VALUES(?, ?)", soci::use(row),
              soci::use(byRow)))
  {
  }
  long long row = 0;
  long long byRow = 0;
  soci::indicator byRowNull = soci::i_null;
  soci::statement lookup;
  soci::statement insert;
};

// What the pending table's RECORD column holds; a longer pending record goes to the store.
constexpr std::size_t PendingRowRecordMax = 32000;
}  // namespace

// One credit transfer as a job of the transfers' module (see gamedb/DBJob.h), from its
// validation to its settlement. Its runs move the money and arm it: the run whose work waits
// for the commit holds the transaction it would book, with a reserved trid and its pending
// record. The job runner then tells it how that commit went. Every member but the
// constructor and the results is called on the transfers' DB thread; the caller reads the
// results once the job ended.
class TNanoWallet::FTransferJob final : public gamedb::IDBJob
{
 public:
  struct FRequest
  {
    std::string owner;
    ENanoTransactionType type = ENanoTransactionType::Bet;
    std::string from;
    std::string to;
    credit::CreditArray amount;
    uint64_t roundId = 0;
    uint64_t time = 0;
    std::string desc;
    std::vector<std::string> settledKeys;
    // A reversal's target, its rolled-back flag locked by the caller.
    std::shared_ptr<NanoTransaction> target;
    // It names a round that was no longer in progress when it was made.
    bool afterItsRound = false;
    // Its request's work must start by then (ms since the epoch; 0: no bound): a job that
    // starts later, behind other work of its module, moves nothing.
    uint64_t startByMs = 0;
  };

  FTransferJob(TNanoWallet& owner, FRequest transfer) : wallet(owner), request(std::move(transfer)) {}

  void Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group) override;
  void BeforeCommit(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group) override;
  // A reversal reads the rows it reverses first: it moves on its own, and so do the transfers
  // queued behind it, whose moves stay after its own.
  bool Join(TGameDBSrv& db, gamedb::FGroupContext& group) override;
  // A run leaves nothing outside its transaction but its armed state.
  bool Undoable() const override { return true; }
  // The run's work was thrown away with its pass: disarmed as by a rollback.
  void Undone() override { Disarm(); }
  void Committed() override;
  void RolledBack() override { Disarm(); }
  void CommitInDoubt() override;

  bool IsRollback() const { return request.type == +ENanoTransactionType::Rollback; }
  const std::shared_ptr<NanoTransaction>& Target() const { return request.target; }
  // After the job ended: the transaction its commit booked (null: none), and the trid of a
  // run whose commit is in doubt (0: none).
  std::shared_ptr<NanoTransaction> Booked() const { return committed; }
  uint64_t InDoubt() const { return inDoubtTrid; }
  // Refused, nothing moved: it started after its request's Expires.
  bool StartedTooLate() const { return tooLate; }

 private:
  // The transfers whose runs ended in a pass and whose pending records wait for the step
  // before the commit, in the order they ran: scratch of that pass (gamedb::FGroupContext).
  struct FPendingWaiting
  {
    std::vector<FTransferJob*> jobs;
  };
  // The run whose work is in the open transaction, awaiting its commit: set whole by Arm, and
  // reset whole once the job hears how the transaction ended.
  struct FArmed
  {
    std::shared_ptr<NanoTransaction> transaction;
    std::string pendingRecord;
    // The pending record is written: as a row of the open transaction (`inRow`), committed
    // with the money or not at all, or in the store.
    bool pendingWritten = false;
    bool inRow = false;
  };

  // Run's work, which throws the wallet's job exceptions.
  void RunOnce(TGameDBSrv& db, gamedb::FGroupContext& group);
  // Whether it starts after its request's Expires, as its first look found: a run again of
  // work begun in time goes on.
  bool StartsTooLate();
  // One credit type after the other, as the job moves them.
  std::vector<FMove> MovesOf(const credit::CreditArray& working) const;
  // One row of the target that a reversal takes back, and the credit type it moved.
  struct FReversedRow
  {
    long long row = 0;
    int slot = 0;
  };
  // What a reversal moves back: the target's rows in this round and direction that nothing
  // reversed yet (`rows`); empty when there is nothing (another round, the other direction,
  // or every row reversed before, by whatever wrote the reversal).
  credit::CreditArray ReversedAmount(TGameDBSrv& db, TransferStatements& st, std::vector<FReversedRow>& rows) const;
  // The run that returned: its trid reserved, its transaction and pending record ready.
  // Last in the run, with nothing after it that can throw: a run that fails is undone (in a
  // group by a savepoint) without a word to the job, so it must never have armed.
  void Arm(const std::set<unsigned long>& rows, const credit::CreditArray& working, FPendingWaiting& waiting);
  // The armed run is gone (its transaction rolled back, or its pass undone): its pending
  // record in the store goes, and its trid is given back.
  void Disarm();
  // Its pending record was written, as a row of the open transaction or in the store.
  void PendingWritten(bool inRow);
  // The pending record still to be written (null: none, or written already).
  const FArmed* PendingToWrite() const { return armed && !armed->pendingWritten ? &*armed : nullptr; }
  // The step before the commit of one transfer or of a group of them: the waiting jobs'
  // pending records as rows of the open transaction (`rows`, for the records that fit the
  // column) and the others in the store. Each job then knows its record written.
  static void WritePendingRecords(TGameDBSrv& db, rocksdb::DB& store, bool rows, std::vector<FTransferJob*>& waiting);
  // Every pending record becomes a row of the open transaction, committed with the money or
  // not at all; a group's short ones several to a round trip.
  static void InsertPendingRows(TGameDBSrv& db, const std::vector<FTransferJob*>& jobs);
  // In one write with one sync, read back before the commit may make the money move.
  static void StorePendingRecords(rocksdb::DB& store, const std::vector<FTransferJob*>& jobs);

  TNanoWallet& wallet;
  const FRequest request;
  // Where this transfer's moves are in its pass's joined moves, when it joined.
  std::size_t joinedAt = 0;
  std::optional<FArmed> armed;
  std::shared_ptr<NanoTransaction> committed;
  uint64_t inDoubtTrid = 0;
  bool looked = false;
  bool tooLate = false;
};

bool TNanoWallet::FTransferJob::StartsTooLate()
{
  if (!looked) {
    looked = true;
    tooLate = request.startByMs != 0 && ytime::GetSystemTimeMsec() > request.startByMs;
  }
  return tooLate;
}

std::vector<FMove> TNanoWallet::FTransferJob::MovesOf(const credit::CreditArray& working) const
{
  const transfer_parts::FPartiesMoved moved = transfer_parts::PartiesMoved(request.owner, request.from, request.to);
  std::vector<FMove> moves;
  for (int slot = 0; slot < credit::CreditTypeCount; ++slot) {
    if (working[slot] == 0) continue;
    FMove move;
    move.from = request.from;
    move.to = request.to;
    move.kind = request.type._to_string();
    move.gameId = static_cast<long long>(request.roundId);
    move.counter = CREDIT_TYPE_COUNTER_IDS[slot];
    move.credits = working[slot];
    move.cashable = slot == CashableCreditType ? 1 : 0;
    move.debitFrom = moved.payer ? 1 : 0;
    move.creditTo = moved.payee ? 1 : 0;
    moves.push_back(std::move(move));
  }
  return moves;
}

bool TNanoWallet::FTransferJob::Join(TGameDBSrv&, gamedb::FGroupContext& group)
{
  // One that moves nothing joins no pass: it is refused in its own run.
  if (IsRollback() || StartsTooLate()) return false;
  joinedAt = group.Shared<FJoinedMoves>().Join(MovesOf(request.amount));
  return true;
}

credit::CreditArray TNanoWallet::FTransferJob::ReversedAmount(TGameDBSrv& db, TransferStatements& st,
                                                              std::vector<FReversedRow>& rows) const
{
  credit::CreditArray working;
  rows.clear();
  // Reversed by a transfer committed since the flag was read (a target read back from the
  // store is not the object another reversal marks): refused.
  std::string reversal;
  if (wallet.ledger.Store()->Get(rocksdb::ReadOptions(), journal::ReversedKey(request.target->trid), &reversal).ok())
    return working;
  ReversedRowStatements* const taken =
    wallet.reversedRowsInDatabase ? &db.CachedStatements<ReversedRowStatements>() : nullptr;
  // The reversed rows ran the other way: their payer is this transfer's payee.
  st.payer = request.to;
  st.payee = request.from;
  for (const unsigned long row : request.target->ctIDs) {
    st.marker = "RB_" + std::to_string(row);
    st.markerId = 0;
    st.markerNull = soci::i_null;
    if (st.markerLookup.execute(true) && st.markerNull == soci::i_ok && st.markerId != 0) continue;
    // Taken back by a committed reversal of ours, whether or not memory or the store heard of
    // it (its commit's answer may have been lost).
    if (taken) {
      taken->row = static_cast<long long>(row);
      taken->byRowNull = soci::i_null;
      if (taken->lookup.execute(true) && taken->byRowNull == soci::i_ok) continue;
    }
    st.rowId = static_cast<long long>(row);
    if (!st.rowLookup.execute(true)) continue;
    // CreditError for a type outside the table fails the job (no re-run).
    const int slot = CreditTypeOfCounter(st.rowCreditType);
    working[slot] += st.rowValue;
    rows.push_back({static_cast<long long>(row), slot});
  }
  return working;
}

void TNanoWallet::FTransferJob::Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group)
{
  RunWalletJob([this, &group](TGameDBSrv& connection, soci::session&) { RunOnce(connection, group); }, db, sql);
}

void TNanoWallet::FTransferJob::RunOnce(TGameDBSrv& db, gamedb::FGroupContext& group)
{
  if (StartsTooLate()) throw WalletJobRefused("its request's Expires passed before it started");
  TransferStatements& st = db.CachedStatements<TransferStatements>();
  st.gameId = static_cast<long long>(request.roundId);
  credit::CreditArray working = request.amount;
  std::vector<FReversedRow> reversedRows;
  if (IsRollback()) {
    working = ReversedAmount(db, st, reversedRows);
    // Nothing of the target is left to reverse here: refused, so nothing is stored and the
    // target stays open for the reversal that does find its rows.
    if (working.IsEmpty()) return;
  }
  long workingTotal = 0;
  if (!CheckedTotal(working, workingTotal)) BrokenInvariant("negative or overflowing amount to move");
  if (!IsRollback() && working != request.amount) BrokenInvariant("amount changed inside the job");

  std::set<unsigned long> rows;
  const std::vector<FMove> moves = MovesOf(working);
  // The row each credit type's move wrote, for the reversed rows' table.
  std::array<long long, credit::CreditTypeCount> rowOfSlot{};
  for (std::size_t i = 0; i < moves.size(); ++i) {
    FMoveOutcome outcome;
    if (group.Joined()) {
      // Done already for the whole pass when this run joined it: the first outcome of the
      // pass runs every joined move, and what fails there may be another transfer's.
      group.ForAllJoined([&] { outcome = group.Shared<FJoinedMoves>().Outcome(db, joinedAt + i); });
    } else {
      st.values = moves[i];
      st.outcome = FMoveOutcome();
      if (!st.move.execute(true)) throw WalletJobRetry("could not decrement counter");
      outcome = st.outcome;
    }
    if (outcome.transactionNull == soci::i_ok) group.TransactionNumberSeen(outcome.transaction);
    if (outcome.resultNull != soci::i_ok || outcome.result != 0) throw WalletJobRefused("not enough credits");
    if (outcome.rowIdNull != soci::i_ok) throw WalletJobRetry("error fetching generator id of a credit transfer");
    rows.insert(static_cast<unsigned long>(outcome.rowId));
    rowOfSlot[CreditTypeOfCounter(moves[i].counter)] = outcome.rowId;
  }
  if (!reversedRows.empty() && wallet.reversedRowsInDatabase) {
    // Committed with the moves or not at all. A row another reversal took meanwhile (it waited
    // for that one's commit) breaks the key: the job fails and moves nothing.
    ReversedRowStatements& taken = db.CachedStatements<ReversedRowStatements>();
    for (const FReversedRow& reversed : reversedRows) {
      taken.row = reversed.row;
      taken.byRow = rowOfSlot[reversed.slot];
      taken.insert.execute(true);
    }
  }
  Arm(rows, working, group.Shared<FPendingWaiting>());
}

void TNanoWallet::FTransferJob::Arm(const std::set<unsigned long>& rows, const credit::CreditArray& working,
                                    FPendingWaiting& waiting)
{
  rocksdb::DB& store = *wallet.ledger.Store();
  const uint64_t trid = wallet.ledger.Ids().Reserve();
  std::shared_ptr<NanoTransaction> transaction;
  std::string record;
  try {
    // Never overwrite a transaction another transfer stored.
    std::string existing;
    if (!store.Get(rocksdb::ReadOptions(), journal::RecordKey(trid), &existing).IsNotFound())
      BrokenInvariant("transaction id " + journal::RecordKey(trid) + " is already stored");
    transaction = std::make_shared<NanoTransaction>(trid, request.type, rows, request.from, request.to, working,
                                                    request.roundId, request.time, request.desc);
    record = PendingRecord(*transaction, request.settledKeys);
    waiting.jobs.reserve(waiting.jobs.size() + 1);
    if (armed) BrokenInvariant("an earlier run's pending record was never settled");
  } catch (...) {
    wallet.ledger.Ids().Released(trid);
    throw;
  }
  armed = FArmed{std::move(transaction), std::move(record)};
  waiting.jobs.push_back(this);  // room reserved above
  TEST_POINT(TransferPoints::Reserved);
}

void TNanoWallet::FTransferJob::BeforeCommit(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group)
{
  RunWalletJob(
    [this, &group](TGameDBSrv& connection, soci::session&) {
      WritePendingRecords(connection, *wallet.ledger.Store(), wallet.pendingRowsInDatabase.load(),
                          group.Shared<FPendingWaiting>().jobs);
    },
    db, sql);
}

void TNanoWallet::FTransferJob::Committed()
{
  if (!armed) return;
  TEST_POINT(TransferPoints::Committed);
  const NanoTransaction& transaction = *armed->transaction;
  rocksdb::WriteBatch batch =
    SettleBatch(transaction, request.target ? request.target->trid : 0, request.settledKeys, !armed->inRow);
  // Unsynced: the durable pending record stands in for it. Never without one, though.
  rocksdb::WriteOptions options;
  options.sync = !armed->pendingWritten;
  if (!armed->pendingWritten)
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Transaction %lu was committed before its pending record was written: its record is "
                      "written now",
                      static_cast<unsigned long>(transaction.trid));
  const rocksdb::Status written = wallet.ledger.Store()->Write(options, &batch);
  if (!written.ok())
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Transaction %lu is committed but its record could not be written (%s): the next start "
                      "writes it from its pending record",
                      transaction.trid, written.ToString().c_str());
  else if (armed->inRow)
    wallet.pendingRows->Written(transaction.trid);
  wallet.ledger.Ids().Committed(transaction.trid);
  committed = armed->transaction;
  armed.reset();
}

void TNanoWallet::FTransferJob::Disarm()
{
  if (!armed) return;
  const uint64_t trid = armed->transaction->trid;
  if (armed->pendingWritten && !armed->inRow) {
    const rocksdb::Status removed = wallet.ledger.Store()->Delete(rocksdb::WriteOptions(), journal::PendingKey(trid));
    if (!removed.ok())
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Pending record of rolled back transaction %lu could not be removed (%s); the next start "
                        "removes it",
                        static_cast<unsigned long>(trid), removed.ToString().c_str());
  }
  wallet.ledger.Ids().Released(trid);
  armed.reset();
}

void TNanoWallet::FTransferJob::PendingWritten(bool inRow)
{
  armed->pendingWritten = true;
  armed->inRow = inRow;
}

void TNanoWallet::FTransferJob::CommitInDoubt()
{
  if (!armed) return;
  const NanoTransaction& transaction = *armed->transaction;
  // Neither committed nor rolled back as far as anyone knows: kept out of use until the
  // database answers again and its rows tell.
  inDoubtTrid = transaction.trid;
  // Its request is answered as failed, yet it may turn out booked: the operator hears of it
  // now, and again when it is settled.
  logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                    "Transaction %lu (%s of %ld from %s to %s): its commit was not answered; it is settled once the "
                    "database answers again",
                    static_cast<unsigned long>(inDoubtTrid), transaction.type._to_string(), transaction.amount.Total(),
                    transaction.from.c_str(), transaction.to.c_str());
  wallet.ledger.Ids().InDoubt(inDoubtTrid);
  wallet.NoteTransferInDoubt({armed->transaction, request.owner, request.settledKeys,
                              armed->pendingWritten && armed->inRow, request.target, request.afterItsRound});
  armed.reset();
}

void TNanoWallet::FTransferJob::WritePendingRecords(TGameDBSrv& db, rocksdb::DB& store, bool rows,
                                                    std::vector<FTransferJob*>& waitingJobs)
{
  std::vector<FTransferJob*> waiting;
  waiting.swap(waitingJobs);
  std::vector<FTransferJob*> inserting;
  std::vector<FTransferJob*> storing;
  for (FTransferJob* job : waiting) {
    // No longer armed (its run rolled back) or written already.
    const FArmed* pending = job->PendingToWrite();
    if (!pending) continue;
    (rows && pending->pendingRecord.size() <= PendingRowRecordMax ? inserting : storing).push_back(job);
  }
  // A failure fails the commit of every transfer of the transaction.
  if (!inserting.empty()) InsertPendingRows(db, inserting);
  if (!storing.empty()) StorePendingRecords(store, storing);
  if (!inserting.empty() || !storing.empty()) TEST_POINT(TransferPoints::PendingWritten);
}

void TNanoWallet::FTransferJob::InsertPendingRows(TGameDBSrv& db, const std::vector<FTransferJob*>& jobs)
{
  PendingRowStatements& st = db.CachedStatements<PendingRowStatements>();
  const auto insertAlone = [&st](const FArmed& pending) {
    st.trid = static_cast<long long>(pending.transaction->trid);
    st.record = pending.pendingRecord;
    st.insert.execute(true);
  };
  std::vector<FTransferJob*> batchJobs;
  const auto insertBatch = [&] {
    if (batchJobs.size() == 1) {
      insertAlone(*batchJobs.front()->armed);
    } else {
      for (std::size_t i = 0; i < PendingRowStatements::BatchRows; ++i) {
        const bool used = i < batchJobs.size();
        st.batchTridNull[i] = used ? soci::i_ok : soci::i_null;
        st.batchRecordNull[i] = used ? soci::i_ok : soci::i_null;
        st.batchRecords[i].clear();
        if (!used) continue;
        st.batchTrids[i] = static_cast<long long>(batchJobs[i]->armed->transaction->trid);
        st.batchRecords[i] = batchJobs[i]->armed->pendingRecord;
      }
      st.insertBatch.execute(true);
    }
    for (FTransferJob* job : batchJobs) job->PendingWritten(/*inRow=*/true);
    batchJobs.clear();
  };
  for (FTransferJob* job : jobs) {
    if (job->armed->pendingRecord.size() > PendingRowStatements::BatchRecordMax) {
      insertAlone(*job->armed);
      job->PendingWritten(/*inRow=*/true);
      continue;
    }
    batchJobs.push_back(job);
    if (batchJobs.size() == PendingRowStatements::BatchRows) insertBatch();
  }
  if (!batchJobs.empty()) insertBatch();
}

void TNanoWallet::FTransferJob::StorePendingRecords(rocksdb::DB& store, const std::vector<FTransferJob*>& jobs)
{
  rocksdb::WriteBatch batch;
  for (const FTransferJob* job : jobs)
    batch.Put(journal::PendingKey(job->armed->transaction->trid), job->armed->pendingRecord);
  rocksdb::WriteOptions sync;
  sync.sync = true;
  if (!store.Write(sync, &batch).ok()) throw WalletJobRetry("error writing transaction to database");
  for (FTransferJob* job : jobs) {
    // Marked first: whatever the read-back finds, a rollback removes what was written.
    job->PendingWritten(/*inRow=*/false);
    // Read back what the store holds before the money may count as moved.
    const NanoTransaction& transaction = *job->armed->transaction;
    std::string stored;
    std::shared_ptr<NanoTransaction> readBack;
    std::vector<std::string> readKeys;
    if (!store.Get(rocksdb::ReadOptions(), journal::PendingKey(transaction.trid), &stored).ok() ||
        !ReadPendingRecord(stored, readBack, readKeys) || !SameTransaction(*readBack, transaction) ||
        readKeys != job->request.settledKeys)
      BrokenInvariant("transaction " + journal::RecordKey(transaction.trid) + " does not read back as written");
  }
}

// The write order of a transfer, and what start-up and a reconnect make of each of its steps:
// docs/durability.md.
TNanoWallet::FTransferResult TNanoWallet::NanoCreditTransfer(const std::string& owner, ENanoTransactionType type,
                                                             const std::string& from, const std::string& to,
                                                             const credit::CreditArray& amount, uint64_t gid,
                                                             const std::string& desc,
                                                             const std::vector<std::string>& settledKeys)
{
  if (type == +ENanoTransactionType::Rollback) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "A reversal names its target: refused as a plain transfer");
    return {};
  }
  return Transfer(owner, type, from, to, amount, gid, desc, settledKeys, /*reversed=*/0);
}

TNanoWallet::FTransferResult TNanoWallet::ReverseTransfer(const std::string& owner, uint64_t target,
                                                          const std::string& from, const std::string& to,
                                                          const credit::CreditArray& amount, uint64_t gid)
{
  if (target == 0) return {};
  // The record names its target as every stored reversal does.
  return Transfer(owner, ENanoTransactionType::Rollback, from, to, amount, gid, std::to_string(target), {}, target);
}

TNanoWallet::FTransferResult TNanoWallet::Transfer(const std::string& owner, ENanoTransactionType type,
                                                   const std::string& from, const std::string& to,
                                                   const credit::CreditArray& amount, uint64_t gid,
                                                   const std::string& desc, const std::vector<std::string>& settledKeys,
                                                   uint64_t reversed)
{
  if (from == to) return {};
  long requestedTotal = 0;
  if (!amount.IsStrictlyPositive(false) || !CheckedTotal(amount, requestedTotal)) return {};
  if (!ledger.Store()) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Credit transfer refused: no transaction store is open!");
    return {};
  }
  FTransferJob::FRequest request{owner, type,        from,   to, amount, gid, ytime::GetSystemTimeMsec(),
                                 desc,  settledKeys, nullptr};
  request.afterItsRound = gid != 0 && !roundStore.FindActiveRound(gid);
  request.startByMs = TRequestExpires::StartBy();
  // Declared before its lock, so it is destroyed after it: a target read back from the store
  // is held by nothing else but the job, which goes first.
  std::shared_ptr<NanoTransaction> target;
  std::unique_lock<std::recursive_mutex> targetLock;
  if (reversed != 0) {
    target = FindTransaction(reversed);
    if (!target) return {};
    request.target = target;
    // Held to the end: two reversals of one transaction run one after the other.
    targetLock = std::unique_lock<std::recursive_mutex>(target->rolledBack.GetMutex());
    if (*target->rolledBack) return {};
  }

  const auto job = std::make_shared<FTransferJob>(*this, std::move(request));
  // A move reads only the counters it updates: it may read a chain's snapshot. A reversal
  // looks for what reversed its rows already, which another connection may have just
  // written: it reads a fresh snapshot.
  RunTransferJob(job, /*chainable=*/!job->IsRollback());
  if (job->StartedTooLate()) {
    TRequestExpires::Refused();
    return {};
  }
  // Its request's work has started: what follows of it is not refused for the time.
  TRequestExpires::Started();
  FTransferResult result;
  // Logged by the job when it heard its commit was in doubt.
  result.inDoubt = job->InDoubt();
  result.transaction = job->Booked();
  if (!result.transaction) return result;

  if (targetLock.owns_lock()) {
    *job->Target()->rolledBack = true;
    targetLock.unlock();
  }
  EnterMemory(result.transaction);
  return result;
}

bool TNanoWallet::EnterMemory(const std::shared_ptr<NanoTransaction>& transaction)
{
  RememberTransaction(transaction);
  const uint64_t roundId = transaction->gid;
  if (roundId == 0) return true;
  const std::shared_ptr<Gameround> round = roundStore.FindActiveRound(roundId);
  if (!round) return false;
  ScopedLock lock(*round);
  round->transactions[transaction->trid] = transaction;
  return true;
}
