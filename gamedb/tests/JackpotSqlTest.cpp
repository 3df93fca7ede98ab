// The jackpot database made from sql/jackpot.sql, driven with the statements of the
// jackpot operations and handlers.
#include "gamedb/tests/CallerCases.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/SqlRows.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using gamedb::testing::ANY;
using gamedb::testing::EDatabaseKind;
using gamedb::testing::Execute;
using gamedb::testing::ExpectSelectable;
using gamedb::testing::FreshDatabase;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;
using gamedb::testing::ReadCase;
using gamedb::testing::RunReadCases;
using gamedb::testing::SqlRows;
using gamedb::testing::SqlValue;

namespace
{
// Runs the stored procedures and queries of the jackpot schema against a real Firebird database
// and compares what comes back with fixed values. One half is a table of calls with the columns
// and rows they must give; the other half plays sequences of bets, gambles, resets and switches
// and reads the level's row after each step. All of it goes through one session, so a test sees
// its own uncommitted changes, and a rollback takes away settings and levels alike. Settings must
// be in place before a bet, gamble or reset that depends on them.
class JackpotSql : public ::testing::Test
{
 protected:
  // Must stay declared before the session: members are built in this order and destroyed in
  // reverse, so the database exists before the connection is opened and the connection closes
  // first. GoogleTest builds a new fixture for each test, so nothing passes from one test to the
  // next.
  FreshDatabase db{EDatabaseKind::Jackpot};
  soci::session sql{soci::firebird, db.ConnectString()};

  // Writes one setting through the SET_PARAM procedure, as text even when it is a number. It does
  // not commit, so the setting lasts only until the next rollback.
  void SetParam(const std::string& name, const std::string& value)
  {
    // The procedure is run by selecting from it, as in the callers' way of using it; the values
    // are bound in the order of the question marks, with the NULL written into the statement
    // itself.
    Query(sql, "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
          {std::string("GLOBAL"), std::string("DEVO"), name, nullptr, nullptr, 11LL, value});
  }

  // LEVEL1: 2 % to the pot, 1 % to the reload pot, pots between 10 and 100.
  void SetUpLevel1()
  {
    SetParam("J_LEVEL1_MODE", "0");
    // Hundredths of a percent: 200 is 2 %, so a bet of 10000 cents adds 200 cents, or 2.00, to the
    // pot.
    SetParam("J_LEVEL1_INCREMENT_PERCENT_CENTS", "200");
    SetParam("J_LEVEL1_RELOAD_POT_PERCENT_CENTS", "100");
    // In cents, so 1000 is 10.00, the pot a newly created level starts with. The two limits below
    // are in whole money instead: a maximum of 100 caps the pot at 100.0000.
    SetParam("J_LEVEL1_RELOAD_POT_INIT_CENTS", "1000");
    SetParam("J_LEVEL1_MIN_POT", "10");
    SetParam("J_LEVEL1_MAX_POT", "100");
  }

  // Puts a level straight into a given state, past the procedures and their rules, so a test can
  // begin anywhere. The row is matched by its id: a second call for the same level overwrites the
  // first instead of adding a row. Amounts are in money, not cents, and the description is
  // emptied.
  void SetLevel(const std::string& id, const std::string& status, double pot, double reload, double trigger)
  {
    Execute(
      sql,
      "update or insert into JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, "
      "DESCRIPTION, LAST_UPDATE, TRIGGER_MONEY) values (?, ?, ?, ?, '', CURRENT_TIMESTAMP, ?) matching (JACKPOT_ID)",
      {id, status, pot, reload, trigger});
  }

  // Reads the level's row as it is now, changes not yet committed included. The result is a
  // snapshot: after another procedure call the level has to be read again.
  SqlRows Level(const std::string& id)
  {
    return Query(sql,
                 "select STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, DATEDIFF(millisecond, "
                 "TIMESTAMP'1970-01-01 00:00', LAST_UPDATE) from JACKPOT_PHASE_DATA where JACKPOT_ID=?",
                 {id});
  }

