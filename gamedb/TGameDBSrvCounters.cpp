// Digital counters and the money procedures.
#include "gamedb/TGameDBSrv.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/SociValues.h"
#include "ground/AppLogCategories.h"
#include "ground/Timing.h"

#include <cmath>

namespace
{
// DEC_DIGITAL_CNT's RESULT when it took the amount.
constexpr int DEC_TAKEN = 0;
}  // namespace

namespace
{
// The counter statements of the wallet's busiest jobs, prepared once per connection (see
// PreparedStatements.h). The bound values come first: the statements refer to them.
struct FCounterStatements
{
  // Each statement holds references to this object's members, so a call sets the members,
  // executes, and reads the results back from them. A copied or moved set would still have its
  // statements bound to the old object.
  explicit FCounterStatements(soci::session& sql) :
      read((sql.prepare << "select RES_COUNTER_VALUE, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', "
                           "RES_COUNTING_FROM) from GET_DIGITAL_CNT(?,?)",
            soci::use(client), soci::use(counter), soci::into(value), soci::into(fromMs, fromIndicator))),
      decrease((sql.prepare << "select RESULT from DEC_DIGITAL_CNT(?,?,?,?)", soci::use(client), soci::use(counter),
                soci::use(amount), soci::use(flag), soci::into(result, resultIndicator))),
      reset((sql.prepare << "execute procedure RESET_DIGITAL_CNT2(?,?,?)", soci::use(client), soci::use(counter),
             soci::use(amount)))
  {
  }

  std::string client;
  int counter = 0;
  // Shared by two statements: decrease takes it as the amount to subtract, reset as the value
  // passed to the procedure. Each caller therefore sets it before executing.
  long long amount = 0;
  int flag = 0;
  long long value = 0;
  // DATEDIFF in milliseconds is NUMERIC(18,1) in Firebird 3: read as a double, which holds
  // every epoch millisecond exactly.
  double fromMs = 0;
  // Only the time has an indicator in the read statement. A NULL counter value would make soci
  // throw instead of giving a return code.
  soci::indicator fromIndicator = soci::i_ok;
  int result = 0;
  soci::indicator resultIndicator = soci::i_ok;

  soci::statement read;
  soci::statement decrease;
  soci::statement reset;
};
}  // namespace

int TGameDBSrv::GetCounter(const std::string& client, int counter, int64_t& value, uint64_t* countingFrom)
{
  FCounterStatements& st = CachedStatements<FCounterStatements>();
  st.client = client;
  st.counter = counter;
  // The set lives on between calls, so the indicator is put back before each read and cannot carry
  // over a NULL from an earlier counter.
  st.fromIndicator = soci::i_ok;
  // False means the procedure gave no row; returning here leaves both outputs as the caller had
  // them. Database errors are not caught in this method and reach the caller as exceptions.
  if (!st.read.execute(/*withDataExchange=*/true)) return -4;
  value = st.value;
  // The value has already been handed out at this point, so a caller that gets -5 still holds a
  // usable counter value.
  if (st.fromIndicator == soci::i_null) {
    if (countingFrom != nullptr) *countingFrom = ytime::GetSystemTimeMsec();
    return -5;
  }
  if (countingFrom != nullptr) *countingFrom = gamedb::EpochMsFromDouble(st.fromMs);
  return 0;
}

int TGameDBSrv::IncCounter(const std::string& client, int counter, int64_t amount)
{
  // The procedure returns nothing that is read here, so 0 says only that the statement ran.
  return SQLExecute("execute procedure INC_DIGITAL_CNT(?,?,?)",
                    {BoundValue::Text(client), BoundValue::Int64(counter), BoundValue::Int64(amount)})
           ? 0
           : -2;
}

