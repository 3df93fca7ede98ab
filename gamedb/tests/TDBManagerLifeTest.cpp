// The database module's life: starting against a server that is down or hangs, serving,
// losing the server, closing, the mode without a persistent connection, and the module in
// an application (frames, events, commands handed to the main thread).
#include "gamedb/TDBManager.h"

#include "framework/TApplication.h"
#include "gamedb/DBCommands.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"
#include "gamedb/tests/TcpRelay.h"
#include "ground/StopToken.h"
#include "ground/ThreadName.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using gamedb::FirebirdBackend;
using gamedb::testing::CapturedAppLog;
using gamedb::testing::CategoryLog;
using gamedb::testing::Configure;
using gamedb::testing::FreshDatabase;
using gamedb::testing::Gate;
using gamedb::testing::HeldJob;
using gamedb::testing::ModuleOnFreshDatabase;
using gamedb::testing::ModuleThroughRelay;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;
using gamedb::testing::SilentListener;
using gamedb::testing::TcpRelay;
using gamedb::testing::UnusedPort;
using gamedb::testing::WaitForQueued;
using logs::EVerbosity;
using Clock = std::chrono::steady_clock;

namespace
{
// A close must end within seconds; the client library's own connect time-out is minutes.
constexpr auto CLOSE_DEADLINE = std::chrono::seconds(30);

long long Typed(TDBManager& module, const std::function<long long(TGameDBSrv*, soci::session&)>& job)
{
  return module.ExecuteSync<TGameDBSrv, long long>(job, -1LL, 0, false, true, {});
}

// A module whose provider counts the connection objects it makes.
struct CountingModule
{
  CountingModule()
  {
    module->SetProvider([this] {
      ++made;
      return new TGameDBSrv();
    });
  }
  std::atomic<int> made{0};
  std::unique_ptr<TDBManager> module = std::make_unique<TDBManager>(/*ownedByApplication=*/false);
};

TEST(DBManagerLife, LoadConnectsAndServesOnTheDBThread)
{
  CategoryLog log(LogDBManager);
  ModuleOnFreshDatabase fresh;
  EXPECT_FALSE(fresh.module->Connected());
  fresh.Load();
  EXPECT_TRUE(fresh.module->Connected());
  EXPECT_EQ(log.Texts(EVerbosity::Info),
            (std::vector<std::string>{"DB manager connected to " + fresh.db.Server().host + "!"}));
  std::string threadName;
  EXPECT_TRUE(fresh.module->ExecuteSync(
    [&](TGameDBSrv*, soci::session&) { threadName = ythread::GetCurrentThreadName(); }, 0, false, false, {}));
  EXPECT_EQ(threadName, "DB thread");
  EXPECT_FALSE(fresh.module->IsInDBThread());
  EXPECT_EQ(fresh.module->GetLogCategory().Name, "DB manager");
}

TEST(DBManagerLife, LoadWithoutTriesStartsNothing)
{
  CountingModule counting;
  counting.module->tries = 0;
  // Issued before Load: nothing will ever serve it, and its caller learns that from Load on.
  std::atomic<int> runs{0};
  auto early = std::async(std::launch::async, [&] {
    return counting.module->ExecuteSync([&](TGameDBSrv*, soci::session&) { ++runs; }, 0, false, true, {});
  });
  const unsigned long earlyAsync =
    counting.module->ExecuteAsync([&](TGameDBSrv*, soci::session&) { ++runs; }, true, true, {});
  EXPECT_EQ(counting.module->Load(nullptr), -1);
  EXPECT_EQ(counting.made.load(), 0);
  ASSERT_EQ(early.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(early.get());
  EXPECT_FALSE(counting.module->WaitForAsyncRequest(earlyAsync, 0));
  EXPECT_EQ(runs.load(), 0);
}

TEST(DBManagerLife, LoadRetriesAServerThatIsDownAndFailsCleanlyAfterTheLastAttempt)
{
  CategoryLog log(LogDBManager);
  FreshDatabase db;
  CountingModule counting;
  TDBManager& module = *counting.module;
  Configure(module, db, "127.0.0.1/" + std::to_string(UnusedPort()));
  module.tries = 3;
  // Issued before Load: queued for a worker that will never serve.
  std::atomic<int> runs{0};
  auto early = std::async(std::launch::async, [&] {
    return module.ExecuteSync([&](TGameDBSrv*, soci::session&) { ++runs; }, 0, false, true, {});
  });

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(module.Load(nullptr), -2);
  EXPECT_EQ(counting.made.load(), 3);
  // A pause between attempts, none after the last.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2 * TDBManager::START_RETRY_PAUSE_MS));
  EXPECT_FALSE(module.Connected());
  EXPECT_TRUE(log.Starting("Cannot load DB manager").empty());
  EXPECT_TRUE(log.Starting("DB manager connected").empty());

  ASSERT_EQ(early.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(early.get());
  EXPECT_FALSE(module.ExecuteSync([&](TGameDBSrv*, soci::session&) { ++runs; }, 0, false, true, {}));
  EXPECT_EQ(Typed(module, [&](TGameDBSrv*, soci::session&) -> long long { return ++runs; }), -1);
  EXPECT_FALSE(
    module.WaitForAsyncRequest(module.ExecuteAsync([&](TGameDBSrv*, soci::session&) { ++runs; }, true, true, {}), 0));
  EXPECT_EQ(runs.load(), 0);
}

TEST(DBManagerLife, LoadGivesUpOnAServerThatNeverAnswers)
{
  CategoryLog log(LogDBManager);
  FreshDatabase db;
  SilentListener silent;
  CountingModule counting;
  TDBManager& module = *counting.module;
  Configure(module, db, silent.ServerAddress());
  module.tries = 2;
  module.connectTimeout = 200;
  EXPECT_EQ(module.Load(nullptr), -1);
  EXPECT_EQ(counting.made.load(), 2);
  EXPECT_EQ(log.Texts(EVerbosity::Warning),
            (std::vector<std::string>{"Cannot load DB manager in try 0/2!", "Cannot load DB manager in try 1/2!"}));
  EXPECT_FALSE(module.Connected());
  // The given-up attempts still wait for the server, which never answers: they give up after
  // the connect time-out, and the close joins them, long before the client library's own
  // time-out would end them.
  auto closing = std::async(std::launch::async, [&] { module.RequestClose(); });
  ASSERT_EQ(closing.wait_for(CLOSE_DEADLINE), std::future_status::ready);
  counting.module.reset();
}

// The quit its owner hands the module ends a start on a server that never answers at once,
// whatever attempt it is at: one asked already ends it before its first attempt, one asked
// while an attempt waits ends that wait.
TEST(DBManagerLife, TheQuitItWasHandedEndsAStartAtOnce)
{
  struct FCase
  {
    const char* name;
    bool askedBeforeLoad;
    int attemptsBegun;
  };
  FreshDatabase db;
  for (const FCase& c : {FCase{"asked before the start", true, 0}, FCase{"asked while an attempt waits", false, 1}}) {
    SCOPED_TRACE(c.name);
    SilentListener silent;
    std::promise<void> attempting;
    std::atomic<int> made{0};
    auto module = std::make_unique<TDBManager>(/*ownedByApplication=*/false);
    module->SetProvider([&] {
      if (made++ == 0) attempting.set_value();
      return new TGameDBSrv();
    });
    Configure(*module, db, silent.ServerAddress());
    module->tries = 5;
    // Far past the test's deadline: only the quit ends the start in time.
    module->connectTimeout = 600000;
    const TStopToken quit;
    module->quitToken = quit;
    if (c.askedBeforeLoad) quit.RequestStop();
    auto loading = std::async(std::launch::async, [&] { return module->Load(nullptr); });
    if (!c.askedBeforeLoad) {
      ASSERT_EQ(attempting.get_future().wait_for(SIGNAL_DEADLINE), std::future_status::ready);
      quit.RequestStop();
    }
    ASSERT_EQ(loading.wait_for(CLOSE_DEADLINE), std::future_status::ready);
    EXPECT_EQ(loading.get(), -1);
    EXPECT_EQ(made.load(), c.attemptsBegun);
    EXPECT_FALSE(module->Connected());
    // The attempt given up still waits on the silent server: the close breaks it off.
    auto closing = std::async(std::launch::async, [&] { module->RequestClose(); });
    ASSERT_EQ(closing.wait_for(CLOSE_DEADLINE), std::future_status::ready);
    module.reset();
  }
}

TEST(DBManagerLife, ClosingWaitsForEveryIssuedRequestThenEndsTheThread)
{
  ModuleOnFreshDatabase fresh;
  fresh.Load();
  TDBManager& module = *fresh.module;
  std::shared_ptr<Gate> release = fresh.Block();
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i)
    module.ExecuteAsync([&](TGameDBSrv*, soci::session& sql) { runs += QueryInt(sql, "select 1 from rdb$database"); },
                        true, true, {});
  auto closing = std::async(std::launch::async, [&] { module.RequestClose(); });
  // Held by the blocked job, the close cannot have finished.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release->Open();
  ASSERT_EQ(closing.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(runs.load(), 5);
  EXPECT_FALSE(module.Connected());

  // Once closed: nothing runs, nobody waits, nobody is told a request ran.
  EXPECT_FALSE(module.ExecuteSync([&](TGameDBSrv*, soci::session&) { ++runs; }, 0, false, true, {}));
  EXPECT_EQ(Typed(module, [&](TGameDBSrv*, soci::session&) -> long long { return ++runs; }), -1);
  const unsigned long late = module.ExecuteAsync([&](TGameDBSrv*, soci::session&) { ++runs; }, true, true, {});
  EXPECT_FALSE(module.WaitForAsyncRequest(late, 0));
  EXPECT_FALSE(module.WaitForAsyncRequest(0, 0));
  EXPECT_EQ(runs.load(), 5);
  // Closing again changes nothing.
  module.RequestClose();
  EXPECT_EQ(module.Unload(), 0);
}

// Statements a job keeps on its connection.
struct CounterRead
{
  explicit CounterRead(soci::session& sql) :
      read((sql.prepare << "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=?", soci::use(client),
            soci::into(value)))
  {
  }
  std::string client;
  long long value = 0;
  soci::statement read;
};

// The connection goes away under a serving module, in the ways it can: the network link
// breaks (reset), the link goes silent (packets dropped), or the server ends the attachment.
enum class ELoss
{
  LinkReset,
  LinkSilent,
  // Silent, and the server never hears of the end of the connections it froze: their
  // attachments, with what they hold, outlive the outage.
  LinkSilentUnheard,
  AttachmentDeleted,
};

class DBManagerServerGone : public ::testing::TestWithParam<ELoss>
{
 protected:
  void SetUp() override
  {
    // The server ends an attachment it is asked for directly, not through the relay.
    if (GetParam() == ELoss::AttachmentDeleted) Configure(*module, db);
    linked.Load();
    attachment = Typed(*module, [](TGameDBSrv*, soci::session& sql) {
      sql << "insert into DIGITAL_COUNTERS values ('GONE', 1, 77, NULL)";
      return QueryInt(sql, "select CURRENT_CONNECTION from rdb$database");
    });
    ASSERT_GT(attachment, 0);
  }
  void TearDown() override
  {
    if (module) module->RequestClose();
  }

  void LoseTheConnection()
  {
    switch (GetParam()) {
      case ELoss::LinkReset: relay.Cut(); break;
      case ELoss::LinkSilent:
      case ELoss::LinkSilentUnheard: relay.DropSilently(); break;
      case ELoss::AttachmentDeleted: {
        soci::session sysdba(FirebirdBackend(), db.ConnectString());
        sysdba << "delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = ?", soci::use(attachment);
        sysdba.commit();
        break;
      }
    }
  }
  void BringItBack()
  {
    if (GetParam() == ELoss::LinkSilentUnheard)
      relay.RestoreLeavingTheServerSide();
    else if (GetParam() != ELoss::AttachmentDeleted)
      relay.Restore();
  }

  long long ReadCounter()
  {
    return Typed(*module, [](TGameDBSrv* srv, soci::session&) {
      CounterRead& st = srv->CachedStatements<CounterRead>();
      st.client = "GONE";
      st.read.execute(/*withDataExchange=*/true);
      return st.value;
    });
  }

  CategoryLog log{LogDBManager};
  ModuleThroughRelay linked;
  FreshDatabase& db = linked.db;
  TcpRelay& relay = linked.relay;
  std::unique_ptr<TDBManager>& module = linked.module;
  long long attachment = 0;
};

// The running job and every job queued behind it fail promptly, nothing the failed job
// wrote is booked, and once the server is reachable again the same module serves again, also
// the rows the failed job had changed: what it held on the server ended with the outage.
TEST_P(DBManagerServerGone, EveryWaitingCallerFailsAndWorkResumesOnceItIsBack)
{
  ASSERT_EQ(ReadCounter(), 77);
  // The running job has written when the connection goes; it ends with a commit.
  HeldJob running(*module, {"update DIGITAL_COUNTERS set COUNTER_VALUE = 78 where CLIENT_IP = 'GONE'",
                            "insert into DIGITAL_COUNTERS values ('UNBOOKED', 1, 5, NULL)"});
  ASSERT_TRUE(running.Holding());
  std::atomic<int> queuedRuns{0};
  std::vector<std::future<long long>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::async(std::launch::async, [&] {
      return Typed(*module, [&](TGameDBSrv*, soci::session& sql) -> long long {
        ++queuedRuns;
        return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS");
      });
    }));
  }
  const unsigned long queuedAsync = module->ExecuteAsync([&](TGameDBSrv*, soci::session&) { ++queuedRuns; },
                                                         /*shareable=*/true, /*transactional=*/true, {});

  LoseTheConnection();
  ASSERT_TRUE(running.GoOn());
  EXPECT_FALSE(running.Committed());
  for (auto& each : queued) {
    ASSERT_EQ(each.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
    EXPECT_EQ(each.get(), -1);
  }
  EXPECT_FALSE(module->WaitForAsyncRequest(queuedAsync, 0));
  ASSERT_TRUE(log.WaitFor("Connection to the database "));
  // While it is down: answered at once, nothing run.
  EXPECT_FALSE(module->Connected());
  EXPECT_EQ(ReadCounter(), -1);
  EXPECT_FALSE(module->ExecuteSync([&](TGameDBSrv*, soci::session&) { ++queuedRuns; }, 0, false, true, {}));

  BringItBack();
  ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
  EXPECT_TRUE(module->Connected());
  EXPECT_EQ(ReadCounter(), 77);
  EXPECT_EQ(Typed(*module,
                  [](TGameDBSrv*, soci::session& sql) {
                    return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='UNBOOKED'");
                  }),
            0);
  EXPECT_EQ(queuedRuns.load(), 0);
  // Waits on requests dropped during the outage still report them as not run.
  EXPECT_FALSE(module->WaitForAsyncRequest(queuedAsync, 0));
  // The rows the failed job changed are free: no conflict with what it left.
  EXPECT_EQ(Typed(*module,
                  [](TGameDBSrv*, soci::session& sql) {
                    sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = 79 where CLIENT_IP = 'GONE'";
                    sql << "insert into DIGITAL_COUNTERS values ('UNBOOKED', 1, 6, NULL)";
                    return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP = 'GONE'");
                  }),
            79);
}

// A job object that writes, waits for the test, and writes again: what it hears of the
// transaction that held its runs.
class FCutOffJob final : public gamedb::IDBJob
{
 public:
  FCutOffJob(std::string row, std::shared_ptr<Gate> wrote, std::shared_ptr<Gate> goOn) :
      client(std::move(row)),
      written(std::move(wrote)),
      release(std::move(goOn))
  {
  }
  void Run(TGameDBSrv&, soci::session& sql, gamedb::FGroupContext&) override
  {
    sql << "insert into DIGITAL_COUNTERS values (?, 1, 5, NULL)", soci::use(client);
    written->Open();
    release->Wait();
    sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = 6 where CLIENT_IP = ?", soci::use(client);
  }
  void Committed() override { ++commits; }
  void RolledBack() override { ++rollbacks; }
  void CommitInDoubt() override { ++unknown; }

  const std::string client;
  const std::shared_ptr<Gate> written;
  const std::shared_ptr<Gate> release;
  std::atomic<int> commits{0};
  std::atomic<int> rollbacks{0};
  std::atomic<int> unknown{0};
};

// A job whose connection is lost before its commit was sent failed, and hears that its work
// was rolled back (the server can do nothing else with it), never that its outcome is
// unknown: alone, and in a group of jobs that share one transaction.
TEST_P(DBManagerServerGone, AJobCutOffBeforeItsCommitHearsItRolledBack)
{
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "grouped" : "alone");
    const std::string prefix = grouped ? "GROUPED" : "ALONE";
    // The attachment a deletion ends is the one in use now.
    attachment = Typed(*module, [](TGameDBSrv*, soci::session& sql) {
      return QueryInt(sql, "select CURRENT_CONNECTION from rdb$database");
    });
    ASSERT_GT(attachment, 0);
    // The DB thread is held while the jobs queue up, so that the grouped ones form a group.
    HeldJob held(*module);
    ASSERT_TRUE(held.Holding());
    TDBManager::FJobOptions options;
    options.grouped = grouped;
    std::vector<std::shared_ptr<FCutOffJob>> jobs;
    std::vector<std::future<bool>> ends;
    auto written = std::make_shared<Gate>();
    auto release = std::make_shared<Gate>();
    for (int i = 0; i < (grouped ? 2 : 1); ++i) {
      jobs.push_back(std::make_shared<FCutOffJob>(prefix + std::to_string(i), written, release));
      ends.push_back(
        std::async(std::launch::async, [&, job = jobs.back()] { return module->ExecuteJob(job, options); }));
      // One request at a time, so that the queue holds them in this order.
      ASSERT_TRUE(WaitForQueued(*module, jobs.size() + 1));
      ASSERT_EQ(module->QueuedRequests(), jobs.size() + 1);
    }
    ASSERT_TRUE(held.GoOn());
    ASSERT_TRUE(written->Wait());

    LoseTheConnection();
    release->Open();
    for (auto& end : ends) {
      ASSERT_EQ(end.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
      EXPECT_FALSE(end.get());
    }
    // The first job ran and was cut off; a job the group never reached heard nothing.
    EXPECT_EQ(jobs.front()->rollbacks.load(), 1);
    for (const std::shared_ptr<FCutOffJob>& job : jobs) {
      EXPECT_EQ(job->commits.load(), 0);
      EXPECT_EQ(job->unknown.load(), 0);
    }

    BringItBack();
    ASSERT_TRUE(log.WaitFor("DB manager reconnected to ", /*count=*/grouped ? 2 : 1));
    const std::string like = prefix + "%";
    EXPECT_EQ(Typed(*module,
                    [&](TGameDBSrv*, soci::session& sql) {
                      long long rows = -1;
                      sql << "select count(*) from DIGITAL_COUNTERS where CLIENT_IP like ?", soci::use(like),
                        soci::into(rows);
                      return rows;
                    }),
              0);
  }
}

// Stopping while the connection is down takes seconds, not a client library time-out.
TEST_P(DBManagerServerGone, ClosingDuringTheOutageIsPrompt)
{
  LoseTheConnection();
  EXPECT_EQ(ReadCounter(), -1);
  ASSERT_TRUE(log.WaitFor("Connection to the database "));
  auto closing = std::async(std::launch::async, [&] { module->RequestClose(); });
  ASSERT_EQ(closing.wait_for(CLOSE_DEADLINE), std::future_status::ready);
  module.reset();
}

// The outage ends with the close: the next start, once connected, serves its requests instead
// of dropping them as the outage did, and a wait on one the outage dropped still reports it as
// not run.
TEST_P(DBManagerServerGone, AStartAfterAClosingDuringTheOutageServes)
{
  LoseTheConnection();
  EXPECT_EQ(ReadCounter(), -1);
  ASSERT_TRUE(log.WaitFor("Connection to the database "));
  const unsigned long dropped =
    module->ExecuteAsync([](TGameDBSrv*, soci::session&) {}, /*shareable=*/false, /*transactional=*/true, {});
  // An ended attachment is followed by a reconnect at once: the outage may be over already.
  const bool stillDown = GetParam() != ELoss::AttachmentDeleted;
  module->RequestClose();

  BringItBack();
  linked.Load();
  EXPECT_TRUE(module->Connected());
  EXPECT_EQ(ReadCounter(), 77);
  if (stillDown) {
    EXPECT_FALSE(module->WaitForAsyncRequest(dropped, 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DBManagerServerGone,
                         ::testing::Values(ELoss::LinkReset, ELoss::LinkSilent, ELoss::LinkSilentUnheard,
                                           ELoss::AttachmentDeleted),
                         [](const ::testing::TestParamInfo<ELoss>& way) {
                           switch (way.param) {
                             case ELoss::LinkReset: return "LinkReset";
                             case ELoss::LinkSilent: return "LinkSilent";
                             case ELoss::LinkSilentUnheard: return "LinkSilentUnheard";
                             case ELoss::AttachmentDeleted: return "AttachmentDeleted";
                           }
                           return "";
                         });

// A module serving through a relay, for the tests of the watch that breaks off a call hung on
// a dead link.
class DBManagerLinkWatch : public ::testing::Test
{
 protected:
  void SetUp() override { linked.Load(); }
  void TearDown() override { module.RequestClose(); }

  CategoryLog log{LogDBManager};
  ModuleThroughRelay linked;
  TDBManager& module = *linked.module;
  TcpRelay& relay = linked.relay;
};

// A call still waiting once the client library's abort was tried (the abort does not always
// reach a wait under way: seen during a commit on a silent link) is broken off at the socket
// it polls. Here the job itself polls a socket the abort knows nothing of.
TEST_F(DBManagerLinkWatch, AWaitTheAbortDoesNotEndIsBrokenOffAtItsSocket)
{
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  std::atomic<bool> polling{false};
  auto waiting = std::async(std::launch::async, [&] {
    return module.ExecuteSync(
      [&](TGameDBSrv*, soci::session&) {
        pollfd wait{ends[0], POLLIN, 0};
        polling = true;
        poll(&wait, 1, -1);
      },
      /*timeoutMs=*/0, /*shareable=*/false, /*transactional=*/false, {});
  });
  const Clock::time_point until = Clock::now() + SIGNAL_DEADLINE;
  while (!polling && Clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(polling);
  relay.DropSilently();
  EXPECT_EQ(waiting.wait_for(CLOSE_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(log.WaitFor("The database "));
  // Whatever happens above, the job must not outlive the test's socket.
  shutdown(ends[1], SHUT_RDWR);
  waiting.wait();
  close(ends[0]);
  close(ends[1]);
}

// The server ended its side of the connection and the end never reached the module (a
// router or firewall between them lost the connection's state): a commit on it waits for an
// answer that never comes, while new connections to the server work. The watch finds the
// attachment gone from the server and breaks the call off; the work is not booked and the
// module serves again on a new connection.
TEST_F(DBManagerLinkWatch, ACallOnAnAttachmentTheServerEndedIsBrokenOff)
{
  HeldJob running(module, {"insert into DIGITAL_COUNTERS values ('FORGOTTEN', 1, 5, NULL)"});
  // Whatever happens below, the call must not outlive the test: the relay's reset ends it.
  struct FEndTheCall
  {
    TcpRelay& relay;
    ~FEndTheCall() { relay.Cut(); }
  } endTheCall{relay};
  ASSERT_TRUE(running.Holding());
  relay.ForgetServerSide();
  ASSERT_TRUE(running.GoOn());
  EXPECT_FALSE(running.Committed());
  ASSERT_TRUE(log.WaitFor("The database "));
  const std::vector<std::string> brokenOff = log.Starting("The database ");
  ASSERT_FALSE(brokenOff.empty());
  EXPECT_NE(brokenOff.front().find("no longer knows attachment"), std::string::npos) << brokenOff.front();
  ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
  EXPECT_EQ(Typed(module,
                  [](TGameDBSrv*, soci::session& sql) {
                    return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='FORGOTTEN'");
                  }),
            0);
  // Closed while the link still relays, before the reset at the end.
  module.RequestClose();
}

// A job that waits on another transaction's lock is left waiting: the server answers.
TEST(DBManagerLife, AJobWaitingOnALockIsNotTakenForADeadLink)
{
  CategoryLog log(LogDBManager);
  ModuleOnFreshDatabase fresh;
  fresh.Load();
  TDBManager& module = *fresh.module;
  Typed(module, [](TGameDBSrv*, soci::session& sql) -> long long {
    sql << "insert into DIGITAL_COUNTERS values ('LOCKED', 1, 0, NULL)";
    return 0;
  });
  soci::session other(FirebirdBackend(), fresh.db.ConnectString());
  other << "update DIGITAL_COUNTERS set COUNTER_VALUE = 100 where CLIENT_IP='LOCKED'";
  auto waiting = std::async(std::launch::async, [&] {
    return module.ExecuteSync<TGameDBSrv, long long>(
      [](TGameDBSrv*, soci::session& sql) {
        sql << "update DIGITAL_COUNTERS set COUNTER_VALUE = COUNTER_VALUE + 1 where CLIENT_IP='LOCKED'";
        return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='LOCKED'");
      },
      -1LL, 0, /*shareable=*/false, /*transactional=*/true, {ETransactionFlags::ReadCommitted});
  });
  // Past two looks of the watch, each finding the server answering.
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(3 * TDBManager::STALL_CHECK_MS);
  EXPECT_EQ(waiting.wait_until(until), std::future_status::timeout);
  other.commit();
  ASSERT_EQ(waiting.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 101);
  EXPECT_TRUE(log.Starting("The database ").empty());  // the watch broke nothing off
  EXPECT_TRUE(log.Starting("Connection to the database ").empty());
}

TEST(DBManagerLife, WithoutAPersistentConnectionEachJobGetsAThreadAndConnectionOfItsOwn)
{
  CapturedAppLog appLog;
  ModuleOnFreshDatabase fresh;
  TDBManager& module = *fresh.module;
  module.persistent = false;
  // Each job connects on its own; a loaded machine can take seconds to attach, and a job
  // whose connection is late is dropped, which is not what this test is about.
  module.connectTimeout = 60000;
  EXPECT_EQ(module.Load(nullptr), 0);
  EXPECT_FALSE(module.Connected());

  std::string threadName;
  bool inDBThread = false;
  bool onADBThread = false;
  EXPECT_EQ(Typed(module,
                  [&](TGameDBSrv*, soci::session& sql) {
                    threadName = ythread::GetCurrentThreadName();
                    inDBThread = module.IsInDBThread();
                    onADBThread = TDBManager::OnADBThread();
                    sql << "insert into DIGITAL_COUNTERS values ('TASK', 1, 3, NULL)";
                    return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='TASK'");
                  }),
            3);
  EXPECT_EQ(threadName, "DB task");
  EXPECT_TRUE(inDBThread);
  EXPECT_TRUE(onADBThread);
  EXPECT_TRUE(module.Connected());

  // No re-runs here: a failure is one application log line.
  int runs = 0;
  EXPECT_EQ(Typed(module,
                  [&](TGameDBSrv*, soci::session& sql) -> long long {
                    ++runs;
                    sql << "delete from DIGITAL_COUNTERS where CLIENT_IP='TASK'";
                    throw RollbackTransaction("no");
                  }),
            -1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(appLog.Texts(0), (std::vector<std::string>{"Exception thrown executing DB task!"}));
  EXPECT_EQ(Typed(module,
                  [](TGameDBSrv*, soci::session& sql) {
                    return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='TASK'");
                  }),
            1);
  module.RequestClose();
}

TEST(DBManagerLife, ConnectionChangesReachTheLiveConnection)
{
  ModuleOnFreshDatabase fresh;
  fresh.Load();
  TDBManager& module = *fresh.module;
  module.server = "10.0.0.9";
  module.alias = "OTHER.GDB";
  module.UpdateConnectionChanges();
  std::string server;
  std::string alias;
  module.ExecuteSync(
    [&](TGameDBSrv* srv, soci::session&) {
      server = srv->server;
      alias = srv->alias;
    },
    0, false, false, {});
  EXPECT_EQ(server, "10.0.0.9");
  EXPECT_EQ(alias, "OTHER.GDB");
  // Not reconnected: the connection still serves.
  EXPECT_EQ(Typed(module, [](TGameDBSrv*, soci::session& sql) { return QueryInt(sql, "select 1 from rdb$database"); }),
            1);
}

// The module inside an application, as the wallet runs it: handed the application's quit, its
// profile of the database's time and its main thread.
class TestApplication : public duziv_sdl2::TApplication
{
 public:
  TestApplication() : TApplication("TEST") { duziv_sdl2::SetGlobalApplication(this); }
};

class RecordingHandler : public TDBEventHandler
{
 public:
  explicit RecordingHandler(duziv_sdl2::TApplication& app) :
      TDBEventHandler(
        [&app](const std::function<void()>& call) { return app.Defer(call, /*forceQueue=*/false, /*wait=*/false); })
  {
  }
  bool OnDBCommand_DBThread(TGameDBSrv*, const DBCommand& command, const std::string&) override
  {
    onDBThread.push_back(command.name);
    return command.name.compare(0, 3, "DB_") == 0;
  }
  void OnDBCommand(const DBCommand& command, const std::string& target) override
  {
    onMainThread.push_back(command.name + "@" + target);
    mainThreadIDs.push_back(std::this_thread::get_id());
  }
  std::vector<std::string> onDBThread;
  std::vector<std::string> onMainThread;
  std::vector<std::thread::id> mainThreadIDs;
};

TEST(DBManagerInApplication, CommandsHandledOnTheDBThreadAreNotDeferredTheRestReachTheMainThroughDefer)
{
  FreshDatabase db;
  TestApplication app;
  app.SetClientID("WALLET_1");
  auto* module = new TDBManager(/*ownedByApplication=*/true);
  ASSERT_EQ(module->InitOnly("DBManager1", 99), 0);
  Configure(*module, db);
  module->quitToken = app.QuitToken();
  module->onRunTimed = [&app](float durationMs) { app.PushNewFrame(duziv_sdl2::EFrameType::Database, durationMs); };
  ASSERT_EQ(module->Load(nullptr), 0);
  EXPECT_TRUE(module->IsLoaded());

  // Every job is a Database frame of the application.
  const uint64_t framesBefore = app.FrameDurationSnapshot(duziv_sdl2::EFrameType::Database).count;

  // The database announces the commands with an event: listen for it first.
  const std::string eventName = "NEW_CMD_WALLET_1";
  ASSERT_TRUE(module->ExecuteSync(
    [&](TGameDBSrv* srv, soci::session&) {
      srv->RegisterEvent(eventName);
      srv->RecreateEventListener();
    },
    0, false, false, {}));
  for (const char* name : {"DB_RELOAD", "SHOW_MESSAGE", "DB_PING", "RESTART"}) {
    DBCommandParameters command;
    command.from = "OPERATOR";
    command.target = "WALLET_1";
    command.name = name;
    EXPECT_EQ(
      Typed(*module, [command](TGameDBSrv* srv, soci::session&) -> long long { return srv->SendCommand(command, 0); }),
      0)
      << name;
  }

  std::map<std::string, unsigned long> events;
  const Clock::time_point deadline = Clock::now() + SIGNAL_DEADLINE;
  while (events.empty() && Clock::now() < deadline)
    module->ExecuteSync([&](TGameDBSrv*, soci::session&) { module->TriggerEvents(events); }, 0, false, false, {});
  ASSERT_EQ(events.count(eventName), 1u);

  RecordingHandler handler(app);
  long handedOn = -1;
  ASSERT_TRUE(module->ExecuteSync(
    [&](TGameDBSrv* srv, soci::session&) { handedOn = handler.OnDBEvent(srv, eventName, events[eventName]); }, 0, false,
    true, {}));
  EXPECT_EQ(handedOn, 2);
  EXPECT_EQ(handler.onDBThread, (std::vector<std::string>{"DB_RELOAD", "SHOW_MESSAGE", "DB_PING", "RESTART"}));
  // Queued for the main loop, not run on the DB thread.
  EXPECT_TRUE(handler.onMainThread.empty());
  EXPECT_EQ(app.DeferredQueueSize(), 1u);
  app.ExecuteDeferredMethods();
  EXPECT_EQ(handler.onMainThread, (std::vector<std::string>{"SHOW_MESSAGE@WALLET_1", "RESTART@WALLET_1"}));
  for (const std::thread::id& id : handler.mainThreadIDs) EXPECT_EQ(id, std::this_thread::get_id());

  EXPECT_GT(app.FrameDurationSnapshot(duziv_sdl2::EFrameType::Database).count, framesBefore);

  // The application's close-down closes the module; the application deletes it.
  while (!app.ExitLoop()) {
  }
  EXPECT_FALSE(module->Connected());
  EXPECT_FALSE(module->ExecuteSync([](TGameDBSrv*, soci::session&) {}, 0, false, true, {}));
  std::map<std::string, unsigned long> none;
  module->TriggerEvents(none);
  EXPECT_TRUE(none.empty());
}
}  // namespace
