// Digital counters and the money procedures of TGameDBSrv, against the real server.
#include "gamedb/TGameDBSrv.h"

#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"
#include "ground/Timing.h"

#include <gtest/gtest.h>

#include <string>

using gamedb::testing::Execute;
using gamedb::testing::LinesHolding;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;
using gamedb::testing::SrvOnFreshDatabase;

namespace
{
// Outputs a call must leave alone.
constexpr int64_t UNTOUCHED_VALUE = 777;
// Distinct from UNTOUCHED_VALUE, so an output that received the other one's content would also
// fail.
constexpr uint64_t UNTOUCHED_TIME = 888;

// Fixture that gives each test its own SrvOnFreshDatabase. Tests prepare and check rows with plain
// SQL through sql and call the methods under test on srv. Rows put through sql are expected to be
// visible to srv without a commit in between, so both have to work in the same transaction.
class GameDBSrvCounters : public ::testing::Test
{
 protected:
  // Has to stay declared before srv and sql: members are initialized in declaration order, and
  // both references bind to parts of it.
  SrvOnFreshDatabase fresh;
  TGameDBSrv& srv = fresh.srv;
  soci::session& sql = fresh.sql;

  // The counter's value, or -999999 when the client has none.
  long long Value(const std::string& client, int counter)
  {
    const auto rows =
      Query(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=? and COUNTER_INDEX=?", {client, counter});
    return rows.rows.empty() ? -999999 : std::stoll(rows.Text(0, "COUNTER_VALUE"));
  }
  // Without a MATCHING clause Firebird's update or insert goes by the primary key, so a second Put
  // for the same client and counter overwrites the first. The fixed stamp lets a test compare the
  // counting-from time with a constant.
  void Put(const std::string& client, int counter, long long value)
  {
    Execute(sql, "update or insert into DIGITAL_COUNTERS values (?, ?, ?, '2024-05-01 12:00:00.123')",
            {client, counter, value});
  }
};

// Three outcomes are told apart: -4 when there is no row, with both outputs left alone; 0 with
// value and time; and -5 when the row has no time, where the value is still delivered and the
// current time stands in.
TEST_F(GameDBSrvCounters, GetCounterGivesValueAndCountingFromOrItsResult)
{
  int64_t value = UNTOUCHED_VALUE;
  uint64_t from = UNTOUCHED_TIME;
  EXPECT_EQ(srv.GetCounter("PLAYER_1", 53, value, &from), -4);
  EXPECT_EQ(value, UNTOUCHED_VALUE);
  EXPECT_EQ(from, UNTOUCHED_TIME);

  // The value needs more than 32 bits, so a narrowing anywhere between column and output would
  // show.
  Put("PLAYER_1", 53, 1234567890123LL);
  EXPECT_EQ(srv.GetCounter("PLAYER_1", 53, value, &from), 0);
  EXPECT_EQ(value, 1234567890123LL);
  EXPECT_EQ(from, 1714564800123ULL);  // 2024-05-01 12:00:00.123 UTC

  Execute(sql, "insert into DIGITAL_COUNTERS values ('PLAYER_1', 54, -3, NULL)");
  // Taken before the call, so that the substituted time must lie between this reading and the one
  // after the call.
  const uint64_t before = ytime::GetSystemTimeMsec();
  EXPECT_EQ(srv.GetCounter("PLAYER_1", 54, value, &from), -5);
  EXPECT_EQ(value, -3);
  EXPECT_GE(from, before);
  EXPECT_LE(from, ytime::GetSystemTimeMsec());

  // Reset, because value already holds -3 from the call above and would pass without being
  // written.
  value = UNTOUCHED_VALUE;
  // The time pointer is optional, but the result still tells that the row has no time: -5 here, 0
  // for counter 53 below.
  EXPECT_EQ(srv.GetCounter("PLAYER_1", 54, value, nullptr), -5);
  EXPECT_EQ(value, -3);
  EXPECT_EQ(srv.GetCounter("PLAYER_1", 53, value, nullptr), 0);
  EXPECT_EQ(value, 1234567890123LL);
  sql.rollback();
}

TEST_F(GameDBSrvCounters, IncrementsCreateMissingRowsAndTouchOnlyTheirOwnKey)
{
  // Keys that a built statement text would confuse; bound, each stays its own.
  const std::string keys[] = {"O'Brien", "O''Brien", "OBrien", "Kiosk \"Ωμέγα\"", "x'); delete from LOG; --"};
  int i = 1;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // The first call has to create the row and the second to add to it: the third key gets 3 and
    // then 30, which makes 33, or 11 * 3. If two keys fell together, their sums would merge and
    // the check below would fail.
    EXPECT_EQ(srv.IncCounter(key, 53, i), 0);
    EXPECT_EQ(srv.IncCounter(key, 53, 10 * i), 0);
    ++i;
  }
  i = 1;
  for (const std::string& key : keys) {
    EXPECT_EQ(Value(key, 53), 11 * i) << key;
    ++i;
  }
  // One row per key. It also shows that the delete inside the last key was stored as text and not
  // run.
  EXPECT_EQ(QueryInt(sql, "select count(*) from DIGITAL_COUNTERS"), 5);

