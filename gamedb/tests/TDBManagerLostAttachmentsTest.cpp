// What a lost connection leaves on the server: its attachment, with an open transaction whose
// commit may still be on its way when the link held it back. The module logs in as the
// programs' user, with the rights our scripts give it.
#include "gamedb/TDBManager.h"

#include "gamedb/FirebirdErrors.h"
#include "gamedb/FirebirdSession.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using gamedb::testing::CategoryLog;
using gamedb::testing::FencedRead;
using gamedb::testing::FFencedRead;
using gamedb::testing::FreshDatabase;
using gamedb::testing::Gate;
using gamedb::testing::ModuleThroughRelay;
using gamedb::testing::QueryInt;
using gamedb::testing::SIGNAL_DEADLINE;

namespace
{
bool Eventually(const std::function<bool()>& condition)
{
  const auto deadline = std::chrono::steady_clock::now() + SIGNAL_DEADLINE;
  while (!condition())
    if (std::chrono::steady_clock::now() >= deadline) return false;
  return true;
}

// A folder of the test's own, removed with what it holds.
class TempFolder
{
 public:
  TempFolder()
  {
    std::string name = (std::filesystem::temp_directory_path() / "attachments-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path = name;
  }
  ~TempFolder()
  {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::filesystem::path path;
};

// The numbers of the attachments a module's file lists.
std::vector<long long> KeptIn(const std::filesystem::path& file)
{
  std::ifstream in(file);
  Json::Value json;
  in >> json;
  std::vector<long long> ids;
  for (const Json::Value& entry : json["attachments"]) ids.push_back(entry["id"].asInt64());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// A connection of its own, as the programs' user, standing for one that a run before the start
// made: its attachment as the server lists it.
struct FEarlier
{
  explicit FEarlier(FreshDatabase& db) : FEarlier(db.ProgramsUserConnectString()) {}
  // As the login of the connect string.
  explicit FEarlier(const std::string& connectString) : sql(gamedb::FirebirdBackend(), connectString)
  {
    sql << "SELECT MON$ATTACHMENT_ID, CAST(MON$TIMESTAMP AS VARCHAR(64)), TRIM(MON$USER) FROM MON$ATTACHMENTS WHERE "
           "MON$ATTACHMENT_ID = CURRENT_CONNECTION",
      soci::into(attachment.id), soci::into(attachment.since), soci::into(attachment.user);
  }
  ~FEarlier()
  {
    try {
      gamedb::ReleaseSession(sql);
    } catch (const std::exception&) {
      // Ended by the module: nothing left to detach.
    }
  }
  FEarlier(const FEarlier&) = delete;
  FEarlier& operator=(const FEarlier&) = delete;

  // Whether the connection still serves.
  bool Serves()
  {
    try {
      long long one = 0;
      sql << "SELECT 1 FROM RDB$DATABASE", soci::into(one);
      return one == 1;
    } catch (const soci::soci_error&) {
      return false;
    }
  }

  soci::session sql;
  gamedb::FAttachment attachment;
};

// Writes a module's file as a run that left these attachments would have.
void LeaveFile(const std::filesystem::path& file, const std::vector<gamedb::FAttachment>& left)
{
  Json::Value list(Json::arrayValue);
  for (const gamedb::FAttachment& attachment : left) {
    Json::Value entry;
    entry["id"] = Json::Int64(attachment.id);
    entry["since"] = attachment.since;
    entry["user"] = attachment.user;
    list.append(entry);
  }
  Json::Value json;
  json["attachments"] = list;
  std::ofstream(file) << json;
}

// A job that writes a row, waits for the test, and ends (its commit follows): what it hears
// of that commit.
class FHeldCommitJob final : public gamedb::IDBJob
{
 public:
  explicit FHeldCommitJob(std::string row) : client(std::move(row)) {}
  void Run(TGameDBSrv&, soci::session& sql, gamedb::FGroupContext&) override
  {
    sql << "insert into DIGITAL_COUNTERS values (?, 1, 5, NULL)", soci::use(client);
  }
  // Right before the commit: nothing of the module's is sent between the two.
  void BeforeCommit(TGameDBSrv&, soci::session&, gamedb::FGroupContext&) override
  {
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

class DBManagerLostAttachments : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    module.attachmentsFile = file;
    linked.Load();
  }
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

  FFencedRead FencedRead(const std::string& client) { return gamedb::testing::FencedRead(module, client); }

  TempFolder folder;
  const std::filesystem::path file = folder.path / "DBManager.attachments";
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
    }
    EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(!mayEnd));

    relay.DeliverHeld();
    if (mayEnd) {
      EXPECT_EQ(FencedRead(client).rows, 0);
    } else {
      FFencedRead landed;
      const auto deadline = std::chrono::steady_clock::now() + SIGNAL_DEADLINE;
      do landed = FencedRead(client);
      while (landed.rows != 1 && std::chrono::steady_clock::now() < deadline);
      EXPECT_EQ(landed.rows, 1);
      // Its connection's end reached the server after the commit: no longer listed.
      EXPECT_TRUE(Eventually([&] { return module.LostCommitsMayLand() == std::optional<bool>(false); }));
    }
  }
}

// A link that comes back and goes again before the first lost connection's attachment was
// ended leaves two: the next reconnect ends both.
TEST_F(DBManagerLostAttachments, EveryLostConnectionsAttachmentIsEndedAtALaterReconnect)
{
  linked.db.RevokeAttachmentEnding();
  CommitIntoASilentLink("FIRST");
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(log.WaitFor("Could not end attachment "));
  // A job given before the reconnect ends is refused at once, as requests are while the
  // connection is down.
  ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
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

namespace
{
// The module keeps the attachments that may still be listed on the server where its next start
// finds them: its own from its first connection on, a lost one until it is seen ended, none
// after a clean stop.
TEST_F(DBManagerLostAttachments, TheAttachmentsThatMayStillBeListedAreKeptForTheNextStart)
{
  linked.db.RevokeAttachmentEnding();
  const long long first = KeptIn(file).at(0);
  EXPECT_EQ(KeptIn(file).size(), 1u);
  EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(false));
  CommitIntoASilentLink("LOST");
  relay.RestoreHoldingInFlight();
  ASSERT_TRUE(log.WaitFor("DB manager reconnected to "));
  const std::vector<long long> both = KeptIn(file);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both.front(), first);
  EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(true));

