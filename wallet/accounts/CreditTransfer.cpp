#include "wallet/accounts/NanoPlayer.h"
#include "wallet/accounts/PendingRows.h"
#include "wallet/accounts/TNanoWallet.h"

#include "framework/Timing.h"
#include "gamedb/DBJob.h"
#include "gamedb/TDBManager.h"
#include "wallet/records/CreditJson.h"
#include "wallet/records/WalletConstants.h"

#include <json/reader.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>
#include <soci/soci.h>

#include <algorithm>
#include <array>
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

// One credit type moved by a transfer: the values of a move (MoveCode).
struct FMove
{
  std::string from;
  std::string to;
  std::string kind;
  long long gameId = 0;
  int counter = 0;
  long long credits = 0;
  int cashable = 0;
  int debitFrom = 0;
  int creditTo = 0;
};

// What a move answered: RESULT (0: moved) and the new row's CT_ID, each null or not.
struct FMoveOutcome
{
  int result = 0;
  soci::indicator resultNull = soci::i_null;
  long long rowId = 0;
  soci::indicator rowIdNull = soci::i_null;
};

// The input parameters of one move in an EXECUTE BLOCK, their names ending in `n`, in the
// order UseMove binds them.
std::string MoveParameters(const std::string& n)
{
  return "P_FROM" + n + " VARCHAR(64) = ?, P_TO" + n + " VARCHAR(64) = ?, P_KIND" + n + " VARCHAR(64) = ?, P_GAME_ID" +
         n + " BIGINT = ?, P_COUNTER" + n + " INTEGER = ?, P_AMOUNT" + n + " BIGINT = ?, P_CASHABLE" + n +
         " INTEGER = ?, P_DEBIT" + n + " INTEGER = ?, P_CREDIT" + n + " INTEGER = ?";
}

// One credit type moved, over the parameters ending in `n`: the payer's debit (refused below
// zero), the row under the next generator value and the payee's credit, each only when the
// wallet's owner is not that side. Sets RESULT and CT_ID; nothing is written when the debit
// is refused.
std::string MoveCode(const std::string& n)
{
  return "    RESULT = 0;\n"
         "    CT_ID = NULL;\n"
         "    IF (P_DEBIT" + n + " <> 0) THEN\n"
         "      EXECUTE PROCEDURE DEC_DIGITAL_CNT(:P_FROM" + n + ", :P_COUNTER" + n + ", :P_AMOUNT" + n +
         ", 0) RETURNING_VALUES :RESULT;\n"
         "    IF (RESULT = 0) THEN\n"
         "    BEGIN\n"
         "      CT_ID = GEN_ID(GEN_CREDIT_TRANSFERS, 1);\n"
         "      INSERT INTO CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, IS_CACHABLE, "
         "CREDIT_TYPE, TIME_STAMP)\n"
         "        VALUES (:CT_ID, :P_GAME_ID" + n + ", :P_KIND" + n + ", :P_FROM" + n + ", :P_TO" + n +
         ", :P_AMOUNT" + n + ", :P_CASHABLE" + n + ", :P_COUNTER" + n + ", GETEXACTTIMESTAMPUTC());\n"
         "      IF (P_CREDIT" + n + " <> 0) THEN\n"
         "        EXECUTE PROCEDURE INC_DIGITAL_CNT(:P_TO" + n + ", :P_COUNTER" + n + ", :P_AMOUNT" + n + ");\n"
         "    END\n";
}

