// A link that a firewall or NAT froze (it lost the connections' state: the old connections go
// silent for good in both directions, without a reset, while new connections pass at once),
// and requests whose callers bound their wait. The server keeps listing the frozen attachments:
// it hears nothing more of them. The module logs in as the programs' user, with the rights our
// scripts give it.
#include "gamedb/TDBManager.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/CommitGate.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/IdleCommitGate.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using gamedb::FirebirdBackend;
using gamedb::testing::CategoryLog;
using gamedb::testing::CommitGate;
using gamedb::testing::FFencedRead;
using gamedb::testing::Gate;
using gamedb::testing::HeldJob;
using gamedb::testing::IdleCommitGate;
using gamedb::testing::ModuleThroughRelay;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;
using gamedb::testing::TcpRelay;
using gamedb::testing::WaitForQueued;

namespace
{
const char* const DeadLink = "The database ";
const char* const LookedAt = "Looked at attachment ";

// Runs the statement as a job of its own, committed: the first column of its first row, or 0
// for a statement without rows; -1 when the job failed.
long long Typed(TDBManager& module, const std::string& statement)
{
  return module.ExecuteSync<TGameDBSrv, long long>(
    [statement](TGameDBSrv*, soci::session& sql) {
      if (statement.rfind("select", 0) == 0) return QueryInt(sql, statement);
      sql << statement;
      return 0LL;
    },
    -1LL, 0, /*shareable=*/false, /*transactional=*/true, {});
}

// A job that runs its statements and, when asked to, waits for the test right before its
// commit (nothing of the module's is sent between the two): how often it ran, and what it heard
// of its transaction's end.
class FWatchedJob final : public gamedb::IDBJob
{
 public:
  explicit FWatchedJob(std::vector<std::string> jobStatements, bool holds = false, bool readsItsNumber = false) :
      statements(std::move(jobStatements)),
      holding(holds),
      readingItsNumber(readsItsNumber)
  {
  }
  void Run(TGameDBSrv&, soci::session& sql, gamedb::FGroupContext& context) override
  {
    ++runs;
    started.Open();
    for (const std::string& statement : statements) sql << statement;
    if (!readingItsNumber) return;
    long long number = 0;
    sql << "select current_transaction from rdb$database", soci::into(number);
    context.TransactionNumberSeen(number);
    numberRead = number;
  }
  void BeforeCommit(TGameDBSrv&, soci::session&, gamedb::FGroupContext&) override
  {
    if (!holding) return;
    written.Open();
    release.Wait();
  }
  void Committed() override { ++commits; }
  void RolledBack() override { ++rollbacks; }
  void CommitInDoubt() override { ++unknown; }

