// The database module's life: starting against a server that is down or hangs, serving,
// losing the server, closing, the mode without a persistent connection, and the module in
// an application (frames, events, commands handed to the main thread).
#include "gamedb/TDBManager.h"

#include "framework/TApplication.h"
#include "framework/ThreadName.h"
#include "gamedb/DBCommands.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"
#include "gamedb/tests/TcpRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using gamedb::FirebirdBackend;
using gamedb::testing::CapturedAppLog;
using gamedb::testing::CategoryLog;
using gamedb::testing::Configure;
using gamedb::testing::FreshDatabase;
using gamedb::testing::Gate;
using gamedb::testing::ModuleOnFreshDatabase;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;
using gamedb::testing::SilentListener;
using gamedb::testing::TcpRelay;
using gamedb::testing::UnusedPort;
using logs::EVerbosity;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr uint16_t FIREBIRD_PORT = 3050;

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
  EXPECT_EQ(log.Texts(EVerbosity::Info), (std::vector<std::string>{"DB manager connected to " +
                                                                  fresh.db.Server().host + "!"}));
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
  EXPECT_EQ(counting.module->Load(nullptr), -1);
  EXPECT_EQ(counting.made.load(), 0);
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
  EXPECT_FALSE(module.WaitForAsyncRequest(module.ExecuteAsync([&](TGameDBSrv*, soci::session&) { ++runs; }, true,
                                                              true, {}),
                                          0));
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
  EXPECT_EQ(log.Texts(EVerbosity::Warning), (std::vector<std::string>{"Cannot load DB manager in try 0/2!",
                                                                     "Cannot load DB manager in try 1/2!"}));
  EXPECT_FALSE(module.Connected());
  // The given-up workers still wait for their connection: once it fails they end and the
  // close joins them.
  silent.Close();
  module.RequestClose();
  counting.module.reset();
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

// The server goes away under a serving module, in the two ways it can: the network link
// breaks, or the server ends the attachment.
class DBManagerServerGone : public ::testing::TestWithParam<bool>
{
protected:
  bool ThroughRelay() const { return GetParam(); }
};

// Statements a job keeps on its connection.
struct CounterRead
{
  explicit CounterRead(soci::session& sql)
    : read((sql.prepare << "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=?", soci::use(client),
            soci::into(value)))
  {
  }
  std::string client;
  long long value = 0;
  soci::statement read;
};

TEST_P(DBManagerServerGone, JobsFailWithLoggedErrorsAndNothingHangsOrCrashes)
{
  CategoryLog log(LogDBManager);
  FreshDatabase db;
  TcpRelay relay(db.Server().host, FIREBIRD_PORT);
  auto module = std::make_unique<TDBManager>(/*ownedByApplication=*/false);
  Configure(*module, db, ThroughRelay() ? relay.ServerAddress() : std::string());
  ASSERT_EQ(module->Load(nullptr), 0);

  const auto readCounter = [&module] {
    return Typed(*module, [](TGameDBSrv* srv, soci::session&) {
      CounterRead& st = srv->CachedStatements<CounterRead>();
      st.client = "GONE";
      st.read.execute(/*withDataExchange=*/true);
      return st.value;
    });
  };
  const long long attachment = Typed(*module, [](TGameDBSrv*, soci::session& sql) {
    sql << "insert into DIGITAL_COUNTERS values ('GONE', 1, 77, NULL)";
    return QueryInt(sql, "select CURRENT_CONNECTION from rdb$database");
  });
  ASSERT_GT(attachment, 0);
  ASSERT_EQ(readCounter(), 77);

  if (ThroughRelay()) {
    relay.Cut();
  } else {
    soci::session sysdba(FirebirdBackend(), db.ConnectString());
    sysdba << "delete from MON$ATTACHMENTS where MON$ATTACHMENT_ID = ?", soci::use(attachment);
    sysdba.commit();
  }

  // Every job fails, is logged, and its caller gets the default at once.
  const std::size_t warningsBefore = log.Starting("SOCI error: ").size();
  EXPECT_EQ(readCounter(), -1);
  EXPECT_EQ(Typed(*module, [](TGameDBSrv*, soci::session& sql) {
              return QueryInt(sql, "select count(*) from DIGITAL_COUNTERS");
            }),
            -1);
  EXPECT_GE(log.Starting("SOCI error: ").size(), warningsBefore + 2);
  // The lost connection's statements are gone; the worker does not reconnect.
  std::size_t kept = 99;
  EXPECT_TRUE(module->ExecuteSync([&](TGameDBSrv* srv, soci::session&) { kept = srv->StatementCache().Size(); }, 0,
                                  false, false, {}));
  EXPECT_EQ(kept, 0u);
  EXPECT_EQ(readCounter(), -1);
  EXPECT_EQ(relay.Accepted(), ThroughRelay() ? 1u : 0u);

  module->RequestClose();
  module.reset();
}