  // Tries to win the level for a player. This select changes data: a win closes the phase and
  // restarts the level, so a second call does not see the same pot. RES_RESULT is 2 for a win, 0
  // for no win and -1 for a level without a row.
  SqlRows Gamble(const std::string& id, const std::string& player)
  {
    return Query(sql, "select RES_RESULT, RES_CAPTION, RES_WIN_CENTS from J_GAMBLE2(?,?,?,?)", {id, player, 0, 1.0});
  }
};

// Common starting data. LEVEL1 stands at 99.5 with its trigger at 100, so it is close to a win but
// not there; LEVEL2 is disabled and has no trigger; LEVEL1_1 and LEVEL1_2 are finished phases,
// kept in the same table under the level's name with a suffix. The inserts name no columns for the
// phase rows, so they depend on the table's column order. The order of the list matters too: a
// test below picks the LEVEL1 row by its index, 3.
const std::vector<std::string> LEVEL1_SETUP = {
  "insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('GLOBAL', "
  "'J_LEVEL1_INCREMENT_PERCENT_CENTS', '200')",
  "insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('GLOBAL', "
  "'J_LEVEL1_RELOAD_POT_PERCENT_CENTS', '100')",
  "insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('GLOBAL', 'J_LEVEL1_MAX_POT', '100')",
  "insert into JACKPOT_PHASE_DATA values ('LEVEL1', 'COUNTING', 99.5, 0, 'Last bet by X', "
  "TIMESTAMP '2026-01-02 03:04:05.678', 100)",
  "insert into JACKPOT_PHASE_DATA values ('LEVEL2', 'DISABLED', 5, 1, '', TIMESTAMP '2026-01-02 03:04:05.678', NULL)",
  "insert into JACKPOT_PHASE_DATA values ('LEVEL1_1', 'COMPLETED', 20, 10, 'Jackpot LEVEL1 won by PLAYER_1 with "
  "20.00. Players: 1', TIMESTAMP '2026-01-01 10:20:30', 18)",
  "insert into JACKPOT_PHASE_DATA values ('LEVEL1_2', 'COMPLETED', 30, 0, 'Jackpot LEVEL1 won by PLAYER_2 with "
  "30.00. Players: 4', TIMESTAMP '2026-01-02 11:22:33', 29)",
};

// Extra statements go after the common ones, because the updates among them change rows that the
// common ones insert. The list is copied, so the shared setup stays as it is for the other cases.
std::vector<std::string> WithLevel1(std::vector<std::string> more)
{
  std::vector<std::string> all = LEVEL1_SETUP;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The start of a select, without its FROM: each case that uses it adds its own description column
// and the rest. Money becomes whole cents (30.00 gives 3000), and the time is cut to the minute
// with padded parts, so 11:22:33 on 2 January reads "2026-01-02 11:22". It has to be defined above
// READ_CASES, which uses it while being initialised.
const std::string HISTORY_TEXT_SELECT =
  "select cast(POT_VALUE_MONEY*100 as bigint) as POT_VALUE, (extract(year from "
  "LAST_UPDATE)||'-'||lpad(extract(month from LAST_UPDATE), 2, '0')||'-'||lpad(extract(day from LAST_UPDATE), 2, "
  "'0')||' '||lpad(extract(hour from LAST_UPDATE), 2, '0')||':'||lpad(extract(minute from LAST_UPDATE), 2, '0')) as "
  "LAST_UPDATE2";

// Each case gives a name, setup statements, the query, its bound values, the expected columns with
// their types, and the expected rows as text. The columns may be fewer than the query selects; a
// row then has one value for each column listed. ANY marks a value that is not fixed, and an empty
// row list means that no row may come back. For J_STATUS, PLAYER_1 counts as in, PLAYER_2 as timed
// out because its last sign is from the year 2000, and PLAYER_3 as out, which gives 1, 1, 0, 1.
const std::vector<ReadCase> READ_CASES = {
  {"the level parameters are read through GET_PARAM",
   LEVEL1_SETUP,
   "SELECT * from GET_PARAM(?,?,?)",
   {std::string("GLOBAL"), std::string("J_LEVEL1_INCREMENT_PERCENT_CENTS"), 11},
   {{"RESULT", soci::dt_integer}, {"RES_STR_VALUE", soci::dt_string}},
   {{"0", "200"}}},
  {"J_BET adds a contribution",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION from J_BET(?,?,?)",
   {std::string("LEVEL1"), std::string("PLAYER_1"), 300LL},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"0", ANY}}},
  {"J_BET on a missing level",
   {},
   "select RES_RESULT, RES_CAPTION from J_BET(?,?,?)",
   {std::string("LEVEL1"), std::string("PLAYER_1"), 300LL},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"-1", ANY}}},
  {"J_GAMBLE2 below the trigger",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION, RES_WIN_CENTS from J_GAMBLE2(?,?,?,?)",
   {std::string("LEVEL1"), std::string("PLAYER_1"), 0, 1.0},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}, {"RES_WIN_CENTS", soci::dt_long_long}},
   {{"0", ANY, "0"}}},
  {"J_GAMBLE2 at the trigger wins the pot",
   WithLevel1({"update JACKPOT_PHASE_DATA set POT_VALUE_MONEY = 100 where JACKPOT_ID = 'LEVEL1'"}),
   "select RES_RESULT, RES_CAPTION, RES_WIN_CENTS from J_GAMBLE2(?,?,?,?)",
   {std::string("LEVEL1"), std::string("PLAYER_1"), 0, 1.0},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}, {"RES_WIN_CENTS", soci::dt_long_long}},
   {{"2", "Jackpot LEVEL1 won by PLAYER_1", "10000"}}},
  {"J_GAMBLE2 on a missing level",
   {},
   "select RES_RESULT, RES_CAPTION, RES_WIN_CENTS from J_GAMBLE2(?,?,?,?)",
   {std::string("LEVEL3"), std::string("PLAYER_1"), 0, 1.0},
   {{"RES_RESULT", soci::dt_integer}, {"RES_WIN_CENTS", soci::dt_long_long}},
   {{"-1", "0"}}},
  {"J_GAMBLE",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION, RES_WIN_CENTS from J_GAMBLE(?,?,?,?)",
   {std::string("LEVEL1"), std::string("PLAYER_1"), 0, 0LL},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}, {"RES_WIN_CENTS", soci::dt_long_long}},
   {{"0", ANY, "0"}}},
  {"J_ON_OFF switches a level off",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION from J_ON_OFF(?,?)",
   {std::string("LEVEL1"), 0},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"0", "Jackpot LEVEL1 disabled"}}},
  {"J_ON_OFF refuses a won level",
   WithLevel1({"update JACKPOT_PHASE_DATA set STATUS = 'WON' where JACKPOT_ID = 'LEVEL1'"}),
   "select RES_RESULT, RES_CAPTION from J_ON_OFF(?,?)",
   {std::string("LEVEL1"), 1},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"2", ANY}}},
  {"J_RESET of a level that is not set up",
   {},
   "select RES_RESULT, RES_CAPTION from J_RESET(?)",
   {std::string("LEVEL2")},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"1", "Jackpot LEVEL2 is not set up"}}},
  {"J_RESET of a live level",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION from J_RESET(?)",
   {std::string("LEVEL1")},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"0", "Jackpot LEVEL1 reset"}}},
  {"J_RELOAD_TO_VALUE sets the pot in cents",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION from J_RELOAD_TO_VALUE(?, ?)",
   {std::string("LEVEL1"), 12345LL},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"0", "Jackpot LEVEL1 set to 123.45"}}},
  {"J_RELOAD_TO_VALUE on a missing level",
   {},
   "select RES_RESULT, RES_CAPTION from J_RELOAD_TO_VALUE(?, ?)",
   {std::string("LEVEL1"), 12345LL},
   {{"RES_RESULT", soci::dt_integer}},
   {{"-1"}}},
  {"J_ADD_TO_POT",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION from J_ADD_TO_POT(?,?,?)",
   {std::string("LEVEL1"), 50LL, 25LL},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"0", ANY}}},
  {"J_ADD_TO_POT refuses a pot below zero",
   LEVEL1_SETUP,
   "select RES_RESULT, RES_CAPTION from J_ADD_TO_POT(?,?,?)",
   {std::string("LEVEL1"), -10000LL, 0LL},
   {{"RES_RESULT", soci::dt_integer}},
   {{"2"}}},
  {"J_STATUS of a level",
   WithLevel1({"insert into JACKPOT_CLIENTS values ('LEVEL1', 'PLAYER_1', 'IN', 3, CURRENT_TIMESTAMP)",
               "insert into JACKPOT_CLIENTS values ('LEVEL1', 'PLAYER_2', 'IN', 3, TIMESTAMP '2000-01-01 00:00')",
               "insert into JACKPOT_CLIENTS values ('LEVEL1', 'PLAYER_3', 'OUT', 3, CURRENT_TIMESTAMP)"}),
   "select RES_POT_VALUE_CENTS, RES_JACKPOT_STATUS, RES_CLIENTS_IN, RES_CLIENTS_OUT, RES_CLIENTS_WIN, "
   "RES_CLIENTS_TIMEOUT, RES_RESULT, RES_CAPTION from J_STATUS(?)",
   {std::string("LEVEL1")},
   {{"RES_POT_VALUE_CENTS", soci::dt_long_long},
    {"RES_JACKPOT_STATUS", soci::dt_string},
    {"RES_CLIENTS_IN", soci::dt_long_long},
    {"RES_CLIENTS_OUT", soci::dt_long_long},
    {"RES_CLIENTS_WIN", soci::dt_long_long},
    {"RES_CLIENTS_TIMEOUT", soci::dt_long_long},
    {"RES_RESULT", soci::dt_integer},
    {"RES_CAPTION", soci::dt_string}},
   {{"9950", "COUNTING", "1", "1", "0", "1", "0", ANY}}},
  {"J_STATUS of a missing level",
   {},
   "select RES_POT_VALUE_CENTS, RES_JACKPOT_STATUS, RES_CLIENTS_IN, RES_CLIENTS_OUT, RES_CLIENTS_WIN, "
   "RES_CLIENTS_TIMEOUT, RES_RESULT, RES_CAPTION from J_STATUS(?)",
   {std::string("LEVEL1")},
   {{"RES_POT_VALUE_CENTS", soci::dt_long_long},
    {"RES_JACKPOT_STATUS", soci::dt_string},
    {"RES_RESULT", soci::dt_integer}},
   {{"0", "", "-1"}}},
  {"J_STATUS2 of one level",
   LEVEL1_SETUP,
   "select RES_POT_VALUE_CENTS, RES_RELOAD_POT_VALUE_CENTS, RES_JACKPOT_STATUS, RES_CLIENTS_IN, RES_CLIENTS_OUT, "
   "RES_CLIENTS_WIN, RES_CLIENTS_TIMEOUT, RES_RESULT, RES_CAPTION from J_STATUS2(?)",
   {2},
   {{"RES_POT_VALUE_CENTS", soci::dt_long_long},
    {"RES_RELOAD_POT_VALUE_CENTS", soci::dt_long_long},
    {"RES_JACKPOT_STATUS", soci::dt_string},
    {"RES_CLIENTS_IN", soci::dt_integer},
    {"RES_CLIENTS_OUT", soci::dt_integer},
    {"RES_CLIENTS_WIN", soci::dt_integer},
    {"RES_CLIENTS_TIMEOUT", soci::dt_integer},
    {"RES_RESULT", soci::dt_integer},
    {"RES_CAPTION", soci::dt_string}},
   {{"500", "100", "DISABLED", "0", "0", "0", "0", "0", ANY}}},
  {"J_STATUS2 of every live level",
   LEVEL1_SETUP,
   "select RES_POT_VALUE_CENTS, RES_RELOAD_POT_VALUE_CENTS, RES_JACKPOT_STATUS, RES_CLIENTS_IN, RES_CLIENTS_OUT, "
   "RES_CLIENTS_WIN, RES_CLIENTS_TIMEOUT, RES_RESULT, RES_CAPTION from J_STATUS2(?)",
   {0},
   {{"RES_POT_VALUE_CENTS", soci::dt_long_long}, {"RES_JACKPOT_STATUS", soci::dt_string}},
   {{"9950", "COUNTING"}, {"500", "DISABLED"}}},
  {"J_STATUS2 of a missing level",
   LEVEL1_SETUP,
   "select RES_POT_VALUE_CENTS, RES_RELOAD_POT_VALUE_CENTS, RES_JACKPOT_STATUS, RES_CLIENTS_IN, RES_CLIENTS_OUT, "
   "RES_CLIENTS_WIN, RES_CLIENTS_TIMEOUT, RES_RESULT, RES_CAPTION from J_STATUS2(?)",
   {3},
   {},
   {}},
  {"the live levels, finished phases left out",
   LEVEL1_SETUP,
   "select STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 "
   "00:00', LAST_UPDATE), JACKPOT_ID from JACKPOT_PHASE_DATA where JACKPOT_ID not like 'LEVEL%\\_%' escape '\\' "
   "order by JACKPOT_ID",
   {},
   {{"STATUS", soci::dt_string},
    {"POT_VALUE_MONEY", soci::dt_double},
    {"POT_RELOAD_MONEY", soci::dt_double},
    {"DESCRIPTION", soci::dt_string},
    {"DATEDIFF", soci::dt_double},
    {"JACKPOT_ID", soci::dt_string}},
   {{"COUNTING", "99.5000", "0.0000", "Last bet by X", "1767323045678.0000", "LEVEL1"},
    {"DISABLED", "5.0000", "1.0000", "", "1767323045678.0000", "LEVEL2"}}},
  {"a level's finished phases, newest first",
   LEVEL1_SETUP,
   "SELECT POT_VALUE_MONEY, JACKPOT_ID, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', LAST_UPDATE), "
   "DESCRIPTION, POT_RELOAD_MONEY FROM JACKPOT_PHASE_DATA WHERE STATUS='COMPLETED' AND JACKPOT_ID like 'LEVEL1_%' "
   "ORDER BY LAST_UPDATE DESC",
   {},
   {{"POT_VALUE_MONEY", soci::dt_double}, {"JACKPOT_ID", soci::dt_string}, {"DATEDIFF", soci::dt_double}},
   {{"30.0000", "LEVEL1_2", "1767352953000.0000"}, {"20.0000", "LEVEL1_1", "1767262830000.0000"}}},
  {"finished phases as text, winner cut from the description",
   LEVEL1_SETUP,
   HISTORY_TEXT_SELECT +
     ", trim(substring(DESCRIPTION FROM position('by' in DESCRIPTION) + 2 FOR(position('with' in DESCRIPTION) - "
     "position('by' in DESCRIPTION)) - 2)) \t\t  as DESCRIPTION from JACKPOT_PHASE_DATA where STATUS = 'COMPLETED' "
     "and JACKPOT_ID like 'LEVEL1_%' ORDER BY LAST_UPDATE descending;",
   {},
   {{"POT_VALUE", soci::dt_long_long}, {"LAST_UPDATE2", soci::dt_string}, {"DESCRIPTION", soci::dt_string}},
   {{"3000", "2026-01-02 11:22", "PLAYER_2"}, {"2000", "2026-01-01 10:20", "PLAYER_1"}}},
  {"finished phases as text, description up to the pot",
   LEVEL1_SETUP,
   HISTORY_TEXT_SELECT +
     ", substring(DESCRIPTION FROM 1 FOR position('.', DESCRIPTION, position('.' in DESCRIPTION)+1))||' '|| iif "
     "(position('Players' in DESCRIPTION) > 0,substring(DESCRIPTION FROM position('Players' in DESCRIPTION)), '') as "
     "DESCRIPTION from JACKPOT_PHASE_DATA where STATUS='COMPLETED' ORDER BY LAST_UPDATE descending;",
   {},
   {{"POT_VALUE", soci::dt_long_long}, {"DESCRIPTION", soci::dt_string}},
   {{"3000", "Jackpot LEVEL1 won by PLAYER_2 with 30.00. Players: 4"},
    {"2000", "Jackpot LEVEL1 won by PLAYER_1 with 20.00. Players: 1"}}},
  {"the last win, when there is none",
   LEVEL1_SETUP,
   "SELECT jd.POT_VALUE, jc.CLIENT_IP, jc.JACKPOT_ID FROM JACKPOT_CLIENTS jc, (SELECT FIRST 1 JACKPOT_ID, "
   "cast(POT_VALUE_MONEY*100 as bigint) as POT_VALUE FROM JACKPOT_PHASE_DATA WHERE STATUS='WIN' ORDER BY "
   "LAST_UPDATE descending) jd WHERE jc.JACKPOT_ID = jd.JACKPOT_ID AND jc.STATUS='WIN'",
   {},
   {},
   {}},
  {"a level's row exists",
   LEVEL1_SETUP,
   "SELECT * FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID=?",
   {std::string("LEVEL1")},
   {{"JACKPOT_ID", soci::dt_string}},
   {{"LEVEL1"}}},
};

