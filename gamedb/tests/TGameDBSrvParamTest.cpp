// TGameDBSrv's statements and the parameters of the table CONFIGURATION, against the real
// server.
#include "gamedb/TGameDBSrv.h"

#include "config/TParamMan.h"
#include "gamedb/tests/GameDBSrvFixture.h"
#include "gamedb/tests/SqlRows.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

using gamedb::testing::Execute;
using gamedb::testing::LinesHolding;
using gamedb::testing::Query;
using gamedb::testing::QueryInt;
using gamedb::testing::SrvOnFreshDatabase;

namespace
{
// Checks TGameDBSrv's bound statements, its reads and writes of parameters by client and name, and
// the machine ID it derives from the database. The tests set parameters through srv and look at
// the outcome through srv or directly in CONFIGURATION and CONFIGURATION_LOG through sql, before
// the closing rollback takes the rows back. A read tries the client's own key first, then its
// group, then GLOBAL, so what a test finds depends on the rows set for all three. Rules and the
// application's parameter manager live outside the database, where a rollback does not reach them.
class GameDBSrvParams : public ::testing::Test
{
 protected:
  SrvOnFreshDatabase fresh;
  TGameDBSrv& srv = fresh.srv;
  soci::session& sql = fresh.sql;

  // Counts the rows the database was made with too, so for CONFIGURATION the tests compare with a
  // count taken earlier. The table name is joined into the text because a parameter can only stand
  // for a value.
  long long Count(const std::string& table) { return QueryInt(sql, "select count(*) from " + table); }
  // Reads the row of exactly this client, without the fallback to group or GLOBAL that
  // _GetParamForIP has. A missing row gives "<no row>", which differs from the "<null>" of an
  // empty column.
  std::string Stored(const std::string& client, const std::string& name, const std::string& column)
  {
    const auto rows =
      Query(sql, "select " + column + " from CONFIGURATION where CLIENT_IP=? and ATTR_NAME=?", {client, name});
    return rows.rows.empty() ? "<no row>" : rows.Text(0, column);
  }
};

// Needs no database, so it runs without the fixture. Apostrophes that are doubled already are
// doubled again ('' becomes ''''), so a text may be escaped only once.
TEST(GameDBSrvStatic, EscapeFirebirdStringDoublesEachApostrophe)
{
  const std::pair<std::string, std::string> cases[] = {
    {"", ""},       {"plain", "plain"},    {"O'Brien", "O''Brien"},
    {"''", "''''"}, {"'a'b'", "''a''b''"}, {"\"quoted\"", "\"quoted\""},
  };
  for (const auto& [given, expected] : cases) {
    // The text is changed in place, so the constant case is copied first.
    std::string text = given;
    TGameDBSrv::EscapeFirebirdString(text);
    EXPECT_EQ(text, expected) << given;
  }
}

TEST_F(GameDBSrvParams, SqlExecuteRunsBoundStatementsAndLogsRefusedOnes)
{
  using V = TGameDBSrv::BoundValue;
  EXPECT_TRUE(srv.SQLExecute("insert into DIGITAL_COUNTERS values (?, ?, ?, NULL)",
                             {V::Text("it's \"Ωμέγα\""), V::Int64(12), V::Int64(-5)}));
  // Finding the row by the same bound text shows that quotes and Greek letters arrived unchanged.
  EXPECT_EQ(
    QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=?", {std::string("it's \"Ωμέγα\"")}), -5);
  EXPECT_TRUE(srv.SQLExecute("update DIGITAL_COUNTERS set COUNTING_FROM=? where COUNTER_INDEX=12", {V::Null()}));
  // A statement that matches no row still counts as carried out.
  EXPECT_TRUE(srv.SQLExecute("delete from DIGITAL_COUNTERS where CLIENT_IP='nobody'"));

  // A refused statement is reported by the return value and a log line, not by an exception.
  EXPECT_FALSE(srv.SQLExecute("update NO_SUCH_TABLE set X=1"));
  EXPECT_FALSE(LinesHolding("Statement update NO_SUCH_TABLE set X=1 error: ").empty());
  // A refused statement leaves the transaction usable, with the earlier work in it.
  EXPECT_EQ(Count("DIGITAL_COUNTERS"), 1);
  sql.rollback();
}

TEST_F(GameDBSrvParams, NamesOfFortyCharactersReachTheProceduresLongerOnesNothing)
{
  const std::string name40(40, 'N');
  const std::string name41(41, 'N');
  // The database already holds parameters, so only the difference counts.
  const long long params = Count("CONFIGURATION");

  // Returns the value as stored, which is how the refusal of the longer name shows below as an
  // empty text.
  EXPECT_EQ(srv._SetParam("PLAYER_1", "tester", name40, "v40", "c", "d", 11, true), "v40");
  const Parameter read40 = srv._GetParamForIP("PLAYER_1", name40, 11);
  ASSERT_FALSE(read40.IsNull());
  EXPECT_EQ(read40.GetRawDomain(), "PLAYER_1");
  EXPECT_EQ(read40.Value(), "v40");

  EXPECT_EQ(srv._SetParam("PLAYER_1", "tester", name41, "v41", "c", "d", 11, true), "");
  ::testing::internal::CaptureStdout();
  const Parameter read41 = srv._GetParamForIP("PLAYER_1", name41, 11);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(read41.IsNull());
  EXPECT_EQ(read41.GetRawDomain(), "");

  // Neither reading nor storing works for this name, yet the result is not null: client, caption
  // and description come from the arguments.
  const Parameter made41 = srv._GetOrSetParam("PLAYER_1", name41, "default", "Caption", "Description");
  EXPECT_FALSE(made41.IsNull());
  EXPECT_EQ(made41.GetRawDomain(), "PLAYER_1");
  EXPECT_EQ(made41.Value(), "");  // what SET_PARAM gave, not the default
  EXPECT_EQ(made41.Caption(), "Caption");
  EXPECT_EQ(made41.Description(), "Description");

  // Only the name of 40 characters added a row; both attempts to store the longer one left
  // nothing.
  EXPECT_EQ(Count("CONFIGURATION"), params + 1);
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION_LOG where CHANGED_BY='tester'"), 1);
  sql.rollback();
}

TEST_F(GameDBSrvParams, SetParamBindsEmptyCaptionsAsNullAndNoChangeLogWhenAsked)
{
  EXPECT_EQ(srv._SetParam("PLAYER_2", "tester", "NICKNAME", "Bob", "", "", 11, true), "Bob");
  EXPECT_EQ(Stored("PLAYER_2", "NICKNAME", "ATTR_CAPTION"), "<null>");
  EXPECT_EQ(Stored("PLAYER_2", "NICKNAME", "ATTR_DESCRIPTION"), "<null>");
  EXPECT_EQ(Stored("PLAYER_2", "NICKNAME", "ATTR_LANG_ID"), "11");

  // Without a change log the given text is replaced by NOCHANGELOG, which logs nothing.
  EXPECT_EQ(srv._SetParam("PLAYER_2", "tester", "NICKNAME", "Rob", "Nick", "The nickname", 11, false), "Rob");
  EXPECT_EQ(Stored("PLAYER_2", "NICKNAME", "ATTR_CAPTION"), "Nick");
  EXPECT_EQ(Stored("PLAYER_2", "NICKNAME", "ATTR_STRING_VALUE"), "Rob");
  // Two writes but one entry: only the first was made with the change log on.
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION_LOG where CLIENT_IP='PLAYER_2'"), 1);
  sql.rollback();
}

TEST_F(GameDBSrvParams, ReadsFindTheKeyItsGroupOrTheGlobalDomainWithTheNamesRule)
{
  // WHERE is stored at all three levels with different values, so the value read tells which level
  // answered. ONLY_GLOBAL exists at the last one alone.
  srv._SetParam("GLOBAL", "t", "WHERE", "global", "", "", 11, false);
  srv._SetParam("PLAYER", "t", "WHERE", "group", "Where", "Where it is", 11, false);
  srv._SetParam("PLAYER_7", "t", "WHERE", "own", "", "", 11, false);
  srv._SetParam("GLOBAL", "t", "ONLY_GLOBAL", "g", "", "", 11, false);
  ParameterRule readOnly;
  readOnly.restrictions = 1;
  // The rule is kept by the parameter's name and not by client, so it must come with the value
  // whichever domain supplies it.
  duziv_sdl2::TParamMan::Limits()[JsonPathPattern(JsonPath("WHERE"))] = readOnly;

  struct Case
  {
    const char* client;
    const char* name;
    const char* domain;  // nullptr: a null parameter
    const char* value;
  };
  // PLAYER_7 has its own row; PLAYER_8 has none and gets that of PLAYER; KIOSK has neither and
  // gets that of GLOBAL.
  const Case cases[] = {
    {"PLAYER_7", "WHERE", "PLAYER_7", "own"}, {"PLAYER_8", "WHERE", "PLAYER", "group"},
    {"KIOSK", "WHERE", "GLOBAL", "global"},   {"PLAYER_7", "ONLY_GLOBAL", "GLOBAL", "g"},
    {"PLAYER_7", "MISSING", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.name);
    ::testing::internal::CaptureStdout();
    const Parameter param = srv._GetParamForIP(c.client, c.name, 11);
    // A missing parameter is no database incompatibility.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Must stop the test on a mismatch, since the checks below read a parameter that is there.
    ASSERT_EQ(param.IsNull(), c.domain == nullptr);
    if (c.domain != nullptr) {
      EXPECT_EQ(param.GetRawDomain(), c.domain);
      EXPECT_EQ(param.Value(), c.value);
      EXPECT_EQ(param.Rule().restrictions, std::string(c.name) == "WHERE" ? 1 : 0);
    }
  }
  // Caption and description come from the same row as the value: only PLAYER's row has them.
  const Parameter group = srv._GetParamForIP("PLAYER_9", "WHERE", 11);
  EXPECT_EQ(group.Caption(), "Where");
  EXPECT_EQ(group.Description(), "Where it is");
  sql.rollback();
}

TEST_F(GameDBSrvParams, GetOrSetReadsAnExistingParameterOrStoresTheDefault)
{
  // Stored without a change log, so the count of 0 below shows that reading an existing parameter
  // writes nothing.
  srv._SetParam("PLAYER_4", "t", "LOCALE", "de_de", "", "", 11, false);
  const Parameter existing = srv._GetOrSetParam("PLAYER_4", "LOCALE", "en_us", "Locale", "");
  EXPECT_EQ(existing.Value(), "de_de");
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION_LOG"), 0);

  // Without an application the change log names the empty client ID.
  const Parameter made = srv._GetOrSetParam("PLAYER_5", "LOCALE", "en_us", "Locale", "The locale");
  EXPECT_EQ(made.GetRawDomain(), "PLAYER_5");
  EXPECT_EQ(made.Value(), "en_us");
  EXPECT_EQ(made.Caption(), "Locale");
  EXPECT_FALSE(made.Rule());
  EXPECT_EQ(Stored("PLAYER_5", "LOCALE", "ATTR_STRING_VALUE"), "en_us");
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION_LOG where CLIENT_IP='PLAYER_5' and CHANGED_BY=''"), 1);

  // With one, its client ID.
  duziv_sdl2::TParamMan manager;
  manager.SetClientID("WALLET_1");
  duziv_sdl2::SetAppParamMan(&manager);
  srv._GetOrSetParam("PLAYER_6", "LOCALE", "en_us", "", "");
  EXPECT_EQ(
    QueryInt(sql, "select count(*) from CONFIGURATION_LOG where CLIENT_IP='PLAYER_6' and CHANGED_BY='WALLET_1'"), 1);
  // The manager is a local object, so the pointer to it must be withdrawn before the test returns
  // and destroys it.
  duziv_sdl2::SetAppParamMan(nullptr);
  sql.rollback();
}

TEST_F(GameDBSrvParams, ClientKeysAreBoundWhateverTheyHold)
{
  // An apostrophe, a double quote and letters outside ASCII in one key, used both as the client
  // and as the one who made the change.
  const std::string kiosk = "Kiosk 'O\"Ωμέγα";
  EXPECT_EQ(srv._SetParam(kiosk, kiosk, "PASS'WORD", "it's", "cap'", "desc\"", 11, true), "it's");
  const Parameter param = srv._GetParamForIP(kiosk, "PASS'WORD", 11);
  EXPECT_EQ(param.GetRawDomain(), kiosk);
  EXPECT_EQ(param.Value(), "it's");
  EXPECT_EQ(param.Caption(), "cap'");
  EXPECT_EQ(param.Description(), "desc\"");
  EXPECT_EQ(srv._DeleteParam(kiosk, "PASS'WORD"), 0);
  // No group or GLOBAL row has this name, so nothing stands in for the deleted one.
  EXPECT_TRUE(srv._GetParamForIP(kiosk, "PASS'WORD", 11).IsNull());
  sql.rollback();
}

TEST_F(GameDBSrvParams, DeletingParameters)
{
  for (const char* client : {"PLAYER_1", "PLAYER_2"}) {
    srv._SetParam(client, "t", "GONE", "1", "", "", 11, false);
    srv._SetParam(client, "t", "KEPT", "1", "", "", 11, false);
  }
  EXPECT_EQ(srv._DeleteParam("PLAYER_1", "KEPT"), 0);
  EXPECT_EQ(srv._DeleteParam("PLAYER_1", "KEPT"), 0);  // nothing left to delete is no error
  // Deleting for one client leaves the same name of another alone.
  EXPECT_EQ(Stored("PLAYER_2", "KEPT", "ATTR_STRING_VALUE"), "1");
  // This one goes by name only and removes the rows of both clients.
  EXPECT_EQ(srv.ClearAllParamsWithName("GONE"), 0);
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION where ATTR_NAME='GONE'"), 0);
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION where ATTR_NAME='KEPT'"), 1);
  sql.rollback();
}

TEST_F(GameDBSrvParams, ParamIntReadsTheLeadingNumber)
{
  struct Case
  {
    const char* value;  // nullptr: no such parameter
    long expected;
  };
  // A missing parameter and an empty value both give 0. Blanks in front are skipped, and reading
  // stops at the first character that is not a digit, so "42abc" is 42.
  const Case cases[] = {{nullptr, 0}, {"", 0}, {"42", 42}, {"42abc", 42}, {"  17", 17}, {"-8", -8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<missing>");
    // Removes the value of the case before, so the missing case holds wherever it stands in the
    // list.
    srv._DeleteParam("PLAYER_3", "NUMBER");
    if (c.value) srv._SetParam("PLAYER_3", "t", "NUMBER", c.value, "", "", 11, false);
    EXPECT_EQ(srv.GetParamIntForIP("PLAYER_3", "NUMBER"), c.expected);
  }
  srv._SetParam("PLAYER_3", "t", "NUMBER", "abc", "", "", 11, false);
  // Text without a leading number is not taken for 0: the caller must expect an exception.
  EXPECT_THROW(srv.GetParamIntForIP("PLAYER_3", "NUMBER"), std::invalid_argument);
  // More digits than the 19 that a 64-bit long can hold.
  srv._SetParam("PLAYER_3", "t", "NUMBER", "99999999999999999999999", "", "", 11, false);
  EXPECT_THROW(srv.GetParamIntForIP("PLAYER_3", "NUMBER"), std::out_of_range);
  sql.rollback();
}

TEST_F(GameDBSrvParams, DeleteKeyTakesALikePatternForEveryClient)
{
  const char* names[] = {"J_LEVEL1", "J_LEVEL2", "JXLEVEL3", "it's_x", "OTHER"};
  // Five names for two clients make ten rows, so each name that matches takes away two.
  for (const char* client : {"GLOBAL", "PLAYER_1"})
    for (const char* name : names) srv._SetParam(client, "t", name, "1", "", "", 11, false);
  const long long before = Count("CONFIGURATION");

  // Both patterns are refused with -1 before anything is deleted, as the unchanged count shows.
  EXPECT_EQ(srv.DeleteKey("J%"), -1);
  EXPECT_EQ(srv.DeleteKey(""), -1);
  EXPECT_EQ(Count("CONFIGURATION"), before);
  // The escaped underscore is a literal one: JXLEVEL3 stays.
  EXPECT_EQ(srv.DeleteKey("J\\_%"), 0);
  // J_LEVEL1 and J_LEVEL2 for two clients: 2 * 2 = 4 rows.
  EXPECT_EQ(Count("CONFIGURATION"), before - 4);
  EXPECT_EQ(QueryInt(sql, "select count(*) from CONFIGURATION where ATTR_NAME='JXLEVEL3'"), 2);
  // An apostrophe is part of the pattern, not of the statement.
  EXPECT_EQ(srv.DeleteKey("it's%"), 0);
  // Two more rows, it's_x of both clients: 4 + 2 = 6.
  EXPECT_EQ(Count("CONFIGURATION"), before - 6);
  EXPECT_EQ(srv.DeleteKey("xy\\"), -2);  // a pattern ending in the escape character is refused
  sql.rollback();
}

TEST_F(GameDBSrvParams, MachineIdComesFromSymNodeOrTheGlobalName)
{
  // The game database is made with DORERUDA_NAME and without SYM_NODE.
  EXPECT_EQ(srv.GetMachineID(), "DORERUDA");
  sql.commit();
  Execute(sql, "create table SYM_NODE (NODE_ID varchar(50), NODE_GROUP_ID varchar(50))");
  // Firebird lets rows be inserted into a new table only after its creation is committed. The
  // closing rollback therefore takes back the rows but not the table.
  sql.commit();
  EXPECT_EQ(srv.GetMachineID(), "DORERUDA");
  // A node of another group than client does not count, so the global name still answers.
  Execute(sql, "insert into SYM_NODE values ('server-0', 'master')");
  EXPECT_EQ(srv.GetMachineID(), "DORERUDA");
  // A client node with an empty ID is passed over in the same way.
  Execute(sql, "insert into SYM_NODE values ('', 'client')");
  EXPECT_EQ(srv.GetMachineID(), "DORERUDA");
  // Leaves a single client row after the next insert, so it is clear which node answers.
  Execute(sql, "delete from SYM_NODE where NODE_GROUP_ID='client'");
  Execute(sql, "insert into SYM_NODE values ('terminal-12', 'client')");
  EXPECT_EQ(srv.GetMachineID(), "terminal-12");
  Execute(sql, "delete from SYM_NODE");
  // With neither a node nor the global name left, the ID is empty.
  Execute(sql, "delete from CONFIGURATION where ATTR_NAME='DORERUDA_NAME'");
  EXPECT_EQ(srv.GetMachineID(), "");
  sql.rollback();
}
}  // namespace
