// Loading the jackpot levels from the jackpot database, their phase rows, the refresh and the
// two timed tasks, against the real jackpot database and database module.
#include "gamedb/tests/DBManagerFixture.h"
#include "wallet/jackpot/tests/JackpotFixture.h"
#include "wallet/records/WalletConstants.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using ekvar::jackpot::EJackpotLevelStatus;
using ekvar::jackpot::EJackpotMode;
using ekvar::jackpot::JackpotLevelInfo;
using gamedb::testing::CategoryLog;
using jackpot_testing::JackpotTest;
using jackpot_testing::LevelParams;
using jackpot_testing::PlainLevel;
using jackpot_testing::With;

namespace
{
// Takes the parameters by value, so a set shared by several cases, such as full below, keeps its
// entry when one case is built without it.
LevelParams Without(LevelParams params, const std::string& suffix)
{
  params.erase(suffix);
  return params;
}

// With zero levels LoadJackpot gives up before the module connects, so the false result comes from
// the level count and not from a database failure. Neither task exists afterwards.
TEST_F(JackpotTest, NoConfiguredLevelLoadsNothing)
{
  NewJackpot(/*levelCount=*/0);
  EXPECT_FALSE(jackpot->LoadJackpot());
  EXPECT_FALSE(module->Connected());
  EXPECT_TRUE(jackpot->levels.getCopy().empty());
  EXPECT_FALSE(jackpot->SyncTask());
  EXPECT_FALSE(jackpot->PotTask());
}

TEST_F(JackpotTest, UnreachableDatabaseLeavesNoLevelsAndNoTasks)
{
  CategoryLog log(LogNano);
  // A copy of the fixture's settings with only the address changed. The jackpot has to be built
  // anew from it before loading, since the one made by the fixture was built with the reachable
  // address.
  FJackpotSettings unreachable = jackpot->Settings();
  unreachable.database.address = "127.0.0.1/1";  // nothing listens there
  NewJackpot(unreachable);
  EXPECT_FALSE(jackpot->LoadJackpot());
  EXPECT_EQ(log.Starting("Can't open jackpot database " + jackpotDb.Path() + " at 127.0.0.1/1!").size(), 1u);
  EXPECT_TRUE(jackpot->levels.getCopy().empty());
  EXPECT_FALSE(jackpot->SyncTask());
  EXPECT_FALSE(jackpot->PotTask());
  // Nothing contributes while there is no level.
  jackpot->Contribute(credit::CreditArray(credit::CreditType(2), 100), "PLAYER_1", 1, /*player=*/{});
  // Lets any work that Contribute might have queued finish first. Checked earlier, an empty retry
  // list would prove nothing.
  FinishWork();
  EXPECT_TRUE(jackpot->PendingRetries().empty());
}

// One level's parameters and what loading must make of them. The expected values are in the units
// of JackpotLevelInfo, not in those of the configuration, and for an incomplete level they show
// how far reading got before it stopped.
struct LevelCase
{
  const char* name;
  LevelParams params;
  EJackpotMode::_enumerated mode;
  // In money: "250" cents gives 2.5, and a missing parameter gives 1.0.
  double minBet;
  // A fraction, read from hundredths of a percent: "150" is 1.5 %, so 0.015.
  double percent;
  double backPotPercent;
  double backPotReload;
  double minPot;
  double maxPot;
  uint64_t minPlayers;
  // Hour, then minute. The same layout holds for the end of the window below.
  uint32_t from[2];
  uint32_t to[2];
  bool phaseRow;       // its phase row was created
  const char* logged;  // an Error line about it, or ""
};

TEST_F(JackpotTest, LevelsAreReadFromTheirParameters)
{
  // The end of the window is written without minutes on purpose: "7" must be read as 7:00. The
  // start, 22:30, lies later in the day than the end, and both are stored as given.
  const LevelParams full =
    With(With(With(With(PlainLevel(), "_RELOAD_POT_INIT_CENTS", "2500"), "_MIN_PLAYERS", "3"), "_HOURS_FROM", "22:30"),
         "_HOURS_TO", "7");
  // A case's place in its round is its level number, and the expected log texts contain that
  // number, so moving a case means changing its text. In the second round the zeros show the order
  // of reading: without the increment percent even the reload pot stays 0, without the reload
  // percent the reload pot is already 25 but the minimum pot is 0, and without the maximum pot the
  // minimum is 10 while players and hours stay 0. The window texts also cover a leading space,
  // trailing letters and seconds, which are all ignored.
  const LevelCase rounds[][4] = {
    {
      {"all set", full, EJackpotMode::Random, 0.01, 0.01, 0.01, 25, 10, 1000, 3, {22, 30}, {7, 0}, true, ""},
      {"mode missing",
       Without(With(PlainLevel(), "_HOURS_FROM", "08:05x"), "_MODE"),
       EJackpotMode::Random,
       0.01,
       0.01,
       0.01,
       0,
       10,
       1000,
       0,
       {8, 5},
       {0, 0},
       true,
       "Jackpot LEVEL2 has an invalid mode: -1, falling back to 0(random)"},
      {"mode out of range",
       With(With(PlainLevel(), "_MODE", "5"), "_MIN_BET_CENTS", "250"),
       EJackpotMode::Random,
       2.5,
       0.01,
       0.01,
       0,
       10,
       1000,
       0,
       {0, 0},
       {0, 0},
       true,
       "Jackpot LEVEL3 has an invalid mode: 5, falling back to 0(random)"},
      {"mode none, min bet missing",
       Without(With(With(PlainLevel(), "_MODE", "-1"), "_INCREMENT_PERCENT_CENTS", "150"), "_MIN_BET_CENTS"),
       EJackpotMode::None,
       1.0,
       0.015,
       0.01,
       0,
       10,
       1000,
       0,
       {0, 0},
       {0, 0},
       true,
       ""},
    },
    {
      {"no increment percent",
       Without(full, "_INCREMENT_PERCENT_CENTS"),
       EJackpotMode::Random,
       0.01,
       0,
       0,
       0,
       0,
       0,
       0,
       {0, 0},
       {0, 0},
       false,
       "Jackpot level LEVEL1 on database "},
      {"no reload percent",
       Without(full, "_RELOAD_POT_PERCENT_CENTS"),
       EJackpotMode::Random,
       0.01,
       0.01,
       0,
       25,
       0,
       0,
       0,
       {0, 0},
       {0, 0},
       false,
       "Jackpot level LEVEL2 on database "},
      {"no max pot",
       Without(full, "_MAX_POT"),
       EJackpotMode::Random,
       0.01,
       0.01,
       0.01,
       25,
       10,
       0,
       0,
       {0, 0},
       {0, 0},
       false,
       "Jackpot level LEVEL3 on database "},
      {"mystery",
       With(With(With(PlainLevel(), "_MODE", "2"), "_HOURS_FROM", " 9:15"), "_HOURS_TO", "17:45:10"),
       EJackpotMode::Mystery,
       0.01,
       0.01,
       0.01,
       0,
       10,
       1000,
       0,
       {9, 15},
       {17, 45},
       true,
       ""},
    },
  };
  for (std::size_t roundIndex = 0; roundIndex < 2; ++roundIndex) {
    const auto& round = rounds[roundIndex];
    // Clears the first round's parameters, so that none of them can stand in for one the second
    // round leaves out.
    Execute("delete from CONFIGURATION where ATTR_NAME starting with 'J_LEVEL'");
    // A phase row left from the first round would break the second, which expects no row for its
    // three incomplete levels.
    Execute("delete from JACKPOT_PHASE_DATA");
    for (unsigned i = 0; i < 4; ++i) SetUpLevel(i + 1, round[i].params);
    // Made anew in each round, before loading, so the counts below cover the messages of this
    // round alone.
    CategoryLog log(LogNano);
    Load();
    const auto levels = jackpot->levels.getCopy();
    // Stops the test here on a wrong size, because the loop below indexes four levels.
    ASSERT_EQ(levels.size(), 4u);
    for (unsigned i = 0; i < 4; ++i) {
      const LevelCase& c = round[i];
      SCOPED_TRACE(c.name);
      const JackpotLevelInfo& info = levels[i]->info;
      // Ids count from 0 and names from 1: id 0 is LEVEL1.
      EXPECT_EQ(levels[i]->id, i);
      EXPECT_EQ(info.name, "LEVEL" + std::to_string(i + 1));
      EXPECT_EQ(info.mode, c.mode);
      EXPECT_DOUBLE_EQ(info.minBet, c.minBet);
      EXPECT_DOUBLE_EQ(info.percent, c.percent);
      EXPECT_DOUBLE_EQ(info.backPotPercent, c.backPotPercent);
      EXPECT_DOUBLE_EQ(info.backPotReload, c.backPotReload);
      EXPECT_DOUBLE_EQ(info.minPot, c.minPot);
      EXPECT_DOUBLE_EQ(info.maxPot, c.maxPot);
      EXPECT_EQ(info.minPlayers, c.minPlayers);
      EXPECT_EQ(info.fromHour, c.from[0]);
      EXPECT_EQ(info.fromMinute, c.from[1]);
      EXPECT_EQ(info.toHour, c.to[0]);
      EXPECT_EQ(info.toMinute, c.to[1]);
      EXPECT_EQ(Row(info.name).rows.size(), c.phaseRow ? 1u : 0u);
      if (*c.logged != '\0') {
        // Exactly one line even for an incomplete level: reading ends at the first missing
        // parameter, so there is no second complaint.
        EXPECT_EQ(log.Starting(c.logged).size(), 1u);
      }
      // A created level is counting with its reload value; one never created stays disabled.
      EXPECT_EQ(levels[i]->Status(), c.phaseRow ? EJackpotLevelStatus::Counting : EJackpotLevelStatus::Disabled);
    }
    if (roundIndex == 0) {
      EXPECT_EQ(log.Starting("Initialized jackpot LEVEL1: Jackpot LEVEL1 created").size(), 1u);
      EXPECT_DOUBLE_EQ(levels[0]->GetValues().pot, 25);
      // LEVEL1 has a valid mode. LEVEL4 has an explicit -1, which is accepted as None, although a
      // missing mode is also logged as -1 and falls back to random. The two cases must stay
      // distinguishable.
      EXPECT_EQ(log.Starting("Jackpot LEVEL1 has an invalid mode").size(), 0u);
      EXPECT_EQ(log.Starting("Jackpot LEVEL4 has an invalid mode").size(), 0u);
    } else {
      // The table holds just the start of these messages because the host is known only at run
      // time. Here the whole text is checked, including which parameter is named.
      EXPECT_EQ(log
                  .Starting("Jackpot level LEVEL1 on database " + jackpotDb.Server().host +
                            " is missing increment percent parameter!")
                  .size(),
                1u);
      EXPECT_EQ(log
                  .Starting("Jackpot level LEVEL2 on database " + jackpotDb.Server().host +
                            " is missing increment reload pot percent parameter!")
                  .size(),
                1u);
      EXPECT_EQ(
        log.Starting("Jackpot level LEVEL3 on database " + jackpotDb.Server().host + " is missing max pot parameter!")
          .size(),
        1u);
    }
  }
}

// One unreadable level discards the whole load: LEVEL1 is valid here, yet the list ends up empty
// and no synchronisation task is left.
TEST_F(JackpotTest, UnreadableWindowThrowsAndLeavesNoLevels)
{
  const char* texts[] = {"", "ab:10", "99999999999"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    SetUpLevel(1, PlainLevel());
    SetUpLevel(2, With(PlainLevel(), "_HOURS_TO", text));
    // The exception type is fixed for the empty text alone. Text without leading digits and a
    // number too large for 32 bits must throw as well, but their type is left open.
    if (*text == '\0')
      EXPECT_THROW(jackpot->LoadJackpot(), std::invalid_argument);
    else
      EXPECT_ANY_THROW(jackpot->LoadJackpot());
    EXPECT_TRUE(jackpot->levels.getCopy().empty());
    EXPECT_FALSE(jackpot->SyncTask());
    // The list is not left locked.
    ScopedLock lock(jackpot->levels);
  }
  DeleteParam("J_LEVEL2_HOURS_TO");
  Load();
  // Four, although this test sets up two levels: the list follows the configured level count, not
  // the number of levels with parameters. It also shows that a failed load does not prevent a
  // later one.
  EXPECT_EQ(jackpot->levels.getCopy().size(), 4u);
}

TEST_F(JackpotTest, RefreshTakesValuesAndTheLastTwentyPhases)
{
  SetUpLevel(1, PlainLevel());
  SetUpLevel(2, PlainLevel());
  NewJackpot(/*levelCount=*/2);
  Load();
  SetRow("LEVEL1", "WON", 123.45, 6.5, 100);
  SetRow("LEVEL2", "DISABLED", 7, 0, 100);
  // Runs after SetRow, to give the row a known description and a time with milliseconds that can
  // be compared exactly below.
  Execute(
    "update JACKPOT_PHASE_DATA set DESCRIPTION='Last bet by P', LAST_UPDATE=TIMESTAMP'2026-01-02 03:04:05.678' "
    "where JACKPOT_ID='LEVEL1'");
  // Phase n gets pot 10 + n and a time n minutes after midnight, so age, pot and number all rise
  // together and the order of the history can be read from any of them.
  for (int phase = 1; phase <= 22; ++phase) {
    Execute(
      "insert into JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, "
      "LAST_UPDATE) values (?, 'COMPLETED', ?, 0, ?, DATEADD(? MINUTE TO TIMESTAMP'2026-01-01 00:00'))",
      {"LEVEL1_" + std::to_string(phase), 10.0 + phase, "phase " + std::to_string(phase), phase});
  }
  // A single finished phase of the other level, to show that histories are kept apart by level.
  Execute(
    "insert into JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, "
    "LAST_UPDATE) values ('LEVEL2_1', 'COMPLETED', 55, 0, 'only', CURRENT_TIMESTAMP)");

  jackpot->RefreshJackpotFromDB(/*wait=*/true);
  const auto level1 = LevelAt(0);
  const ekvar::jackpot::JackpotValues values = level1->GetValues();
  EXPECT_EQ(values.status, EJackpotLevelStatus::Won);
  EXPECT_DOUBLE_EQ(values.pot, 123.45);
  EXPECT_DOUBLE_EQ(values.backPot, 6.5);
  EXPECT_EQ(values.desc, "Last bet by P");
  // Milliseconds since 1970 with the timestamp read as UTC: 1767225600 s for 1 January 2026, plus
  // 97445 s up to 03:04:05 the next day, plus 678 ms.
  EXPECT_EQ(values.lastActive, 1767323045678u);
  const auto history = level1->history.getCopy();
  // Newest first and cut at 20: of 22 phases, 22 comes first with pot 10 + 22 = 32, 3 comes last,
  // and 1 and 2 are dropped.
  ASSERT_EQ(history.size(), 20u);
  EXPECT_EQ(history.front().desc, "phase 22");
  EXPECT_EQ(history.front().phaseID, "LEVEL1_22");
  EXPECT_EQ(history.front().level, 0u);
  EXPECT_DOUBLE_EQ(history.front().pot, 32);
  EXPECT_EQ(history.back().desc, "phase 3");
  EXPECT_EQ(LevelAt(1)->Status(), EJackpotLevelStatus::Disabled);
  ASSERT_EQ(LevelAt(1)->history.getCopy().size(), 1u);
  EXPECT_EQ(LevelAt(1)->history.getCopy().front().level, 1u);
}

TEST_F(JackpotTest, RefreshWithMissingLevelsUpdatesTheOthers)
{
  for (unsigned number = 1; number <= 4; ++number) SetUpLevel(number, PlainLevel());
  Load();
  Execute("delete from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL2'");
  SetRow("LEVEL3", "COUNTING", 44, 0, 100);
  CategoryLog log(LogNano);
  jackpot->RefreshJackpotFromDB(/*wait=*/true);
  EXPECT_EQ(log.Starting("Jackpot status returned 3 levels, but nano is tracking 4 levels!").size(), 1u);
  // The message uses the id counted from 0, so level 1 is the deleted LEVEL2.
  EXPECT_EQ(log.Starting("Jackpot status missing level 1!").size(), 1u);
  EXPECT_DOUBLE_EQ(LevelAt(2)->GetValues().pot, 44);

  Execute("delete from JACKPOT_PHASE_DATA");
  jackpot->RefreshJackpotFromDB(/*wait=*/true);
  EXPECT_EQ(log.Starting("Jackpot status returned an empty list of levels!").size(), 1u);
  // An empty answer leaves the values of the last refresh in place instead of resetting them.
  EXPECT_DOUBLE_EQ(LevelAt(2)->GetValues().pot, 44);
}

TEST_F(JackpotTest, PotUpdateReportsOnlyChanges)
{
  SetUpLevel(1, PlainLevel());                         // counting at 0, below its minimum pot
  SetUpLevel(2, With(PlainLevel(), "_MIN_POT", "0"));  // winnable at once
  SetUpLevel(3, With(PlainLevel(), "_MODE", "-1"));    // never winnable
  NewJackpot(/*levelCount=*/3);
  Load();
  // The first run after a load: every level changed from the defaults in the first refresh.
  jackpot->UpdatePots();
  const auto changed = host.Contexts("jackpot");
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0]["level"].asUInt(), 0u);
  EXPECT_EQ(changed[0]["status"].asString(), "Counting");
  EXPECT_EQ(changed[0]["desc"].asString(), "Created");
  EXPECT_TRUE(changed[0].isMember("lastActive"));
  const auto winnable = host.Contexts("jackpot-winnable");
  // LEVEL1 and LEVEL3 cannot be won, which is no change from the state before the first report, so
  // they send no event of this kind.
  ASSERT_EQ(winnable.size(), 1u);
  EXPECT_EQ(winnable[0]["level"].asUInt(), 1u);
  EXPECT_TRUE(winnable[0]["canBeWon"].asBool());

  // The host collects events over the whole test. Without clearing, the earlier ones would be
  // counted again below.
  host.Clear();
  jackpot->RefreshJackpotFromDB(/*wait=*/true);  // nothing changed in the database
  jackpot->UpdatePots();
  EXPECT_TRUE(host.Events().empty());

  SetRow("LEVEL1", "COUNTING", 15, 0, 100);  // above its minimum pot now
  jackpot->RefreshJackpotFromDB(/*wait=*/true);
  jackpot->UpdatePots();
  // One change in the row leads to two events: the new pot, and the level becoming winnable
  // because 15 exceeds the minimum pot of 10.
  ASSERT_EQ(host.Contexts("jackpot").size(), 1u);
  EXPECT_DOUBLE_EQ(host.Contexts("jackpot")[0]["pot"].asDouble(), 15);
  ASSERT_EQ(host.Contexts("jackpot-winnable").size(), 1u);
  EXPECT_EQ(host.Contexts("jackpot-winnable")[0]["level"].asUInt(), 0u);

  host.Clear();
  SetRow("LEVEL2", "DISABLED", 0, 0, 100);
  jackpot->RefreshJackpotFromDB(/*wait=*/true);
  jackpot->UpdatePots();
  ASSERT_EQ(host.Contexts("jackpot-winnable").size(), 1u);
  EXPECT_EQ(host.Contexts("jackpot-winnable")[0]["level"].asUInt(), 1u);
  // Losing the chance to be won is reported too. The pot of 0 still meets LEVEL2's minimum of 0,
  // so the disabled status decides here.
  EXPECT_FALSE(host.Contexts("jackpot-winnable")[0]["canBeWon"].asBool());
}

