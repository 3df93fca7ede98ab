// The command queue and TDBEventHandler, against the real server.
#include "gamedb/DBCommands.h"

#include "config/TParamMan.h"
#include "gamedb/TGameDBSrv.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using gamedb::testing::CapturedAppLog;
using gamedb::testing::Execute;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;
using gamedb::testing::SqlValue;
using gamedb::testing::SrvOnFreshDatabase;

namespace
{
// Levels by which appLog.Texts picks the lines a test compares.
constexpr unsigned LINE_NORMAL = 0;
constexpr unsigned LINE_WARNING = 4;
// How long a test waits for the server to deliver an event.
constexpr auto EVENT_DEADLINE = std::chrono::seconds(10);
// Serves both as the application's own address and as a command target. It begins with WALLET, the
// domain whose stored last ID must not count for this target.
const std::string SELF = "WALLET_1";

// The application's own parameter address, as the application would set it.
class OwnAddress
{
 public:
  // The ID is set before the manager is installed, so a DBCommand built from then on takes it as
  // its from and target.
  explicit OwnAddress(const std::string& id)
  {
    manager.SetClientID(id);
    duziv_sdl2::SetAppParamMan(&manager);
  }
  // The application is left pointing at a member of this object, so the pointer is cleared here,
  // before the member is destroyed. It goes back to null and not to an earlier manager, so two of
  // these must not overlap.
  ~OwnAddress() { duziv_sdl2::SetAppParamMan(nullptr); }

 private:
  duziv_sdl2::TParamMan manager;
};

// Stands in for the application's handler and writes down each call as "name@target". Deferred
// calls are kept until RunMainThread, so both halves run on the test's own thread and a test can
// look at the state between them.
class RecordingHandler : public TDBEventHandler
{
 public:
  std::set<std::string> handleOnDBThread;  // command names handled on the DB thread
  std::string throwOnDBThread;             // a command name whose handler throws
  std::vector<std::string> seenOnDBThread;
  std::vector<std::string> seenOnMainThread;
  std::vector<std::function<void()>> deferred;

  bool OnDBCommand_DBThread(TGameDBSrv* srv, const DBCommand& command, const std::string& target) override
  {
    EXPECT_NE(srv, nullptr);
    seenOnDBThread.push_back(command.name + "@" + target);
    // Thrown after the call is recorded, so a failing command still shows in seenOnDBThread.
    if (command.name == throwOnDBThread) throw std::runtime_error("handler failed");
    // True finishes the command on the DB thread; false leaves it for OnDBCommand on the main
    // thread.
    return handleOnDBThread.count(command.name) > 0;
  }
  void OnDBCommand(const DBCommand& command, const std::string& target) override
  {
    seenOnMainThread.push_back(command.name + "@" + target);
    if (command.name == "FAILS_ON_MAIN") throw std::runtime_error("main thread handler failed");
  }
  // The main loop's pass: runs what was deferred.
  void RunMainThread()
  {
    // The list is taken out before any call runs, so a call that defers another adds to an empty
    // list instead of growing the vector being walked. The clear is needed because a moved-from
    // vector may hold anything.
    auto calls = std::move(deferred);
    deferred.clear();
    for (auto& call : calls) call();
  }

 protected:
  void DeferToMainThread(std::function<void()> call) override { deferred.push_back(std::move(call)); }
};

// srv and sql refer into fresh, which therefore has to stay declared before them. The tests write
// through sql and read through srv without a commit in between, so both work in one transaction,
// and a closing rollback takes the rows away again.
class GameDBCommands : public ::testing::Test
{
 protected:
  SrvOnFreshDatabase fresh;
  TGameDBSrv& srv = fresh.srv;
  soci::session& sql = fresh.sql;
  CapturedAppLog appLog;

