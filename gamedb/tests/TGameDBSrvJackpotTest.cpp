// The jackpot calls of TGameDBSrv, against a real jackpot database.
#include "gamedb/TGameDBSrv.h"

#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using ekvar::jackpot::EJackpotLevelStatus;
using ekvar::jackpot::JackpotHistoryEntry;
using ekvar::jackpot::JackpotValues;
using gamedb::testing::EDatabaseKind;
using gamedb::testing::Execute;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;
using gamedb::testing::SrvOnFreshDatabase;

namespace
{
// 2026-01-02 03:04:05.678 UTC in ms since the epoch.
constexpr uint64_t LEVEL_TIME_MS = 1767323045678ULL;

// Fixture on a database of the Jackpot kind. The tests set up levels as rows of JACKPOT_PHASE_DATA
// and parameters, call the j methods on srv, and check results, captions and rows. Amounts are
// whole cents in most calls but money with decimals in the table, so many checks convert between
// the two.
class GameDBSrvJackpot : public ::testing::Test
{
 protected:
  SrvOnFreshDatabase fresh{EDatabaseKind::Jackpot};
  TGameDBSrv& srv = fresh.srv;
  soci::session& sql = fresh.sql;

  void SetParam(const std::string& name, const std::string& value)
  {
    srv._SetParam("GLOBAL", "DEVO", name, value, "", "", 11, false);
  }
  // LEVEL1 counts 2 % into its pot (at most 100) and 1 % into its reload pot; LEVEL2 is
  // live but disabled; LEVEL1 has two finished phases.
  void SetUpLevels()
  {
    SetParam("J_LEVEL1_MODE", "0");
    // Hundredths of a percent: 200 stands for 2 %, so a bet of 20.00 adds 0.40.
    SetParam("J_LEVEL1_INCREMENT_PERCENT_CENTS", "200");
    SetParam("J_LEVEL1_RELOAD_POT_PERCENT_CENTS", "100");
    SetParam("J_LEVEL1_MAX_POT", "100");
    Execute(sql,
            "insert into JACKPOT_PHASE_DATA values ('LEVEL1', 'COUNTING', 99.5, 2.25, 'Last bet by X', "
            "TIMESTAMP '2026-01-02 03:04:05.678', 100)");
    Execute(sql,
            "insert into JACKPOT_PHASE_DATA values ('LEVEL2', 'DISABLED', 5, 1, '', "
            "TIMESTAMP '2026-01-02 03:04:05.678', NULL)");
    AddPhase("LEVEL1_1", 20, "2026-01-01 10:20:30", "Jackpot LEVEL1 won by PLAYER_1 with 20.00. Players: 1");
    AddPhase("LEVEL1_2", 30.5, "2026-01-02 11:22:33", "Jackpot LEVEL1 won by PLAYER_2 with 30.50. Players: 4");
  }
  void AddPhase(const std::string& id, double pot, const std::string& time, const std::string& description)
  {
    // The time goes as text and is cast by Firebird, which keeps fractions of a second such as the
    // .5 in the history test.
    Execute(sql,
            "insert into JACKPOT_PHASE_DATA values (?, 'COMPLETED', ?, 0, ?, cast(cast(? as varchar(30)) as "
            "timestamp), NULL)",
            {id, pot, description, time});
  }
  // Reads the first row without checking that there is one, so the ID must exist.
  double Pot(const std::string& id)
  {
    const auto rows = Query(sql, "select POT_VALUE_MONEY from JACKPOT_PHASE_DATA where JACKPOT_ID=?", {id});
    return std::stod(rows.Text(0, "POT_VALUE_MONEY"));
  }
  // Replaces a procedure with one of the same signature that returns no row.
  void WithoutRow(const std::string& procedure, const std::string& signature)
  {
    Execute(sql, "create or alter procedure " + procedure + " " + signature + " as begin if (1 = 0) then suspend; end");
    // The new definition takes effect at commit and outlives the rollback at the end of a test;
    // the next test has its own database.
    sql.commit();
  }
};

// Two texts mean Counting and two mean Won; the others tried here end as Disabled. Case counts and
// blanks are not trimmed, so "won" and "COUNTING " are not recognized.
TEST(GameDBSrvJackpotStatus, ParseJackpotStatus)
{
  const std::pair<const char*, EJackpotLevelStatus::_enumerated> cases[] = {
    {"RESET", EJackpotLevelStatus::Counting},
    {"COUNTING", EJackpotLevelStatus::Counting},
    {"WON", EJackpotLevelStatus::Won},
    {"WIN", EJackpotLevelStatus::Won},
    {"COMPLETED", EJackpotLevelStatus::Disabled},
    {"", EJackpotLevelStatus::Disabled},
    {"won", EJackpotLevelStatus::Disabled},
    {"DISABLED", EJackpotLevelStatus::Disabled},
    {"COUNTING ", EJackpotLevelStatus::Disabled},
  };
  for (const auto& [text, status] : cases)
    EXPECT_EQ(TGameDBSrv::ParseJackpotStatus(text), status) << "'" << text << "'";
  EXPECT_STREQ(EJackpotLevelStatus(EJackpotLevelStatus::Won)._to_string(), "Won");
  // A new record counts as disabled, with nothing in the pot and no activity.
  const JackpotValues values;
  EXPECT_EQ(values.status, EJackpotLevelStatus::Disabled);
  EXPECT_EQ(values.pot, 0.0);
  EXPECT_EQ(values.lastActive, 0u);
}

// One sequence on the same two levels. The amounts build on each other, so moving or removing a
// call changes what the later checks must expect.
TEST_F(GameDBSrvJackpot, ProcedureCallsGiveTheirResultAndCaption)
{
  SetUpLevels();
  std::string caption = "untouched";
  EXPECT_EQ(srv.jBet("LEVEL1", "PLAYER_1", 2000, caption), 0);  // 20.00: 0.40 to the pot
  EXPECT_EQ(caption, "Bet added to jackpot LEVEL1");
  // 99.50 + 0.40.
  EXPECT_DOUBLE_EQ(Pot("LEVEL1"), 99.9);
  EXPECT_EQ(srv.jBet("LEVEL2", "PLAYER_1", 2000, caption), 1);
  EXPECT_EQ(caption, "Jackpot LEVEL2 is disabled");

  int64_t win = -1;
  // The pot of 99.90 is still below the maximum of 100.
  EXPECT_EQ(srv.jGamble2("LEVEL1", "PLAYER_1", 0, 1.0, win, caption), 0);
  EXPECT_EQ(win, 0);
  EXPECT_EQ(caption, "No win");
  // 10000 cents bring the pot to 100.00, exactly J_LEVEL1_MAX_POT, before the gamble that wins.
  EXPECT_EQ(srv.jReload("LEVEL1", 10000, caption), 0);
  EXPECT_EQ(caption, "Jackpot LEVEL1 set to 100.00");
  // A win is reported as 2, not as an error, and the output is the whole pot in cents.
  EXPECT_EQ(srv.jGamble("LEVEL1", "PLAYER_1", 0, 0, win, caption), 2);
  EXPECT_EQ(win, 10000);
  EXPECT_EQ(caption, "Jackpot LEVEL1 won by PLAYER_1");
  EXPECT_EQ(srv.jGamble2("LEVEL9", "PLAYER_1", 0, 1.0, win, caption), -1);
  // The output still held 10000 from the win, so an unknown level has to clear it.
  EXPECT_EQ(win, 0);

  EXPECT_EQ(srv.jOnOff("LEVEL2", 1, caption), 0);
  EXPECT_EQ(caption, "Jackpot LEVEL2 enabled");
  EXPECT_EQ(srv.jReset("LEVEL2", caption), 0);
  EXPECT_EQ(caption, "Jackpot LEVEL2 reset");
  // LEVEL3 has no row. jReset answers 1 for that, while the gamble and status calls give -1 for
  // the unknown LEVEL9.
  EXPECT_EQ(srv.jReset("LEVEL3", caption), 1);
  EXPECT_EQ(caption, "Jackpot LEVEL3 is not set up");
  EXPECT_EQ(srv.jReload("LEVEL1", 12345, caption), 0);
  EXPECT_EQ(caption, "Jackpot LEVEL1 set to 123.45");
  EXPECT_DOUBLE_EQ(Pot("LEVEL1"), 123.45);
  EXPECT_EQ(srv.jAddToPot("LEVEL1", 55, 0, caption), 0);
  // 123.45 + 0.55.
  EXPECT_DOUBLE_EQ(Pot("LEVEL1"), 124.0);
  // Would take 10000.00 from a pot of 124.00. It is refused with 2, and the status below still
  // shows 12400 cents.
  EXPECT_EQ(srv.jAddToPot("LEVEL1", -1000000, 0, caption), 2);

  int64_t pot = -1;
  std::string status;
  int64_t in = -1, out = -1, won = -1, timeout = -1;
  EXPECT_EQ(srv.jGetStatus("LEVEL1", pot, status, in, out, won, timeout, caption), 0);
  EXPECT_EQ(pot, 12400);
  EXPECT_EQ(status, "RESET");
  EXPECT_EQ(out, 0);
  // The one win is that of PLAYER_1 further up.
  EXPECT_EQ(won, 1);
  EXPECT_EQ(caption, "Jackpot LEVEL1");
  EXPECT_EQ(srv.jGetStatus("LEVEL9", pot, status, in, out, won, timeout, caption), -1);
  // An unknown level sets the pot to 0 in place of leaving the 12400.
  EXPECT_EQ(pot, 0);
  sql.rollback();
}

// Swaps the procedures for ones without a row and checks that each method answers -4. They differ
// in the caption: jReset and jReload write their own, the others leave the caller's text.
TEST_F(GameDBSrvJackpot, NoRowGivesMinusFourAndTheCaptionsSay)
{
  WithoutRow("J_RESET", "(P_JACKPOT_ID varchar(64)) returns (RES_RESULT integer, RES_CAPTION varchar(256))");
  WithoutRow("J_RELOAD_TO_VALUE",
             "(P_JACKPOT_ID varchar(64), P_VALUE_CENTS bigint) returns (RES_RESULT integer, RES_CAPTION varchar(256))");
  WithoutRow("J_GAMBLE2",
             "(P_JACKPOT_ID varchar(64), P_CLIENT_IP varchar(64), P_MODE smallint, P_CHANCE double "
             "precision) returns (RES_RESULT integer, RES_CAPTION varchar(256), RES_WIN_CENTS bigint)");
  WithoutRow("J_BET",
             "(P_JACKPOT_ID varchar(64), P_CLIENT_IP varchar(64), P_BET_CENTS bigint) returns (RES_RESULT "
             "integer, RES_CAPTION varchar(256))");
  WithoutRow("J_STATUS",
             "(P_JACKPOT_ID varchar(64)) returns (RES_POT_VALUE_CENTS bigint, RES_JACKPOT_STATUS "
             "varchar(16), RES_CLIENTS_IN bigint, RES_CLIENTS_OUT bigint, RES_CLIENTS_WIN bigint, "
             "RES_CLIENTS_TIMEOUT bigint, RES_RESULT integer, RES_CAPTION varchar(256))");

  std::string caption = "untouched";
  EXPECT_EQ(srv.jReset("LEVEL1", caption), -4);
  EXPECT_EQ(caption, "jReset: Statement fetch error");
  EXPECT_EQ(srv.jReload("LEVEL1", 100, caption), -4);
  EXPECT_EQ(caption, "jReload: Fetch error");
  // Set again, because jReload has just written its caption.
  caption = "untouched";
  int64_t win = 99;
  EXPECT_EQ(srv.jGamble2("LEVEL1", "PLAYER_1", 0, 1.0, win, caption), -4);
  // The win is cleared even though no row came, so the 99 can't be taken for an amount.
  EXPECT_EQ(win, 0);
  EXPECT_EQ(caption, "untouched");
  EXPECT_EQ(srv.jBet("LEVEL1", "PLAYER_1", 100, caption), -4);
  EXPECT_EQ(caption, "untouched");
  int64_t pot = 99;
  std::string status = "untouched";
  int64_t in = 0, out = 0, won = 0, timeout = 0;
  EXPECT_EQ(srv.jGetStatus("LEVEL1", pot, status, in, out, won, timeout, caption), -4);
  EXPECT_EQ(pot, 0);
  // The pot is set to 0 in the same case, but the status text stays as the caller had it.
  EXPECT_EQ(status, "untouched");

  // A statement that fails leaves the execute caption.
  Execute(sql, "drop procedure J_RESET");
  sql.commit();
  // The exception still reaches the caller, so the caption has to be written before it leaves
  // jReset.
  EXPECT_THROW(srv.jReset("LEVEL1", caption), soci::soci_error);
  EXPECT_EQ(caption, "jReset: Statement execute error");
  sql.rollback();
}

TEST_F(GameDBSrvJackpot, StatusMapHoldsTheLiveLevelsOnly)
{
  SetUpLevels();
  std::map<std::string, JackpotValues> levels;
  // The table holds four rows, but the finished phases LEVEL1_1 and LEVEL1_2 are left out.
  EXPECT_EQ(srv.jGetStatus(levels), 2);
  ASSERT_EQ(levels.size(), 2u);
  const JackpotValues& level1 = levels.at("LEVEL1");
  EXPECT_EQ(level1.status, EJackpotLevelStatus::Counting);
  EXPECT_DOUBLE_EQ(level1.pot, 99.5);
  EXPECT_DOUBLE_EQ(level1.backPot, 2.25);
  EXPECT_EQ(level1.desc, "Last bet by X");
  EXPECT_EQ(level1.lastActive, LEVEL_TIME_MS);
  EXPECT_EQ(levels.at("LEVEL2").status, EJackpotLevelStatus::Disabled);

  // A key already in the map keeps its entry.
  JackpotValues mine;
  mine.desc = "mine";
  std::map<std::string, JackpotValues> partly = {{"LEVEL1", mine}};
  // Still returns 2: the result counts LEVEL1 although its entry was not replaced. A caller that
  // wants fresh values has to pass a map without the level.
  EXPECT_EQ(srv.jGetStatus(partly), 2);
  EXPECT_EQ(partly.at("LEVEL1").desc, "mine");

  // Starts with an element to show that the lists are replaced and not appended to.
  std::vector<int64_t> pots = {1}, reloads;
  std::vector<std::string> statuses, captions;
  std::vector<int32_t> in, out, won, timeout;
  // Level 0 asks for all live levels, a higher number for that one alone. The lists run in
  // parallel, one position per level.
  EXPECT_EQ(srv.jGetStatus2(0, pots, reloads, statuses, in, out, won, timeout, captions), 0);
  // Money turned into cents: 99.5 becomes 9950 and 5 becomes 500. The reload pots follow the same
  // rule, 2.25 giving 225.
  EXPECT_EQ(pots, (std::vector<int64_t>{9950, 500}));
  EXPECT_EQ(reloads, (std::vector<int64_t>{225, 100}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"COUNTING", "DISABLED"}));
  EXPECT_EQ(captions, (std::vector<std::string>{"Jackpot LEVEL1", "Jackpot LEVEL2"}));
  EXPECT_EQ(srv.jGetStatus2(2, pots, reloads, statuses, in, out, won, timeout, captions), 0);
  EXPECT_EQ(pots, std::vector<int64_t>{500});
  // There is no LEVEL3, so the result is -4 and the lists keep the answer for LEVEL2.
  EXPECT_EQ(srv.jGetStatus2(3, pots, reloads, statuses, in, out, won, timeout, captions), -4);
  EXPECT_EQ(pots, std::vector<int64_t>{500});  // untouched
  sql.rollback();
}