// Binds a move's values to the statement's next parameters (MoveParameters).
void UseMove(soci::statement& statement, FMove& move, soci::indicator& fromNull)
{
  statement.exchange(soci::use(move.from, fromNull));
  statement.exchange(soci::use(move.to));
  statement.exchange(soci::use(move.kind));
  statement.exchange(soci::use(move.gameId));
  statement.exchange(soci::use(move.counter));
  statement.exchange(soci::use(move.credits));
  statement.exchange(soci::use(move.cashable));
  statement.exchange(soci::use(move.debitFrom));
  statement.exchange(soci::use(move.creditTo));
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
      move(sql)
  {
    // One credit type moved in one round trip.
    UseMove(move, values, valuesFromNull);
    move.exchange(soci::into(outcome.result, outcome.resultNull));
    move.exchange(soci::into(outcome.rowId, outcome.rowIdNull));
    move.alloc();
    move.prepare("EXECUTE BLOCK (" + MoveParameters("") + ")\nRETURNS (RESULT INTEGER, CT_ID BIGINT)\nAS\nBEGIN\n" +
                 MoveCode("") + "  SUSPEND;\nEND");
    move.define_and_bind();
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
  // One credit type moved, and what the move answered.
  FMove values;
  soci::indicator valuesFromNull = soci::i_ok;
  FMoveOutcome outcome;

  soci::statement markerLookup;
  soci::statement rowLookup;
  soci::statement move;
};

// The statement that moves up to SlotsPerStatement transfers' credit types in one round trip,
// each by the code of a move alone (MoveCode: a refused one writes nothing, and the others go
// on). Prepared once per connection and kept between jobs.
struct FMoveBatchStatement
{
  static constexpr std::size_t SlotsPerStatement = 8;

  explicit FMoveBatchStatement(soci::session& sql) : statement(sql)
  {
    // A slot whose payer is null moves nothing and answers no row.
    std::string parameters;
    std::string body;
    for (std::size_t i = 0; i < SlotsPerStatement; ++i) {
      const std::string n = std::to_string(i);
      parameters += (i == 0 ? "" : ",\n") + MoveParameters(n);
      body += "  IF (P_FROM" + n + " IS NOT NULL) THEN\n"
              "  BEGIN\n"
              "    SLOT = " + n + ";\n" +
              MoveCode(n) +
              "    SUSPEND;\n"
              "  END\n";
      UseMove(statement, slots[i].move, slots[i].fromNull);
    }
    statement.exchange(soci::into(answer.slot));
    statement.exchange(soci::into(answer.outcome.result, answer.outcome.resultNull));
    statement.exchange(soci::into(answer.outcome.rowId, answer.outcome.rowIdNull));
    statement.alloc();
    statement.prepare("EXECUTE BLOCK (" + parameters + ")\nRETURNS (SLOT INTEGER, RESULT INTEGER, CT_ID BIGINT)\nAS\n"
                      "BEGIN\n" + body + "END");
    statement.define_and_bind();
  }

  // Runs the moves from `start` (at most SlotsPerStatement of them) and puts what each
  // answered into `outcomes` at the same places.
  void Run(const std::vector<FMove>& moves, std::size_t start, std::vector<FMoveOutcome>& outcomes)
  {
    const std::size_t count = std::min(SlotsPerStatement, moves.size() - start);
    for (std::size_t i = 0; i < SlotsPerStatement; ++i) {
      slots[i].fromNull = i < count ? soci::i_ok : soci::i_null;
      slots[i].move = i < count ? moves[start + i] : FMove();
    }
    // Every slot answers one row; a row missing or twice means the moves cannot be told apart.
    std::vector<bool> answered(count, false);
    std::size_t rows = 0;
    for (bool got = statement.execute(true); got; got = statement.fetch()) {
      if (answer.slot < 0 || static_cast<std::size_t>(answer.slot) >= count || answered[answer.slot])
        throw std::runtime_error("a batch of transfer moves answered for a move it did not have");
      answered[answer.slot] = true;
      outcomes[start + answer.slot] = answer.outcome;
      ++rows;
    }
    if (rows != count) throw std::runtime_error("a batch of transfer moves did not answer for every move");
  }

 private:
  struct FBound
  {
    FMove move;
    soci::indicator fromNull = soci::i_null;
  };
  struct FAnswer
  {
    int slot = -1;
    FMoveOutcome outcome;
  };

  // The statement's bound values come before it: it refers to them.
  std::array<FBound, SlotsPerStatement> slots;
  FAnswer answer;
  soci::statement statement;
};

// The moves of the transfers that joined a group's first pass, in queue order: scratch of
// that pass (gamedb::FGroupContext). The first of those jobs to run does them all, eight to a
// statement; every job then takes its own outcomes. Its work is in the same transaction as
// the jobs' own would have been, in the same order, and undone with the pass like theirs.
class FJoinedMoves
{
 public:
  // Adds the moves of a transfer joining the pass; returns the index of its first one.
  std::size_t Join(const std::vector<FMove>& transferMoves)
  {
    const std::size_t first = moves.size();
    moves.insert(moves.end(), transferMoves.begin(), transferMoves.end());
    return first;
  }

  // The outcome of the move at `index`; the first call runs them all.
  const FMoveOutcome& Outcome(TGameDBSrv& db, std::size_t index)
  {
    if (index >= moves.size()) throw std::logic_error("a transfer's move is not in its batch");
    if (!ran) {
      FMoveBatchStatement& statement = db.CachedStatements<FMoveBatchStatement>();
      outcomes.assign(moves.size(), FMoveOutcome());
      for (std::size_t start = 0; start < moves.size(); start += FMoveBatchStatement::SlotsPerStatement)
        statement.Run(moves, start, outcomes);
      ran = true;
    }
    return outcomes[index];
  }

 private:
  bool ran = false;
  std::vector<FMove> moves;
  std::vector<FMoveOutcome> outcomes;
};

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

// What the pending table's RECORD column holds; a longer pending record goes to the store.
constexpr std::size_t PendingRowRecordMax = 32000;

bool SameTransaction(const NanoTransaction& a, const NanoTransaction& b)
{
  return a.trid == b.trid && a.type == b.type && a.ctIDs == b.ctIDs && a.from == b.from && a.to == b.to &&
         a.amount == b.amount && a.gid == b.gid && a.time == b.time && a.desc == b.desc;
}

// A pending record: the transaction in its stored form, and the other keys its settling
// removes.
std::string PendingRecord(const NanoTransaction& transaction, const std::vector<std::string>& settledKeys)
{
  Json::Value record(Json::objectValue);
  record["transaction"] = transaction.ToJSON();
  Json::Value keys(Json::arrayValue);
  for (const std::string& key : settledKeys) keys.append(key);
  record["settles"] = keys;
  return writeJSON(record);
}

bool ParseJson(const std::string& text, Json::Value& json)
{
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &json, nullptr);
}

// Reads a pending record back; false when it is not one.
bool ReadPendingRecord(const std::string& text, std::shared_ptr<NanoTransaction>& transaction,
                       std::vector<std::string>& settledKeys)
{
  Json::Value json;
  if (!ParseJson(text, json) || !json.isObject() || !json["transaction"].isObject()) return false;
  try {
    transaction = NanoTransaction::FromJSON(json["transaction"]);
    settledKeys.clear();
    for (const Json::Value& key : json["settles"]) settledKeys.push_back(key.asString());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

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
    if (!ParseJson(existing, json)) return got;
    const std::shared_ptr<NanoTransaction> stored = NanoTransaction::FromJSON(json);
    same = stored && SameTransaction(*stored, transaction);
  } catch (const std::exception&) {
  }
  return got;
}

// The writes that make a committed transfer's record final: the record, and its pending
// record in the store when it has one (and what it settles) gone, in one atomic write.
void AddSettleWrites(rocksdb::WriteBatch& batch, const NanoTransaction& transaction,
                     const std::vector<std::string>& settledKeys, bool pendingInStore)
{
  batch.Put(journal::RecordKey(transaction.trid), writeJSON(transaction.ToJSON()));
  // Read back from the store, the target still knows it was reversed.
  if (transaction.type == +ENanoTransactionType::Rollback)
    if (const uint64_t target = journal::ReversedTarget(transaction.desc))
      batch.Put(journal::ReversedKey(target), journal::RecordKey(transaction.trid));
  if (pendingInStore) batch.Delete(journal::PendingKey(transaction.trid));
  for (const std::string& key : settledKeys) batch.Delete(key);
}

