// Connecting TGameDBSrv to the real server: scrambled credentials, refusals and their
// results, and the password kept out of every log line.
#include "gamedb/TGameDBSrv.h"

#include "foundation/THash.h"
#include "gamedb/DBCommands.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using gamedb::testing::CredentialText;
using gamedb::testing::EDatabaseKind;
using gamedb::testing::FreshDatabase;
using gamedb::testing::LinesHolding;
using gamedb::testing::QueryInt;

namespace
{
class GameDBSrvConnect : public ::testing::Test
{
 protected:
  FreshDatabase db{EDatabaseKind::Game};

  // The texts that must never be logged for a password: the plain text, the configuration
  // value and the credential text made of it.
  static void ExpectNeverLogged(const std::string& plainPassword)
  {
    EXPECT_TRUE(LinesHolding(plainPassword).empty()) << LinesHolding(plainPassword).front();
    const std::string configValue = CredentialConfigValue(plainPassword);
    EXPECT_TRUE(LinesHolding(configValue).empty());
    EXPECT_TRUE(LinesHolding(CredentialText(plainPassword)).empty());
  }
};

TEST_F(GameDBSrvConnect, ConnectsWithScrambledCredentialsFromAConfiguration)
{
  // The db settings as the credentials tool writes them into the wallet's configuration.
  Json::Value config;
  config["db"]["address"] = db.Server().host;
  config["db"]["name"] = db.Path();
  config["db"]["username"] = CredentialConfigValue(db.Server().user);
  config["db"]["password"] = CredentialConfigValue(db.Server().password);
  std::istringstream text(Json::writeString(Json::StreamWriterBuilder(), config));
  Json::Value loaded;
  std::string errors;
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &loaded, &errors)) << errors;

  TGameDBSrv srv;
  EXPECT_EQ(srv.alias, TGameDBSrv::DEFAULT_DB_ALIAS_NAME);
  EXPECT_FALSE(srv.isConnected());
  srv.alias = loaded["db"]["name"].asString();
  ASSERT_EQ(srv.Load(loaded["db"]["address"].asString(), HashKey(loaded["db"]["username"].asString(), true),
                     HashKey(loaded["db"]["password"].asString(), true)),
            0);
  EXPECT_TRUE(srv.isConnected());
  EXPECT_EQ(QueryInt(srv.session, "select count(*) from RDB$DATABASE"), 1);
  srv.session.commit();
  ExpectNeverLogged(db.Server().password);

  EXPECT_EQ(srv.DBDisconnect(), 0);
  EXPECT_FALSE(srv.isConnected());
  EXPECT_EQ(srv.DBDisconnect(), 0);
  // Empty arguments keep every stored setting.
  EXPECT_EQ(srv.DBConnect("", "", "", ""), 0);
  EXPECT_TRUE(srv.isConnected());
  // Connecting again closes the open connection first.
  EXPECT_EQ(srv.DBConnect("", "", "", ""), 0);
  EXPECT_EQ(QueryInt(srv.session, "select count(*) from RDB$DATABASE"), 1);
  srv.session.commit();
}

TEST_F(GameDBSrvConnect, LoadWithEmptySettingsClearsTheStoredOnes)
{
  TGameDBSrv srv;
  srv.alias = db.Path();
  ASSERT_EQ(srv.Load(db.Server().host, CredentialText(db.Server().user), CredentialText(db.Server().password)), 0);
  EXPECT_EQ(srv.Load("", "", ""), -1);
  EXPECT_FALSE(srv.isConnected());
  EXPECT_EQ(srv.server, "");
  EXPECT_EQ(srv.user, "");
  EXPECT_EQ(srv.password, "");
  EXPECT_EQ(srv.alias, db.Path());
}