TEST_F(GameDBSrvJackpot, HistoryNewestFirstUpToItsMaximum)
{
  // With no phases at all each level still has its list, only empty.
  for (const auto& list : srv.jGetHistory2(20)) EXPECT_TRUE(list.empty());

  // One phase per day, so the order by time is known. An order by ID text would differ, since
  // "LEVEL1_9" sorts after "LEVEL1_25".
  for (int i = 1; i <= 25; ++i) {
    char time[32];
    std::snprintf(time, sizeof time, "2026-01-%02d 10:00:00.5", i);
    AddPhase("LEVEL1_" + std::to_string(i), i, time, "phase " + std::to_string(i));
  }
  // Later than all the phases of LEVEL1, so it would come first in that history if the level were
  // not filtered.
  AddPhase("LEVEL2_1", 7, "2026-02-01 00:00:00", "level two");
  AddPhase("LEVEL10_1", 7, "2025-02-01 00:00:00", "level ten");
  // Has a matching name but is not COMPLETED, so it must not appear in any history.
  Execute(sql,
          "insert into JACKPOT_PHASE_DATA values ('LEVEL1_X', 'WIN', 1, 0, 'not finished', "
          "CURRENT_TIMESTAMP, NULL)");

  // The level is counted from 0, so 0 selects LEVEL1, and the entries carry the same index. With
  // 20 of 25 phases wanted, days 25 down to 6 remain.
  const auto twenty = srv.jGetHistory(0, 20);
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front().phaseID, "LEVEL1_25");
  EXPECT_EQ(twenty.front().level, 0u);
  EXPECT_DOUBLE_EQ(twenty.front().pot, 25.0);
  EXPECT_EQ(twenty.front().desc, "phase 25");
  EXPECT_EQ(twenty.front().time, 1769335200500ULL);  // 2026-01-25 10:00:00.5 UTC
  EXPECT_EQ(twenty.back().phaseID, "LEVEL1_6");
  // In "LEVEL1_%" the "_" is any one character, so LEVEL10_1 is counted too.
  const auto all = srv.jGetHistory(0, 0);
  EXPECT_EQ(all.size(), 26u);

  const auto histories = srv.jGetHistory2(20);
  // LEVEL10_1 is the oldest match and falls behind the limit of 20.
  EXPECT_EQ(histories[0].size(), 20u);
  ASSERT_EQ(histories[1].size(), 1u);
  EXPECT_EQ(histories[1].front().level, 1u);
  EXPECT_EQ(histories[1].front().desc, "level two");
  EXPECT_TRUE(histories[2].empty());
  EXPECT_TRUE(histories[3].empty());
  sql.rollback();
}