int TGameDBSrv::DecCounter(const std::string& client, int counter, int64_t amount, bool flag)
{
  // The balances live in these counters: the procedure's RESULT says whether the amount was
  // taken, and a refusal must never pass for a success.
  static const std::string statement = "select RESULT from DEC_DIGITAL_CNT(?,?,?,?)";
  bool gotRow = false;
  int result = 0;
  try {
    // Inside the try block because the first use on a connection prepares the statements, and a
    // failure there has to be sorted like a failed execution.
    FCounterStatements& st = CachedStatements<FCounterStatements>();
    st.client = client;
    st.counter = counter;
    st.amount = amount;
    st.flag = flag ? 1 : 0;
    // Clears what the previous call left. Since 0 is also DEC_TAKEN, this value alone proves
    // nothing: the row and the indicator are checked before it is trusted.
    st.result = 0;
    st.resultIndicator = soci::i_ok;
    gotRow = st.decrease.execute(/*withDataExchange=*/true);
    // With a NULL RESULT, the 0 set above could pass for a taken amount. The throw lands in the
    // second handler below, so the caller gets -2.
    if (gotRow && st.resultIndicator == soci::i_null)
      throw soci::soci_error("Null value fetched and no indicator defined.");
    result = st.result;
  } catch (const soci::firebird_soci_error& e) {
    // Reaches the job runner, which re-runs the job (conflict) or gives it up (lost
    // connection); never a quiet -2 that the job could commit past.
    if (gamedb::IsTransactionConflict(e) || gamedb::IsConnectionLost(e)) throw;
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "Statement %s error: %s", statement.c_str(),
                      gamedb::LoggableText(e).c_str());
    return -2;
  } catch (const soci::soci_error& e) {
    // Reached by errors that are not Firebird's own, such as the NULL result thrown above. The
    // Firebird type derives from this one, so its handler has to stand first.
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "Statement %s error: %s", statement.c_str(),
                      gamedb::LoggableText(e).c_str());
    return -2;
  }
  if (!gotRow) return -4;
  if (result != DEC_TAKEN) {
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "Counter %d of %s was not lowered by %lld: refused (%d)",
                      counter, client.c_str(), static_cast<long long>(amount), result);
    return -1;
  }
  return 0;
}

int TGameDBSrv::ResetCounter(const std::string& client, int counter, int64_t value)
{
  FCounterStatements& st = CachedStatements<FCounterStatements>();
  st.client = client;
  st.counter = counter;
  st.amount = value;
  // Yields no row, so the returned flag is ignored. A failure leaves as an exception, unlike in
  // IncCounter, where ordinary database errors become -2.
  st.reset.execute(/*withDataExchange=*/true);
  return 0;
}

int64_t TGameDBSrv::GetGlobalCreditStatus()
{
  long long sum = 0;
  soci::indicator indicator = soci::i_ok;
  // A sum over no matching rows still gives one row holding NULL, so the indicator, not got_data,
  // detects that there are no balances.
  session << "select sum(COUNTER_VALUE) from DIGITAL_COUNTERS where COUNTER_INDEX>=10 and COUNTER_INDEX<20",
    soci::into(sum, indicator);
  return session.got_data() && indicator != soci::i_null ? sum : 0;
}

bool TGameDBSrv::IsMachineRamCleared()
{
  int count = 0;
  // Counts rows, not amounts: a lifetime meter standing at 0 still makes the answer false. Only a
  // missing row or a NULL value goes uncounted.
  session << "select count(COUNTER_VALUE) from DIGITAL_COUNTERS where COUNTER_INDEX>=51 and COUNTER_INDEX<=54",
    soci::into(count);
  return session.got_data() && count == 0;
}

int TGameDBSrv::ClientMoneyIN(const std::string& client, uint64_t device, int32_t moneyType, double money,
                              int32_t creditType, int64_t* credits)
{
  std::string boundClient = client;
  // Bound as a signed 64-bit number, so a device above 2^63-1 arrives negative: 2^64-1 is sent as
  // -1.
  long long boundDevice = static_cast<long long>(device);
  int result = 0;
  // Read but not handed back; as wide as the generator behind it.
  long long moneyID = 0;
  long long creditValue = 0;
  session << "SELECT cast(RESULT as INTEGER), RES_MONEY_ID, RES_CREDIT_VALUE FROM C_MONEY_IN(?,?,?,?,?)",
    soci::use(boundClient), soci::use(boundDevice), soci::use(moneyType), soci::use(money), soci::use(creditType),
    soci::into(result), soci::into(moneyID), soci::into(creditValue);
  if (!session.got_data()) return -4;
  // Written for any returned row, whatever RESULT says, so the caller must check the result before
  // using the credits.
  if (credits != nullptr) *credits = creditValue;
  return result;
}