  // Writes the queue row directly, so that a test can choose the ID, the sender and the execute
  // count. Parameters left at nullptr are stored as NULL. The row stays uncommitted unless the
  // test commits it.
  void Insert(long long id, const std::string& from, const std::string& target, const std::string& name,
              int executeCount = 0, SqlValue param1 = nullptr, SqlValue param2 = nullptr)
  {
    Execute(sql,
            "insert into COMMAND_QUEUE (CMD_ID, CMD_FROM, CMD_FOR, CMD_NAME, CMD_PARAM1, CMD_PARAM2, "
            "CMD_EXECUTE_COUNT, CMD_TIME) values (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
            {id, from, target, name, param1, param2, executeCount});
  }
  static std::vector<long long> Ids(const std::list<DBCommand>& commands)
  {
    std::vector<long long> ids;
    for (const DBCommand& command : commands) ids.push_back(command.id);
    return ids;
  }
};

TEST(DBCommandRecord, DefaultsAccessorsAndPrint)
{
  // Built before any application address is installed, so from stays empty; the same constructor
  // defaults give SELF once OwnAddress is in place.
  DBCommand withoutApp;
  EXPECT_EQ(withoutApp.from, "");
  EXPECT_EQ(withoutApp.id, -1);

  OwnAddress self(SELF);
  DBCommand command("RELOAD");
  EXPECT_EQ(command.from, SELF);
  EXPECT_EQ(command.target, SELF);
  EXPECT_EQ(command.name, "RELOAD");
  EXPECT_EQ(command.executeCount, 0);
  EXPECT_FALSE(command.HasIntParam());
  EXPECT_FALSE(command.HasString1Param());
  EXPECT_FALSE(command.HasString2Param());
  // An integer that was never set reads as 0, so only HasIntParam can tell it from a 0 that was
  // sent.
  EXPECT_EQ(command.GetIntParam(), 0);
  command.SetIntParam(-7);
  command.SetString2Param("two");
  EXPECT_TRUE(command.HasIntParam());
  EXPECT_FALSE(command.HasString1Param());
  EXPECT_TRUE(command.HasString2Param());
  EXPECT_EQ(command.GetIntParam(), -7);
  EXPECT_EQ(command.GetString2Param(), "two");
  // The first string parameter was never set and prints as nothing, which leaves two spaces before
  // the next bar.
  EXPECT_EQ(command.print(),
            "RELOAD | ID: -1 | | from: WALLET_1 | to: WALLET_1 | paramInt: -7 | paramString1:  | paramString2: two");
  const DBCommand copy = command;
  EXPECT_EQ(copy.print(), command.print());
}

TEST_F(GameDBCommands, SendCommandBindsAbsentParametersAsNull)
{
  DBCommandParameters command;
  command.from = "HUB";
  command.target = "Kiosk 'Ω'";
  command.name = "PING";
  EXPECT_EQ(srv.SendCommand(command, 0), 0);
  EXPECT_EQ(srv.SendCommand(command, 0), 0);  // extra 0 is NULL: always queued
  command.SetIntParam(5);
  command.SetString1Param("it's");
  EXPECT_EQ(srv.SendCommand(command, 1), 1);  // replaces the pending one
  const auto rows = Query(sql, "select CMD_PARAM1, CMD_PARAM2, CMD_PARAM3 from COMMAND_QUEUE order by CMD_ID");
  // Three sends leave two rows: the first two were both queued although they are identical, and
  // the third took the place of a pending one, bringing its parameters 5 and "it's".
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.Text(0, "CMD_PARAM1"), "<null>");
  EXPECT_EQ(rows.Text(1, "CMD_PARAM1"), "5");
  EXPECT_EQ(rows.Text(1, "CMD_PARAM2"), "it's");
  EXPECT_EQ(rows.Text(1, "CMD_PARAM3"), "<null>");
  command.name = "";
  // An empty name has a result of its own, 2, next to 0 for a queued command and 1 for a replacing
  // one.
  EXPECT_EQ(srv.SendCommand(command, 0), 2);
  sql.rollback();
}

TEST_F(GameDBCommands, GetCommandsLeavesOutOwnForeignAndExecutedOnes)
{
  // Only 1 and 5 may come back. Left out are ID 0, even with a last ID of -1, then 2 for its
  // sender NOCHANGELOG, 3 as the target's own, 4 as already executed and 6 as meant for another
  // target. 5 was executed once too, but that does not hold back a GLOBAL command.
  Insert(0, "HUB", SELF, "ID_ZERO");
  Insert(1, "HUB", SELF, "A", 0, 7LL, std::string("x"));
  Insert(2, "NOCHANGELOG", SELF, "B");
  Insert(3, SELF, SELF, "OWN");
  Insert(4, "HUB", SELF, "EXECUTED", 1);
  Insert(5, "HUB", "GLOBAL", "FOR_EVERYONE", 1);
  Insert(6, "HUB", "OTHER", "NOT_OURS");

  std::list<DBCommand> commands(1);  // appended to
  EXPECT_EQ(srv.GetCommands(SELF, -1, commands), 3);
  // Drops the default command the list came in with; those read stand behind it.
  commands.pop_front();
  EXPECT_EQ(Ids(commands), (std::vector<long long>{1, 5}));
  const DBCommand& first = commands.front();
  EXPECT_EQ(first.from, "HUB");
  EXPECT_EQ(first.target, SELF);
  EXPECT_EQ(first.name, "A");
  EXPECT_TRUE(first.HasIntParam());
  EXPECT_EQ(first.GetIntParam(), 7);
  EXPECT_EQ(first.GetString1Param(), "x");
  EXPECT_FALSE(first.HasString2Param());
  EXPECT_EQ(commands.back().executeCount, 1);

  // Reading marked the target's own command executed.
  commands.clear();
  // Command 1 is now marked and stays away, while GLOBAL command 5 comes again under the same last
  // ID. What stops it is a last ID of 5, as the next call shows.
  EXPECT_EQ(srv.GetCommands(SELF, -1, commands), 1);
  EXPECT_EQ(Ids(commands), std::vector<long long>{5});
  commands.clear();
  EXPECT_EQ(srv.GetCommands(SELF, 5, commands), 0);
  sql.rollback();
}

