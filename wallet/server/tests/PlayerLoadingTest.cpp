// Start-up's player loading: duplicate registry rows cleaned up and rows of the older
// registry form taken over, on the real game database.
#include "foundation/Cryptography.h"
#include "foundation/THash.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "wallet/accounts/players/NanoPlayer.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ServerFixture.h"

#include <gtest/gtest.h>
#include <soci/soci.h>

namespace wallet_testing
{
namespace
{
using Bound = TGameDBSrv::BoundValue;

std::string WalletKey(const std::string& id) { return HashKey(id.data(), id.size(), /*asHex=*/true); }

// A direct connection to the database for setting rows up and reading them back.
class Direct : public DirectConnection
{
 public:
  using DirectConnection::DirectConnection;
  void AddInstance(const std::string& id, const std::string& mac, int port, const std::string& status,
                   const std::string& password)
  {
    Run(
      "INSERT INTO INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_STATUS, "
      "INSTANCE_MAC_ADDRESS, INSTANCE_LISTEN_PORT, INSTANCE_SSH_PORT, INSTANCE_SCP_FOLDER, "
      "INSTANCE_SUPPORTED_FEATURES) VALUES (?, 'PLAYER', ?, ?, ?, ?, 22, ?, 'YPLAYER;')",
      {Bound::Text(id), Bound::Int64(port), Bound::Text(status), Bound::Text(mac), Bound::Int64(port),
       password.empty() ? Bound::Null() : Bound::Text(password)});
  }
  void AddTransfer(long long id, const std::string& client, const std::string& from, const std::string& to)
  {
    Run(
      "INSERT INTO CREDIT_TRANSFERS (CT_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, CREDIT_TYPE, TIME_STAMP) "
      "VALUES (?, ?, ?, ?, 100, 0, CURRENT_TIMESTAMP)",
      {Bound::Int64(id), Bound::Text(client), Bound::Text(from), Bound::Text(to)});
  }
  void AddMoneyRecord(long long id)
  {
    Run(
      "INSERT INTO MONETARY (MON_ID, MON_C_ID, CLIENT_IP, MON_DIRECTION, MON_STATUS, MONEY_VALUE, CREDIT_VALUE, "
      "MON_TIME) VALUES (?, 1, 'X', 'IN', 'DONE', 1, 100, CURRENT_TIMESTAMP)",
      {Bound::Int64(id)});
  }
  long long Count(const std::string& statement, const std::string& value)
  {
    long long count = 0;
    std::string bound = value;
    srv.session << statement, soci::use(bound), soci::into(count);
    srv.session.commit();
    return count;
  }
  std::vector<std::vector<std::string>> Rows(const std::string& statement, const std::string& value, int columns)
  {
    std::vector<std::vector<std::string>> rows;
    std::string bound = value;
    soci::rowset<soci::row> result = (srv.session.prepare << statement, soci::use(bound));
    for (const soci::row& row : result) {
      std::vector<std::string> texts;
      for (int i = 0; i < columns; ++i)
        texts.push_back(row.get_indicator(i) == soci::i_null ? "<null>" : row.get<std::string>(i));
      rows.push_back(texts);
    }
    srv.session.commit();
    return rows;
  }
};

TEST(PlayerLoading, DuplicatesAreRemovedAndLegacyRowsTakenOver)
{
  gamedb::testing::FreshDatabase database;
  {
    Direct db(database);
    // A legacy player with two old rows, the second in handpay, a long nickname, a password
    // and three old money transfers (one whose money record number is not a number).
    db.AddInstance("PLAYER_7", "OLDMAC1", 7, "OFFLINE", "secret");
    db.AddInstance("PLAYER_7", "OLDMAC2", 8, "HANDPAY", "");
    db.Run("INSERT INTO CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) VALUES ('PLAYER_7', 'NICKNAME', ?)",
           {Bound::Text("ABCDEFGHIJKLMNOPQRS")});
    db.AddTransfer(1, "MONEY_OUT", "PLAYER_7", "42");
    db.AddMoneyRecord(42);
    db.AddTransfer(2, "MONEY_IN", "abc", "PLAYER_7");
    db.AddTransfer(3, "MONEY_IN", "43", "PLAYER_7");
    db.AddMoneyRecord(43);
    db.AddTransfer(4, "GAME", "PLAYER_7", "MACHINE");
    // A wallet player with a stale old row beside its wallet row.
    db.AddInstance("PLAYER_3", "STALE", 9, "OFFLINE", "");
    db.AddInstance("PLAYER_3", WalletKey("PLAYER_3"), 3, "OFFLINE", "hash3");
    // A legacy player without a password.
    db.AddInstance("PLAYER_5", "OLDMAC5", 5, "OFFLINE", "");
    // Two identical wallet rows: one must stay.
    db.AddInstance("PLAYER_9", WalletKey("PLAYER_9"), 9, "OFFLINE", "");
    db.AddInstance("PLAYER_9", WalletKey("PLAYER_9"), 9, "OFFLINE", "");
  }

  ServerFixture server;
  gamedb::testing::CategoryLog log(LogNano);
  ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);
  EXPECT_EQ(log.Starting("Successfully loaded 4 players!").size(), 1u);