TEST_F(GameDBSrvConnect, RefusedConnectionsGiveTheirResultWithoutThePassword)
{
  struct Case
  {
    const char* name;
    std::string server;
    std::string alias;
    std::string user;
    std::string password;
    int result;
    const char* logged;  // the start of the Error line
  };
  const std::string host = db.Server().host;
  const Case cases[] = {
    {"unknown user", host, db.Path(), "NO_SUCH_USER", "Pw-unknown-user-7731", -2, "SQL error connecting to database "},
    {"wrong password", host, db.Path(), db.Server().user, "Pw-wrong-password-8812", -2,
     "SQL error connecting to database "},
    {"no server listening", "127.0.0.1/1", db.Path(), db.Server().user, "Pw-no-server-9923", -2,
     "SQL error connecting to database 127.0.0.1/1: "},
    {"no such database", host, db.Path() + ".missing", db.Server().user, "Pw-no-database-1034", -2,
     "SQL error connecting to database "},
    // Quoted, blanks and '=' reach the server as part of the password: the login is refused,
    // not the connection text.
    {"blanks and equals signs", host, db.Path(), db.Server().user, "Pw blanks=equals 2145", -2,
     "SQL error connecting to database "},
    // A double quote cannot be put into the connection text at all.
    {"double quote", host, db.Path(), db.Server().user, "Pw\"quote\" 3256", -3, "Error connecting to database "},
    // No host would make the client open the alias itself, in this process.
    {"no server address", "", db.Path(), db.Server().user, "Pw-no-host-4367", -3,
     "Error connecting to database : no database server address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TGameDBSrv srv;
    srv.alias = c.alias;
    EXPECT_EQ(srv.Load(c.server, CredentialText(c.user), CredentialText(c.password)), -1);
    EXPECT_FALSE(srv.isConnected());
    srv.alias = c.alias;
    EXPECT_EQ(srv.DBConnect("", "", "", ""), c.result);
    EXPECT_FALSE(srv.isConnected());
    EXPECT_FALSE(LinesHolding(c.logged).empty());
    ExpectNeverLogged(c.password);
  }
  const auto blanks = LinesHolding("Firebird login");
  EXPECT_FALSE(blanks.empty()) << "the refusal should be the server's login refusal";
}
}  // namespace

namespace
{
// A reconnect (as the database module makes after a lost connection) keeps the events the
// connection was listening for.
TEST_F(GameDBSrvConnect, ReconnectingListensForTheSameEventsAgain)
{
  TGameDBSrv srv;
  srv.alias = db.Path();
  ASSERT_EQ(srv.Load(db.Server().host, CredentialText(db.Server().user), CredentialText(db.Server().password)), 0);
  ASSERT_TRUE(srv.RegisterEvent("NEW_CMD_WALLET_1"));
  ASSERT_TRUE(srv.RecreateEventListener());
  srv.session.commit();
  ASSERT_EQ(srv.DBConnect("", "", "", ""), 0);

  TGameDBSrv other;
  other.alias = db.Path();
  ASSERT_EQ(other.Load(db.Server().host, CredentialText(db.Server().user), CredentialText(db.Server().password)), 0);
  DBCommandParameters command;
  command.from = "OPERATOR";
  command.target = "WALLET_1";
  command.name = "RELOAD";
  ASSERT_EQ(other.SendCommand(command, 0), 0);
  other.session.commit();

  // Delivered by the server within milliseconds; looked for until the deadline.
  constexpr auto EVENT_DEADLINE = std::chrono::seconds(30);
  constexpr auto LOOK_AGAIN = std::chrono::milliseconds(5);
  std::map<std::string, unsigned long> events;
  const auto deadline = std::chrono::steady_clock::now() + EVENT_DEADLINE;
  while (events.empty() && std::chrono::steady_clock::now() < deadline) {
    srv.TriggerEvents(events);
    if (events.empty()) std::this_thread::sleep_for(LOOK_AGAIN);
  }
  EXPECT_EQ(events.count("NEW_CMD_WALLET_1"), 1u);
}
}  // namespace
