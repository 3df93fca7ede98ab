// Prepared statements kept on a connection between jobs.
#include "gamedb/PreparedStatements.h"

#include "gamedb/TDBManager.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using gamedb::testing::ModuleOnFreshDatabase;
using gamedb::testing::QueryInt;
using gamedb::testing::SrvOnFreshDatabase;

namespace
{
int preparedSets = 0;

// The statements of a small money job: raise a counter, read it back.
struct CounterStatements
{
  explicit CounterStatements(soci::session& sql) :
      raise((sql.prepare << "execute procedure INC_DIGITAL_CNT(?, ?, ?)", soci::use(client), soci::use(counter),
             soci::use(amount))),
      read((sql.prepare << "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=? and COUNTER_INDEX=?",
            soci::use(client), soci::use(counter), soci::into(value)))
  {
    ++preparedSets;
  }
  std::string client;
  int counter = 0;
  long long amount = 0;
  long long value = 0;
  soci::statement raise;
  soci::statement read;
};

struct NeverPrepared
{
  explicit NeverPrepared(soci::session& sql) : broken((sql.prepare << "select NOTHING from NOWHERE")) {}
  soci::statement broken;
};

long long Raise(TGameDBSrv& srv, long long amount)
{
  CounterStatements& st = srv.CachedStatements<CounterStatements>();
  st.client = "PLAYER_1";
  st.counter = 12;
  st.amount = amount;
  st.raise.execute(/*withDataExchange=*/true);
  st.read.execute(/*withDataExchange=*/true);
  return st.value;
}

TEST(PreparedStatements, KeptAcrossJobsCommitsAndReRuns)
{
  preparedSets = 0;
  ModuleOnFreshDatabase fresh;
  fresh.Load();
  TDBManager& module = *fresh.module;
  auto raise = [&](long long amount, int refusedRuns) {
    int runs = 0;
    return module.ExecuteSync<TGameDBSrv, long long>(
      [&](TGameDBSrv* srv, soci::session&) {
        const long long value = Raise(*srv, amount);
        if (++runs <= refusedRuns) throw RollbackTransaction("refused");
        return value;
      },
      -1LL, 0, false, true, {});
  };
  EXPECT_EQ(raise(5, 0), 5);
  EXPECT_EQ(raise(5, 0), 10);
  // Re-runs after rollbacks use the same statements; only the last run's work stays.
  EXPECT_EQ(raise(1, 3), 11);
  // A job given up leaves them usable too.
  EXPECT_EQ(raise(1, 10), -1);
  // So does a failed statement in a job that then goes on.
  EXPECT_EQ((module.ExecuteSync<TGameDBSrv, long long>(
              [](TGameDBSrv* srv, soci::session& sql) {
                try {
                  sql << "select NOTHING from NOWHERE";
                } catch (const soci::soci_error&) {
                }
                return Raise(*srv, 4);
              },
              -1LL, 0, false, true, {})),
            15);
  EXPECT_EQ(preparedSets, 1);

  // Dropped, they are prepared again on the next use.
  module.ExecuteSync([](TGameDBSrv* srv, soci::session&) { srv->DropCachedStatements(); }, 0, false, false, {});
  EXPECT_EQ(raise(0, 0), 15);
  EXPECT_EQ(preparedSets, 2);

  // A set whose preparation fails is not kept; the job fails as any other.
  bool kept = true;
  EXPECT_FALSE((module.ExecuteSync<TGameDBSrv, bool>(
    [](TGameDBSrv* srv, soci::session&) {
      srv->CachedStatements<NeverPrepared>();
      return true;
    },
    false, 0, false, true, {})));
  module.ExecuteSync([&](TGameDBSrv* srv, soci::session&) { kept = srv->StatementCache().Has<NeverPrepared>(); }, 0,
                     false, false, {});
  EXPECT_FALSE(kept);
}

TEST(PreparedStatements, GoWithTheConnection)
{
  preparedSets = 0;
  SrvOnFreshDatabase fresh;
  EXPECT_EQ(Raise(fresh.srv, 2), 2);
  EXPECT_TRUE(fresh.srv.StatementCache().Has<CounterStatements>());
  fresh.srv.StatementCache().Drop<CounterStatements>();
  EXPECT_FALSE(fresh.srv.StatementCache().Has<CounterStatements>());
  EXPECT_EQ(Raise(fresh.srv, 2), 4);
  fresh.sql.commit();
  // Reconnecting closes the attachment the statements belong to.
  ASSERT_EQ(fresh.srv.DBConnect({}, {}, {}, {}), 0);
  EXPECT_EQ(fresh.srv.StatementCache().Size(), 0u);
  EXPECT_EQ(Raise(fresh.srv, 1), 5);
  EXPECT_EQ(preparedSets, 3);
  fresh.srv.DBDisconnect();
  EXPECT_EQ(fresh.srv.StatementCache().Size(), 0u);
}

// The connection's own counter calls and SQLExecute with bound values keep what they prepare:
// a second call with other values prepares nothing new and runs with its own values, also
// after a statement failed; a failing text is not kept; a reconnect starts again.
TEST(PreparedStatements, TheConnectionsOwnStatementsAreKept)
{
  SrvOnFreshDatabase fresh;
  TGameDBSrv& srv = fresh.srv;
  ASSERT_EQ(srv.IncCounter("A", 300, 5), 0);
  ASSERT_EQ(srv.DecCounter("A", 300, 2, /*flag=*/false), 0);
  int64_t value = 0;
  ASSERT_EQ(srv.GetCounter("A", 300, value, nullptr), 0);
  EXPECT_EQ(value, 3);
  const std::size_t sets = srv.StatementCache().Size();
  EXPECT_GT(sets, 0u);

  ASSERT_EQ(srv.IncCounter("B", 301, 7), 0);
  EXPECT_EQ(srv.DecCounter("B", 301, 8, /*flag=*/false), -1);  // refused: the same statement goes on
  ASSERT_EQ(srv.DecCounter("B", 301, 7, /*flag=*/false), 0);
  ASSERT_EQ(srv.ResetCounter("C", 302, 42), 0);
  ASSERT_EQ(srv.ResetCounter("C", 303, 43), 0);
  EXPECT_TRUE(srv.SQLExecute("update DIGITAL_COUNTERS set COUNTER_VALUE=? where CLIENT_IP=?",
                             {TGameDBSrv::BoundValue::Int64(9), TGameDBSrv::BoundValue::Text("A")}));
  EXPECT_TRUE(srv.SQLExecute("update DIGITAL_COUNTERS set COUNTER_VALUE=? where CLIENT_IP=?",
                             {TGameDBSrv::BoundValue::Null(), TGameDBSrv::BoundValue::Text("NOBODY")}));
  EXPECT_FALSE(srv.SQLExecute("update NOWHERE set NOTHING=?", {TGameDBSrv::BoundValue::Int64(1)}));
  EXPECT_TRUE(srv.SQLExecute("update DIGITAL_COUNTERS set COUNTER_VALUE=? where CLIENT_IP=?",
                             {TGameDBSrv::BoundValue::Int64(10), TGameDBSrv::BoundValue::Text("B")}));
  EXPECT_EQ(srv.StatementCache().Size(), sets);  // the texts of SQLExecute are one set, made by IncCounter
  fresh.sql.commit();
  EXPECT_EQ(QueryInt(fresh.sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='A'"), 9);
  EXPECT_EQ(QueryInt(fresh.sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='B'"), 10);
  EXPECT_EQ(QueryInt(fresh.sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='C' and COUNTER_INDEX=303"),
            43);
  fresh.sql.commit();

  ASSERT_EQ(srv.DBConnect({}, {}, {}, {}), 0);
  EXPECT_EQ(srv.StatementCache().Size(), 0u);
  ASSERT_EQ(srv.IncCounter("A", 300, 1), 0);
  ASSERT_EQ(srv.GetCounter("A", 300, value, nullptr), 0);
  EXPECT_EQ(value, 10);
  fresh.srv.session.commit();
}
}  // namespace