  const auto players = server.app->wallet->PlayerSnapshot();
  ASSERT_EQ(players.size(), 4u);
  const auto& legacy = players.at("PLAYER_7");
  EXPECT_EQ(legacy->Instance().status, "HANDPAY");
  EXPECT_EQ(legacy->Instance().macAddress, WalletKey("PLAYER_7"));
  EXPECT_EQ(legacy->Instance().physicalIp, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(legacy->Instance().scpFolder, crypto::HashSHA256(crypto::HashSHA256("secret", ""), SALT_KEY));
  EXPECT_EQ(legacy->Directory(), server.Storage() / crypto::HashMD5("PLAYER_7", ""));
  EXPECT_EQ(players.at("PLAYER_5")->Instance().scpFolder, "");
  EXPECT_EQ(players.at("PLAYER_3")->Instance().scpFolder, "hash3");
  EXPECT_EQ(log.Starting("Migrated player PLAYER_7 to ekvarnano system.").size(), 1u);
  EXPECT_EQ(log.Starting("Migrated player PLAYER_5 to ekvarnano system.").size(), 1u);
  EXPECT_TRUE(log.Starting("Migrated player PLAYER_3").empty());
  EXPECT_EQ(log.Starting("Failed to migrate transaction 2: Can't convert 'abc' to integer").size(), 1u);
  EXPECT_EQ(log.Starting("Successfully migrated 2 transactions of PLAYER_7.").size(), 1u);

  Direct db(database);
  const auto rows = db.Rows(
    "SELECT INSTANCE_MAC_ADDRESS, INSTANCE_PHYSICAL_IP, INSTANCE_SCP_FOLDER, "
    "INSTANCE_STATUS FROM INSTANCES WHERE INSTANCE_ID=?",
    "PLAYER_7", 4);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], WalletKey("PLAYER_7"));
  EXPECT_EQ(rows[0][1], "ABCDEFGHIJKLMNO");
  EXPECT_EQ(rows[0][2], legacy->Instance().scpFolder);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM CONFIGURATION WHERE ATTR_NAME='NICKNAME' AND CLIENT_IP=?", "PLAYER_7"), 0);
  const auto p3 = db.Rows("SELECT INSTANCE_MAC_ADDRESS FROM INSTANCES WHERE INSTANCE_ID=?", "PLAYER_3", 1);
  ASSERT_EQ(p3.size(), 1u);
  EXPECT_EQ(p3[0][0], WalletKey("PLAYER_3"));
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_ID=?", "PLAYER_9"), 1);
  const auto p5 = db.Rows("SELECT INSTANCE_SCP_FOLDER FROM INSTANCES WHERE INSTANCE_ID=?", "PLAYER_5", 1);
  ASSERT_EQ(p5.size(), 1u);
  EXPECT_EQ(p5[0][0], "");

  // The money records of the migrated transfers are gone and the transfers detached.
  const auto transfers = db.Rows(
    "SELECT CAST(CT_ID AS VARCHAR(20)), FROM_IP, TO_IP FROM CREDIT_TRANSFERS WHERE CLIENT_IP<>? ORDER BY CT_ID", "", 3);
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_EQ(transfers[0], (std::vector<std::string>{"1", "PLAYER_7", "WEB"}));
  EXPECT_EQ(transfers[1], (std::vector<std::string>{"2", "abc", "PLAYER_7"}));
  EXPECT_EQ(transfers[2], (std::vector<std::string>{"3", "WEB", "PLAYER_7"}));
  EXPECT_EQ(transfers[3], (std::vector<std::string>{"4", "PLAYER_7", "MACHINE"}));
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM MONETARY WHERE CLIENT_IP=?", "X"), 0);

  // A second start leaves the wallet-form rows alone.
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM INSTANCES WHERE INSTANCE_TYPE=?", "PLAYER"), 4);
}