// Cases without setup expect LEVEL1 to be missing, so they hold only while no rows of an earlier
// case are left for them to see.
TEST_F(JackpotSql, CallerReadsReturnTheColumnsTheyExpect) { RunReadCases(sql, READ_CASES); }

// A Firebird procedure gives rows to a select only if it suspends, and these are all called with a
// select. A procedure newly called that way belongs in this list.
TEST_F(JackpotSql, ProceduresFitTheWayTheyAreCalled)
{
  ExpectSelectable(sql, {"GET_PARAM", "SET_PARAM", "J_BET", "J_GAMBLE", "J_GAMBLE2", "J_ON_OFF", "J_RESET",
                         "J_RELOAD_TO_VALUE", "J_STATUS", "J_STATUS2", "J_ADD_TO_POT"});
}

// The amount is written as a literal with twelve decimals, while the column keeps four:
// 123.450000000000 has to be accepted and read back as 123.4500.
TEST_F(JackpotSql, PotSetToAValueWithTwelveDecimals)
{
  // Index 3 is the insert of the LEVEL1 row; the settings before it are not needed for a plain
  // update.
  Execute(sql, LEVEL1_SETUP[3]);
  Execute(sql, "update JACKPOT_PHASE_DATA set POT_VALUE_MONEY=123.450000000000 where JACKPOT_ID='LEVEL1';");
  EXPECT_EQ(Level("LEVEL1").Text(0, "POT_VALUE_MONEY"), "123.4500");
  sql.commit();
}