int TGameDBSrv::ConfirmMoneyIN(int64_t moneyID, int64_t* credits, int32_t* recordNumber)
{
  long long boundID = moneyID;
  // The pointer only asks for the number and receives it; its old content is not read. A missing
  // record returns before C_MONEY_CONFIRM runs, so nothing is confirmed.
  if (recordNumber != nullptr) {
    int number = 0;
    session << "select MON_C_ID from MONETARY where MON_ID=?", soci::use(boundID), soci::into(number);
    if (!session.got_data()) return -4;
    *recordNumber = number;
  }
  int result = 0;
  long long creditValue = 0;
  session << "SELECT cast(RESULT as INTEGER), RES_CREDIT_VALUE FROM C_MONEY_CONFIRM(?)", soci::use(boundID),
    soci::into(result), soci::into(creditValue);
  // The same -4 as for a missing record, but here recordNumber may already have been written.
  if (!session.got_data()) return -4;
  if (credits != nullptr) *credits = creditValue;
  return result;
}

double TGameDBSrv::ClientMoneyOut(const std::string& client, uint64_t device, int32_t moneyType, int64_t amount,
                                  int32_t creditType)
{
  if (amount < 0) return -1;
  std::string boundClient = client;
  long long boundDevice = static_cast<long long>(device);
  long long boundAmount = amount;
  double money = 0;
  session << "SELECT RES_MONEY_VALUE FROM C_MONEY_OUT_2(?,?,?,?,?)", soci::use(boundClient), soci::use(boundDevice),
    soci::use(moneyType), soci::use(boundAmount), soci::use(creditType), soci::into(money);
  // No row and a payout of zero both give 0, so the caller cannot tell them apart.
  return session.got_data() ? money : 0;
}

int TGameDBSrv::ClientCreditTransfer(const std::string& client, uint64_t game, const std::string& from,
                                     const std::string& to, int64_t amount, int32_t creditType)
{
  if (amount < 1) return -1;
  std::string boundClient = client;
  long long boundGame = static_cast<long long>(game);
  std::string boundFrom = from;
  std::string boundTo = to;
  long long boundAmount = amount;
  int result = 0;
  session << "select cast(result as integer) from C_CRE_TRANS(?,?,?,?,?,?)", soci::use(boundClient),
    soci::use(boundGame), soci::use(boundFrom), soci::use(boundTo), soci::use(boundAmount), soci::use(creditType),
    soci::into(result);
  return session.got_data() ? result : -4;
}

int64_t TGameDBSrv::GetCreditTransfersForGame(const std::string& client, uint64_t game)
{
  if (client.empty()) return 0;
  std::string boundClient = client;
  long long boundGame = static_cast<long long>(game);
  long long paid = 0;
  // COALESCE turns the NULL sum of a game without transfers into 0; without an indicator, soci
  // would throw on the NULL.
  session << "select COALESCE(sum(CREDIT_VALUE), 0) from CREDIT_TRANSFERS where FROM_IP=? AND GAME_ID=?",
    soci::use(boundClient), soci::use(boundGame), soci::into(paid);
  if (!session.got_data()) paid = 0;
  long long received = 0;
  session << "select COALESCE(sum(CREDIT_VALUE), 0) from CREDIT_TRANSFERS where TO_IP=? AND GAME_ID=?",
    soci::use(boundClient), soci::use(boundGame), soci::into(received);
  if (!session.got_data()) received = 0;
  // Negative when the client paid in more than it got: 200 received and 500 paid give -300. A
  // transfer from the client to itself is in both sums and cancels out.
  return received - paid;
}