rocksdb::WriteBatch SettleBatch(const NanoTransaction& transaction, const std::vector<std::string>& settledKeys,
                                bool pendingInStore)
{
  rocksdb::WriteBatch batch;
  AddSettleWrites(batch, transaction, settledKeys, pendingInStore);
  return batch;
}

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
  void CommitUnknown() override;

  bool IsRollback() const { return request.type == +ENanoTransactionType::Rollback; }
  const std::shared_ptr<NanoTransaction>& Target() const { return request.target; }
  // After the job ended: the transaction its commit booked (null: none), and the trid of a
  // run whose commit's outcome is unknown (0: none).
  std::shared_ptr<NanoTransaction> Booked() const { return committed; }
  uint64_t Unsettled() const { return unsettled; }

 private:
  // The transfers whose runs ended in a pass and whose pending records wait for the step
  // before the commit, in the order they ran: scratch of that pass (gamedb::FGroupContext).
  struct FPendingWaiting
  {
    std::vector<FTransferJob*> jobs;
  };

  // Run's work, which throws the wallet's job exceptions.
  void RunOnce(TGameDBSrv& db, gamedb::FGroupContext& group);
  // One credit type after the other, as the job moves them.
  std::vector<FMove> MovesOf(const credit::CreditArray& working) const;
  // What a reversal moves back: the target's rows in this round and direction that nothing
  // reversed yet; empty when there is nothing (another round, the other direction, or
  // every row reversed before).
  credit::CreditArray ReversedAmount(TransferStatements& st) const;
  // The run that returned: its trid reserved, its transaction and pending record ready.
  // Last in the run, with nothing after it that can throw: a run that fails is undone (in a
  // group by a savepoint) without a word to the job, so it must never have armed.
  void Arm(const std::set<unsigned long>& rows, const credit::CreditArray& working, FPendingWaiting& waiting);
  // The armed run is gone (its transaction rolled back, or its pass undone): its pending
  // record in the store goes, and its trid is given back.
  void Disarm();
  // The step before the commit of one transfer or of a group of them. With `rows`, every
  // waiting pending record becomes a row of the open transaction, committed with the money
  // or not at all; else (and for a record longer than the column) they go to the store in one
  // write with one sync, read back before the commit may make the money move.
  static void WritePendingRecords(TGameDBSrv& db, rocksdb::DB& store, bool rows,
                                  const std::function<void(ETransferStep)>& stepHook,
                                  std::vector<FTransferJob*>& waiting);

  TNanoWallet& wallet;
  const FRequest request;
  // Where this transfer's moves are in its pass's joined moves, when it joined.
  std::size_t joinedAt = 0;
  // The run whose work is in the open transaction, awaiting its commit (null: none), its
  // pending record, whether that record is written, and whether as a row of the open
  // transaction (else in the store).
  std::shared_ptr<NanoTransaction> armed;
  std::string pendingRecord;
  bool pendingWritten = false;
  bool pendingInRow = false;
  std::shared_ptr<NanoTransaction> committed;
  uint64_t unsettled = 0;
};

std::vector<FMove> TNanoWallet::FTransferJob::MovesOf(const credit::CreditArray& working) const
{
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
    move.debitFrom = request.owner != request.to ? 1 : 0;
    move.creditTo = request.owner != request.from ? 1 : 0;
    moves.push_back(std::move(move));
  }
  return moves;
}

bool TNanoWallet::FTransferJob::Join(TGameDBSrv&, gamedb::FGroupContext& group)
{
  if (IsRollback()) return false;
  joinedAt = group.Shared<FJoinedMoves>().Join(MovesOf(request.amount));
  return true;
}

credit::CreditArray TNanoWallet::FTransferJob::ReversedAmount(TransferStatements& st) const
{
  credit::CreditArray working;
  // Reversed by a transfer committed since the flag was read (a target read back from the
  // store is not the object another reversal marks): refused.
  std::string reversal;
  if (wallet.transactionStore->Get(rocksdb::ReadOptions(), journal::ReversedKey(request.target->trid), &reversal).ok())
    return working;
  // The reversed rows ran the other way: their payer is this transfer's payee.
  st.payer = request.to;
  st.payee = request.from;
  for (const unsigned long row : request.target->ctIDs) {
    st.marker = "RB_" + std::to_string(row);
    st.markerId = 0;
    st.markerNull = soci::i_null;
    if (st.markerLookup.execute(true) && st.markerNull == soci::i_ok && st.markerId != 0) continue;
    st.rowId = static_cast<long long>(row);
    if (!st.rowLookup.execute(true)) continue;
    // CreditError for a type outside the table fails the job (no re-run).
    working[CreditTypeOfCounter(st.rowCreditType)] += st.rowValue;
  }
  return working;
}

void TNanoWallet::FTransferJob::Run(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group)
{
  RunWalletJob([this, &group](TGameDBSrv& connection, soci::session&) { RunOnce(connection, group); }, db, sql);
}

