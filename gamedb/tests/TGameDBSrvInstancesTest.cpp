// The instance registry of TGameDBSrv, against the real server.
#include "gamedb/TGameDBSrv.h"

#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/ScriptedFailures.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

using gamedb::testing::ArmScriptedFailure;
using gamedb::testing::Execute;
using gamedb::testing::InstallScriptedFailures;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;
using gamedb::testing::SqlValue;
using gamedb::testing::SrvOnFreshDatabase;
using Instance = TGameDBSrv::Instance;
using Features = std::vector<std::string>;

namespace
{
// The time stamp goes as text for Firebird to convert: soci's own conversion drops milliseconds.
const char* const INSERT_ROW =
  "insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_STATUS, INSTANCE_MAC_ADDRESS, "
  "INSTANCE_PHYSICAL_IP, INSTANCE_LISTEN_PORT, INSTANCE_SSH_PORT, INSTANCE_SCP_FOLDER, INSTANCE_VIDEO_URL, "
  "INSTANCE_AUDIO_URL, INSTANCE_SUPPORTED_FEATURES, INSTANCE_LAST_UPDATE_TIMESTAMP) "
  "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, cast(cast(? as varchar(30)) as timestamp))";

// Fixture for the registry tests. Each test gets its own database, fills INSTANCES through
// InsertPlayer, calls srv, and then looks at the row through Column or reads it back with
// GetInstance. As above, fresh has to be declared before the two references that bind to it.
class GameDBSrvInstances : public ::testing::Test
{
 protected:
  SrvOnFreshDatabase fresh;
  TGameDBSrv& srv = fresh.srv;
  soci::session& sql = fresh.sql;