  const std::vector<std::string> statements;
  const bool holding;
  // Tells the runner its transaction's number, as a job that reads it anyway does.
  const bool readingItsNumber;
  std::atomic<long long> numberRead{0};
  Gate started;
  Gate written;
  Gate release;
  std::atomic<int> runs{0};
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
  std::atomic<int> unknown{0};
};

class DBManagerFrozenLink : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    // The gate's tables and sequences are made after the programs' user got its rights on
    // every one: its writes pass the gate's triggers.
    const std::string user = linked.db.ProgramsUser().user;
    linked.db.RunIsql(R"(SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE N VARCHAR(63);
BEGIN
  FOR SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME STARTING WITH 'TEST_COMMIT_GATE'
    INTO :N DO EXECUTE STATEMENT 'GRANT ALL ON "' || N || '" TO USER )" +
                      user + R"(';
  FOR SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE RDB$GENERATOR_NAME STARTING WITH 'TEST_COMMIT_GATE'
    INTO :N DO EXECUTE STATEMENT 'GRANT USAGE ON SEQUENCE "' || N || '" TO USER )" +
                      user + R"(';
END^
SET TERM ; ^
COMMIT;
)");
    linked.Load();
  }
  void TearDown() override
  {
    gate.Open();
    // The frozen connections end: the server hears of their end.
    relay.Restore();
    module.RequestClose();
  }

  // A job's caller, waiting on a thread of its own. Whatever happens to the test, the call must
  // not outlive it: a caller still waiting when it goes has the relay reset the link first.
  struct FIssued
  {
    FIssued(TcpRelay& linkRelay, std::future<bool> answer) : relay(linkRelay), result(std::move(answer)) {}
    ~FIssued()
    {
      if (result.valid() && result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) relay.Restore();
    }
    FIssued(const FIssued&) = delete;
    FIssued& operator=(const FIssued&) = delete;
    std::future_status wait_for(std::chrono::seconds deadline) const { return result.wait_for(deadline); }
    bool get() { return result.get(); }

    TcpRelay& relay;
    std::future<bool> result;
  };
  std::unique_ptr<FIssued> Issue(const std::shared_ptr<FWatchedJob>& job, TDBManager::FJobOptions options = {})
  {
    return std::make_unique<FIssued>(
      relay, std::async(std::launch::async, [this, job, options] { return module.ExecuteJob(job, options); }));
  }

  // The rows of `client` as a read that fails on rows an open transaction holds sees them.
  FFencedRead FencedRead(const std::string& client) { return gamedb::testing::FencedRead(module, client); }

  // Waits until `client` has `rows` committed rows, as a connection of the test's own to the
  // server sees them (the module's may be busy).
  bool CommittedEventually(const std::string& client, long long rows)
  {
    soci::session direct(FirebirdBackend(), linked.db.ConnectString());
    const auto until = std::chrono::steady_clock::now() + SIGNAL_DEADLINE;
    long long found = -1;
    do {
      found = QueryInt(direct, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP = ?", {client});
      direct.commit();
    } while (found != rows && std::chrono::steady_clock::now() < until);
    gamedb::ReleaseSession(direct);
    return found == rows;
  }

  // Waits until the fenced read of `client` finds `rows` rows and nothing held.
  bool Eventually(const std::string& client, long long rows)
  {
    const auto until = std::chrono::steady_clock::now() + SIGNAL_DEADLINE;
    FFencedRead read;
    do read = FencedRead(client);
    while ((read.rows != rows || read.holder != 0) && std::chrono::steady_clock::now() < until);
    return read.rows == rows && read.holder == 0;
  }

  // Waits until the module says that no lost commit of it may land any more.
  bool EventuallyEndedOrGone()
  {
    const auto until = std::chrono::steady_clock::now() + SIGNAL_DEADLINE;
    std::optional<bool> mayLand;
    do mayLand = module.LostCommitsMayLand();
    while (mayLand != std::optional<bool>(false) && std::chrono::steady_clock::now() < until);
    return mayLand == std::optional<bool>(false);
  }

  std::string Dump() const
  {
    std::string text;
    for (const auto& [level, line] : log.Lines()) text += line + "\n";
    return text;
  }

  CategoryLog log{LogDBManager};
  ModuleThroughRelay linked;
  TDBManager& module = *linked.module;
  TcpRelay& relay = linked.relay;
  CommitGate gate{linked.db};
};

enum class EFrozen
{
  // The commit was sent into the frozen link and never reached the server: the end of the
  // attachment rolls it back.
  CommitNeverArrived,
  // The server carried the commit out; its answer was lost, and the link froze.
  CommitAnswerLost,
  // As the first, by a user without the right to end its attachments: the call is broken off
  // all the same, and the attachment stays (its commit could still land if the link thawed).
  WithoutTheRightToEnd,
};

class DBManagerFrozenCall : public DBManagerFrozenLink, public ::testing::WithParamInterface<EFrozen>
{
};