TEST_F(GameDBSrvJackpot, HistoryAsTextsWithCutDescriptions)
{
  SetUpLevels();
  std::vector<int64_t> pots = {99};
  std::vector<std::string> descriptions, times;
  // Given a level, the method cuts each description down to the winner: "Jackpot LEVEL1 won by
  // PLAYER_2 with 30.50. Players: 4" becomes "PLAYER_2". The three lists belong together by
  // position, newest first.
  EXPECT_EQ(srv.jGetHistory("LEVEL1", pots, descriptions, times), 0);
  EXPECT_EQ(pots, (std::vector<int64_t>{3050, 2000}));
  EXPECT_EQ(descriptions, (std::vector<std::string>{"PLAYER_2", "PLAYER_1"}));
  // Times are cut to the minute: 11:22:33 becomes 11:22.
  EXPECT_EQ(times, (std::vector<std::string>{"2026-01-02 11:22", "2026-01-01 10:20"}));
  // An empty prefix takes in all finished phases and leaves the descriptions whole.
  EXPECT_EQ(srv.jGetHistory("", pots, descriptions, times), 0);
  EXPECT_EQ(descriptions, (std::vector<std::string>{"Jackpot LEVEL1 won by PLAYER_2 with 30.50. Players: 4",
                                                    "Jackpot LEVEL1 won by PLAYER_1 with 20.00. Players: 1"}));
  // The prefix is bound: an apostrophe in it matches nothing and breaks nothing.
  EXPECT_EQ(srv.jGetHistory("LEVEL1'", pots, descriptions, times), 0);
  EXPECT_TRUE(pots.empty());
  sql.rollback();
}

