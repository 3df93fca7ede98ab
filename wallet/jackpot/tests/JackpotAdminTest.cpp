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
using EAdmin = TNanoJackpot::EAdmin;

namespace
{
// Every test starts with two identically configured levels, already loaded. Calls number them 0
// and 1, while the setup and the database rows use 1 and 2.
class JackpotAdminTest : public JackpotTest
{
 protected:
  JackpotAdminTest() : JackpotTest(/*levelCount=*/2) {}
  void SetUp() override
  {
    SetUpLevel(1, PlainLevel());
    SetUpLevel(2, PlainLevel());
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
    EAdmin outcome;
    const char* potParam;  // stored value, for accepted cases
    const char* backPotParam;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The upper bound on the sum is exclusive: 0.02 + 0.02 is refused, 0.02 + 0.0199 accepted.
  // Accepted fractions are stored multiplied by 10000, so 0.0199 becomes "199" and 0.015 becomes
  // "150". NaN needs its own case because comparisons such as less-than are false for it.
  const Case cases[] = {
    {"sum of exactly 0.04", 0, 0.02, 0.02, EAdmin::IncrementsOutOfBounds, "", ""},
    {"negative pot increment", 0, -0.001, 0.01, EAdmin::IncrementsOutOfBounds, "", ""},
    {"negative back pot increment", 0, 0.01, -0.001, EAdmin::IncrementsOutOfBounds, "", ""},
    {"not a number", 0, nan, 0.01, EAdmin::IncrementsOutOfBounds, "", ""},
    {"level equal to the count", 2, 0.01, 0.01, EAdmin::NoSuchLevel, "", ""},
    {"just below 0.04", 1, 0.02, 0.0199, EAdmin::Done, "200", "199"},
    {"one and a half percent", 0, 0.015, 0, EAdmin::Done, "150", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The minimum bet goes in as 250 cents and comes back as 2.5 money in the rebuilt level, while
    // the pot limits 20 and 3000 are whole money throughout.
    const auto result = jackpot->ConfigureLevel(c.level, c.pot, c.backPot, 20, 3000, 250);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.caption, "");
    if (c.outcome != EAdmin::Done) continue;
    const std::string prefix = "J_LEVEL" + std::to_string(c.level + 1);
    EXPECT_EQ(Param(prefix + "_INCREMENT_PERCENT_CENTS"), c.potParam);
    EXPECT_EQ(Param(prefix + "_RELOAD_POT_PERCENT_CENTS"), c.backPotParam);
    EXPECT_EQ(Param(prefix + "_MIN_BET_CENTS"), "250");
    EXPECT_EQ(Param(prefix + "_MIN_POT"), "20");
    EXPECT_EQ(Param(prefix + "_MAX_POT"), "3000");
    // The levels were built again from what was stored.
    const auto level = LevelAt(c.level);
    // Fetched after the call, since configuring replaces the level objects. The assertion stops
    // the test before a null level is dereferenced.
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
  // Breaks level 2 although the request below configures level 1, which shows that the reload
  // reads the setup of all levels. ParseWindowTime would turn "ab" into 0, but the setup reader
  // refuses it.
  SetJackpotParam("J_LEVEL2_HOURS_TO", "ab:10");
  EXPECT_EQ(jackpot->ConfigureLevel(0, 0.01, 0.01, 10, 1000, 1).outcome, EAdmin::SetupUnreadable);
  EXPECT_EQ(jackpot->LevelsJSON(), Json::Value(Json::arrayValue));
  // Nothing is left locked: the next request finds no level.
  EXPECT_EQ(jackpot->ToggleLevel(0, true).outcome, EAdmin::NoSuchLevel);
}

TEST_F(JackpotAdminTest, ToggleSwitchesInTheDatabaseAndRefreshesAtOnce)
{
  SetRow("LEVEL2", "WON", 5, 0, 900);
  // Waits for the refresh so that the level is Won in memory too before the toggles are tried.
  jackpot->RefreshJackpotFromDB(/*wait=*/true);

  EXPECT_EQ(jackpot->ToggleLevel(2, true).outcome, EAdmin::NoSuchLevel);

  // A won level is refused whatever is asked.
  for (const bool enabled : {true, false}) EXPECT_EQ(jackpot->ToggleLevel(1, enabled).outcome, EAdmin::LevelWon);
  EXPECT_EQ(Row("LEVEL2").Text(0, "STATUS"), "WON");

  // Disabled beforehand, so that finding the task enabled and due at once can only be the toggle's
  // doing.
  jackpot->SyncTask()->Disable();
  auto result = jackpot->ToggleLevel(0, false);
  EXPECT_EQ(result.outcome, EAdmin::Done);
  EXPECT_EQ(result.caption, "Jackpot LEVEL1 disabled");
  EXPECT_EQ(Row("LEVEL1").Text(0, "STATUS"), "DISABLED");
  EXPECT_TRUE(jackpot->SyncTask()->IsEnabled());
  EXPECT_EQ(jackpot->SyncTask()->GetTimeRemainigToExecute(), 0u);
  result = jackpot->ToggleLevel(0, true);
  EXPECT_EQ(result.outcome, EAdmin::Done);
  EXPECT_EQ(result.caption, "Jackpot LEVEL1 enabled");
  EXPECT_EQ(Row("LEVEL1").Text(0, "STATUS"), "COUNTING");

  // A refusal of the database carries its caption.
  Execute("delete from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL1'");
  result = jackpot->ToggleLevel(0, true);
  // The level still exists in memory and only its row is gone, so the answer is the database's
  // refusal and not NoSuchLevel.
  EXPECT_EQ(result.outcome, EAdmin::Refused);
  EXPECT_NE(result.result, 0);
  EXPECT_EQ(result.caption, "No such jackpot level");

  // Without the database nothing was switched, and the answer says so.
  module->RequestClose();
  EXPECT_EQ(jackpot->ToggleLevel(0, true).outcome, EAdmin::Unavailable);
}

TEST_F(JackpotAdminTest, SetValueTakesTheNewPotAndReportsItAtOnce)
{
  EXPECT_EQ(jackpot->SetLevelValue(5, 100).outcome, EAdmin::NoSuchLevel);

  // Uses up changes still waiting to be reported, and the clear drops their events. The single
  // event expected further down then belongs to the new pot alone.
  jackpot->UpdatePots();
  host.Clear();
  jackpot->PotTask()->Disable();
  // The value is in cents: 12345 is 123.45 money, which the database column shows with four
  // decimals.
  auto result = jackpot->SetLevelValue(1, 12345);
  EXPECT_EQ(result.outcome, EAdmin::Done);
  EXPECT_EQ(result.caption, "Jackpot LEVEL2 set to 123.45");
  EXPECT_EQ(Row("LEVEL2").Text(0, "POT_VALUE_MONEY"), "123.4500");
  EXPECT_DOUBLE_EQ(LevelAt(1)->GetValues().pot, 123.45);
  // Must be checked before the next UpdatePots, which resets the flag as it reports the level.
  EXPECT_TRUE(LevelAt(1)->dirty.load());
  EXPECT_TRUE(jackpot->PotTask()->IsEnabled());
  EXPECT_EQ(jackpot->PotTask()->GetTimeRemainigToExecute(), 0u);
  jackpot->UpdatePots();
  const auto reported = host.Contexts("jackpot");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["level"].asUInt(), 1u);
  EXPECT_DOUBLE_EQ(reported[0]["pot"].asDouble(), 123.45);

  // A refusal of the database, and no database: the level keeps its pot.
  result = jackpot->SetLevelValue(1, std::numeric_limits<uint64_t>::max());
  // The largest unsigned 64-bit value is -1 when taken as signed, which matches the negative pot
  // named in the caption.
  EXPECT_EQ(result.outcome, EAdmin::Refused);
  EXPECT_EQ(result.result, 2);
  EXPECT_EQ(result.caption, "Negative pot refused");
  module->RequestClose();
  EXPECT_EQ(jackpot->SetLevelValue(1, 500).outcome, EAdmin::Unavailable);
  // Neither the refusal nor the closed database touched the copy in memory, so it still holds the
  // last accepted pot.
  EXPECT_DOUBLE_EQ(LevelAt(1)->GetValues().pot, 123.45);
}

TEST_F(JackpotAdminTest, LevelListAndReconfigure)
{
  const Json::Value list = jackpot->LevelsJSON();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"].asUInt(), 0u);
  EXPECT_EQ(list[1]["info"]["name"].asString(), "LEVEL2");
  // The list entry has to equal the level's own JSON form, so clients get the same members from
  // either.
  EXPECT_EQ(list[0], LevelAt(0)->ToJSON());

  // The same database again through the request: levels rebuilt, name kept.
  const auto result =
    jackpot->Reconfigure(jackpotDb.Server().host, gamedb::testing::CredentialText(jackpotDb.Server().user),
                         gamedb::testing::CredentialText(jackpotDb.Server().password));
  EXPECT_EQ(result.outcome, EAdmin::Done);
  EXPECT_EQ(jackpot->LevelsJSON().size(), 2u);
  // The request named only a host, a user and a password, so the level count and the database name
  // must have been carried over from the earlier settings.
  const FJackpotSettings now = jackpot->Settings();
  EXPECT_EQ(now.levelCount, 2u);
  EXPECT_EQ(now.database.name, jackpotDb.Path());
  EXPECT_EQ(now.database.user, gamedb::testing::CredentialText(jackpotDb.Server().user));
}
}  // namespace