// The server shows the call's attachment idle, look after look, while the call waits on it:
// the attachment is ended (when the user may) and the call broken off as on a lost connection.
// The job hears its commit in doubt, the module serves again over a new connection, and what
// the server now holds is what ending the attachment left.
TEST_P(DBManagerFrozenCall, ACallTheServerShowsIdleIsBrokenOffAndItsAttachmentEnded)
{
  const EFrozen way = GetParam();
  if (way == EFrozen::WithoutTheRightToEnd) linked.db.RevokeAttachmentEnding();
  auto job = std::make_shared<FWatchedJob>(
    std::vector<std::string>{"insert into DIGITAL_COUNTERS values ('FROZEN', 1, 5, NULL)"}, /*holds=*/true);
  const std::unique_ptr<FIssued> ended = Issue(job);
  ASSERT_TRUE(job->written.Wait());
  if (way == EFrozen::CommitAnswerLost) {
    relay.DropAnswers();
    job->release.Open();
    // Carried out at the server.
    ASSERT_TRUE(CommittedEventually("FROZEN", 1));
    relay.Freeze();
  } else {
    relay.Freeze();
    job->release.Open();
  }
  ASSERT_EQ(ended->wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(ended->get());
  EXPECT_EQ(job->unknown.load(), 1);
  EXPECT_EQ(job->commits.load() + job->rollbacks.load(), 0);

  const std::vector<std::string> brokenOff = log.Starting(DeadLink);
  ASSERT_EQ(brokenOff.size(), 1u);
  EXPECT_NE(brokenOff.front().find("the link is dead; breaking off the call"), std::string::npos) << brokenOff.front();
  const char* const expected = way == EFrozen::WithoutTheRightToEnd ? "Could not end attachment " : "Ended attachment ";
  const std::vector<std::string> ending = log.Starting(expected);
  EXPECT_EQ(
    std::count_if(ending.begin(), ending.end(),
                  [](const std::string& line) { return line.find("that a dead link left") != std::string::npos; }),
    1)
    << Dump();
  ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
  // The module's attachments know how the dead link's attachment ended.
  switch (way) {
    case EFrozen::CommitNeverArrived:
      EXPECT_TRUE(Eventually("FROZEN", 0));
      EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(false));
      break;
    case EFrozen::CommitAnswerLost:
      EXPECT_TRUE(Eventually("FROZEN", 1));
      EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(false));
      break;
    case EFrozen::WithoutTheRightToEnd: {
      // Its transaction stays open at the server, holding the row it wrote, and the module
      // keeps its attachment as one whose commit may still land.
      const FFencedRead read = FencedRead("FROZEN");
      EXPECT_GT(read.holder, 0);
      EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(true));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DBManagerFrozenCall,
                         ::testing::Values(EFrozen::CommitNeverArrived, EFrozen::CommitAnswerLost,
                                           EFrozen::WithoutTheRightToEnd),
                         [](const ::testing::TestParamInfo<EFrozen>& way) {
                           switch (way.param) {
                             case EFrozen::CommitNeverArrived: return "CommitNeverArrived";
                             case EFrozen::CommitAnswerLost: return "CommitAnswerLost";
                             case EFrozen::WithoutTheRightToEnd: return "WithoutTheRightToEnd";
                           }
                           return "";
                         });

enum class EWork
{
  // A commit the server is still writing: its commit trigger holds it.
  HeldCommit,
  // A statement waiting on another transaction's lock.
  LockWait,
  // A statement that runs until the test lets it end.
  LongStatement,
};

class DBManagerWorkAtTheServer : public DBManagerFrozenLink, public ::testing::WithParamInterface<EWork>
{
};