void TNanoWallet::FTransferJob::RunOnce(TGameDBSrv& db, gamedb::FGroupContext& group)
{
  TransferStatements& st = db.CachedStatements<TransferStatements>();
  st.gameId = static_cast<long long>(request.roundId);
  credit::CreditArray working = request.amount;
  if (IsRollback()) {
    working = ReversedAmount(st);
    // Nothing of the target is left to reverse here: refused, so nothing is stored and the
    // target stays open for the reversal that does find its rows.
    if (working.IsEmpty()) return;
  }
  long workingTotal = 0;
  if (!CheckedTotal(working, workingTotal)) BrokenInvariant("negative or overflowing amount to move");
  if (!IsRollback() && working != request.amount) BrokenInvariant("amount changed inside the job");

  std::set<unsigned long> rows;
  const std::vector<FMove> moves = MovesOf(working);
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
    if (outcome.resultNull != soci::i_ok || outcome.result != 0) throw WalletJobRefused("not enough credits");
    if (outcome.rowIdNull != soci::i_ok) throw WalletJobRetry("error fetching generator id of a credit transfer");
    rows.insert(static_cast<unsigned long>(outcome.rowId));
  }
  Arm(rows, working, group.Shared<FPendingWaiting>());
}

void TNanoWallet::FTransferJob::Arm(const std::set<unsigned long>& rows, const credit::CreditArray& working,
                                    FPendingWaiting& waiting)
{
  rocksdb::DB& store = *wallet.transactionStore;
  const uint64_t trid = wallet.transactionIds.Reserve();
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
    wallet.transactionIds.Released(trid);
    throw;
  }
  armed = std::move(transaction);
  pendingRecord = std::move(record);
  pendingWritten = false;
  pendingInRow = false;
  waiting.jobs.push_back(this);  // room reserved above
  if (wallet.transferStepHook) wallet.transferStepHook(ETransferStep::Reserved);
}

void TNanoWallet::FTransferJob::BeforeCommit(TGameDBSrv& db, soci::session& sql, gamedb::FGroupContext& group)
{
  RunWalletJob(
    [this, &group](TGameDBSrv& connection, soci::session&) {
      WritePendingRecords(connection, *wallet.transactionStore, wallet.pendingRowsInDatabase.load(),
                          wallet.transferStepHook, group.Shared<FPendingWaiting>().jobs);
    },
    db, sql);
}

void TNanoWallet::FTransferJob::Committed()
{
  if (!armed) return;
  if (wallet.transferStepHook) wallet.transferStepHook(ETransferStep::Committed);
  const NanoTransaction& transaction = *armed;
  rocksdb::WriteBatch batch = SettleBatch(transaction, request.settledKeys, !pendingInRow);
  // Unsynced: the durable pending record stands in for it. Never without one, though.
  rocksdb::WriteOptions options;
  options.sync = !pendingWritten;
  if (!pendingWritten)
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Transaction %lu was committed before its pending record was written: its record is "
                      "written now",
                      static_cast<unsigned long>(transaction.trid));
  const rocksdb::Status written = wallet.transactionStore->Write(options, &batch);
  if (!written.ok())
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Transaction %lu is committed but its record could not be written (%s): the next start "
                      "writes it from its pending record",
                      transaction.trid, written.ToString().c_str());
  else if (pendingInRow)
    wallet.pendingRows->Written(transaction.trid);
  wallet.transactionIds.Committed(transaction.trid);
  committed = std::move(armed);
}

void TNanoWallet::FTransferJob::Disarm()
{
  if (!armed) return;
  const uint64_t trid = armed->trid;
  if (pendingWritten && !pendingInRow) {
    const rocksdb::Status removed =
      wallet.transactionStore->Delete(rocksdb::WriteOptions(), journal::PendingKey(trid));
    if (!removed.ok())
      logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                        "Pending record of rolled back transaction %lu could not be removed (%s); the next start "
                        "removes it",
                        static_cast<unsigned long>(trid), removed.ToString().c_str());
  }
  wallet.transactionIds.Released(trid);
  armed.reset();
  pendingWritten = false;
  pendingInRow = false;
}

void TNanoWallet::FTransferJob::CommitUnknown()
{
  if (!armed) return;
  // Neither committed nor rolled back as far as anyone knows: kept out of use until the
  // database answers again and its rows tell.
  unsettled = armed->trid;
  // Its request is answered as failed, yet it may turn out booked: the operator hears of it
  // now, and again when it is settled.
  logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                    "Transaction %lu (%s of %ld from %s to %s): its commit was not answered; it is settled once the "
                    "database answers again",
                    static_cast<unsigned long>(unsettled), armed->type._to_string(), armed->amount.Total(),
                    armed->from.c_str(), armed->to.c_str());
  wallet.transactionIds.Unknown(unsettled);
  wallet.NoteUnknownTransfer({std::move(armed), request.settledKeys, pendingWritten && pendingInRow, request.target});
  armed.reset();
}