TEST_F(GameDBCommands, ProcessCommandsHandsWhatTheDBThreadLeavesToTheMainThread)
{
  Insert(1, "HUB", SELF, "OLD");
  Insert(2, "HUB", SELF, "DB_ONLY");
  Insert(3, "HUB", SELF, "MAIN");
  Insert(4, "HUB", SELF, "THROWS");
  Insert(5, "HUB", SELF, "FAILS_ON_MAIN");
  Insert(6, "HUB", SELF, "LAST");
  // Commands up to 1 were read before.
  srv._SetParam(SELF, "t", "LAST_DB_COMMAND", "1", "", "", 11, false);

  RecordingHandler handler;
  handler.handleOnDBThread = {"DB_ONLY"};
  handler.throwOnDBThread = "THROWS";
  // With 1 as the last ID, OLD is skipped and five commands are read. DB_ONLY is finished on the
  // DB thread, so four are left for the main thread. THROWS is among them: an exception there
  // counts as not handled.
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/true), 4);
  EXPECT_EQ(handler.seenOnDBThread, (std::vector<std::string>{"DB_ONLY@WALLET_1", "MAIN@WALLET_1", "THROWS@WALLET_1",
                                                              "FAILS_ON_MAIN@WALLET_1", "LAST@WALLET_1"}));
  EXPECT_TRUE(handler.seenOnMainThread.empty());
  // The four commands travel in one deferred call, not in one each.
  ASSERT_EQ(handler.deferred.size(), 1u);
  handler.RunMainThread();
  // LAST still arrives although FAILS_ON_MAIN threw just before it: a failure costs a warning and
  // does not end the batch.
  EXPECT_EQ(handler.seenOnMainThread,
            (std::vector<std::string>{"MAIN@WALLET_1", "THROWS@WALLET_1", "FAILS_ON_MAIN@WALLET_1", "LAST@WALLET_1"}));

  const auto logged = appLog.Texts(LINE_NORMAL);
  EXPECT_EQ(logged.size(), 5u + 4u);  // each command read, then each on the main thread
  EXPECT_EQ(logged.front(),
            "New command in DB: DB_ONLY | ID: 2 | | from: HUB | to: WALLET_1 | paramInt: 0 | paramString1:  | "
            "paramString2: ");
  const auto failures = appLog.Texts(LINE_WARNING);
  ASSERT_EQ(failures.size(), 2u);
  // rfind from position 0 compared with 0 asks whether the text starts this way; the rest of the
  // message is left open.
  EXPECT_EQ(failures[0].rfind("Something went wrong executing command THROWS | ID: 4", 0), 0u) << failures[0];
  EXPECT_EQ(failures[1].rfind("Something went wrong executing command FAILS_ON_MAIN | ID: 5", 0), 0u);

  // The last ID is remembered: only newer commands come next.
  Insert(7, "HUB", SELF, "DB_ONLY");
  handler.seenOnDBThread.clear();
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), 0);
  EXPECT_EQ(handler.seenOnDBThread, std::vector<std::string>{"DB_ONLY@WALLET_1"});
  EXPECT_TRUE(handler.deferred.empty());  // all handled on the DB thread
  // Still the 5 + 4 lines of the first pass, since logEach was false for command 7.
  EXPECT_EQ(appLog.Texts(LINE_NORMAL).size(), 9u);
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/true), 0);
  sql.rollback();
}

TEST_F(GameDBCommands, LastCommandParameterCountsOnlyInTheTargetsOwnDomain)
{
  Insert(1, "HUB", SELF, "FIRST");
  Insert(2, "HUB", SELF, "SECOND");
  // A group value does not count: everything is read.
  srv._SetParam("WALLET", "t", "LAST_DB_COMMAND", "1", "", "", 11, false);
  RecordingHandler handler;
  // Had the group's 1 counted, FIRST would have been passed over and the result would be 1.
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), 2);
  sql.rollback();
}