  // Port serves as both type number and listen port, and the type is PLAYER whatever the ID says,
  // even for KIOSK_A. The stamp is fixed, and reads back as 1714564800123 ms. Features left out
  // are stored as NULL, not as an empty text.
  void InsertPlayer(const std::string& id, const std::string& mac, int port, SqlValue features = nullptr,
                    SqlValue status = std::string("ONLINE"))
  {
    Execute(sql, INSERT_ROW,
            {id, std::string("PLAYER"), port, status, mac, std::string("10.0.0.1"), port, 22, std::string("/scp"),
             std::string("rtsp://v"), std::string("rtsp://a"), features, std::string("2024-05-01 12:00:00.123")});
  }
  std::string Column(const std::string& id, const std::string& column)
  {
    // A column name can't be bound as a parameter, so it is joined into the text; the ID is bound.
    // A missing row gives "<no row>", which stays distinct from the "<null>" of a NULL column and
    // from an empty text.
    const auto rows = Query(sql, "select " + column + " from INSTANCES where INSTANCE_ID=?", {id});
    return rows.rows.empty() ? "<no row>" : rows.Text(0, column);
  }
};

// Covers the record type alone, so it uses no fixture and needs no database.
TEST(GameDBSrvInstanceRecord, DefaultsFeaturesAndPrint)
{
  Instance record;
  EXPECT_EQ(record.type, "VOID");
  EXPECT_EQ(record.typeNumber, -1);
  EXPECT_EQ(record.status, "OFFLINE");
  EXPECT_FALSE(record.IsValid());

  // Pairs of stored text and expected names. Empty pieces are dropped and the last semicolon is
  // optional, so "YPLAYER;;KIOSK;;" and "YPLAYER;KIOSK" give the same two names.
  const std::pair<std::string, Features> texts[] = {
    {"", {}},
    {"YPLAYER;", {"YPLAYER"}},
    {"YPLAYER;KIOSK;", {"YPLAYER", "KIOSK"}},
    {"YPLAYER;KIOSK", {"YPLAYER", "KIOSK"}},
    {"YPLAYER;;KIOSK;;", {"YPLAYER", "KIOSK"}},
    {";", {}},
  };
  for (const auto& [text, features] : texts) EXPECT_EQ(Instance::SplitFeatures(text), features) << text;
  record.supportedFeatures = {"YPLAYER", "KIOSK"};
  // Each name is followed by a semicolon, the last one too; SplitFeatures turns this text back
  // into the same list.
  EXPECT_EQ(record.FeaturesText(), "YPLAYER;KIOSK;");
  // A feature matches by its whole name and exact case, so neither "kiosk" nor the beginning "KIO"
  // is found.
  EXPECT_TRUE(record.HasFeature("KIOSK"));
  EXPECT_FALSE(record.HasFeature("kiosk"));
  EXPECT_FALSE(record.HasFeature("KIO"));

  record.id = "PLAYER_3";
  record.type = "PLAYER";
  record.typeNumber = 3;
  record.macAddress = "aa:bb";
  record.listenPort = 3;
  record.sshPort = 22;
  record.status = "ONLINE";
  record.physicalIp = "10.0.0.1";
  record.scpFolder = "/scp";
  record.videoUrl = "video";
  record.audioUrl = "audio";
  // Each field has a value of its own, except for the two 3s, so a swapped pair shows up. Audio
  // comes before video in the text.
  EXPECT_EQ(record.Print(), "PLAYER 3 [aa:bb] (PLAYER_3)| 3 22 | ONLINE | 10.0.0.1 /scp audio video");
  // A long field must not let the line grow without bound: Print cuts the whole text at 510
  // characters.
  record.scpFolder = std::string(600, 's');
  EXPECT_EQ(record.Print().size(), 510u);

  Instance copy = record;
  EXPECT_EQ(copy.Print(), record.Print());
  Instance moved = std::move(copy);
  EXPECT_EQ(moved.supportedFeatures, record.supportedFeatures);
}

// An instance is identified by ID and MAC address together. The same ID with another address gives
// -1 and leaves the record as it was constructed.
TEST_F(GameDBSrvInstances, GetInstanceNeedsIdAndAddress)
{
  InsertPlayer("PLAYER_1", "mac-1", 1, std::string("YPLAYER;KIOSK;"));
  Instance record;
  EXPECT_EQ(srv.GetInstance("PLAYER_1", "mac-2", record), -1);
  EXPECT_FALSE(record.IsValid());
  EXPECT_EQ(record.type, "VOID");

  // Asserted, because the field checks below mean nothing if the row was not read.
  ASSERT_EQ(srv.GetInstance("PLAYER_1", "mac-1", record), 0);
  EXPECT_TRUE(record.IsValid());
  EXPECT_EQ(record.id, "PLAYER_1");
  EXPECT_EQ(record.macAddress, "mac-1");
  EXPECT_EQ(record.type, "PLAYER");
  EXPECT_EQ(record.typeNumber, 1);
  EXPECT_EQ(record.status, "ONLINE");
  EXPECT_EQ(record.listenPort, 1);
  EXPECT_EQ(record.sshPort, 22);
  EXPECT_EQ(record.supportedFeatures, (Features{"YPLAYER", "KIOSK"}));
  // The milliseconds survive the way back from the database: the 123 at the end is the .123 that
  // InsertPlayer stored.
  EXPECT_EQ(record.lastUpdate, 1714564800123LL);
  sql.rollback();
}

// NULL is treated differently by the two readers. GetInstance blanks some fields of the caller's
// record and keeps others, while GetRegisteredInstances fills new records, where an untouched
// field shows its default.
TEST_F(GameDBSrvInstances, NullColumnsFollowTheirRulePerColumn)
{
  // Registries written by other software may hold NULL ports.
  Execute(sql, "alter table INSTANCES alter INSTANCE_LISTEN_PORT drop not null");
  Execute(sql, "alter table INSTANCES alter INSTANCE_SSH_PORT drop not null");
  // Firebird carries out DDL at commit, so the insert below needs this to get NULL ports in. The
  // rollback at the end can't undo it, which is harmless as the database belongs to this test.
  sql.commit();
  Execute(sql, INSERT_ROW,
          {std::string("PLAYER_5"), std::string("PLAYER"), 5, nullptr, std::string("mac-5"), nullptr, nullptr, nullptr,
           nullptr, nullptr, nullptr, nullptr, std::string("2024-05-01 12:00:00")});

  // Each field gets a value beforehand, so that a field set to blank or 0 can be told from one
  // that was left alone.
  Instance record;
  record.status = "was";
  record.physicalIp = "was";
  record.listenPort = 9;
  record.sshPort = 9;
  record.scpFolder = "kept scp";
  record.videoUrl = "kept video";
  record.audioUrl = "kept audio";
  record.supportedFeatures = {"OLD"};
  ASSERT_EQ(srv.GetInstance("PLAYER_5", "mac-5", record), 0);
  // Status, address and ports are overwritten for NULL, and the features are emptied, while the
  // folder and both URLs further down keep what the caller had.
  EXPECT_EQ(record.status, "");
  EXPECT_EQ(record.physicalIp, "");
  EXPECT_EQ(record.listenPort, 0);
  EXPECT_EQ(record.sshPort, 0);
  EXPECT_EQ(record.scpFolder, "kept scp");
  EXPECT_EQ(record.videoUrl, "kept video");
  EXPECT_EQ(record.audioUrl, "kept audio");
  EXPECT_TRUE(record.supportedFeatures.empty());

  // The list keeps the defaults for NULL texts and status, and refuses a NULL listen port.
  Execute(sql, "update INSTANCES set INSTANCE_LISTEN_PORT=5");
  std::list<Instance> all;
  ASSERT_EQ(srv.GetRegisteredInstances(all, {}, {}), 1);
  // The same NULL status that GetInstance turned into an empty text shows up as OFFLINE in the
  // list.
  EXPECT_EQ(all.front().status, "OFFLINE");
  EXPECT_EQ(all.front().scpFolder, "");
  EXPECT_EQ(all.front().sshPort, 0);
  EXPECT_TRUE(all.front().IsValid());
  Execute(sql, "update INSTANCES set INSTANCE_LISTEN_PORT=NULL");
  // The failure reaches the caller as an exception and not as a result code.
  EXPECT_THROW(srv.GetRegisteredInstances(all, {}, {}), soci::soci_error);
  sql.rollback();
}

// The first list names features an instance must have, the second those it must not have. Rows are
// inserted out of order so that the order found comes from the query.
TEST_F(GameDBSrvInstances, RegisteredInstancesFilteredByFeaturesInTheirOrder)
{
  InsertPlayer("PLAYER_2", "m", 2, std::string("YPLAYER;"));
  InsertPlayer("PLAYER_1", "m", 1, std::string("YPLAYER;"));
  InsertPlayer("KIOSK_A", "m", 7, std::string("YPLAYER;KIOSK;"));
  InsertPlayer("OTHER", "m", 8, nullptr);
  std::list<Instance> found;
  found.emplace_back();  // emptied first
  EXPECT_EQ(srv.GetRegisteredInstances(found, {"YPLAYER"}, {"KIOSK"}), 2);
  ASSERT_EQ(found.size(), 2u);
  // Both have the same features text, and PLAYER_1 still comes before PLAYER_2 although it was
  // inserted later.
  EXPECT_EQ(found.front().id, "PLAYER_1");
  EXPECT_EQ(found.back().id, "PLAYER_2");
  EXPECT_EQ(srv.GetRegisteredInstances(found, {"KIOSK"}, {}), 1);
  EXPECT_EQ(found.front().id, "KIOSK_A");
  // Two empty lists filter nothing, so OTHER with its NULL features is included.
  EXPECT_EQ(srv.GetRegisteredInstances(found, {}, {}), 4);
  EXPECT_EQ(found.front().id, "KIOSK_A");  // features descending first
  EXPECT_EQ(found.back().id, "OTHER");
  sql.rollback();
}

// Covers what RegisterInstance hands to the database, which number it ends up with and what the
// caller's record holds afterwards, for success as well as refusal.
TEST_F(GameDBSrvInstances, RegisterPassesNullsAndReadsTheRowBack)
{
  Instance record;
  std::string caption = "untouched";
  // The arguments after the type are address, IP, listen port, SSH port, folder, video, audio,
  // features and type number. The ID is made of type and number, here PLAYER_9.
  EXPECT_EQ(srv.RegisterInstance("PLAYER", "mac-9", "10.1.1.1", 9, 22, "", "", "", "YPLAYER;", 9, record, caption), 0);
  EXPECT_EQ(caption, "Instance PLAYER_9 registered");
  EXPECT_TRUE(record.IsValid());
  EXPECT_EQ(record.id, "PLAYER_9");
  EXPECT_EQ(record.typeNumber, 9);
  EXPECT_EQ(record.physicalIp, "10.1.1.1");
  EXPECT_EQ(record.supportedFeatures, Features{"YPLAYER"});
  EXPECT_EQ(Column("PLAYER_9", "INSTANCE_SCP_FOLDER"), "<null>");
  EXPECT_EQ(Column("PLAYER_9", "INSTANCE_VIDEO_URL"), "<null>");

  // Empty texts and negative numbers go as NULL: no type number takes the first free one.
  EXPECT_EQ(srv.RegisterInstance("PLAYER", "mac-x", "", -1, -1, "", "", "", "", -1, record, caption), 0);
  // PLAYER_9 is already taken by the call above, but 1 is still free.
  EXPECT_EQ(record.id, "PLAYER_1");
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_PHYSICAL_IP"), "<null>");
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_SUPPORTED_FEATURES"), "<null>");
  // The negative listen port does not end up as NULL: the column holds 0.
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_LISTEN_PORT"), "0");

  // Refusals come back unchanged, the record holding only the returned ID and number.
  EXPECT_EQ(srv.RegisterInstance("PLAYER", "mac-other", "ip", 9, 22, "", "", "", "", 9, record, caption), 3);
  EXPECT_EQ(caption, "Instance PLAYER_9 belongs to another address");
  EXPECT_FALSE(record.IsValid());
  EXPECT_EQ(record.id, "PLAYER_9");
  EXPECT_EQ(record.typeNumber, 9);
  EXPECT_EQ(record.physicalIp, "");
  EXPECT_EQ(record.type, "VOID");
  EXPECT_EQ(srv.RegisterInstance("", "mac", "", 1, 1, "", "", "", "", 1, record, caption), 4);
  EXPECT_FALSE(record.IsValid());
  sql.rollback();
}

// Walks one row through the three update methods. They differ in how they find the row and in how
// they report that none matched, so the order of the steps matters: each one starts from the
// status and port the previous one left.
TEST_F(GameDBSrvInstances, UpdatesWriteTheRecordAndMatchItsRow)
{
  InsertPlayer("PLAYER_1", "mac-1", 1);
  Instance record;
  ASSERT_EQ(srv.GetInstance("PLAYER_1", "mac-1", record), 0);

  record.status = "HANDPAY";
  record.listenPort = 2;  // differs from the row's
  // Without the port flag the listen port is part of the search: 2 does not match the row's 1, so
  // nothing is written. The result is still 0, so 0 does not prove that a row was changed.
  EXPECT_EQ(srv.UpdateInstance(record, /*portFlag=*/false), 0);
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_STATUS"), "ONLINE");  // no row matched

  record.listenPort = 1;
  record.supportedFeatures = {"YPLAYER"};
  record.sshPort = 2222;
  EXPECT_EQ(srv.UpdateInstance(record, /*portFlag=*/false), 0);
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_STATUS"), "HANDPAY");
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_SUPPORTED_FEATURES"), "YPLAYER;");
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_SSH_PORT"), "2222");

  // With the flag set the port is no longer compared but written, which is how a row can move from
  // port 1 to 5.
  record.listenPort = 5;
  record.supportedFeatures.clear();
  EXPECT_EQ(srv.UpdateInstance(record, /*portFlag=*/true), 0);
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_LISTEN_PORT"), "5");
  // An emptied list is stored as an empty text here, whereas RegisterInstance stores NULL for
  // empty features.
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_SUPPORTED_FEATURES"), "");
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_TYPE_NUMBER"), "1");  // type and number are not written

  // Statuses left alone.
  EXPECT_EQ(srv.UpdateInstanceStatus2("PLAYER_1", "mac-1", "ONLINE", {"HANDPAY"}), 0);
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_STATUS"), "HANDPAY");
  // HANDPAY is not among these two, so this time the status is written.
  EXPECT_EQ(srv.UpdateInstanceStatus2("PLAYER_1", "mac-1", "ONLINE", {"OFFLINE", "LOCKED"}), 0);
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_STATUS"), "ONLINE");
  // An empty list protects nothing, so the status is replaced whatever it was.
  EXPECT_EQ(srv.UpdateInstanceStatus2("PLAYER_1", "mac-1", "OFFLINE", {}), 0);
  EXPECT_EQ(Column("PLAYER_1", "INSTANCE_STATUS"), "OFFLINE");

  // A status longer than its column is refused.
  EXPECT_EQ(srv.UpdateInstanceStatus2("PLAYER_1", "mac-1", std::string(40, 'S'), {}), -1);

  std::string caption;
  // Needs the listen port as well, and 5 is what the update with the port flag stored.
  EXPECT_EQ(srv.UpdateInstanceStatus("PLAYER_1", "mac-1", 5, "BUSY", caption), 0);
  EXPECT_EQ(caption, "Status of PLAYER_1 is BUSY");
  // Unlike the two methods above, this one reports an unmatched row, with 1 and a caption.
  EXPECT_EQ(srv.UpdateInstanceStatus("PLAYER_1", "mac-9", 5, "BUSY", caption), 1);
  EXPECT_EQ(caption, "No such instance");
  sql.rollback();
}

// Sends quotes through each kind of use: as key, as stored value, as part of the features text and
// in the list of protected statuses.
TEST_F(GameDBSrvInstances, TextsWithApostrophesAreStoredAndMatched)
{
  const std::string id = "Kiosk O'Ω";
  const std::string mac = "mac'1";
  InsertPlayer(id, mac, 1);
  Instance record;
  ASSERT_EQ(srv.GetInstance(id, mac, record), 0);
  record.status = "it's";
  record.physicalIp = "'10'";
  record.videoUrl = "rtsp://x/'v'";
  record.supportedFeatures = {"O'NE", "TW\"O"};
  EXPECT_EQ(srv.UpdateInstance(record, /*portFlag=*/true), 0);
  Instance read;
  ASSERT_EQ(srv.GetInstance(id, mac, read), 0);
  EXPECT_EQ(read.status, "it's");
  EXPECT_EQ(read.physicalIp, "'10'");
  EXPECT_EQ(read.videoUrl, "rtsp://x/'v'");
  EXPECT_EQ(read.supportedFeatures, (Features{"O'NE", "TW\"O"}));

  // The status is it's with one apostrophe, the list entry has two. Pasted into a statement, the
  // doubled one would be read as one, match the status and block the update. Bound, the two differ
  // and x'y is written.
  EXPECT_EQ(srv.UpdateInstanceStatus2(id, mac, "x'y", {"it''s"}), 0);
  EXPECT_EQ(Column(id, "INSTANCE_STATUS"), "x'y");
  EXPECT_EQ(srv.UpdateInstanceMAC(id, mac, "mac'2"), 0);
  EXPECT_EQ(srv.GetInstance(id, "mac'2", read), 0);
  // This address was replaced one step before, so the call matches nothing and still returns 0;
  // the check after it proves that the row is there.
  EXPECT_EQ(srv.RemoveInstance(id, "mac'1"), 0);
  EXPECT_EQ(Column(id, "INSTANCE_ID"), id);
  EXPECT_EQ(srv.RemoveInstance(id, "mac'2"), 0);
  EXPECT_EQ(Column(id, "INSTANCE_ID"), "<no row>");
  sql.rollback();
}

// One ID may be registered under several addresses. The stamp touches one address only, while
// RemoveAllInstances takes every row of the ID, provided that the type matches.
TEST_F(GameDBSrvInstances, ActiveStampAndRemovalOfEveryAddress)
{
  InsertPlayer("PLAYER_1", "mac-1", 1);
  InsertPlayer("PLAYER_1", "mac-2", 1);
  InsertPlayer("PLAYER_2", "mac-1", 2);
  EXPECT_EQ(srv.UpdateInstanceActive("PLAYER_1", "mac-1"), 0);
  Instance stamped;
  Instance old;
  ASSERT_EQ(srv.GetInstance("PLAYER_1", "mac-1", stamped), 0);
  ASSERT_EQ(srv.GetInstance("PLAYER_1", "mac-2", old), 0);
  // Both rows began with the same stamp, so a later one here can only come from
  // UpdateInstanceActive.
  EXPECT_GT(stamped.lastUpdate, old.lastUpdate);
  EXPECT_EQ(old.lastUpdate, 1714564800123LL);

  // The rows are of type PLAYER, so asking for KIOSK removes none, again with the result 0.
  EXPECT_EQ(srv.RemoveAllInstances("PLAYER_1", "KIOSK"), 0);
  EXPECT_EQ(QueryInt(sql, "select count(*) from INSTANCES"), 3);
  EXPECT_EQ(srv.RemoveAllInstances("PLAYER_1", "PLAYER"), 0);
  // Both addresses of PLAYER_1 are gone and PLAYER_2 is left.
  EXPECT_EQ(QueryInt(sql, "select count(*) from INSTANCES"), 1);
  sql.rollback();
}

TEST_F(GameDBSrvInstances, ClearInstanceDataWithAndWithoutKeep)
{
  // Each player gets a counter, a parameter and a queued command, so that a delete without the
  // right client condition would be noticed on PLAYER_2.
  for (const char* client : {"PLAYER_1", "PLAYER_2"}) {
    const std::string key = client;
    Execute(sql, "execute procedure INC_DIGITAL_CNT(?, 12, 5)", {key});
    srv._SetParam(key, "t", "NICKNAME", "n", "", "", 11, false);
    Query(sql, "select RES_RESULT from CMD_NEW_2('X', ?, 'PING', NULL, NULL, NULL, NULL, NULL)", {key});
  }
  Execute(sql, "insert into CREDIT_TRANSFERS values (1, 0, 'Bet', 'PLAYER_1', 'DORERUDA', 1, 0, 12, '2024-01-01')");
  Execute(sql, "insert into CREDIT_TRANSFERS values (2, 0, 'Win', 'DORERUDA', 'PLAYER_1', 1, 0, 12, '2024-01-01')");
  Execute(sql, "insert into CREDIT_TRANSFERS values (3, 0, 'Bet', 'PLAYER_2', 'DORERUDA', 1, 0, 12, '2024-01-01')");
  // Counts PLAYER_1's rows. The column is a parameter because the tables name the client
  // differently: CLIENT_IP or CMD_FOR.
  auto count = [this](const char* table, const char* column) {
    return QueryInt(sql, std::string("select count(*) from ") + table + " where " + column + "='PLAYER_1'");
  };

  // With keepConfiguration the parameters and queued commands stay, and only counters and credit
  // transfers go.
  EXPECT_EQ(srv.ClearInstanceData("PLAYER_1", /*keepConfiguration=*/true), 0);
  EXPECT_EQ(count("CONFIGURATION", "CLIENT_IP"), 1);
  EXPECT_EQ(count("COMMAND_QUEUE", "CMD_FOR"), 1);
  EXPECT_EQ(count("DIGITAL_COUNTERS", "CLIENT_IP"), 0);
  // Of the three transfers PLAYER_1 pays in the first and is paid in the second; only PLAYER_2's
  // remains.
  EXPECT_EQ(QueryInt(sql, "select count(*) from CREDIT_TRANSFERS"), 1);  // payer or payee

  // The counters and transfers are already gone by now, which must not count as an error.
  EXPECT_EQ(srv.ClearInstanceData("PLAYER_1", /*keepConfiguration=*/false), 0);
  EXPECT_EQ(count("CONFIGURATION", "CLIENT_IP"), 0);
  EXPECT_EQ(count("COMMAND_QUEUE", "CMD_FOR"), 0);
  // Nothing of the other player goes.
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION where CLIENT_IP='PLAYER_2'"), 1);
  EXPECT_EQ(QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='PLAYER_2'"), 1);
  sql.rollback();
}

// Makes the delete from DIGITAL_COUNTERS fail on purpose and expects -2 with the counter still
// there, whether or not the configuration is kept.
TEST_F(GameDBSrvInstances, ClearInstanceDataReportsAStatementThatFailed)
{
  InstallScriptedFailures(fresh.db, {{"CLEAR", "DIGITAL_COUNTERS", "DELETE"}});
  sql.commit();
  Execute(sql, "execute procedure INC_DIGITAL_CNT('PLAYER_1', 12, 5)", {});
  // Armed only after the counter exists, right before the calls that are meant to fail.
  ArmScriptedFailure(sql, "CLEAR");
  for (const bool keep : {true, false}) {
    EXPECT_EQ(srv.ClearInstanceData("PLAYER_1", keep), -2) << keep;
    EXPECT_EQ(QueryInt(sql, "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='PLAYER_1'"), 1) << keep;
  }
  sql.rollback();
}
}  // namespace