  EXPECT_EQ(srv.IncCounter("PLAYER_3", -14, 5), 0);  // hidden counters have negative numbers
  EXPECT_EQ(srv.IncCounter("PLAYER_3", -14, -2), 0);
  // 5 - 2 = 3: a negative increment is accepted and lowers the counter.
  EXPECT_EQ(Value("PLAYER_3", -14), 3);
  // A key longer than the column refuses the statement: the counter is unchanged.
  EXPECT_EQ(srv.IncCounter(std::string(65, 'K'), 53, 5), -2);
  EXPECT_FALSE(LinesHolding("Statement execute procedure INC_DIGITAL_CNT(?,?,?) error: ").empty());
  // The five keys and PLAYER_3; the refused call added no row.
  EXPECT_EQ(QueryInt(sql, "select count(*) from DIGITAL_COUNTERS"), 6);
  sql.rollback();
}

// Runs one debit per table row and checks both the result and what is left on the counter. A
// refusal gives -1 and must change nothing, and it must not create a missing counter either.
TEST_F(GameDBSrvCounters, DebitsReportWhatTheProcedureDecided)
{
  struct Case
  {
    const char* name;
    long long before;  // -999999: no counter
    long long amount;
    // Passed on as the last argument of DecCounter. When true, a debit may take the counter below
    // zero or create it there, but a negative amount is still refused.
    bool flag;
    int result;
    long long after;
  };
  const Case cases[] = {
    {"enough on the counter", 10, 4, false, 0, 6},
    {"exactly all of it", 10, 10, false, 0, 0},
    {"more than there is, refused", 10, 11, false, -1, 10},
    {"more than there is, flag 1 lets it go below zero", 10, 11, true, 0, -1},
    {"no such counter, refused", -999999, 5, false, -1, -999999},
    {"no such counter, flag 1 creates it below zero", -999999, 5, true, 0, -5},
    {"negative amount, refused", 10, -3, true, -1, 10},
    {"zero on a missing counter", -999999, 0, false, 0, -999999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty table, so a counter left by the previous one can't stand in
    // for a missing one.
    Execute(sql, "delete from DIGITAL_COUNTERS");
    if (c.before != -999999) Put("Kiosk 'Ω'", 12, c.before);
    EXPECT_EQ(srv.DecCounter("Kiosk 'Ω'", 12, c.amount, c.flag), c.result);
    // Value gives -999999 for a missing row, so the same comparison also proves that no counter
    // was created, as for the zero debit.
    EXPECT_EQ(Value("Kiosk 'Ω'", 12), c.after);
  }
  // Comes from the third case, 10 on the counter and 11 asked for. The log text carries a 1 where
  // the caller gets -1.
  EXPECT_FALSE(LinesHolding("Counter 12 of Kiosk 'Ω' was not lowered by 11: refused (1)").empty());

  // A statement the database refuses.
  EXPECT_EQ(srv.DecCounter(std::string(65, 'K'), 12, 1, false), -2);
  EXPECT_FALSE(LinesHolding("Statement select RESULT from DEC_DIGITAL_CNT(?,?,?,?) error: ").empty());
  sql.rollback();
}

TEST_F(GameDBSrvCounters, ResetSetsTheValueAndRestartsCounting)
{
  // Put stamps the row with a date in 2024, so the time check below fails if the reset leaves the
  // old stamp in place.
  Put("PLAYER_1", 105, 50);
  const uint64_t before = ytime::GetSystemTimeMsec();
  EXPECT_EQ(srv.ResetCounter("PLAYER_1", 105, 0), 0);
  EXPECT_EQ(srv.ResetCounter("PLAYER_1", 106, 12), 0);  // a missing one is made
  int64_t value = UNTOUCHED_VALUE;
  // Starts at 0 so that an output that was never written fails the time check.
  uint64_t from = 0;
  EXPECT_EQ(srv.GetCounter("PLAYER_1", 105, value, &from), 0);
  EXPECT_EQ(value, 0);
  // The server stamps UTC to the millisecond; allow for the clocks' granularity.
  EXPECT_GE(from + 1000, before);
  // A result of 0 and not -5 means that the row made by the reset has a counting-from time too.
  EXPECT_EQ(srv.GetCounter("PLAYER_1", 106, value, &from), 0);
  EXPECT_EQ(value, 12);
  sql.rollback();
}

TEST_F(GameDBSrvCounters, GlobalSums)
{
  EXPECT_EQ(srv.GetGlobalCreditStatus(), 0);
  EXPECT_TRUE(srv.IsMachineRamCleared());
  // Indexes 9 and 20 lie just outside the 10 to 19 that are summed, 50 and 55 just outside the
  // meters 51 to 54. None of them may influence either answer.
  Put("PLAYER_1", 9, 1000);
  Put("PLAYER_1", 20, 1000);
  Put("PLAYER_1", 50, 1);
  Put("PLAYER_1", 55, 1);
  EXPECT_EQ(srv.GetGlobalCreditStatus(), 0);
  EXPECT_TRUE(srv.IsMachineRamCleared());
  Put("PLAYER_1", 10, 5);
  Put("PLAYER_1", 15, 7);
  Put("PLAYER_2", 19, -2);
  Put("DEAD_PLAYERS", 12, 3000000000LL);
  // 5 + 7 - 2 + 3000000000, summed over all clients, negative values included. The total is too
  // large for a signed 32-bit integer.
  EXPECT_EQ(srv.GetGlobalCreditStatus(), 3000000010LL);
  for (int meter : {51, 54}) {
    // The meter is put with the value 0, and the answer is still expected to be false.
    Put("PLAYER_2", meter, 0);
    EXPECT_FALSE(srv.IsMachineRamCleared()) << meter;
    // Removed so that the pass for 54 does not find the row of 51.
    Execute(sql, "delete from DIGITAL_COUNTERS where COUNTER_INDEX=?", {meter});
  }
  sql.rollback();
}

// Follows one payment through its steps: ClientMoneyIN records it in MONETARY, ConfirmMoneyIN
// completes it by its MON_ID, and ClientMoneyOut then pays out of the same counter.
TEST_F(GameDBSrvCounters, MoneyInConfirmAndOut)
{
  int64_t credits = UNTOUCHED_VALUE;
  EXPECT_EQ(srv.ClientMoneyIN("TERMINAL_1", 7, 1, 20.0, 12, &credits), 0);
  EXPECT_EQ(credits, 20);
  // ClientMoneyIN does not hand back the ID, so it is read as the highest one. This has to happen
  // before another payment adds a row.
  const long long moneyID = QueryInt(sql, "select max(MON_ID) from MONETARY");
  EXPECT_EQ(srv.ClientMoneyIN("TERMINAL_1", 7, 1, -1.0, 12, nullptr), 2);

  int32_t record = 0;
  credits = UNTOUCHED_VALUE;
  EXPECT_EQ(srv.ConfirmMoneyIN(moneyID, &credits, &record), 0);
  EXPECT_EQ(credits, 20);
  EXPECT_EQ(record, 12);
  EXPECT_EQ(Value("TERMINAL_1", 12), 20);
  EXPECT_EQ(srv.ConfirmMoneyIN(moneyID, nullptr, nullptr), 2);  // once only
  // Without a record pointer the MONETARY lookup is skipped and the procedure answers.
  EXPECT_EQ(srv.ConfirmMoneyIN(moneyID + 100, nullptr, nullptr), 1);
  record = 99;
  // With a record pointer the missing MONETARY row is noticed first, which gives -4 in place of 1
  // and leaves the output as it was.
  EXPECT_EQ(srv.ConfirmMoneyIN(moneyID + 100, nullptr, &record), -4);
  EXPECT_EQ(record, 99);

  EXPECT_EQ(srv.ClientMoneyOut("TERMINAL_1", 7, 1, -1, 12), -1.0);
  // Counted here as a baseline, so only rows added by the payouts below matter to the last check.
  const long long transfers = QueryInt(sql, "select count(*) from CREDIT_TRANSFERS");
  EXPECT_EQ(srv.ClientMoneyOut("TERMINAL_1", 7, 1, 0, 12), 0.0);
  EXPECT_EQ(srv.ClientMoneyOut("TERMINAL_1", 7, 1, 5, 12), 5.0);
  EXPECT_EQ(srv.ClientMoneyOut("TERMINAL_1", 7, 1, 500, 12), -2.0);  // not enough
  // 20 - 5 = 15. The second confirmation added nothing, and the payout of 500 took nothing.
  EXPECT_EQ(Value("TERMINAL_1", 12), 15);
  // Only the payout of 5 leaves a transfer; those of 0 and 500 record none.
  EXPECT_EQ(QueryInt(sql, "select count(*) from CREDIT_TRANSFERS"), transfers + 1);
  sql.rollback();
}

TEST_F(GameDBSrvCounters, CreditTransfersAndTheirSumPerGame)
{
  Put("PLAYER_1", 12, 100);
  // Amounts of zero or less are turned down with -1 and leave no row, while a payer without enough
  // credit gives 1.
  EXPECT_EQ(srv.ClientCreditTransfer("Bet", 42, "PLAYER_1", "DORERUDA", 0, 12), -1);
  EXPECT_EQ(srv.ClientCreditTransfer("Bet", 42, "PLAYER_1", "DORERUDA", -5, 12), -1);
  EXPECT_EQ(QueryInt(sql, "select count(*) from CREDIT_TRANSFERS"), 0);
  EXPECT_EQ(srv.ClientCreditTransfer("Bet", 42, "PLAYER_1", "DORERUDA", 7, 12), 0);
  EXPECT_EQ(srv.ClientCreditTransfer("Bet", 42, "PLAYER_1", "DORERUDA", 1000, 12), 1);  // refused
  EXPECT_EQ(Value("PLAYER_1", 12), 93);
  EXPECT_EQ(Value("DORERUDA", 12), 7);

  EXPECT_EQ(srv.GetCreditTransfersForGame("", 42), 0);
  EXPECT_EQ(srv.GetCreditTransfersForGame("DORERUDA", 42), 7);
  // The sum is seen from the client's side: what it received counts as positive, what it paid as
  // negative.
  EXPECT_EQ(srv.GetCreditTransfersForGame("PLAYER_1", 42), -7);
  EXPECT_EQ(srv.GetCreditTransfersForGame("PLAYER_1", 43), 0);
  EXPECT_EQ(srv.ClientCreditTransfer("Win", 42, "DORERUDA", "PLAYER_1", 3, 12), 0);
  // -7 for the bet and +3 for the win make -4; the refused 1000 does not enter the sum.
  EXPECT_EQ(srv.GetCreditTransfersForGame("PLAYER_1", 42), -4);
  sql.rollback();
}
}  // namespace