TEST_F(GameDBCommands, FailedHandOverLeavesTheCommandsToBeReadAgain)
{
  Insert(1, "HUB", SELF, "MAIN");
  // The rollback further down must undo only the marking. Without this commit it would take the
  // inserted row along, and nothing would be left to read again.
  sql.commit();
  TDBEventHandler base;  // has no main thread
  EXPECT_THROW(base.ProcessCommands(&srv, SELF, /*logEach=*/false), std::logic_error);
  // The job's rollback undoes CMD_GET_ALL's marking; the remembered ID did not move.
  sql.rollback();
  RecordingHandler handler;
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), 1);
  sql.rollback();
}

// A hand-over refused after some commands were handled on the DB thread: the rest are read
// again, but what the DB thread handled is not handled a second time.
TEST_F(GameDBCommands, CommandsHandledBeforeARefusedHandOverAreNotHandledAgain)
{
  // Refuses each hand-over until the test clears refuse, as a main loop that has ended would.
  class RefusingOnce : public RecordingHandler
  {
   public:
    bool refuse = true;

   protected:
    void DeferToMainThread(std::function<void()> call) override
    {
      if (refuse) throw std::runtime_error("The main loop has ended");
      RecordingHandler::DeferToMainThread(std::move(call));
    }
  };
  Insert(1, "HUB", SELF, "DB_ONLY");
  Insert(2, "HUB", SELF, "MAIN");
  Insert(3, "HUB", SELF, "DB_ONLY_TOO");
  sql.commit();
  RefusingOnce handler;
  handler.handleOnDBThread = {"DB_ONLY", "DB_ONLY_TOO"};
  EXPECT_THROW(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), std::runtime_error);
  sql.rollback();  // as the job's failure does
  // The hand-over comes after the whole batch has passed the DB thread, so DB_ONLY_TOO, which
  // stands behind MAIN, was already handled when the refusal came.
  EXPECT_EQ(handler.seenOnDBThread,
            (std::vector<std::string>{"DB_ONLY@WALLET_1", "MAIN@WALLET_1", "DB_ONLY_TOO@WALLET_1"}));

  handler.refuse = false;
  handler.seenOnDBThread.clear();
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), 1);
  // The rollback made all three unread again, yet only MAIN reaches the handler. What was handled
  // must therefore be remembered outside the transaction, or the rollback would have wiped it.
  EXPECT_EQ(handler.seenOnDBThread, std::vector<std::string>{"MAIN@WALLET_1"});
  handler.RunMainThread();
  EXPECT_EQ(handler.seenOnMainThread, std::vector<std::string>{"MAIN@WALLET_1"});
  // Everything read is behind the remembered ID now.
  Insert(4, "HUB", SELF, "DB_ONLY");
  handler.seenOnDBThread.clear();
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), 0);
  // Command 4 bears the name of the handled command 1 and is still dispatched: skipping goes by
  // the command and not by its name.
  EXPECT_EQ(handler.seenOnDBThread, std::vector<std::string>{"DB_ONLY@WALLET_1"});
  sql.rollback();
}

TEST_F(GameDBCommands, CommandsNotNewerThanTheLastAreWarnedAboutAndStillDispatched)
{
  // A queue that keeps answering with the same command.
  Execute(sql,
          "create or alter procedure CMD_GET_ALL (P_FOR varchar(64), P_LAST_ID bigint) returns (RES_CMD_ID bigint, "
          "RES_CMD_FROM varchar(64), RES_CMD_FOR varchar(64), RES_CMD_NAME varchar(64), RES_CMD_EXECUTE_COUNT "
          "integer, RES_CMD_PARAM1 bigint, RES_CMD_PARAM2 varchar(1024), RES_CMD_PARAM3 varchar(1024)) as begin "
          "RES_CMD_ID = 9; RES_CMD_FROM = 'HUB'; RES_CMD_FOR = 'GLOBAL'; RES_CMD_NAME = 'AGAIN'; "
          "RES_CMD_EXECUTE_COUNT = NULL; suspend; end");
  // Firebird puts a changed procedure into effect at commit, so the passes below need this one.
  sql.commit();
  RecordingHandler handler;
  // The replaced procedure answers with ID 9 whatever last ID it is given. No ID is remembered
  // yet, so the first pass finds 9 newer and gives no warning.
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), 1);
  EXPECT_TRUE(appLog.Texts(LINE_WARNING).empty());
  EXPECT_EQ(handler.ProcessCommands(&srv, SELF, /*logEach=*/false), 1);
  EXPECT_EQ(appLog.Texts(LINE_WARNING),
            std::vector<std::string>{"Next command ID returned is not newer than the previous one! (9 vs 9)"});
  // Both passes handed the command on, the warned one as well.
  EXPECT_EQ(handler.deferred.size(), 2u);
  sql.rollback();
}

