// What a lost connection leaves on the server: its attachment, with an open transaction whose
// commit may still be on its way when the link held it back. The module logs in as the
// programs' user, with the rights our scripts give it.
#include "gamedb/TDBManager.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

using gamedb::testing::CategoryLog;
using gamedb::testing::Gate;
using gamedb::testing::ModuleThroughRelay;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;

namespace
{
// A job that writes a row, waits for the test, and ends (its commit follows): what it hears
// of that commit.
class FHeldCommitJob final : public gamedb::IDBJob
{
 public:
  explicit FHeldCommitJob(std::string row) : client(std::move(row)) {}
  void Run(TGameDBSrv&, soci::session& sql, gamedb::FGroupContext&) override
  {
    sql << "insert into DIGITAL_COUNTERS values (?, 1, 5, NULL)", soci::use(client);
    written.Open();
    release.Wait();
  }
  void Committed() override { ++commits; }
  void RolledBack() override { ++rollbacks; }
  void CommitInDoubt() override { ++unknown; }

  const std::string client;
  Gate written;
  Gate release;
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
  std::atomic<int> unknown{0};
};

// What a read that fails on a row an open transaction holds found of a client's rows: their
// count, or the transaction that holds them.
struct FFencedRead
{
  long long rows = -1;
  long long holder = 0;
};

class DBManagerLostAttachments : public ::testing::Test
{
 protected:
  void SetUp() override { linked.Load(); }
  void TearDown() override { module.RequestClose(); }

  // Runs a job that writes `client`'s row and sends its commit into a link gone silent: the
  // relay holds the commit on its way, the watch breaks the call off, and the job hears that
  // its commit's outcome is unknown.
  void CommitIntoASilentLink(const std::string& client)
  {
    auto job = std::make_shared<FHeldCommitJob>(client);
    auto ended = std::async(std::launch::async, [&] { return module.ExecuteJob(job, {}); });
    ASSERT_TRUE(job->written.Wait());
    relay.DropSilently();
    job->release.Open();
    ASSERT_EQ(ended.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
    EXPECT_FALSE(ended.get());
    EXPECT_EQ(job->unknown.load(), 1);
    EXPECT_EQ(job->commits.load() + job->rollbacks.load(), 0);
  }

  FFencedRead FencedRead(const std::string& client)
  {
    FFencedRead read;
    module.ExecuteSync(
      [&](TGameDBSrv*, soci::session& sql) {
        try {
          read.rows = QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP = ?", {client});
        } catch (const soci::firebird_soci_error& e) {
          if (!gamedb::IsTransactionConflict(e)) throw;
          read.holder = gamedb::ConflictingTransaction(e);
        }
      },
      0, false, true, {ETransactionFlags::ReadCommitted, ETransactionFlags::ReadOnly, ETransactionFlags::FailOnLock});
    return read;
  }

  CategoryLog log{LogDBManager};
  ModuleThroughRelay linked;
  TDBManager& module = *linked.module;
  gamedb::testing::TcpRelay& relay = linked.relay;
};

// The reconnect ends the attachment the lost connection left: its transaction rolls back, a
// read no longer meets its row, and the commit the link held, delivered afterwards, lands
// nowhere. Without the right to end it the attachment stays, a read that must not wait meets
// its row held (naming its transaction), that transaction's attachment cannot be ended either,
// and the held commit lands once delivered: what was in doubt was committed after all.
TEST_F(DBManagerLostAttachments, AHeldCommitLandsOnlyWhileItsAttachmentWasNotEnded)
{
  for (const bool mayEnd : {true, false}) {
    SCOPED_TRACE(mayEnd ? "the right to end its attachments" : "no right to end them");
    const std::string client = mayEnd ? "ENDED" : "KEPT";
    if (!mayEnd) linked.db.RevokeAttachmentEnding();
    const std::size_t reconnects = log.Starting("DB manager reconnected to ").size();
    CommitIntoASilentLink(client);
    relay.RestoreHoldingInFlight();
    ASSERT_TRUE(log.WaitFor("DB manager reconnected to ", reconnects + 1));

    const FFencedRead read = FencedRead(client);
    if (mayEnd) {
      EXPECT_EQ(log.Starting("Ended attachment ").size(), 1u);
      EXPECT_EQ(read.rows, 0);
      EXPECT_EQ(read.holder, 0);
    } else {
      EXPECT_FALSE(log.Starting("Could not end attachment ").empty());
      EXPECT_GT(read.holder, 0);
      EXPECT_EQ(module.EndAttachmentRunning(read.holder), gamedb::EAttachmentEnd::Listed);
    }

    relay.DeliverHeld();
    if (mayEnd) {
      EXPECT_EQ(FencedRead(client).rows, 0);
    } else {
      FFencedRead landed;
      const auto deadline = std::chrono::steady_clock::now() + SIGNAL_DEADLINE;
      do landed = FencedRead(client);
      while (landed.rows != 1 && std::chrono::steady_clock::now() < deadline);
      EXPECT_EQ(landed.rows, 1);
    }
  }
}

// A read that must not wait names the transaction that holds what it reads, and that
// transaction's attachment is ended on request (here one the module never made, as after a
// stop): the read then finds nothing, and that transaction can commit no more.
TEST_F(DBManagerLostAttachments, TheAttachmentOfAHoldingTransactionIsEndedOnRequest)
{
  soci::session earlier(gamedb::FirebirdBackend(), linked.db.ProgramsUserConnectString());
  earlier << "insert into DIGITAL_COUNTERS values ('EARLIER', 1, 5, NULL)";
  const FFencedRead held = FencedRead("EARLIER");
  ASSERT_GT(held.holder, 0);
  EXPECT_EQ(module.EndAttachmentRunning(held.holder), gamedb::EAttachmentEnd::Ended);
  EXPECT_EQ(FencedRead("EARLIER").rows, 0);
  EXPECT_THROW(earlier.commit(), soci::soci_error);
  EXPECT_EQ(module.EndAttachmentRunning(held.holder), gamedb::EAttachmentEnd::Gone);
  gamedb::ReleaseSession(earlier);
}

// A link that comes back and goes again before the first lost connection's attachment was
// ended leaves two: the next reconnect ends both.
TEST_F(DBManagerLostAttachments, EveryLostConnectionsAttachmentIsEndedAtALaterReconnect)
{
  linked.db.RevokeAttachmentEnding();
  CommitIntoASilentLink("FIRST");
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(log.WaitFor("Could not end attachment "));
  CommitIntoASilentLink("SECOND");
  linked.db.RunIsql("GRANT DELETE ON MON$ATTACHMENTS TO USER " + linked.db.ProgramsUser().user + ";");
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(log.WaitFor("DB manager reconnected to ", 2));
  EXPECT_EQ(log.Starting("Ended attachment ").size(), 2u);
  relay.DeliverHeld();
  EXPECT_EQ(FencedRead("FIRST").rows, 0);
  EXPECT_EQ(FencedRead("SECOND").rows, 0);
}
}  // namespace