TEST_F(JackpotSql, ContributionsFollowTheRuleOfTheWalletsCopy)
{
  SetUpLevel1();  // 2 % pot, 1 % reload, max pot 100
  // One bet against a level in a given state. Pots before the bet are numbers in money, the bet is
  // in cents, and the values after it are text with four decimals, as the money columns are read
  // back.
  struct Case
  {
    const char* name;
    const char* status;
    double pot;
    double reload;
    long long betCents;
    int result;
    const char* statusAfter;
    const char* potAfter;
    const char* reloadAfter;
  };
  // In the first case a bet of 50.00 gives 1.00 to the pot and 0.50 to the reload pot. The pot has
  // room for only 0.50 (99.5 to 100), so the other 0.50 goes to the reload pot as well, which ends
  // at 1.00. A won level's pot is fixed, so 2.00 and 1.00 both go to the reload pot. Result 0
  // means the bet was counted, 1 that the level is disabled, 2 that there was nothing to add.
  const Case cases[] = {
    {"counting, capped at the maximum", "COUNTING", 99.5, 0, 5000, 0, "COUNTING", "100.0000", "1.0000"},
    {"counting below the maximum", "COUNTING", 10, 0, 10000, 0, "COUNTING", "12.0000", "1.0000"},
    {"a new phase starts counting", "RESET", 10, 0, 10000, 0, "COUNTING", "12.0000", "1.0000"},
    {"won: all into the reload pot", "WON", 50, 0, 10000, 0, "WON", "50.0000", "3.0000"},
    {"disabled takes nothing", "DISABLED", 50, 0, 10000, 1, "DISABLED", "50.0000", "0.0000"},
    {"nothing to add", "COUNTING", 50, 0, 0, 2, "COUNTING", "50.0000", "0.0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger of 100 is reached in the capped case, yet the status stays COUNTING: a bet only
    // fills the pot, and winning is left to the gamble.
    SetLevel("LEVEL1", c.status, c.pot, c.reload, 100);
    // The quote in the player's name checks that such a name passes through the procedure and into
    // the description unchanged.
    EXPECT_EQ(
      QueryInt(sql, "select RES_RESULT from J_BET(?,?,?)", {std::string("LEVEL1"), std::string("P'1"), c.betCents}),
      c.result);
    const SqlRows level = Level("LEVEL1");
    EXPECT_EQ(level.Text(0, "STATUS"), c.statusAfter);
    EXPECT_EQ(level.Text(0, "POT_VALUE_MONEY"), c.potAfter);
    EXPECT_EQ(level.Text(0, "POT_RELOAD_MONEY"), c.reloadAfter);
    // Only a counted bet has to leave its player in the description; for the refused ones the text
    // is not checked.
    if (c.result == 0) {
      EXPECT_EQ(level.Text(0, "DESCRIPTION"), "Last bet by P'1");
    }
    // The settings were never committed, so the rollback removes them together with the level, and
    // they have to be made again for the next case.
    sql.rollback();
    SetUpLevel1();
  }
}

// Follows one phase from just below its trigger to the win and into the next phase. Two players
// bet, so that the loser's status and the number of players can be checked too.
TEST_F(JackpotSql, AWinFinishesThePhaseAndStartsTheNextFromTheReloadPot)
{
  SetUpLevel1();
  SetLevel("LEVEL1", "COUNTING", 95, 12, 96);
  // A bet of 10.00 adds 0.20 to the pot and 0.10 to the reload pot: 95.2 and 12.1. The trigger is
  // 96, so the gamble that follows must not win.
  EXPECT_EQ(
    QueryInt(sql, "select RES_RESULT from J_BET(?,?,?)", {std::string("LEVEL1"), std::string("PLAYER_2"), 1000LL}),
    0);  // pot 95.2
  EXPECT_EQ(Gamble("LEVEL1", "PLAYER_2").Text(0, "RES_RESULT"), "0");
  EXPECT_EQ(
    QueryInt(sql, "select RES_RESULT from J_BET(?,?,?)", {std::string("LEVEL1"), std::string("PLAYER_1"), 5000LL}),
    0);  // pot 96.2, reload 12.6
  // 96.2 is past the trigger of 96, and the whole pot is paid, not just the trigger amount: 9620
  // cents.
  const SqlRows win = Gamble("LEVEL1", "PLAYER_1");
  EXPECT_EQ(win.Text(0, "RES_RESULT"), "2");
  EXPECT_EQ(win.Text(0, "RES_WIN_CENTS"), "9620");

  // The live row keeps the id LEVEL1. The reload pot of 12.6 has become the new pot and is itself
  // back at zero.
  const SqlRows live = Level("LEVEL1");
  EXPECT_EQ(live.Text(0, "STATUS"), "RESET");
  EXPECT_EQ(live.Text(0, "POT_VALUE_MONEY"), "12.6000");
  EXPECT_EQ(live.Text(0, "POT_RELOAD_MONEY"), "0.0000");
  // The finished phase is a row of its own, with the pot as it was won.
  const SqlRows history = Query(sql,
                                "select JACKPOT_ID, POT_VALUE_MONEY, DESCRIPTION from JACKPOT_PHASE_DATA "
                                "where STATUS='COMPLETED'");
  ASSERT_EQ(history.rows.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix; the
  // suffix after it is left open.
  EXPECT_EQ(history.Text(0, "JACKPOT_ID").rfind("LEVEL1_", 0), 0u);
  EXPECT_EQ(history.Text(0, "POT_VALUE_MONEY"), "96.2000");
  EXPECT_EQ(history.Text(0, "DESCRIPTION"), "Jackpot LEVEL1 won by PLAYER_1 with 96.20. Players: 2");
  // Sorted by name, so row 0 is PLAYER_1, the winner, and row 1 is PLAYER_2.
  const SqlRows players = Query(sql, "select CLIENT_IP, STATUS from JACKPOT_CLIENTS order by CLIENT_IP");
  ASSERT_EQ(players.rows.size(), 2u);
  EXPECT_EQ(players.Text(0, "STATUS"), "WIN");
  EXPECT_EQ(players.Text(1, "STATUS"), "OUT");
  // The next phase has a trigger of its own within the level's pots.
  const double trigger =
    std::stod(*Query(sql, "select TRIGGER_MONEY from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL1'").rows.at(0).at(0));
  // The trigger is drawn anew, so only its limits can be checked: the level's minimum and maximum
  // pot.
  EXPECT_GE(trigger, 10.0);
  EXPECT_LE(trigger, 100.0);
  sql.commit();
}

// In each case the pot of 50 is above the trigger of 40, so the amounts alone would win; the mode,
// the hours or the status decide whether the gamble does.
TEST_F(JackpotSql, LevelsThatCannotBeWonNow)
{
  SetUpLevel1();
  // Minutes since midnight in UTC, from 0 to 1439. The windows are placed around this value and
  // their edges lie at least an hour away from it, so the time the test takes does not change a
  // result.
  const auto nowMinutes = static_cast<int>(
    std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now().time_since_epoch()).count() %
    1440);
  // Turns a minute count into "HH:MM", wrapping round midnight in both directions.
  auto hhmm = [](int minutes) {
    char text[8];
    // In C++ the remainder of a negative number is negative, hence the second step. At 00:10 the
    // window opens at 10 - 60 = -50, which becomes 1390, or "23:10", and it closes at "01:10": a
    // window may run over midnight.
    minutes = ((minutes % 1440) + 1440) % 1440;
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    return std::string(text);
  };
  struct Case
  {
    const char* name;
    const char* mode;
    int fromOffset;  // minutes from now
    int toOffset;
    const char* result;
  };
  // Equal start and end hours stand for the whole day, not for an empty window, as the last case
  // shows.
  const Case cases[] = {
    {"random", "0", 0, 0, "2"},
    {"none", "-1", 0, 0, "0"},
    {"mystery inside its window", "2", -60, 60, "2"},
    {"mystery outside its window", "2", 120, 180, "0"},
    {"mystery with the whole day", "2", 0, 0, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetParam("J_LEVEL1_MODE", c.mode);
    SetParam("J_LEVEL1_HOURS_FROM", hhmm(nowMinutes + c.fromOffset));
    SetParam("J_LEVEL1_HOURS_TO", hhmm(nowMinutes + c.toOffset));
    SetLevel("LEVEL1", "COUNTING", 50, 0, 40);
    EXPECT_EQ(Gamble("LEVEL1", "P").Text(0, "RES_RESULT"), c.result);
    sql.rollback();
    SetUpLevel1();
  }
  // A level without pots to draw a trigger from, and a disabled one.
  SetParam("J_LEVEL1_MIN_POT", "0");
  SetParam("J_LEVEL1_MAX_POT", "0");
  // The last rollback removed the level, so this reset creates it again, now with both pot limits
  // at 0. It succeeds, but there is no range to draw a trigger from, and the gamble cannot win.
  EXPECT_EQ(QueryInt(sql, "select RES_RESULT from J_RESET(?)", {std::string("LEVEL1")}), 0);
  EXPECT_EQ(Gamble("LEVEL1", "P").Text(0, "RES_RESULT"), "0");
  // Puts back a trigger of 40 under a pot of 50, so that only the status stands in the way of a
  // win.
  SetLevel("LEVEL1", "DISABLED", 50, 0, 40);
  EXPECT_EQ(Gamble("LEVEL1", "P").Text(0, "RES_RESULT"), "0");
  sql.rollback();
}

TEST_F(JackpotSql, ResetCreatesTheRowOfASetUpLevelOnly)
{
  // Without settings for the level the reset answers 1 and must not leave a row behind, which the
  // next check confirms.
  EXPECT_EQ(QueryInt(sql, "select RES_RESULT from J_RESET(?)", {std::string("LEVEL1")}), 1);
  EXPECT_TRUE(Query(sql, "SELECT * FROM JACKPOT_PHASE_DATA WHERE JACKPOT_ID=?", {std::string("LEVEL1")}).rows.empty());
  SetUpLevel1();
  const SqlRows created = Query(sql, "select RES_RESULT, RES_CAPTION from J_RESET(?)", {std::string("LEVEL1")});
  EXPECT_EQ(created.Text(0, "RES_RESULT"), "0");
  EXPECT_EQ(created.Text(0, "RES_CAPTION"), "Jackpot LEVEL1 created");
  SqlRows level = Level("LEVEL1");
  EXPECT_EQ(level.Text(0, "STATUS"), "RESET");
  EXPECT_EQ(level.Text(0, "POT_VALUE_MONEY"), "10.0000");  // the initial reload value
  // A reset of a disabled level keeps it disabled and forgets its players.
  SetLevel("LEVEL1", "DISABLED", 70, 5, 80);
  Execute(sql, "insert into JACKPOT_CLIENTS values ('LEVEL1', 'P', 'IN', 1, CURRENT_TIMESTAMP)");
  EXPECT_EQ(QueryInt(sql, "select RES_RESULT from J_RESET(?)", {std::string("LEVEL1")}), 0);
  // Read again, since the earlier result still holds the row from before this reset.
  level = Level("LEVEL1");
  EXPECT_EQ(level.Text(0, "STATUS"), "DISABLED");
  EXPECT_EQ(level.Text(0, "POT_VALUE_MONEY"), "10.0000");
  // The 5 in the reload pot is dropped, not moved into the pot as it is after a win: the pot goes
  // from 70 to the initial 10.
  EXPECT_EQ(level.Text(0, "POT_RELOAD_MONEY"), "0.0000");
  EXPECT_EQ(QueryInt(sql, "select count(*) from JACKPOT_CLIENTS"), 0);
  sql.commit();
}

TEST_F(JackpotSql, SwitchingALevelOffAndOn)
{
  SetUpLevel1();
  SetLevel("LEVEL1", "COUNTING", 50, 0, 90);
  const std::string onOff = "select RES_RESULT, RES_CAPTION from J_ON_OFF(?,?)";
  EXPECT_EQ(QueryInt(sql, onOff, {std::string("LEVEL1"), 0}), 0);
  EXPECT_EQ(Level("LEVEL1").Text(0, "STATUS"), "DISABLED");
  // While the level is off, a bet is answered with 1, the same code as in the contribution cases.
  EXPECT_EQ(QueryInt(sql, "select RES_RESULT from J_BET(?,?,?)", {std::string("LEVEL1"), std::string("P"), 100LL}), 1);
  EXPECT_EQ(QueryInt(sql, onOff, {std::string("LEVEL1"), 1}), 0);
  // Switching on resumes counting.
  EXPECT_EQ(Level("LEVEL1").Text(0, "STATUS"), "COUNTING");
  // A level without a row gives -1 here, where J_RESET answers 1 for one that is not set up.
  EXPECT_EQ(QueryInt(sql, onOff, {std::string("LEVEL9"), 1}), -1);
  sql.commit();
}
}  // namespace