void TNanoWallet::FTransferJob::WritePendingRecords(TGameDBSrv& db, rocksdb::DB& store, bool rows,
                                                   const std::function<void(ETransferStep)>& stepHook,
                                                   std::vector<FTransferJob*>& waitingJobs)
{
  std::vector<FTransferJob*> waiting;
  waiting.swap(waitingJobs);
  rocksdb::WriteBatch batch;
  std::vector<FTransferJob*> writing;
  std::vector<FTransferJob*> inserting;
  for (FTransferJob* job : waiting) {
    // No longer armed (its run rolled back) or written already.
    if (!job->armed || job->pendingWritten) continue;
    if (rows && job->pendingRecord.size() <= PendingRowRecordMax) {
      inserting.push_back(job);
      continue;
    }
    batch.Put(journal::PendingKey(job->armed->trid), job->pendingRecord);
    writing.push_back(job);
  }
  if (!inserting.empty()) {
    PendingRowStatements& st = db.CachedStatements<PendingRowStatements>();
    // A failure fails the commit of every transfer of the transaction.
    const auto insertAlone = [&st](const FTransferJob& job) {
      st.trid = static_cast<long long>(job.armed->trid);
      st.record = job.pendingRecord;
      st.insert.execute(true);
    };
    const auto written = [](FTransferJob& job) {
      job.pendingWritten = true;
      job.pendingInRow = true;
    };
    std::vector<FTransferJob*> batchJobs;
    const auto insertBatch = [&] {
      if (batchJobs.size() == 1) {
        insertAlone(*batchJobs.front());
      } else {
        for (std::size_t i = 0; i < PendingRowStatements::BatchRows; ++i) {
          const bool used = i < batchJobs.size();
          st.batchTridNull[i] = used ? soci::i_ok : soci::i_null;
          st.batchRecordNull[i] = used ? soci::i_ok : soci::i_null;
          st.batchRecords[i].clear();
          if (!used) continue;
          st.batchTrids[i] = static_cast<long long>(batchJobs[i]->armed->trid);
          st.batchRecords[i] = batchJobs[i]->pendingRecord;
        }
        st.insertBatch.execute(true);
      }
      for (FTransferJob* job : batchJobs) written(*job);
      batchJobs.clear();
    };
    for (FTransferJob* job : inserting) {
      if (job->pendingRecord.size() > PendingRowStatements::BatchRecordMax) {
        insertAlone(*job);
        written(*job);
        continue;
      }
      batchJobs.push_back(job);
      if (batchJobs.size() == PendingRowStatements::BatchRows) insertBatch();
    }
    if (!batchJobs.empty()) insertBatch();
  }
  if (writing.empty()) {
    if (!inserting.empty() && stepHook) stepHook(ETransferStep::PendingWritten);
    return;
  }
  rocksdb::WriteOptions sync;
  sync.sync = true;
  if (!store.Write(sync, &batch).ok()) throw WalletJobRetry("error writing transaction to database");
  for (FTransferJob* job : writing) {
    // Marked first: whatever the read-back finds, a rollback removes what was written.
    job->pendingWritten = true;
    // Read back what the store holds before the money may count as moved.
    const uint64_t trid = job->armed->trid;
    std::string stored;
    std::shared_ptr<NanoTransaction> readBack;
    std::vector<std::string> readKeys;
    if (!store.Get(rocksdb::ReadOptions(), journal::PendingKey(trid), &stored).ok() ||
        !ReadPendingRecord(stored, readBack, readKeys) || !SameTransaction(*readBack, *job->armed) ||
        readKeys != job->request.settledKeys)
      BrokenInvariant("transaction " + journal::RecordKey(trid) + " does not read back as written");
  }
  if (stepHook) stepHook(ETransferStep::PendingWritten);
}

// The write order of a transfer. A transaction exists only if its Firebird commit succeeded,
// and a committed transfer always has its record, whatever instant the process dies at:
//
//  1. The job (DB thread) moves the money in its Firebird transaction: counters and one
//     CREDIT_TRANSFERS row per credit type, whose CT_IDs come from a generator (never
//     handed out twice, not even by a run that rolls back). Nothing is durable yet. It
//     reserves the trid and leaves its pending record to the step before the commit.
//  2. That step adds the pending record (the transaction, and the keys its settling removes)
//     as a row of NANO_PENDING_TRANSFERS to the same Firebird transaction. Transfers queued
//     together share one transaction (a group commit, each refused or booked on its own,
//     see TDBManager::ExecuteJob), each with its row. Nothing is durable yet. (A database
//     without that table, or a record longer than its column: "pending:<trid>" is written to
//     the store with a synced write instead, all of a group's in one write, and is durable
//     from here.)
//  3. The module commits. Durable: the money rows and the pending rows together, so each
//     bet pays for one sync.
//  4. The job runner tells the job of the commit (DB thread, before any other job), which
//     writes the record under <trid> (and deletes the store's pending record and the settled
//     keys) in one atomic write, and the trid is used for good. Told of a rollback, the job
//     deletes a pending record from the store and gives the trid back. This write need not be
//     synced: the pending record stands in for it. Once a later sync of the store's log
//     covers it, the pending row is deleted (see PendingRows.h).
// What start-up (SettlePendingTransfers) finds and does, before it reads the transactions:
//  - a pending row: its commit happened. The record is written from it when the store lacks
//    it (a stop before the store had it on disk), then the row is deleted; a store holding
//    another record under its trid, or rows that do not match it, leave it for the operator
//    and its trid out of use;
//  - no pending record: nothing to do (before step 2 nothing is durable; after step 4 the
//    record is final);
//  - a pending record whose rows are all in CREDIT_TRANSFERS, as recorded: the commit
//    happened (killed between 3 and 4): the record is written as in step 4;
//  - a pending record none of whose rows exist: the commit never happened (killed between
//    2 and 3, or a rollback whose job was not told): the pending record is removed;
//  - anything else (part of the rows, or rows that differ): left in place and not loaded,
//    for the operator. Every repair is logged Critical.
// The rows are found by CT_ID, so transfers that share one commit settle the same way (all
// of a group's rows are committed or none, and each pending record names its own). A
// commit whose outcome the client library could not report (the connection broke during
// it) keeps its pending record and its trid out of use until the next start settles it.
std::shared_ptr<NanoTransaction> TNanoWallet::NanoCreditTransfer(const std::string& owner, ENanoTransactionType type,
                                                                 const std::string& from, const std::string& to,
                                                                 const credit::CreditArray& amount, long gid,
                                                                 const std::string& desc,
                                                                 const std::vector<std::string>& settledKeys,
                                                                 bool* outcomeUnknown)
{
  if (outcomeUnknown) *outcomeUnknown = false;
  if (from == to) return nullptr;
  long requestedTotal = 0;
  if (!amount.IsStrictlyPositive(false) || !CheckedTotal(amount, requestedTotal)) return nullptr;
  if (!transactionStore) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Credit transfer refused: no transaction store is open!");
    return nullptr;
  }
  FTransferJob::FRequest request{owner, type, from, to, amount, static_cast<uint64_t>(gid),
                                 ytime::GetSystemTimeMsec(), desc, settledKeys, nullptr};
  std::unique_lock<std::recursive_mutex> targetLock;
  if (type == +ENanoTransactionType::Rollback) {
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(desc.c_str(), &end, 10);
    if (end == desc.c_str() || *end != '\0' || number == 0 || errno == ERANGE) return nullptr;
    request.target = FindTransaction(static_cast<uint64_t>(number));
    if (!request.target) return nullptr;
    // Held to the end: two reversals of one transaction run one after the other.
    targetLock = std::unique_lock<std::recursive_mutex>(request.target->rolledBack.GetMutex());
    if (*request.target->rolledBack) return nullptr;
  }

  const auto job = std::make_shared<FTransferJob>(*this, std::move(request));
  // A move reads only the counters it updates: it may read a chain's snapshot. A reversal
  // looks for what reversed its rows already, which another connection may have just
  // written: it reads a fresh snapshot.
  RunTransferJob(job, /*chainable=*/!job->IsRollback());
  if (const uint64_t unsettled = job->Unsettled()) {
    if (outcomeUnknown) *outcomeUnknown = true;
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Transaction %lu: the database could not say whether it was committed; it is settled as soon "
                      "as the database answers again",
                      static_cast<unsigned long>(unsettled));
  }
  const std::shared_ptr<NanoTransaction> result = job->Booked();
  if (!result) return nullptr;

  if (targetLock.owns_lock()) {
    *job->Target()->rolledBack = true;
    targetLock.unlock();
  }
  EnterMemory(result);
  return result;
}

