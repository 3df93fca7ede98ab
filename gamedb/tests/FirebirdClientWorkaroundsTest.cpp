// The ways around soci's and the Firebird client's behaviours, against the real server and
// on sessions of soci's own backend, so that each is seen to hold for soci as shipped.
#include "gamedb/FirebirdClientWorkarounds.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/SqlRows.h"
#include "gamedb/tests/TcpRelay.h"

#include <gtest/gtest.h>

#include <ibase.h>

#include <string>
#include <vector>

using gamedb::testing::FreshDatabase;
using gamedb::testing::QueryInt;

namespace
{
soci::firebird_session_backend& SociBackendOf(soci::session& sql)
{
  auto* backend = dynamic_cast<soci::firebird_session_backend*>(sql.get_backend());
  if (backend == nullptr) throw std::logic_error("not a session of soci's Firebird backend");
  return *backend;
}

// Runs a statement through the native API on the attachment and transaction given.
void ExecuteNatively(isc_db_handle* database, isc_tr_handle* transaction, const std::string& text)
{
  ISC_STATUS_ARRAY status;
  if (isc_dsql_execute_immediate(status, database, transaction, 0, text.c_str(), SQL_DIALECT_V6, nullptr) != 0)
    throw soci::firebird_soci_error("isc_dsql_execute_immediate failed", status);
}

long long CountCounters(soci::session& sql) { return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS"); }

// Work done natively through the slot belongs to soci's transaction: soci's rollback undoes
// it, soci's commit makes it permanent, and either leaves the slot empty.
TEST(FirebirdClientWorkarounds, TheTransactionSlotIsTheOneSociCommitsAndRollsBack)
{
  FreshDatabase db;
  soci::session sql(soci::firebird, db.ConnectString());
  soci::session other(soci::firebird, db.ConnectString());
  soci::firebird_session_backend& backend = SociBackendOf(sql);
  EXPECT_EQ(CountCounters(sql), 0);  // soci's statement begins a transaction of its own
  isc_tr_handle* slot = gamedb::SociTransactionSlot(backend);
  ASSERT_NE(slot, nullptr);
  ASSERT_NE(*slot, 0u);

  ExecuteNatively(&backend.dbhp_, slot, "insert into DIGITAL_COUNTERS values ('P', 1, 1, NULL)");
  EXPECT_EQ(CountCounters(sql), 1);  // soci's statement sees it: the same transaction
  sql.rollback();
  EXPECT_EQ(*slot, 0u);
  EXPECT_EQ(CountCounters(sql), 0);

  ExecuteNatively(&backend.dbhp_, slot, "insert into DIGITAL_COUNTERS values ('P', 2, 1, NULL)");
  sql.commit();
  EXPECT_EQ(*slot, 0u);
  EXPECT_EQ(CountCounters(other), 1);
  other.commit();
  sql.commit();
}

// A backend taken out of its session is no longer the session's to delete, and it stays
// alive and attached until someone detaches it natively.
TEST(FirebirdClientWorkarounds, ABackendKeptOutOfItsSessionOutlivesTheSessionsClose)
{
  FreshDatabase db;
  soci::session sql(soci::firebird, db.ConnectString());
  soci::firebird_session_backend& backend = SociBackendOf(sql);
  gamedb::KeepBackendOutOfSession(sql);
  EXPECT_EQ(sql.get_backend(), nullptr);
  EXPECT_NO_THROW(sql.close());

  static const ISC_SCHAR request[] = {isc_info_attachment_id, isc_info_end};
  ISC_SCHAR answer[64];
  ISC_STATUS_ARRAY status;
  EXPECT_EQ(isc_database_info(status, &backend.dbhp_, sizeof request, request, sizeof answer, answer), 0);
  EXPECT_EQ(answer[0], isc_info_attachment_id);
  // Detached here, so that the database can be dropped; the kept backend never tries again.
  EXPECT_EQ(isc_detach_database(status, &backend.dbhp_), 0);
  EXPECT_EQ(backend.dbhp_, 0u);
}

enum class EPeer
{
  Server,
  WrongPassword,
  NothingListening,
  NeverAnswers,
};

struct FAttachCase
{
  const char* name;
  EPeer peer;
  unsigned timeoutS;
  // A code the failure's status vector holds; 0: the attach succeeds.
  ISC_STATUS failure;
};

// With a connect time-out set, the wrapped attach behaves as the plain one towards a server
// that answers: the same success, the same refusal. A server that takes the connection and
// never answers is given up after the time-out instead of the client library's minutes. A
// failed attach leaves the session closed and able to connect again.
TEST(FirebirdClientWorkarounds, TheWrappedAttachBehavesAsThePlainOneAndGivesUpOnASilentServer)
{
  FreshDatabase db;
  gamedb::testing::SilentListener silent;
  const std::string nothingListening = "127.0.0.1/" + std::to_string(gamedb::testing::UnusedPort());
  const std::vector<FAttachCase> cases = {
    {"server, library's time-out", EPeer::Server, 0, 0},
    {"server, time-out", EPeer::Server, 5, 0},
    {"wrong password, library's time-out", EPeer::WrongPassword, 0, isc_login},
    {"wrong password, time-out", EPeer::WrongPassword, 5, isc_login},
    {"nothing listening, library's time-out", EPeer::NothingListening, 0, isc_network_error},
    {"nothing listening, time-out", EPeer::NothingListening, 5, isc_network_error},
    {"never answers, time-out", EPeer::NeverAnswers, 1, isc_connect_reject},
  };
  const auto& server = db.Server();
  for (const FAttachCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string host = server.host;
    std::string password = server.password;
    if (c.peer == EPeer::WrongPassword) password += "-wrong";
    if (c.peer == EPeer::NothingListening) host = nothingListening;
    if (c.peer == EPeer::NeverAnswers) host = silent.ServerAddress();
    const std::string connect =
      "service=" + host + ":" + db.Path() + " user=" + server.user + " password=" + password + " charset=UTF8";
    soci::session sql;
    {
      const gamedb::ScopedConnectTimeout timeout(c.timeoutS);
      if (c.failure == 0) {
        ASSERT_NO_THROW(sql.open(soci::firebird, connect));
        EXPECT_EQ(CountCounters(sql), 0);
        sql.close();
        continue;
      }
      try {
        sql.open(soci::firebird, connect);
        ADD_FAILURE() << "the attach succeeded";
      } catch (const soci::firebird_soci_error& e) {
        EXPECT_TRUE(gamedb::HasErrorCode(e.status_, {c.failure})) << gamedb::LoggableText(e);
      }
    }
    EXPECT_FALSE(sql.is_connected());
    sql.open(soci::firebird, db.ConnectString());
    EXPECT_EQ(CountCounters(sql), 0);
    sql.close();
  }
}
}  // namespace