INSTANTIATE_TEST_SUITE_P(Ways, DBManagerServerGone, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LinkCut" : "AttachmentDeleted";
                         });

TEST(DBManagerLife, WithoutAPersistentConnectionEachJobGetsAThreadAndConnectionOfItsOwn)
{
  CapturedAppLog appLog;
  ModuleOnFreshDatabase fresh;
  TDBManager& module = *fresh.module;
  module.persistent = false;
  EXPECT_EQ(module.Load(nullptr), 0);
  EXPECT_FALSE(module.Connected());

  std::string threadName;
  bool inDBThread = false;
  EXPECT_EQ(Typed(module,
                  [&](TGameDBSrv*, soci::session& sql) {
                    threadName = ythread::GetCurrentThreadName();
                    inDBThread = module.IsInDBThread();
                    sql << "insert into DIGITAL_COUNTERS values ('TASK', 1, 3, NULL)";
                    return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='TASK'");
                  }),
            3);
  EXPECT_EQ(threadName, "DB task");
  EXPECT_TRUE(inDBThread);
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

// The module inside an application, as the wallet runs it.
class TestApplication : public duziv_sdl2::TApplication
{
public:
  TestApplication() : TApplication("TEST") { duziv_sdl2::SetGlobalApplication(this); }
};

class RecordingHandler : public TDBEventHandler
{
public:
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
    EXPECT_EQ(Typed(*module, [command](TGameDBSrv* srv, soci::session&) -> long long {
                return srv->SendCommand(command, 0);
              }),
              0)
      << name;
  }

  std::map<std::string, unsigned long> events;
  const Clock::time_point deadline = Clock::now() + SIGNAL_DEADLINE;
  while (events.empty() && Clock::now() < deadline)
    module->ExecuteSync([&](TGameDBSrv*, soci::session&) { module->TriggerEvents(events); }, 0, false, false, {});
  ASSERT_EQ(events.count(eventName), 1u);

  RecordingHandler handler;
  long handedOn = -1;
  ASSERT_TRUE(module->ExecuteSync(
    [&](TGameDBSrv* srv, soci::session&) {
      handedOn = handler.OnDBEvent(srv, eventName, events[eventName]);
    },
    0, false, true, {}));
  EXPECT_EQ(handedOn, 2);
  EXPECT_EQ(handler.onDBThread, (std::vector<std::string>{"DB_RELOAD", "SHOW_MESSAGE", "DB_PING", "RESTART"}));
  // Queued for the main loop, not run on the DB thread.
  EXPECT_TRUE(handler.onMainThread.empty());
  EXPECT_EQ(app.DeferredQueueSize(), 1u);
  app.ExecuteDeferredMethods();
  EXPECT_EQ(handler.onMainThread, (std::vector<std::string>{"SHOW_MESSAGE@WALLET_1", "RESTART@WALLET_1"}));
  for (const std::thread::id& id : handler.mainThreadIDs)
    EXPECT_EQ(id, std::this_thread::get_id());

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