void TNanoWallet::EnterMemory(const std::shared_ptr<NanoTransaction>& transaction)
{
  RememberTransaction(transaction);
  const uint64_t roundId = transaction->gid;
  if (roundId == 0) return;
  std::shared_ptr<Gameround> round;
  {
    SharedScopedLock lock(activeGamerounds);
    const auto found = activeGamerounds->find(roundId);
    if (found != activeGamerounds->end()) round = found->second;
  }
  if (round) {
    ScopedLock lock(*round);
    round->transactions[transaction->trid] = transaction;
  }
}

namespace
{
// One pending record found at start-up.
struct FPendingFound
{
  std::string key;
  std::shared_ptr<NanoTransaction> transaction;
  std::vector<std::string> settledKeys;
  enum class EOutcome
  {
    Unknown,
    Committed,
    NeverCommitted,
    Mismatch,
  } outcome = EOutcome::Unknown;
  std::string reason;
};

// What CREDIT_TRANSFERS says of the pending transaction's rows.
void Classify(soci::session& sql, FPendingFound& pending)
{
  const NanoTransaction& transaction = *pending.transaction;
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
  using EOutcome = FPendingFound::EOutcome;
  if (found == 0) {
    pending.outcome = EOutcome::NeverCommitted;
  } else if (matching == transaction.ctIDs.size()) {
    pending.outcome = EOutcome::Committed;
  } else {
    pending.outcome = EOutcome::Mismatch;
    pending.reason = std::to_string(found) + " of its " + std::to_string(transaction.ctIDs.size()) + " rows found, " +
                     std::to_string(matching) + " as recorded";
  }
}
}  // namespace

bool TNanoWallet::SettlePendingTransfers()
{
  if (!transactionStore) return true;
  // First: a RAM clear that committed took every pending transfer's rows with it.
  if (!SettleRamClear()) return false;
  if (!EnsurePendingRowsTable() || (pendingRowsInDatabase && !SettlePendingRows())) return false;
  std::vector<FPendingFound> found;
  {
    std::unique_ptr<rocksdb::Iterator> it(transactionStore->NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(journal::PendingPrefix); it->Valid() && it->key().starts_with(journal::PendingPrefix); it->Next()) {
      FPendingFound pending;
      pending.key = it->key().ToString();
      uint64_t trid = 0;
      if (!journal::ParsePendingKey(pending.key, trid) ||
          !ReadPendingRecord(it->value().ToString(), pending.transaction, pending.settledKeys) ||
          pending.transaction->trid != trid) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Pending record %s cannot be read: left in the store for the operator", pending.key.c_str());
        continue;
      }
      found.push_back(std::move(pending));
    }
  }
  if (found.empty()) return true;

  const bool asked = RunDBJobSync(
    EWalletDB::Transfers,
    [&found](TGameDBSrv&, soci::session& sql) {
      for (FPendingFound& pending : found) Classify(sql, pending);
    },
    /*readOnly=*/true);
  if (!asked) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "%lu pending transactions could not be settled: the database could not be asked",
                      static_cast<unsigned long>(found.size()));
    return false;
  }

  rocksdb::WriteOptions sync;
  sync.sync = true;
  bool written = true;
  for (const FPendingFound& pending : found) {
    const NanoTransaction& transaction = *pending.transaction;
    const unsigned long trid = transaction.trid;
    using EOutcome = FPendingFound::EOutcome;
    if (pending.outcome == EOutcome::Committed) {
      bool same = false;
      if (StoredAs(*transactionStore, transaction, same).ok() && !same) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Transaction %lu was committed, but another record is stored under its id: its pending "
                          "record is left for the operator",
                          trid);
        continue;
      }
      rocksdb::WriteBatch batch = SettleBatch(transaction, pending.settledKeys, /*pendingInStore=*/true);
      if (!transactionStore->Write(sync, &batch).ok()) {
        written = false;
        continue;
      }
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu (%s of %ld from %s to %s) was committed before the stop: its record is "
                        "written from its pending record",
                        trid, transaction.type._to_string(), transaction.amount.Total(), transaction.from.c_str(),
                        transaction.to.c_str());
    } else if (pending.outcome == EOutcome::NeverCommitted) {
      if (!transactionStore->Delete(sync, pending.key).ok()) {
        written = false;
        continue;
      }
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu (%s of %ld from %s to %s) was never committed: its pending record is removed",
                        trid, transaction.type._to_string(), transaction.amount.Total(), transaction.from.c_str(),
                        transaction.to.c_str());
    } else {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu does not match the database (%s): its pending record is left for the "
                        "operator and the transaction is not loaded",
                        trid, pending.reason.c_str());
    }
  }
  if (!written)
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Pending transactions could not be settled in the store!");
  return written;
}