TEST_F(GameDBSrvJackpot, WinDataAndSetToValue)
{
  SetUpLevels();
  int32_t pot = 7;
  std::string client = "untouched";
  std::string id = "untouched";
  // No level is in the WIN state yet, so nothing is found and the three outputs stay as they were.
  EXPECT_EQ(srv.jGetWinData("", pot, client, id), -4);
  EXPECT_EQ(pot, 7);
  EXPECT_EQ(client, "untouched");
  // Both parts of a win are needed for the next call: a level with the status WIN and its pot, and
  // a client marked WIN for the same level.
  Execute(sql, "update JACKPOT_PHASE_DATA set STATUS='WIN', POT_VALUE_MONEY=12.34 where JACKPOT_ID='LEVEL2'");
  Execute(sql, "insert into JACKPOT_CLIENTS values ('LEVEL2', 'PLAYER_7', 'WIN', 0, CURRENT_TIMESTAMP)");
  // An empty level name finds whichever level is won and returns its ID; 12.34 comes back as 1234
  // cents.
  EXPECT_EQ(srv.jGetWinData("", pot, client, id), 0);
  EXPECT_EQ(pot, 1234);
  EXPECT_EQ(client, "PLAYER_7");
  EXPECT_EQ(id, "LEVEL2");

  std::string caption = "untouched";
  EXPECT_EQ(srv.jSetToValue("LEVEL1", 12345, caption), 0);
  // Compared as text to see the exact decimal value: 12345 cents are stored as 123.4500, with no
  // rounding error from a floating point step.
  EXPECT_EQ(
    Query(sql, "select POT_VALUE_MONEY from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL1'").Text(0, "POT_VALUE_MONEY"),
    "123.4500");
  EXPECT_EQ(srv.jSetToValue("LEVEL1", 1, caption), 0);
  // A single cent is the smallest step and must not be lost in the division by 100.
  EXPECT_DOUBLE_EQ(Pot("LEVEL1"), 0.01);
  EXPECT_EQ(srv.jSetToValue("LEVEL1", 999999999999999LL, caption), -2);  // too large for the column
  EXPECT_EQ(srv.jSetToValue("NO'LEVEL", 100, caption), 0);               // bound: matches no row
  // None of the four calls wrote a caption, not even the one that failed, so only the result tells
  // what happened.
  EXPECT_EQ(caption, "untouched");
  sql.rollback();
}
}  // namespace
