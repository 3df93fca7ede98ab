// The operator's requests on the jackpot against the real jackpot database and module.
#include "gamedb/tests/GameDBSrvFixture.h"
#include "wallet/jackpot/tests/JackpotFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using ekvar::jackpot::EJackpotLevelStatus;
using jackpot_testing::JackpotTest;
using jackpot_testing::PlainLevel;

namespace
{
class JackpotAdminTest : public JackpotTest
{
 protected:
  void SetUp() override
  {
    SetUpLevel(1, PlainLevel());
    SetUpLevel(2, PlainLevel());
    jackpot->levelCount = 2;
    Load();
  }

  std::string Param(const std::string& name)
  {
    const auto rows =
      Query("select ATTR_STRING_VALUE from CONFIGURATION where CLIENT_IP='GLOBAL' and ATTR_NAME=?", {name});
    return rows.rows.empty() || !rows.rows[0][0] ? std::string("<none>") : *rows.rows[0][0];
  }
};

TEST_F(JackpotAdminTest, ConfigureLevelChecksItsIncrementsAndReloads)
{
  struct Case
  {
    const char* name;
    uint32_t level;
    double pot;
    double backPot;
    int status;
    const char* reason;
    const char* potParam;  // stored value, for accepted cases
    const char* backPotParam;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
    {"sum of exactly 0.04", 0, 0.02, 0.02, 406, "Jackpot increment percent out of bounds!", "", ""},
    {"negative pot increment", 0, -0.001, 0.01, 406, "Jackpot increment percent out of bounds!", "", ""},
    {"negative back pot increment", 0, 0.01, -0.001, 406, "Jackpot increment percent out of bounds!", "", ""},
    {"not a number", 0, nan, 0.01, 406, "Jackpot increment percent out of bounds!", "", ""},
    {"level equal to the count", 2, 0.01, 0.01, 404, "No such jackpot level exists!", "", ""},
    {"just below 0.04", 1, 0.02, 0.0199, 200, "", "200", "199"},
    {"one and a half percent", 0, 0.015, 0, 200, "", "150", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = jackpot->ConfigureLevel(c.level, c.pot, c.backPot, 20, 3000, 250);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.reason, c.reason);
    if (c.status != 200) continue;
    const std::string prefix = "J_LEVEL" + std::to_string(c.level + 1);
    EXPECT_EQ(Param(prefix + "_INCREMENT_PERCENT_CENTS"), c.potParam);
    EXPECT_EQ(Param(prefix + "_RELOAD_POT_PERCENT_CENTS"), c.backPotParam);
    EXPECT_EQ(Param(prefix + "_MIN_BET_CENTS"), "250");
    EXPECT_EQ(Param(prefix + "_MIN_POT"), "20");
    EXPECT_EQ(Param(prefix + "_MAX_POT"), "3000");
    // The levels were built again from what was stored.
    const auto level = LevelAt(c.level);
    ASSERT_TRUE(level);
    EXPECT_DOUBLE_EQ(level->info.percent, std::stod(c.potParam) / 10000);
    EXPECT_DOUBLE_EQ(level->info.minBet, 2.5);
    EXPECT_DOUBLE_EQ(level->info.maxPot, 3000);
  }
  // Refused cases wrote nothing.
  EXPECT_EQ(Param("J_LEVEL3_INCREMENT_PERCENT_CENTS"), "<none>");
}

TEST_F(JackpotAdminTest, ReloadOfAnUnreadableSetupIsAnsweredAndLeavesNoLevels)
{
  SetJackpotParam("J_LEVEL2_HOURS_TO", "ab:10");
  const auto reply = jackpot->ConfigureLevel(0, 0.01, 0.01, 10, 1000, 1);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "Jackpot setup could not be read!");
  EXPECT_EQ(jackpot->LevelsJSON(), Json::Value(Json::arrayValue));
  // Nothing is left locked: the next request finds no level.
  EXPECT_EQ(jackpot->ToggleLevel(0, true).status, 404);
}