  // Ended by the operator: no longer listed.
  linked.db.RunIsql(gamedb::EndingStatement(first) + ";");
  EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(false));
  EXPECT_EQ(KeptIn(file), std::vector<long long>{both.back()});
  module.RequestClose();
  EXPECT_EQ(KeptIn(file), std::vector<long long>{});
}

// A start finds what the last run left in its file.
class DBManagerLastRun : public ::testing::Test
{
 protected:
  DBManagerLastRun() { module.attachmentsFile = file; }
  void TearDown() override { module.RequestClose(); }

  TempFolder folder;
  const std::filesystem::path file = folder.path / "DBManager.attachments";
  CategoryLog log{LogDBManager};
  ModuleThroughRelay linked;
  TDBManager& module = *linked.module;
};

// The last run's attachment is ended before the first job runs: the row its open transaction
// wrote is gone and its commit can never come. A live attachment of the same user whose number
// the file names with another time (a database restored or replaced gives numbers again) is
// another attachment, and is left alone.
TEST_F(DBManagerLastRun, ItsAttachmentsAreEndedBeforeAnyJobAndNoOtherWithTheirNumber)
{
  FEarlier earlier(linked.db);
  earlier.sql << "insert into DIGITAL_COUNTERS values ('EARLIER', 1, 5, NULL)";
  FEarlier live(linked.db);
  gamedb::FAttachment numberGivenAgain = live.attachment;
  numberGivenAgain.since = "2001-01-01 00:00:00.0000";
  LeaveFile(file, {earlier.attachment, numberGivenAgain});

  linked.Load();
  long long rows = -1;
  module.ExecuteSync(
    [&](TGameDBSrv*, soci::session& sql) {
      rows = QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP = 'EARLIER'");
    },
    0, false, true, {ETransactionFlags::ReadCommitted});
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(
    log
      .Starting("Ended attachment " + std::to_string(earlier.attachment.id) + " that a connection of the last run left")
      .size(),
    1u);
  EXPECT_THROW(earlier.sql.commit(), soci::soci_error);
  EXPECT_TRUE(live.Serves());
  EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(false));
  EXPECT_TRUE(live.Serves());
  // Only the module's own is left to be found.
  EXPECT_EQ(KeptIn(file).size(), 1u);
}