std::size_t TNanoWallet::UnknownTransfers() const
{
  std::lock_guard<std::mutex> lock(unknownTransfers.mutex);
  return unknownTransfers.waiting.size();
}

void TNanoWallet::NoteUnknownTransfer(FUnknownTransfer transfer)
{
  {
    std::lock_guard<std::mutex> lock(unknownTransfers.mutex);
    unknownTransfers.waiting.push_back(std::move(transfer));
  }
  SettleAtReconnect();
}

void TNanoWallet::SettleAtReconnect()
{
  {
    std::lock_guard<std::mutex> lock(unknownTransfers.mutex);
    if (unknownTransfers.askedForReconnect || unknownTransfers.waiting.empty() || !dbManager2) return;
    unknownTransfers.askedForReconnect = true;
  }
  // Called on the DB thread, which must not wait for players or for its own jobs: the
  // settling runs on a task of its own.
  dbManager2->WhenReconnected([this] {
    {
      std::lock_guard<std::mutex> lock(unknownTransfers.mutex);
      unknownTransfers.askedForReconnect = false;
    }
    TaskRunner().DoAsyncTask([this] { SettleUnknownTransfers(); }, "Unknown transfers");
  });
}

bool TNanoWallet::SettleUnknownTransfers()
{
  // Books nothing while a RAM clear runs; a sealed gate leaves them to the next start.
  const TClearGate::Pass pass = clearGate.Enter();
  if (!pass) return false;
  std::vector<FUnknownTransfer> waiting;
  {
    std::lock_guard<std::mutex> lock(unknownTransfers.mutex);
    waiting = unknownTransfers.waiting;
  }
  if (waiting.empty()) return true;
  std::vector<FPendingFound> found(waiting.size());
  for (std::size_t i = 0; i < waiting.size(); ++i) found[i].transaction = waiting[i].transaction;
  const bool asked = RunDBJobSync(
    EWalletDB::Transfers,
    [&found](TGameDBSrv&, soci::session& sql) {
      for (FPendingFound& pending : found) Classify(sql, pending);
    },
    /*readOnly=*/true);
  if (!asked) {
    // The link went again: the next reconnect tries.
    SettleAtReconnect();
    return false;
  }

  rocksdb::WriteOptions sync;
  sync.sync = true;
  std::set<uint64_t> settled;
  std::vector<const FUnknownTransfer*> booked;
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    const FUnknownTransfer& unknown = waiting[i];
    const FPendingFound& pending = found[i];
    const NanoTransaction& transaction = *unknown.transaction;
    const unsigned long trid = transaction.trid;
    using EOutcome = FPendingFound::EOutcome;
    if (pending.outcome == EOutcome::Committed) {
      bool same = false;
      if (StoredAs(*transactionStore, transaction, same).ok() && !same) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Transaction %lu was committed, but another record is stored under its id: its pending "
                          "record is left for the operator",
                          trid);
        settled.insert(trid);
        continue;
      }
      rocksdb::WriteBatch batch = SettleBatch(transaction, unknown.settledKeys, !unknown.pendingInRow);
      if (!transactionStore->Write(sync, &batch).ok()) {
        logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                          "Transaction %lu was committed, but its record could not be written: the next start "
                          "writes it from its pending record",
                          trid);
        continue;
      }
      if (unknown.pendingInRow) pendingRows->Written(trid);
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu (%s of %ld from %s to %s), whose commit was not answered, was committed: it "
                        "is booked now",
                        trid, transaction.type._to_string(), transaction.amount.Total(), transaction.from.c_str(),
                        transaction.to.c_str());
      booked.push_back(&unknown);
    } else if (pending.outcome == EOutcome::NeverCommitted) {
      if (!unknown.pendingInRow && !transactionStore->Delete(sync, journal::PendingKey(trid)).ok()) continue;
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu (%s of %ld from %s to %s), whose commit was not answered, was never "
                        "committed: its pending record is removed",
                        trid, transaction.type._to_string(), transaction.amount.Total(), transaction.from.c_str(),
                        transaction.to.c_str());
    } else {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu does not match the database (%s): its pending record is left for the "
                        "operator and the transaction is not booked",
                        trid, pending.reason.c_str());
    }
    settled.insert(trid);
  }

  for (const FUnknownTransfer* unknown : booked) {
    const std::shared_ptr<NanoTransaction>& transaction = unknown->transaction;
    if (unknown->target) {
      std::lock_guard<std::recursive_mutex> lock(unknown->target->rolledBack.GetMutex());
      *unknown->target->rolledBack = true;
    }
    EnterMemory(transaction);
    // Its players' balances in memory never saw it: they take it now, with its events.
    std::set<std::string> parties{transaction->from, transaction->to};
    for (const std::string& name : parties) {
      const std::shared_ptr<NanoPlayer> player = FindPlayer(name);
      if (!player) continue;
      ScopedLock lock(*player);
      if (player->Deleted()) continue;
      player->OnTransaction(*transaction, /*session=*/"", /*gameID=*/0);
    }
  }
  std::lock_guard<std::mutex> lock(unknownTransfers.mutex);
  auto& left = unknownTransfers.waiting;
  left.erase(std::remove_if(left.begin(), left.end(),
                            [&settled](const FUnknownTransfer& each) {
                              return settled.count(each.transaction->trid) != 0;
                            }),
             left.end());
  return left.empty();
}

