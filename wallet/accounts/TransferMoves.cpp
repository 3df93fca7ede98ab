#include "wallet/accounts/TransferParts.h"

#include "gamedb/TGameDBSrv.h"
#include "wallet/records/WalletConstants.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace transfer_parts
{
FPartiesMoved PartiesMoved(const std::string& owner, const std::string& from, const std::string& to)
{
  const bool ownerPays = owner == from;
  const bool ownerGets = owner == to;
  return {ownerPays || !ownerGets, ownerGets || !ownerPays};
}

namespace
{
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
         "    IF (P_DEBIT" +
         n +
         " <> 0) THEN\n"
         "      EXECUTE PROCEDURE DEC_DIGITAL_CNT(:P_FROM" +
         n + ", :P_COUNTER" + n + ", :P_AMOUNT" + n +
         ", 0) RETURNING_VALUES :RESULT;\n"
         "    IF (RESULT = 0) THEN\n"
         "    BEGIN\n"
         "      CT_ID = GEN_ID(GEN_CREDIT_TRANSFERS, 1);\n"
         "      INSERT INTO CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, IS_CACHABLE, "
         "CREDIT_TYPE, TIME_STAMP)\n"
         "        VALUES (:CT_ID, :P_GAME_ID" +
         n + ", :P_KIND" + n + ", :P_FROM" + n + ", :P_TO" + n + ", :P_AMOUNT" + n + ", :P_CASHABLE" + n +
         ", :P_COUNTER" + n +
         ", GETEXACTTIMESTAMPUTC());\n"
         "      IF (P_CREDIT" +
         n +
         " <> 0) THEN\n"
         "        EXECUTE PROCEDURE INC_DIGITAL_CNT(:P_TO" +
         n + ", :P_COUNTER" + n + ", :P_AMOUNT" + n +
         ");\n"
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
      body += "  IF (P_FROM" + n +
              " IS NOT NULL) THEN\n"
              "  BEGIN\n"
              "    SLOT = " +
              n + ";\n" + MoveCode(n) +
              "    TRA = CURRENT_TRANSACTION;\n"
              "    SUSPEND;\n"
              "  END\n";
      UseMove(statement, slots[i].move, slots[i].fromNull);
    }
    statement.exchange(soci::into(answer.slot));
    statement.exchange(soci::into(answer.outcome.result, answer.outcome.resultNull));
    statement.exchange(soci::into(answer.outcome.rowId, answer.outcome.rowIdNull));
    statement.exchange(soci::into(answer.outcome.transaction, answer.outcome.transactionNull));
    statement.alloc();
    statement.prepare("EXECUTE BLOCK (" + parameters +
                      ")\nRETURNS (SLOT INTEGER, RESULT INTEGER, CT_ID BIGINT, TRA BIGINT)\nAS\n"
                      "BEGIN\n" +
                      body + "END");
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
}  // namespace

int CreditTypeOfCounter(int counterIndex)
{
  const auto found = std::find(CREDIT_TYPE_COUNTER_IDS.begin(), CREDIT_TYPE_COUNTER_IDS.end(), counterIndex);
  // An unlisted index maps to the sum's slot, whose writable access refuses it.
  return static_cast<int>(found - CREDIT_TYPE_COUNTER_IDS.begin());
}

bool CheckedTotal(const credit::CreditArray& amount, long& total)
{
  total = 0;
  for (int i = 0; i < credit::CreditTypeCount; ++i)
    if (amount[i] < 0 || __builtin_add_overflow(total, amount[i], &total)) return false;
  return true;
}

TransferStatements::TransferStatements(soci::session& sql) :
    markerLookup((sql.prepare << "SELECT CT_ID FROM CREDIT_TRANSFERS WHERE CLIENT_IP=?",
                  soci::into(markerId, markerNull), soci::use(marker))),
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
  move.exchange(soci::into(outcome.transaction, outcome.transactionNull));
  move.alloc();
  move.prepare("EXECUTE BLOCK (" + MoveParameters("") +
               ")\nRETURNS (RESULT INTEGER, CT_ID BIGINT, TRA BIGINT)\nAS\nBEGIN\n" + MoveCode("") +
               "  TRA = CURRENT_TRANSACTION;\n  SUSPEND;\nEND");
  move.define_and_bind();
}

std::size_t FJoinedMoves::Join(const std::vector<FMove>& transferMoves)
{
  const std::size_t first = moves.size();
  moves.insert(moves.end(), transferMoves.begin(), transferMoves.end());
  return first;
}

const FMoveOutcome& FJoinedMoves::Outcome(TGameDBSrv& db, std::size_t index)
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
}  // namespace transfer_parts