TEST_F(JackpotAdminTest, ToggleSwitchesInTheDatabaseAndRefreshesAtOnce)
{
  SetRow("LEVEL2", "WON", 5, 0, 900);
  jackpot->RefreshJackpotFromDB(/*wait=*/true);

  auto reply = jackpot->ToggleLevel(2, true);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.reason, "No such jackpot level exists!");

  // A won level is refused whatever is asked.
  for (const bool enabled : {true, false}) {
    reply = jackpot->ToggleLevel(1, enabled);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.reason, "Can't disable/enable a won jackpot!");
  }
  EXPECT_EQ(Row("LEVEL2").Text(0, "STATUS"), "WON");

  jackpot->SyncTask()->Disable();
  reply = jackpot->ToggleLevel(0, false);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.reason, "Jackpot LEVEL1 disabled");
  EXPECT_EQ(Row("LEVEL1").Text(0, "STATUS"), "DISABLED");
  EXPECT_TRUE(jackpot->SyncTask()->IsEnabled());
  EXPECT_EQ(jackpot->SyncTask()->GetTimeRemainigToExecute(), 0u);
  reply = jackpot->ToggleLevel(0, true);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.reason, "Jackpot LEVEL1 enabled");
  EXPECT_EQ(Row("LEVEL1").Text(0, "STATUS"), "COUNTING");

  // A refusal of the database carries its caption.
  Execute("delete from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL1'");
  reply = jackpot->ToggleLevel(0, true);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "No such jackpot level");

  // Without the database nothing was switched, and the answer says so.
  module->RequestClose();
  reply = jackpot->ToggleLevel(0, true);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "Jackpot database is not available!");
}

TEST_F(JackpotAdminTest, SetValueTakesTheNewPotAndReportsItAtOnce)
{
  auto reply = jackpot->SetLevelValue(5, 100);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.reason, "No such jackpot level");

  jackpot->UpdatePots();
  host.Clear();
  jackpot->PotTask()->Disable();
  reply = jackpot->SetLevelValue(1, 12345);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.reason, "Jackpot LEVEL2 set to 123.45");
  EXPECT_EQ(Row("LEVEL2").Text(0, "POT_VALUE_MONEY"), "123.4500");
  EXPECT_DOUBLE_EQ(LevelAt(1)->GetValues().pot, 123.45);
  EXPECT_TRUE(LevelAt(1)->dirty.load());
  EXPECT_TRUE(jackpot->PotTask()->IsEnabled());
  EXPECT_EQ(jackpot->PotTask()->GetTimeRemainigToExecute(), 0u);
  jackpot->UpdatePots();
  const auto reported = host.Contexts("jackpot");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["level"].asUInt(), 1u);
  EXPECT_DOUBLE_EQ(reported[0]["pot"].asDouble(), 123.45);

  // A refusal of the database, and no database: the level keeps its pot.
  reply = jackpot->SetLevelValue(1, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "Database error 2 (Negative pot refused)");
  module->RequestClose();
  reply = jackpot->SetLevelValue(1, 500);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.reason, "Database error -4 ()");
  EXPECT_DOUBLE_EQ(LevelAt(1)->GetValues().pot, 123.45);
}

TEST_F(JackpotAdminTest, LevelListAndReconfigure)
{
  const Json::Value list = jackpot->LevelsJSON();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"].asUInt(), 0u);
  EXPECT_EQ(list[1]["info"]["name"].asString(), "LEVEL2");
  EXPECT_EQ(list[0], LevelAt(0)->ToJSON());

  // The same database again through the request: levels rebuilt, name kept.
  const auto reply =
    jackpot->Reconfigure(jackpotDb.Server().host, gamedb::testing::CredentialText(jackpotDb.Server().user),
                         gamedb::testing::CredentialText(jackpotDb.Server().password));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(jackpot->LevelsJSON().size(), 2u);
  EXPECT_EQ(jackpot->dbName.getCopy(), jackpotDb.Path());
}
}  // namespace