TEST_F(GameDBCommands, OnlyLongerNamesThanNewCmdStartProcessing)
{
  OwnAddress self(SELF);
  Insert(1, "HUB", SELF, "MAIN");
  RecordingHandler handler;
  // The bare prefix is treated like a foreign event: a warning, a result of 0, and the waiting
  // command stays unread. Only a name that goes on after NEW_CMD starts processing.
  EXPECT_EQ(handler.OnDBEvent(&srv, "NEW_CMD", 1), 0);
  EXPECT_EQ(handler.OnDBEvent(&srv, "SOMETHING", 1), 0);
  EXPECT_EQ(appLog.Texts(LINE_WARNING), (std::vector<std::string>{"Unknown event received from DB (NEW_CMD)!",
                                                                  "Unknown event received from DB (SOMETHING)!"}));
  EXPECT_TRUE(handler.seenOnDBThread.empty());
  EXPECT_EQ(handler.OnDBEvent(&srv, "NEW_CMD_WALLET_1", 1), 1);
  EXPECT_EQ(handler.seenOnDBThread, std::vector<std::string>{"MAIN@WALLET_1"});
  sql.rollback();
}

TEST_F(GameDBCommands, EventPostedFromAnotherConnectionDeliversItsCommands)
{
  OwnAddress self(SELF);
  EXPECT_FALSE(srv.RegisterEvent(""));
  EXPECT_FALSE(srv.RecreateEventListener());  // nothing registered yet
  ASSERT_TRUE(srv.RegisterEvent("NEW_CMD_" + SELF));
  ASSERT_TRUE(srv.RecreateEventListener());
  // Ends the transaction in use so far: a snapshot begun before the other connection's commit
  // would not show the commands it sends.
  sql.commit();

  TGameDBSrv other;
  other.alias = fresh.db.Path();
  ASSERT_EQ(other.Load(fresh.db.Server().host, gamedb::testing::CredentialText(fresh.db.Server().user),
                       gamedb::testing::CredentialText(fresh.db.Server().password)),
            0);
  // Under OwnAddress a new command has SELF as its sender, and a target does not get its own
  // commands back. The two that should arrive are therefore given HUB as sender; ECHO keeps the
  // default.
  DBCommand forUs("RELOAD");
  forUs.from = "HUB";
  forUs.SetString1Param("now");
  DBCommand handledHere("DB_ONLY");
  handledHere.from = "HUB";
  DBCommand fromUs("ECHO");  // from the application itself: never delivered back
  ASSERT_EQ(other.SendCommand(forUs, 0), 0);
  ASSERT_EQ(other.SendCommand(handledHere, 0), 0);
  ASSERT_EQ(other.SendCommand(fromUs, 0), 0);
  // Firebird delivers posted events only once the posting transaction commits, so nothing can
  // arrive before this.
  other.session.commit();

  std::map<std::string, unsigned long> events;
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  // Delivery takes its own time, so the test polls. After EVENT_DEADLINE the loop gives up, and
  // the assertion below fails instead of the test hanging.
  while (events.empty() && std::chrono::steady_clock::now() < deadline) {
    srv.TriggerEvents(events);
    if (events.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(events.count("NEW_CMD_" + SELF), 1u);

  RecordingHandler handler;
  handler.handleOnDBThread = {"DB_ONLY"};
  long handedOn = 0;
  for (const auto& [name, count] : events) handedOn += handler.OnDBEvent(&srv, name, count);
  // Of the three commands sent, ECHO is not read and DB_ONLY is finished on the DB thread, which
  // leaves RELOAD.
  EXPECT_EQ(handedOn, 1);
  EXPECT_EQ(handler.seenOnDBThread, (std::vector<std::string>{"RELOAD@WALLET_1", "DB_ONLY@WALLET_1"}));
  handler.RunMainThread();
  EXPECT_EQ(handler.seenOnMainThread, std::vector<std::string>{"RELOAD@WALLET_1"});
  sql.commit();

  srv.UnregisterAllEvents();
  // With all events unregistered there is nothing to listen for, as before the first
  // RegisterEvent.
  EXPECT_FALSE(srv.RecreateEventListener());
}
}  // namespace