// A restart must not change what a player's descriptor tells: a loaded player has the
// server's currency, locale and jurisdiction, as a new one gets them, unless its own
// attributes or its own jurisdiction parameter say otherwise.
TEST(PlayerLoading, LoadedPlayersTakeTheServersMoneySettingsUnlessTheirOwn)
{
  gamedb::testing::FreshDatabase database;
  {
    Direct db(database);
    db.AddInstance("PLAYER_3", WalletKey("PLAYER_3"), 3, "OFFLINE", "");
    db.AddInstance("PLAYER_4", WalletKey("PLAYER_4"), 4, "OFFLINE", "");
    db.srv._SetParam("GLOBAL", "DEVO", "BILL_CURRENCY", "EUR", "", "", 11, /*writeChangeLog=*/false);
    db.srv._SetParam("GLOBAL", "DEVO", "JURISDICTION", "AT", "", "", 11, /*writeChangeLog=*/false);
    db.srv._SetParam("PLAYER_4", "DEVO", "JURISDICTION", "SI", "", "", 11, /*writeChangeLog=*/false);
    db.srv._SetParam("PLAYER_4", "DEVO", "USR_locale", "sl_si", "", "", 11, /*writeChangeLog=*/false);
    db.srv.session.commit();
  }
  ServerFixture server;
  ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);
  const auto players = server.app->wallet->PlayerSnapshot();
  ASSERT_EQ(players.size(), 2u);
  const Json::Value plain = players.at("PLAYER_3")->Descriptor(false);
  EXPECT_EQ(plain["currency"], "EUR");
  EXPECT_EQ(plain["locale"], "en_us");
  EXPECT_EQ(plain["jurisdiction"], "AT");
  const Json::Value own = players.at("PLAYER_4")->Descriptor(false);
  EXPECT_EQ(own["currency"], "EUR");
  EXPECT_EQ(own["locale"], "sl_si");
  EXPECT_EQ(own["jurisdiction"], "SI");
}

TEST(PlayerLoading, EveryPlayerStartsOfflineUnlessInHandpay)
{
  // What a stop left: players online, one in handpay, one offline.
  const std::vector<std::pair<std::string, std::string>> cases = {
    {"ONLINE", "OFFLINE"}, {"HANDPAY", "HANDPAY"}, {"OFFLINE", "OFFLINE"}, {"SOMETHING", "OFFLINE"}};
  gamedb::testing::FreshDatabase database;
  {
    Direct db(database);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string id = "PLAYER_" + std::to_string(i + 1);
      db.AddInstance(id, WalletKey(id), static_cast<int>(i + 1), cases[i].first, "");
    }
  }
  ServerFixture server;
  ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);
  const auto players = server.app->wallet->PlayerSnapshot();
  Direct db(database);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string id = "PLAYER_" + std::to_string(i + 1);
    SCOPED_TRACE(cases[i].first);
    EXPECT_EQ(players.at(id)->Instance().status, cases[i].second);
    const auto rows = db.Rows("SELECT INSTANCE_STATUS FROM INSTANCES WHERE INSTANCE_ID=?", id, 1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], cases[i].second);
  }
}

TEST(PlayerLoading, StartUpFailsWhenThePlayersCannotAllBeLoaded)
{
  // A player the server does not hold would look free to a new registration and its money
  // would be out of reach: the server does not go online without all of them.
  gamedb::testing::FreshDatabase database;
  {
    Direct db(database);
    db.AddInstance("PLAYER_2", WalletKey("PLAYER_2"), 2, "OFFLINE", "");
    db.AddInstance("PLAYER_7", "OLDMAC1", 7, "OFFLINE", "");  // its migration fails in the database
  }
  database.RunIsql(
    "CREATE EXCEPTION E_REFUSED 'refused';\nSET TERM ^ ;\nCREATE TRIGGER T_REFUSE FOR INSTANCES BEFORE "
    "UPDATE AS BEGIN EXCEPTION E_REFUSED; END^\nSET TERM ; ^");
  ServerFixture server;
  gamedb::testing::CategoryLog log(LogNano);
  EXPECT_NE(server.Init(ConfigFor(database, server.Storage())), 0);
  EXPECT_EQ(log.Starting("Could not load every player from the database!").size(), 1u);
  EXPECT_TRUE(log.Starting("Successfully loaded").empty());
}

TEST(PlayerLoading, NoPlayersIsReported)
{
  gamedb::testing::FreshDatabase database;
  ServerFixture server;
  gamedb::testing::CategoryLog log(LogNano);
  ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);
  EXPECT_EQ(log.Starting("There are no players in the database!").size(), 1u);
  EXPECT_TRUE(server.app->wallet->PlayerSnapshot().empty());
}
}  // namespace
}  // namespace wallet_testing