// Without the right to end it, the last run's attachment is reported Critical with its number
// and the statement that ends it while the start waits; once that statement ends it (as
// SYSDBA) the wait is over. A stop ends the wait at once.
TEST_F(DBManagerLastRun, AStartWaitsForOneItCannotEndUntilItIsEndedOrTheStopComes)
{
  linked.db.RevokeAttachmentEnding();
  FEarlier earlier(linked.db);
  FEarlier stopped(linked.db);
  LeaveFile(file, {earlier.attachment, stopped.attachment});
  linked.Load();

  const TStopToken notStopped;
  auto waited =
    std::async(std::launch::async, [&] { return TDBManager::AwaitLostAttachmentsEnded({&module}, notStopped); });
  const std::string statement = gamedb::EndingStatement(earlier.attachment.id);
  ASSERT_TRUE(log.WaitFor("Attachment " + std::to_string(earlier.attachment.id) + " ("));
  const std::vector<std::string> critical = log.Texts(logs::EVerbosity::Critical);
  const auto named = std::find_if(critical.begin(), critical.end(), [&](const std::string& line) {
    return line.find("Attachment " + std::to_string(earlier.attachment.id) + " (") == 0;
  });
  ASSERT_NE(named, critical.end());
  EXPECT_NE(named->find("End it as SYSDBA with: " + statement), std::string::npos) << *named;
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  linked.db.RunIsql(statement + ";\n" + gamedb::EndingStatement(stopped.attachment.id) + ";");
  ASSERT_EQ(waited.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_FALSE(earlier.Serves());

  // Left again: only the stop ends the wait.
  module.RequestClose();
  FEarlier again(linked.db);
  LeaveFile(file, {again.attachment});
  ASSERT_EQ(module.Load(nullptr), 0);
  const TStopToken stop;
  waited = std::async(std::launch::async, [&] { return TDBManager::AwaitLostAttachmentsEnded({&module}, stop); });
  ASSERT_TRUE(log.WaitFor("Attachment " + std::to_string(again.attachment.id) + " ("));
  stop.RequestStop();
  ASSERT_EQ(waited.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_TRUE(again.Serves());
}

// A file that cannot be read fails the start: nothing the last run's connections sent could be
// known to have ended.
TEST_F(DBManagerLastRun, AFileThatCannotBeReadFailsTheStart)
{
  std::ofstream(file) << "{\"attachments\": [";
  EXPECT_EQ(module.Load(nullptr), -2);
  EXPECT_EQ(log.Texts(logs::EVerbosity::Critical).size(), 1u);
}

// A user of the server made for a test, and dropped with it (users belong to the server).
class FOtherUser
{
 public:
  explicit FOtherUser(FreshDatabase& database) : db(database)
  {
    std::random_device random;
    name = "EKVAR_O" + std::to_string(random()) + std::to_string(random());
    db.RunIsql("CREATE USER " + name +
               " PASSWORD 'other';\nCOMMIT;\nGRANT SELECT, INSERT ON DIGITAL_COUNTERS TO USER " + name + ";");
  }
  ~FOtherUser()
  {
    try {
      db.RunIsql("DROP USER " + name + ";");
    } catch (const std::exception&) {
      ADD_FAILURE() << "could not drop test user " << name;
    }
  }
  FOtherUser(const FOtherUser&) = delete;
  FOtherUser& operator=(const FOtherUser&) = delete;

  std::string ConnectString() const
  {
    return "service=" + db.Service() + " user=" + name + " password=other charset=UTF8";
  }

 private:
  FreshDatabase& db;
  std::string name;
};

enum class ELastLogin
{
  Sysdba,
  AnotherUser,
};

class DBManagerLastRunOfAnotherUser : public DBManagerLastRun, public ::testing::WithParamInterface<ELastLogin>
{
};

// The last run logged in as another user (as SYSDBA, or as a user of its own, before the
// installation moved to the programs' user) and stopped uncleanly: this login sees only its own
// user's attachments, so it cannot tell that one from one that lives on. The start waits, and
// its Critical line says how to go on: end it as SYSDBA, then, once none of the attachments the
// file lists is listed any more, remove the file while the program is stopped. Done so, the next
// start goes on. (Ending it alone cannot end the wait: the start still cannot see it.)
TEST_P(DBManagerLastRunOfAnotherUser, AStartSaysHowToGoOnPastAnAttachmentItCannotSee)
{
  std::unique_ptr<FOtherUser> other;
  std::string login = linked.db.ConnectString();
  if (GetParam() == ELastLogin::AnotherUser) {
    other = std::make_unique<FOtherUser>(linked.db);
    login = other->ConnectString();
  }
  auto earlier = std::make_unique<FEarlier>(login);
  earlier->sql << "insert into DIGITAL_COUNTERS values ('EARLIER', 1, 5, NULL)";
  const long long id = earlier->attachment.id;
  LeaveFile(file, {earlier->attachment});
  linked.Load();

  TStopToken stop;
  auto waited = std::async(std::launch::async, [&] { return TDBManager::AwaitLostAttachmentsEnded({&module}, stop); });
  ASSERT_TRUE(log.WaitFor("Attachment " + std::to_string(id) + " ("));
  const std::vector<std::string> critical = log.Texts(logs::EVerbosity::Critical);
  const auto named = std::find_if(critical.begin(), critical.end(), [&](const std::string& line) {
    return line.find("Attachment " + std::to_string(id) + " (") == 0;
  });
  ASSERT_NE(named, critical.end());
  EXPECT_NE(named->find("cannot be seen by this login"), std::string::npos) << *named;
  const std::string statement = gamedb::EndingStatement(id);
  EXPECT_NE(named->find("As SYSDBA, end it with: " + statement), std::string::npos) << *named;
  const std::string check =
    "SELECT MON$ATTACHMENT_ID, MON$USER FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID IN (" + std::to_string(id) + ")";
  EXPECT_NE(named->find("stop the program, and once " + check + " (as SYSDBA) finds none, remove the file " +
                        file.string() + " and start the program again"),
            std::string::npos)
    << *named;

  // Ended as SYSDBA: this login still cannot see that, and counts it as one that may land.
  linked.db.RunIsql(statement + ";");
  EXPECT_EQ(module.LostCommitsMayLand(), std::optional<bool>(true));
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_FALSE(earlier->Serves());
  earlier.reset();

  // The program stopped, the check finds none, the file removed: the next start goes on.
  stop.RequestStop();
  ASSERT_EQ(waited.wait_for(SIGNAL_DEADLINE), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  module.RequestClose();
  {
    soci::session sysdba(gamedb::FirebirdBackend(), linked.db.ConnectString());
    soci::rowset<soci::row> listed = sysdba.prepare << check;
    EXPECT_EQ(std::distance(listed.begin(), listed.end()), 0);
    sysdba.commit();
    gamedb::ReleaseSession(sysdba);
  }
  std::filesystem::remove(file);
  const std::size_t reportsBefore = log.Texts(logs::EVerbosity::Critical).size();
  TDBManager started(/*ownedByApplication=*/false);
  gamedb::testing::Configure(started, linked.db, linked.relay.ServerAddress(), &linked.db.ProgramsUser());
  started.attachmentsFile = file;
  ASSERT_EQ(started.Load(nullptr), 0);
  const TStopToken notStopped;
  EXPECT_TRUE(TDBManager::AwaitLostAttachmentsEnded({&started}, notStopped));
  EXPECT_EQ(log.Texts(logs::EVerbosity::Critical).size(), reportsBefore);
  EXPECT_EQ(FencedRead(started, "EARLIER").rows, 0);
  started.RequestClose();
}

INSTANTIATE_TEST_SUITE_P(Logins, DBManagerLastRunOfAnotherUser,
                         ::testing::Values(ELastLogin::Sysdba, ELastLogin::AnotherUser),
                         [](const ::testing::TestParamInfo<ELastLogin>& login) {
                           return login.param == ELastLogin::Sysdba ? "Sysdba" : "AnotherUser";
                         });

// A login that sees every attachment (SYSDBA here) tells one of another user that is gone from
// one that lives on: it ends the one that lives, forgets the one gone, and the start goes on.
TEST(DBManagerLastRunSeenWhole, AStartThatSeesEveryAttachmentTellsGoneFromLiving)
{
  TempFolder folder;
  const std::filesystem::path file = folder.path / "DBManager.attachments";
  CategoryLog log{LogDBManager};
  gamedb::testing::ModuleOnFreshDatabase direct;
  direct.module->attachmentsFile = file;
  auto gone = std::make_unique<FEarlier>(direct.db);
  FEarlier living(direct.db);
  LeaveFile(file, {gone->attachment, living.attachment});
  gone.reset();
  direct.Load();
  const TStopToken notStopped;
  EXPECT_TRUE(TDBManager::AwaitLostAttachmentsEnded({direct.module.get()}, notStopped));
  EXPECT_TRUE(log.Texts(logs::EVerbosity::Critical).empty());
  EXPECT_FALSE(living.Serves());
  EXPECT_EQ(KeptIn(file).size(), 1u);
  direct.module->RequestClose();
}
}  // namespace
