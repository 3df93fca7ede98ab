// The wallet server's start-up: Init with its environment and configuration, the database
// modules, the listening server and the online state, over the real game database.
#include "gamedb/TDBManager.h"
#include "gamedb/tests/DBManagerFixture.h"
#include "wallet/jackpot/TNanoJackpot.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/server/tests/ServerFixture.h"

#include <gtest/gtest.h>

namespace wallet_testing
{
namespace
{
using State = duziv_sdl2::TApplication::EApplicationState;

// Runs one full start with a configuration that leaves the jackpot settings alone, then checks the
// result from the inside (state, parameters, modules) and from the network.
TEST(ServerStart, ComesOnlineAndServesTheGeneralStream)
{
  // Declared before the server so that it is destroyed after it, once the database modules have
  // gone.
  gamedb::testing::FreshDatabase database;
  ServerFixture server;
  // Capturing begins before Init, since the online line is logged while Init runs.
  gamedb::testing::CategoryLog log(LogNano);
  ASSERT_EQ(server.Init(ConfigFor(database, server.Storage())), 0);

  EXPECT_EQ(server.app->status(), State(4));
  EXPECT_TRUE(log.WaitFor("======= EKVAR DEVO SERVER v1.24.0 IS ONLINE ======="));
  EXPECT_EQ(server.app->GetParam("ClientPort", 15)->AsString(), "10036");
  EXPECT_EQ(server.app->GetParam("ClientSSHPort", 15)->AsString(), "22");
  ASSERT_NE(server.app->dbManager1, nullptr);
  ASSERT_NE(server.app->dbManager2, nullptr);
  EXPECT_TRUE(server.app->dbManager1->Connected());
  EXPECT_TRUE(server.app->dbManager2->Connected());
  // The jackpot settings are untouched here, so its module must be absent; the next test sets them
  // and expects it.
  EXPECT_EQ(server.app->GetModuleByName("JackpotDBManager1"), nullptr);

  // The handshakes use the port the server reports, not the ClientPort parameter checked above.
  const int port = server.app->ListeningPort();
  ASSERT_GT(port, 0);
  const std::string accepted = HandshakeResponse(port, "/all");
  EXPECT_NE(accepted.find(" 101 "), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("Server: Ekvar nano 1.24.0"), std::string::npos) << accepted;
  // The target differs from the accepted one in case alone, so the 400 shows that paths are
  // case-sensitive.
  const std::string refused = HandshakeResponse(port, "/ALL");
  EXPECT_NE(refused.find(" 400 "), std::string::npos) << refused;
}

// The jackpot's settings come from the game database's parameters where the file leaves them
// empty; the jackpot's password is read but never written there.
TEST(ServerStart, JackpotSettingsFromTheDatabase)
{
  gamedb::testing::FreshDatabase database;
  ServerFixture server;
  Json::Value config = ConfigFor(database, server.Storage());
  config["jackpot"]["available"] = 2;
  config["jackpot"]["address"] = "10.9.8.7/3050";
  ASSERT_EQ(server.Init(config), 0);
  Tekvarnano& app = *server.app;
  EXPECT_NE(app.GetModuleByName("JackpotDBManager1"), nullptr);
  EXPECT_NE(app.jackpot, nullptr);
  EXPECT_EQ(app.jackpotAddress.getCopy(), "10.9.8.7/3050");
  // The configuration sets just the address, so the name, user and password are expected to equal
  // those of the game database itself.
  EXPECT_EQ(app.jackpotDbName.getCopy(), database.Path());
  EXPECT_EQ(app.jackpotDbUser.getCopy(), app.dbManager1->user);
  EXPECT_EQ(app.jackpotDbPass.getCopy(), app.dbManager1->password);
  const auto stored = app.dbManager1->ExecuteSync<TGameDBSrv, std::string>(
    [](TGameDBSrv* db, soci::session&) {
      std::string names;
      // Found names are joined in this order, each followed by a space, which is why the expected
      // text ends in one.
      for (const char* name : {"JACKPOT_DB_SRV", "JACKPOT_DB_NAME", "JACKPOT_DB_USER", "JACKPOT_DB_PASS"})
        if (!db->_GetParamForIP("GLOBAL", name, 11).IsNull()) names += std::string(name) + " ";
      return names;
    },
    std::string("job failed"), 0, false, true, {});
  // JACKPOT_DB_SRV is missing because the address came from the configuration.
  EXPECT_EQ(stored, "JACKPOT_DB_NAME JACKPOT_DB_USER ");
}

// A file that cannot be loaded is reported by the return value and one log line, before any
// database module is made.
TEST(ServerStart, AMissingConfigurationFileFailsInit)
{
  ServerFixture server;
  gamedb::testing::CategoryLog log(LogNano);
  const std::string missing = (server.Dir() / "nothing.conf").string();
  EXPECT_EQ(server.app->Init({missing}), -1);
  EXPECT_EQ(log.Starting("CONFIG FILE " + missing + " COULD NOT LOAD: ").size(), 1u);
  EXPECT_EQ(server.app->dbManager1, nullptr);
}

// Unlike a missing file, a schema violation is not turned into -1: the exception passes through
// Init, so a caller has to catch it.
TEST(ServerStart, AConfigurationThatBreaksItsSchemaLeavesInitWithTheSchemaError)
{
  ServerFixture server;
  Json::Value config = MinimalConfig(server.Storage());
  config.removeMember("port-wss");
  EXPECT_THROW(server.Init(config), SchemaError);
}
}  // namespace
}  // namespace wallet_testing