TEST_F(JackpotTest, TimedTasksRefreshAndReport)
{
  SetUpLevel(1, PlainLevel());
  NewJackpot(/*levelCount=*/1);
  Load();
  const auto sync = jackpot->SyncTask();
  const auto pots = jackpot->PotTask();
  ASSERT_TRUE(sync);
  ASSERT_TRUE(pots);
  EXPECT_EQ(sync->GetName(), "jackpot sync with DB");
  EXPECT_EQ(sync->GetInterval(), 20000u);
  EXPECT_EQ(sync->GetKind(), duziv_sdl2::TTimedTaskHandler::Forever);
  EXPECT_EQ(pots->GetName(), "jackpot pot update");
  EXPECT_EQ(pots->GetInterval(), 2500u);
  EXPECT_EQ(pots->GetKind(), duziv_sdl2::TTimedTaskHandler::Forever);

  // Both run in the thread-safe list.
  pots->Disable();
  // With the pot task disabled, whatever the next passes change can come from the synchronisation
  // alone.
  SetRow("LEVEL1", "COUNTING", 33, 1, 100);
  sync->EnableAndExecuteImmediate();
  tasks.ProcessTasks(duziv_sdl2::TimedTaskNormal);
  // The pass over the normal list must not have touched the level, which still has its pot from
  // the load.
  EXPECT_DOUBLE_EQ(LevelAt(0)->GetValues().pot, 0);
  tasks.ProcessTasks(duziv_sdl2::TimedTaskThreadSafe);
  // The task merely starts the refresh, which runs asynchronously. Reading the pot before the
  // request is done would race with it.
  ASSERT_TRUE(module->WaitForAsyncRequest(0, 30000));
  EXPECT_DOUBLE_EQ(LevelAt(0)->GetValues().pot, 33);
  // A refresh changes the levels but does not tell the host. That is left to the pot task, run
  // next.
  EXPECT_TRUE(host.Events().empty());

  pots->EnableAndExecuteImmediate();
  tasks.ProcessTasks(duziv_sdl2::TimedTaskThreadSafe);
  // One event, although neither the load nor the refresh had been reported before: the report
  // carries the current values, not each step.
  ASSERT_EQ(host.Contexts("jackpot").size(), 1u);
  EXPECT_DOUBLE_EQ(host.Contexts("jackpot")[0]["pot"].asDouble(), 33);

  // A reload replaces both tasks; the old ones never run again.
  Load();
  // The test's own pointers keep the replaced tasks reachable, so their invalidation can be
  // checked after the reload.
  EXPECT_FALSE(sync->IsValid());
  EXPECT_FALSE(pots->IsValid());
  EXPECT_NE(jackpot->SyncTask(), sync);
  jackpot->Stop();
  EXPECT_FALSE(jackpot->SyncTask());
  EXPECT_FALSE(jackpot->PotTask());
}
}  // namespace