// Work under way at the server shows its attachment at work, however long it takes and whatever
// became of the link: the call waiting on it is left alone, look after look. Once the work ends
// and its answer is lost in the frozen link, the server shows the attachment idle, and the call
// is broken off with its attachment ended.
TEST_P(DBManagerWorkAtTheServer, IsLeftAloneUntilItEndsAndItsAnswerIsLost)
{
  const EWork work = GetParam();
  Typed(module, "insert into DIGITAL_COUNTERS values ('LOCKED', 1, 0, NULL)");
  soci::session other(FirebirdBackend(), linked.db.ConnectString());
  std::vector<std::string> statements;
  TDBManager::FJobOptions options;
  switch (work) {
    case EWork::HeldCommit:
      gate.Arm("Bet");
      statements = {
        "insert into CREDIT_TRANSFERS (CT_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, CREDIT_TYPE, "
        "TIME_STAMP) values (1, 'Bet', 'A', 'B', 5, 0, CURRENT_TIMESTAMP)"};
      break;
    case EWork::LockWait:
      other << "update DIGITAL_COUNTERS set COUNTER_VALUE = 100 where CLIENT_IP = 'LOCKED'";
      statements = {"update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP = 'LOCKED'"};
      options.transaction = {ETransactionFlags::ReadCommitted};
      break;
    case EWork::LongStatement:
      gate.Arm("LONG");
      statements = {R"(execute block as
declare opened integer = 0;
declare pause integer;
begin
  while (opened = 0) do
  begin
    pause = 0;
    while (pause < 20000) do pause = pause + 1;
    in autonomous transaction do select OPENED from TEST_COMMIT_GATE where ID = 1 into :opened;
  end
end)"};
      break;
  }
  auto job = std::make_shared<FWatchedJob>(statements);
  const std::size_t looksBefore = log.Starting(LookedAt).size();
  const std::unique_ptr<FIssued> ended = Issue(job, options);
  ASSERT_TRUE(job->started.Wait());
  if (work == EWork::HeldCommit) {
    ASSERT_TRUE(gate.WaitUntilHeld(SIGNAL_DEADLINE));
  }
  // Two looks find the work under way, the link frozen before the second.
  ASSERT_TRUE(log.WaitFor(LookedAt, looksBefore + 1));
  relay.Freeze();
  ASSERT_TRUE(log.WaitFor(LookedAt, looksBefore + 2));
  for (const std::string& look : log.Starting(LookedAt))
    EXPECT_NE(look.find("at work, left alone"), std::string::npos) << look;
  EXPECT_TRUE(log.Starting(DeadLink).empty());
  EXPECT_EQ(ended->wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  if (work == EWork::LockWait) {
    // Firebird 3 keeps a statement that waited on a lock when the link froze at work, even once
    // the lock is released (seen for 30 s and more): it never goes idle, and the link's reset
    // ends the call here (a caller's bound ends it in the programs).
    relay.Restore();
    ASSERT_EQ(ended->wait_for(SIGNAL_DEADLINE), std::future_status::ready) << Dump();
    EXPECT_FALSE(ended->get());
    EXPECT_TRUE(log.Starting(DeadLink).empty());
    ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
    other.commit();
  } else {
    gate.Open();
    ASSERT_EQ(ended->wait_for(SIGNAL_DEADLINE), std::future_status::ready) << Dump();
    EXPECT_FALSE(ended->get());
    ASSERT_TRUE(log.WaitFor(DeadLink));
    const std::vector<std::string> ending = log.Starting("Ended attachment ");
    EXPECT_TRUE(
      std::any_of(ending.begin(), ending.end(),
                  [](const std::string& line) { return line.find("that a dead link left") != std::string::npos; }))
      << Dump();
    ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
  }
  // The held commit was carried out, its answer lost; the statements' transactions ended with
  // their connection.
  EXPECT_EQ(job->unknown.load(), work == EWork::HeldCommit ? 1 : 0);
  EXPECT_EQ(job->rollbacks.load(), work == EWork::HeldCommit ? 0 : 1);
  EXPECT_EQ(Typed(module, "select count(*) from CREDIT_TRANSFERS"), work == EWork::HeldCommit ? 1 : 0);
  EXPECT_EQ(Typed(module, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP = 'LOCKED'"),
            work == EWork::LockWait ? 100 : 0);
  gamedb::ReleaseSession(other);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DBManagerWorkAtTheServer,
                         ::testing::Values(EWork::HeldCommit, EWork::LockWait, EWork::LongStatement),
                         [](const ::testing::TestParamInfo<EWork>& work) {
                           switch (work.param) {
                             case EWork::HeldCommit: return "HeldCommit";
                             case EWork::LockWait: return "LockWait";
                             case EWork::LongStatement: return "LongStatement";
                           }
                           return "";
                         });

// A job that works on its own between its round trips leaves the server idle most of the time:
// looks that find it idle break nothing off, as the job's thread did not wait on the server
// all along.
TEST_F(DBManagerFrozenLink, AJobWorkingBetweenItsRoundTripsIsLeftAlone)
{
  std::atomic<bool> enough{false};
  std::atomic<long long> trips{0};
  const std::size_t looksBefore = log.Starting(LookedAt).size();
  std::future<long long> done = std::async(std::launch::async, [&] {
    return module.ExecuteSync<TGameDBSrv, long long>(
      [&](TGameDBSrv*, soci::session& sql) {
        while (!enough.load()) {
          QueryInt(sql, "select count(*) from RDB$DATABASE");
          ++trips;
          // Its own work between two round trips.
          volatile unsigned long sum = 0;
          for (unsigned long i = 0; i < 2000000; ++i) sum = sum + i;
        }
        return trips.load();
      },
      -1LL, 0, /*shareable=*/false, /*transactional=*/true, {});
  });
  const auto idleLooks = [&] {
    std::size_t idle = 0;
    const std::vector<std::string> looks = log.Starting(LookedAt);
    for (std::size_t i = looksBefore; i < looks.size(); ++i)
      if (looks[i].find(": idle") != std::string::npos) ++idle;
    return idle;
  };
  const auto until = std::chrono::steady_clock::now() + SIGNAL_DEADLINE;
  while (idleLooks() < 2 && std::chrono::steady_clock::now() < until)
    log.WaitFor(LookedAt, log.Starting(LookedAt).size() + 1);
  EXPECT_GE(idleLooks(), 2u);
  enough = true;
  ASSERT_EQ(done.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_GT(done.get(), 0);
  EXPECT_TRUE(log.Starting(DeadLink).empty());
  EXPECT_TRUE(log.Starting("Connection to the database ").empty());
}

enum class EBound
{
  // Queued behind another job when its bound passed.
  NotTaken,
  // Waiting in the queue between two runs after meeting another transaction's lock.
  BetweenRuns,
  // Being run: its commit held at the server.
  CommitHeld,
};

class DBManagerBound : public DBManagerFrozenLink, public ::testing::WithParamInterface<EBound>
{
};

// A request whose caller's bound passed ends, and its caller hears of it, as of a lost
// connection: never run, given up, or broken off with its commit in doubt. Nothing of it runs
// after its caller stopped waiting.
TEST_P(DBManagerBound, ARequestPastItsBoundEndsAndNothingOfItRunsLater)
{
  const EBound where = GetParam();
  Typed(module, "insert into DIGITAL_COUNTERS values ('LOCKED', 1, 0, NULL)");
  soci::session other(FirebirdBackend(), linked.db.ConnectString());
  std::unique_ptr<HeldJob> ahead;
  std::vector<std::string> statements = {
    "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where "
    "CLIENT_IP = 'LOCKED'"};
  switch (where) {
    case EBound::NotTaken:
      ahead = std::make_unique<HeldJob>(module);
      ASSERT_TRUE(ahead->Holding());
      break;
    case EBound::BetweenRuns:
      other << "update DIGITAL_COUNTERS set COUNTER_VALUE = 100 where CLIENT_IP = 'LOCKED'";
      break;
    case EBound::CommitHeld:
      gate.Arm("Bet");
      statements.push_back(
        "insert into CREDIT_TRANSFERS (CT_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, CREDIT_TYPE, "
        "TIME_STAMP) values (1, 'Bet', 'A', 'B', 5, 0, CURRENT_TIMESTAMP)");
      break;
  }
  auto job = std::make_shared<FWatchedJob>(statements);
  TDBManager::FJobOptions options;
  options.boundMs = 500;
  const std::unique_ptr<FIssued> ended = Issue(job, options);
  if (where == EBound::CommitHeld) {
    ASSERT_TRUE(gate.WaitUntilHeld(SIGNAL_DEADLINE));
  }
  ASSERT_EQ(ended->wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(ended->get());
  const int runs = job->runs.load();
  EXPECT_EQ(job->commits.load(), 0);
  switch (where) {
    case EBound::NotTaken:
      EXPECT_EQ(runs, 0);
      ahead.reset();
      break;
    case EBound::BetweenRuns:
      EXPECT_GE(runs, 1);
      EXPECT_LT(runs, int(TDBManager::RUN_COUNT_MAX));
      other.commit();
      break;
    case EBound::CommitHeld:
      EXPECT_EQ(runs, 1);
      EXPECT_EQ(job->unknown.load(), 1);
      EXPECT_NE(log.Starting(DeadLink).front().find("kept a request waiting past its bound"), std::string::npos);
      ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
      // Ended with its attachment at the reconnect: the held commit has nothing left to land.
      gate.Open();
      break;
  }
  EXPECT_EQ(Typed(module, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP = 'LOCKED'"),
            where == EBound::BetweenRuns ? 100 : 0);
  // Every request issued has ended: the given-up job never ran again.
  module.RequestClose();
  EXPECT_EQ(job->runs.load(), runs);
  EXPECT_EQ(job->commits.load(), 0);
  gamedb::ReleaseSession(other);
}

INSTANTIATE_TEST_SUITE_P(Where, DBManagerBound,
                         ::testing::Values(EBound::NotTaken, EBound::BetweenRuns, EBound::CommitHeld),
                         [](const ::testing::TestParamInfo<EBound>& where) {
                           switch (where.param) {
                             case EBound::NotTaken: return "NotTaken";
                             case EBound::BetweenRuns: return "BetweenRuns";
                             case EBound::CommitHeld: return "CommitHeld";
                           }
                           return "";
                         });

// Two looks at the server: beyond them, an idle request is taken for a dead link.
constexpr std::size_t LooksOfADeadLink = 2;

// The seconds from `since` to now, for the figures a test prints.
double SecondsSince(std::chrono::steady_clock::time_point since)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Whether the job tells the runner its transaction's number, or the runner asks the server.
class DBManagerStillWriting : public DBManagerFrozenLink, public ::testing::WithParamInterface<bool>
{
};

// A commit that the server is still writing shows its attachment idle, with no statement: the
// call waiting on it is left alone for as long as the server lists the transaction it commits
// (its request acknowledged), look after look; once the commit lands, it is answered committed,
// and the requests queued behind it run as usual. (A link taken for dead would have ended the
// attachment and put the commit in doubt, and failed the requests behind it.) The same whether
// the runner asked the server for the transaction's number or the job read it.
TEST_P(DBManagerStillWriting, ACommitTheServerIsStillWritingIsWaitedForAndLands)
{
  IdleCommitGate idle(linked.db);
  auto job = std::make_shared<FWatchedJob>(
    std::vector<std::string>{"insert into DIGITAL_COUNTERS values ('SLOW', 1, 5, NULL)", idle.HoldingStatement()},
    /*holds=*/false, /*readsItsNumber=*/GetParam());
  const std::size_t looksBefore = log.Starting(LookedAt).size();
  const std::chrono::steady_clock::time_point issued = std::chrono::steady_clock::now();
  TDBManager::FJobOptions waits;
  waits.transaction = {ETransactionFlags::ReadCommitted};
  const std::unique_ptr<FIssued> ended = Issue(job, waits);
  ASSERT_TRUE(job->started.Wait());
  ASSERT_TRUE(log.WaitFor(LookedAt, looksBefore + LooksOfADeadLink + 1)) << Dump();
  const std::vector<std::string> looks = log.Starting(LookedAt);
  for (std::size_t i = looksBefore; i < looks.size(); ++i)
    EXPECT_NE(looks[i].find(": idle, committing transaction "), std::string::npos) << looks[i];
  EXPECT_NE(looks.back().find("(still listed; its request acknowledged)"), std::string::npos) << looks.back();
  if (GetParam()) {
    EXPECT_NE(looks.back().find("committing transaction " + std::to_string(job->numberRead.load()) + " "),
              std::string::npos)
      << looks.back();
  }

  // Behind it: a request without a bound, one with a bound longer than the wait, a grouped one.
  std::vector<std::future<bool>> behind;
  for (const unsigned boundMs : {0u, 60000u}) {
    behind.push_back(std::async(std::launch::async, [this, boundMs] {
      TDBManager::FJobOptions options;
      options.boundMs = boundMs;
      return module.ExecuteSync<TGameDBSrv, bool>(
        [boundMs](TGameDBSrv*, soci::session& sql) {
          sql << "insert into DIGITAL_COUNTERS values ('BEHIND', ?, 1, NULL)", soci::use(int(boundMs == 0 ? 1 : 2));
          return true;
        },
        false, options);
    }));
  }
  auto grouped = std::make_shared<FWatchedJob>(
    std::vector<std::string>{"insert into DIGITAL_COUNTERS values ('BEHIND', 3, 1, NULL)"});
  TDBManager::FJobOptions groupedOptions;
  groupedOptions.grouped = true;
  const std::unique_ptr<FIssued> groupedEnded = Issue(grouped, groupedOptions);
  ASSERT_TRUE(WaitForQueued(module, 4));
  EXPECT_EQ(ended->wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const double heldSeconds = SecondsSince(issued);

  idle.Open();
  ASSERT_EQ(ended->wait_for(SIGNAL_DEADLINE), std::future_status::ready) << Dump();
  EXPECT_TRUE(ended->get());
  EXPECT_EQ(job->commits.load(), 1);
  EXPECT_EQ(job->unknown.load() + job->rollbacks.load(), 0);
  for (std::future<bool>& request : behind) {
    ASSERT_EQ(request.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
    EXPECT_TRUE(request.get());
  }
  ASSERT_EQ(groupedEnded->wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(groupedEnded->get());
  EXPECT_TRUE(log.Starting(DeadLink).empty()) << Dump();
  EXPECT_TRUE(log.Starting("Connection to the database ").empty()) << Dump();
  EXPECT_EQ(Typed(module, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP = 'SLOW'"), 1);
  EXPECT_EQ(Typed(module, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP = 'BEHIND'"), 3);
  std::cout << "A commit held at the server, shown idle: waited on for " << heldSeconds << " s, "
            << log.Starting(LookedAt).size() - looksBefore << " looks, and answered committed" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Number, DBManagerStillWriting, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& number) {
                           return number.param ? "ReadByTheJob" : "AskedOfTheServer";
                         });

// A chain whose transaction holds nothing since its last retaining commit ends without its
// number being asked (nothing of that commit can be in doubt); but work run in the open chain
// after that commit (here a job that runs on the connection without a transaction of its own)
// is carried by the chain's end, whose commit the watch then knows by its number: held at the
// server, it is waited for as any commit of written rows, and lands.
TEST_F(DBManagerFrozenLink, AChainsEndThatCarriesWorkIsWatchedByItsTransactionsNumber)
{
  IdleCommitGate idle(linked.db);
  // Long enough for the next job to come while the chain is open, however busy the machine.
  module.retainChainMs = 2000;
  auto chained = std::make_shared<FWatchedJob>(
    std::vector<std::string>{"insert into DIGITAL_COUNTERS values ('CHAINED', 1, 1, NULL)"});
  TDBManager::FJobOptions chainable;
  chainable.grouped = true;
  chainable.chainable = true;
  chainable.transaction = {ETransactionFlags::ReadCommitted};
  ASSERT_TRUE(module.ExecuteJob(chained, chainable));
  EXPECT_EQ(chained->commits.load(), 1);

  auto alone = std::make_shared<FWatchedJob>(
    std::vector<std::string>{"insert into DIGITAL_COUNTERS values ('CHAINED', 2, 1, NULL)", idle.HoldingStatement()},
    /*holds=*/false, /*readsItsNumber=*/true);
  TDBManager::FJobOptions plain;
  plain.transactional = false;
  const std::size_t looksBefore = log.Starting(LookedAt).size();
  ASSERT_TRUE(module.ExecuteJob(alone, plain));
  ASSERT_NE(alone->numberRead.load(), 0);
  ASSERT_TRUE(log.WaitFor(LookedAt, looksBefore + LooksOfADeadLink + 1)) << Dump();
  const std::vector<std::string> looks = log.Starting(LookedAt);
  EXPECT_NE(looks.back().find(": idle, committing transaction " + std::to_string(alone->numberRead.load()) +
                              " (still listed; its request acknowledged)"),
            std::string::npos)
    << looks.back();

  idle.Open();
  EXPECT_TRUE(CommittedEventually("CHAINED", 2)) << Dump();
  EXPECT_TRUE(log.Starting(DeadLink).empty()) << Dump();
  EXPECT_TRUE(log.Starting("Connection to the database ").empty()) << Dump();
  module.retainChainMs = TDBManager::DEFAULT_RETAIN_CHAIN_MS;
}

enum class EHeldCommit
{
  // Past the module's commitBoundMs (the job has no bound): judged as any request.
  PastTheModulesBound,
  // Past the job's own bound: broken off whatever the server shows.
  PastTheJobsBound,
  // The link froze under it; then it ended at the server, its answer lost.
  FrozenThenEnded,
};

class DBManagerHeldCommit : public DBManagerFrozenLink, public ::testing::WithParamInterface<EHeldCommit>
{
};

// A commit the server holds, shown idle, is waited for only within its bound; and once it has
// ended at the server and its answer was lost in a frozen link, the call is broken off within
// two looks. Either way the commit is in doubt, its attachment ended (or left to the module's
// attachments while the server still lists it), and what it wrote is what its rows say.
TEST_P(DBManagerHeldCommit, IsWaitedForOnlyWithinItsBoundOrUntilItEnded)
{
  const EHeldCommit held = GetParam();
  IdleCommitGate idle(linked.db);
  auto job = std::make_shared<FWatchedJob>(
    std::vector<std::string>{"insert into DIGITAL_COUNTERS values ('HELD', 1, 5, NULL)", idle.HoldingStatement()});
  TDBManager::FJobOptions options;
  options.transaction = {ETransactionFlags::ReadCommitted};
  if (held == EHeldCommit::PastTheModulesBound) module.commitBoundMs = TDBManager::COMMIT_BOUND_MIN_MS;
  if (held == EHeldCommit::PastTheJobsBound) options.boundMs = 3 * TDBManager::STALL_CHECK_MS;
  const std::size_t looksBefore = log.Starting(LookedAt).size();
  const std::unique_ptr<FIssued> ended = Issue(job, options);
  ASSERT_TRUE(job->started.Wait());
  std::chrono::steady_clock::time_point opened;
  if (held == EHeldCommit::FrozenThenEnded) {
    ASSERT_TRUE(log.WaitFor(LookedAt, looksBefore + LooksOfADeadLink)) << Dump();
    relay.Freeze();
    // The commit's request reached the server before the freeze: still waited for.
    ASSERT_TRUE(log.WaitFor(LookedAt, looksBefore + LooksOfADeadLink + 1)) << Dump();
    EXPECT_NE(log.Starting(LookedAt).back().find("(still listed; its request acknowledged)"), std::string::npos);
    EXPECT_TRUE(log.Starting(DeadLink).empty()) << Dump();
    opened = std::chrono::steady_clock::now();
    idle.Open();
  }
  ASSERT_EQ(ended->wait_for(SIGNAL_DEADLINE), std::future_status::ready) << Dump();
  EXPECT_FALSE(ended->get());
  EXPECT_EQ(job->unknown.load(), 1);
  EXPECT_EQ(job->commits.load() + job->rollbacks.load(), 0);
  const std::vector<std::string> brokenOff = log.Starting(DeadLink);
  ASSERT_EQ(brokenOff.size(), 1u) << Dump();
  const char* const why = held == EHeldCommit::PastTheModulesBound ? "idle while its commit waited past its bound"
                          : held == EHeldCommit::PastTheJobsBound  ? "kept a request waiting past its bound"
                                                                   : "and no answer came: the link is dead";
  EXPECT_NE(brokenOff.front().find(why), std::string::npos) << brokenOff.front();
  ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
  if (held == EHeldCommit::FrozenThenEnded) {
    std::cout << "A link frozen under a commit held at the server: broken off " << SecondsSince(opened)
              << " s after the commit ended there" << std::endl;
    EXPECT_TRUE(Eventually("HELD", 1));
    EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(false));
    return;
  }
  // Ending an attachment whose commit the server holds takes effect only once the commit has
  // ended: until then what it wrote may land.
  EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(true));
  idle.Open();
  EXPECT_TRUE(EventuallyEndedOrGone());
  const FFencedRead read = FencedRead("HELD");
  EXPECT_EQ(read.holder, 0);
  std::cout << "A commit held past its bound, its attachment ended once the commit ended: " << read.rows
            << " row of it landed" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Ways, DBManagerHeldCommit,
                         ::testing::Values(EHeldCommit::PastTheModulesBound, EHeldCommit::PastTheJobsBound,
                                           EHeldCommit::FrozenThenEnded),
                         [](const ::testing::TestParamInfo<EHeldCommit>& held) {
                           switch (held.param) {
                             case EHeldCommit::PastTheModulesBound: return "PastTheModulesBound";
                             case EHeldCommit::PastTheJobsBound: return "PastTheJobsBound";
                             case EHeldCommit::FrozenThenEnded: return "FrozenThenEnded";
                           }
                           return "";
                         });
}  // namespace