bool TNanoWallet::EnsurePendingRowsTable()
{
  pendingRowsInDatabase = false;
  long long tables = -1;
  const bool asked = RunDBJobSync(
    EWalletDB::Transfers,
    [&tables](TGameDBSrv&, soci::session& sql) {
      sql << "SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='NANO_PENDING_TRANSFERS'", soci::into(tables);
    },
    /*readOnly=*/true);
  if (!asked || tables < 0) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Pending transactions could not be settled: the database could not be asked");
    return false;
  }
  if (tables == 0) {
    // A database made before the table. The programs' user may not change structure: the
    // table comes from our SQL (scripts/create-databases.sh adds it to such a database).
    logs::Logger::Log(LogNano, logs::EVerbosity::Warning,
                      "The game database has no NANO_PENDING_TRANSFERS table: each transfer keeps its pending "
                      "record in the transaction store, with a sync of its own (scripts/create-databases.sh adds "
                      "the table)");
    return true;
  }
  pendingRowsInDatabase = true;
  return true;
}

bool TNanoWallet::SettlePendingRows()
{
  struct FRow
  {
    uint64_t trid = 0;
    FPendingFound pending;
    bool readable = false;
  };
  std::vector<FRow> rows;
  rocksdb::DB* const store = transactionStore.get();
  const bool asked = RunDBJobSync(
    EWalletDB::Transfers,
    [&rows, store](TGameDBSrv&, soci::session& sql) {
      rows.clear();
      long long trid = 0;
      std::string record;
      soci::statement select =
        (sql.prepare << "SELECT TRID, RECORD FROM NANO_PENDING_TRANSFERS ORDER BY TRID", soci::into(trid),
         soci::into(record));
      select.execute();
      while (select.fetch()) {
        FRow row;
        row.trid = static_cast<uint64_t>(trid);
        row.readable = ReadPendingRecord(record, row.pending.transaction, row.pending.settledKeys) &&
                       row.pending.transaction->trid == row.trid;
        rows.push_back(std::move(row));
      }
      for (FRow& row : rows) {
        if (!row.readable) continue;
        // Its record in the store was written by the commit's hook: the commit happened. (A
        // crash of the process alone leaves every such row; only a record the store lost
        // needs its rows looked up.)
        bool same = false;
        if (StoredAs(*store, *row.pending.transaction, same).ok() && same)
          row.pending.outcome = FPendingFound::EOutcome::Committed;
        else
          Classify(sql, row.pending);
      }
    },
    /*readOnly=*/true);
  if (!asked) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Pending transactions could not be settled: the database could not be asked");
    return false;
  }

  std::set<uint64_t> settled;
  rocksdb::WriteBatch batch;
  std::vector<const FPendingFound*> written;
  for (const FRow& row : rows) {
    const auto keep = [this, &row](const std::string& why) {
      pendingRowsKeptHighest = std::max(pendingRowsKeptHighest, row.trid);
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Pending row of transaction %lu %s: it is left for the operator and the transaction is not "
                        "loaded",
                        static_cast<unsigned long>(row.trid), why.c_str());
    };
    if (!row.readable) {
      keep("cannot be read");
      continue;
    }
    const FPendingFound& pending = row.pending;
    if (pending.outcome != FPendingFound::EOutcome::Committed) {
      keep("does not match the database (" +
           (pending.reason.empty() ? std::string("none of its rows found") : pending.reason) + ")");
      continue;
    }
    bool same = false;
    const rocksdb::Status got = StoredAs(*transactionStore, *pending.transaction, same);
    if (got.ok()) {
      if (!same) {
        keep("names another record stored under its id");
        continue;
      }
    } else if (got.IsNotFound()) {
      AddSettleWrites(batch, *pending.transaction, pending.settledKeys, /*pendingInStore=*/false);
      written.push_back(&pending);
    } else {
      return false;
    }
    settled.insert(row.trid);
  }
  if (batch.Count() > 0) {
    rocksdb::WriteOptions sync;
    sync.sync = true;
    if (!transactionStore->Write(sync, &batch).ok()) {
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical, "Pending transactions could not be settled in the store!");
      return false;
    }
    for (const FPendingFound* pending : written) {
      const NanoTransaction& transaction = *pending->transaction;
      logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                        "Transaction %lu (%s of %ld from %s to %s) was committed before the stop: its record is "
                        "written from its pending row",
                        static_cast<unsigned long>(transaction.trid), transaction.type._to_string(),
                        transaction.amount.Total(), transaction.from.c_str(), transaction.to.c_str());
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

bool TNanoWallet::DeletePendingRows(const std::set<uint64_t>& trids, const std::function<bool()>& stillCurrent)
{
  return RunDBJobSync(
    EWalletDB::Transfers,
    [&trids, &stillCurrent](TGameDBSrv&, soci::session& sql) {
      if (!stillCurrent()) return;
      long long low = 0;
      long long high = 0;
      soci::statement erase = (sql.prepare << "DELETE FROM NANO_PENDING_TRANSFERS WHERE TRID BETWEEN ? AND ?",
                               soci::use(low), soci::use(high));
      // One statement per run of consecutive IDs: a range holds no row of an ID outside the set.
      for (auto it = trids.begin(); it != trids.end();) {
        low = high = static_cast<long long>(*it);
        for (++it; it != trids.end() && static_cast<long long>(*it) == high + 1; ++it) ++high;
        erase.execute(true);
      }
    },
    /*readOnly=*/false);
}

bool TNanoWallet::CleanPendingRows() { return pendingRows->CleanNow(); }

std::size_t TNanoWallet::PendingRowsWaiting() const { return pendingRows->Waiting(); }

void TNanoWallet::StopPendingRows() { pendingRows->Stop(); }
