// The game database made from sql/game.sql, driven with the statements its callers run,
// bound the way they bind them.
#include "gamedb/tests/CallerCases.h"
#include "gamedb/tests/FreshDatabase.h"
#include "gamedb/tests/SqlRows.h"

#include <soci/firebird/soci-firebird.h>
#include <soci/soci.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

using gamedb::testing::ANY;
using gamedb::testing::EDatabaseKind;
using gamedb::testing::Execute;
using gamedb::testing::ExpectExecutable;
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
// Googletest builds a new fixture object for each TEST_F, so every test starts on a database of
// its own and may commit without disturbing the others. Cases that share one test share its
// database too, which is why the table-driven tests below roll back after each case.
class GameSql : public ::testing::Test
{
 protected:
  // Declared first so it is dropped after the session has closed.
  FreshDatabase db{EDatabaseKind::Game};
  // The one connection most tests use. No test begins a transaction itself: the session has one
  // open whenever a statement runs, and commit or rollback only marks where it ends. Until then
  // the session sees its own uncommitted rows, while another connection does not.
  soci::session sql{soci::firebird, db.ConnectString()};
};

// Milliseconds since 1970-01-01 UTC, cut to whole milliseconds. The origin is the same as in the
// DATEDIFF expressions of the statements, so the two numbers can be compared directly.
long long NowEpochMs()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
    .count();
}

// Reads one counter in the session's current transaction, so changes not yet committed are
// included. The callers ask only for a counter that an earlier step has credited.
long long Counter(soci::session& sql, const std::string& client, int index)
{
  return QueryInt(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP=? and COUNTER_INDEX=?",
                  {client, index});
}

// The parentheses matter: with braces the string would be made from a list of two characters, not
// from 40 times 'N'. It stands above READ_CASES because that table joins it into a statement, and
// objects of one source file are initialised in the order they are defined.
const std::string FORTY_CHARACTER_NAME(40, 'N');

// The statements are those of the connection's parameter, counter, money, registry, game,
// command and message operations, of the credit transfer, of player loading and migration.
const std::vector<ReadCase> READ_CASES = {
  {"GET_PARAM finds the value of the key itself",
   {"insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE, ATTR_CAPTION, ATTR_DESCRIPTION) "
    "values ('PLAYER_3', 'LOCALE', 'de_de', 'Locale', 'The locale')"},
   "SELECT * from GET_PARAM(?,?,?)",
   {std::string("PLAYER_3"), std::string("LOCALE"), 11},
   {{"RESULT", soci::dt_integer},
    {"RES_STR_VALUE", soci::dt_string},
    {"RES_PARAM_CAPTION", soci::dt_string},
    {"RES_PARAM_DESCRIPTION", soci::dt_string}},
   {{"0", "de_de", "Locale", "The locale"}}},
  {"GET_PARAM falls back to the group domain",
   {"insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('PLAYER', 'LOCALE', 'fr_fr')"},
   "SELECT * from GET_PARAM(?,?,?)",
   {std::string("PLAYER_3"), std::string("LOCALE"), 11},
   {{"RESULT", soci::dt_integer}, {"RES_STR_VALUE", soci::dt_string}, {"RES_PARAM_CAPTION", soci::dt_string}},
   {{"1", "fr_fr", "<null>"}}},
  {"GET_PARAM falls back to GLOBAL, where the machine name is seeded",
   {},
   "SELECT * from GET_PARAM(?,?,?)",
   {std::string("GLOBAL"), std::string("DORERUDA_NAME"), 11},
   {{"RESULT", soci::dt_integer}, {"RES_STR_VALUE", soci::dt_string}},
   {{"0", "DORERUDA"}}},
  {"GET_PARAM of a key without group reaches GLOBAL",
   {},
   "SELECT * from GET_PARAM(?,?,?)",
   {std::string("KIOSK1"), std::string("DORERUDA_NAME"), 0},
   {{"RESULT", soci::dt_integer}, {"RES_STR_VALUE", soci::dt_string}},
   {{"2", "DORERUDA"}}},
  {"GET_PARAM of a missing parameter is one row with RESULT -1",
   {},
   "SELECT * from GET_PARAM(?,?,?)",
   {std::string("PLAYER_3"), std::string("NO_SUCH_PARAMETER"), 11},
   {{"RESULT", soci::dt_integer}, {"RES_STR_VALUE", soci::dt_string}},
   {{"-1", "<null>"}}},
  {"GET_PARAM takes a name of 40 characters",
   {"insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('GLOBAL', '" + FORTY_CHARACTER_NAME +
    "', 'long')"},
   "SELECT * from GET_PARAM(?,?,?)",
   {std::string("GLOBAL"), FORTY_CHARACTER_NAME, 11},
   {{"RESULT", soci::dt_integer}, {"RES_STR_VALUE", soci::dt_string}},
   {{"0", "long"}}},
  {"SET_PARAM returns the value it stored",
   {},
   "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
   {std::string("PLAYER_3"), std::string("DEVO"), std::string("LAST_COUNTER_RESET"),
    std::string("Last counter reset time"), std::string("The last time the attendant counters were reset"), 11LL,
    std::string("1700000000000")},
   {{"RES_STR_VALUE", soci::dt_string}},
   {{"1700000000000"}}},
  {"SET_PARAM takes NULL caption and description",
   {},
   "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)",
   {std::string("PLAYER_3"), std::string("NOCHANGELOG"), std::string("GAMEROUND_ID"), nullptr, nullptr, 11LL,
    std::string("")},
   {{"RES_STR_VALUE", soci::dt_string}},
   {{""}}},
  {"GET_DIGITAL_CNT gives value and counting-from time in epoch milliseconds",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 53, 40, TIMESTAMP '2026-01-02 03:04:05.678')"},
   "select RES_COUNTER_VALUE, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', RES_COUNTING_FROM) from "
   "GET_DIGITAL_CNT(?,?)",
   {std::string("PLAYER_3"), 53},
   {{"RES_COUNTER_VALUE", soci::dt_long_long}, {"DATEDIFF", soci::dt_double}},
   {{"40", "1767323045678.0000"}}},
  {"GET_DIGITAL_CNT gives no row for a missing counter",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 53, 40, NULL)"},
   "select RES_COUNTER_VALUE, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', RES_COUNTING_FROM) from "
   "GET_DIGITAL_CNT(?,?)",
   {std::string("PLAYER_3"), 54},
   {{"RES_COUNTER_VALUE", soci::dt_long_long}},
   {}},
  {"GET_DIGITAL_CNT passes a NULL counting-from time on",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 53, 7, NULL)"},
   "select RES_COUNTER_VALUE, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', RES_COUNTING_FROM) from "
   "GET_DIGITAL_CNT(?,?)",
   {std::string("PLAYER_3"), 53},
   {{"RES_COUNTER_VALUE", soci::dt_long_long}, {"DATEDIFF", soci::dt_double}},
   {{"7", "<null>"}}},
  {"GET_DIGITAL_CNT sums the keys a pattern matches",
   {"insert into DIGITAL_COUNTERS values ('TERMINAL_1', 53, 10, NULL)",
    "insert into DIGITAL_COUNTERS values ('TERMINAL_2', 53, 32, NULL)",
    "insert into DIGITAL_COUNTERS values ('PLAYER_1', 53, 1000, NULL)"},
   "select RES_COUNTER_VALUE from GET_DIGITAL_CNT('TERMINAL%', 53)",
   {},
   {{"RES_COUNTER_VALUE", soci::dt_long_long}},
   {{"42"}}},
  {"DEC_DIGITAL_CNT refuses to take more than the counter holds",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 11, 3, NULL)"},
   "select RESULT from DEC_DIGITAL_CNT(?, ?, ?, 0)",
   {std::string("PLAYER_3"), 11, 5LL},
   {{"RESULT", soci::dt_integer}},
   {{"1"}}},
  {"DEC_DIGITAL_CNT takes what the counter holds",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 11, 10, NULL)"},
   "select RESULT from DEC_DIGITAL_CNT(?, ?, ?, 0)",
   {std::string("PLAYER_3"), 11, 10LL},
   {{"RESULT", soci::dt_integer}},
   {{"0"}}},
  {"DEC_DIGITAL_CNT refuses a missing counter",
   {},
   "select RESULT from DEC_DIGITAL_CNT(?, ?, ?, 0)",
   {std::string("PLAYER_3"), 11, 1LL},
   {{"RESULT", soci::dt_integer}},
   {{"1"}}},
  {"the credit transfers generator",
   {},
   "SELECT GEN_ID( GEN_CREDIT_TRANSFERS, 1 ) FROM RDB$DATABASE",
   {},
   {{"GEN_ID", soci::dt_long_long}},
   {{ANY}}},
  {"global credit status without balances is NULL",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 300, 4, NULL)"},
   "select sum(COUNTER_VALUE) from DIGITAL_COUNTERS where COUNTER_INDEX>=10 and COUNTER_INDEX<20",
   {},
   {{"SUM", soci::dt_long_long}},
   {{"<null>"}}},
  {"RAM-clear test counts lifetime meters",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 52, 4, NULL)"},
   "select count(COUNTER_VALUE) from DIGITAL_COUNTERS where COUNTER_INDEX>=51 and COUNTER_INDEX<=54",
   {},
   {{"COUNT", soci::dt_long_long}},
   {{"1"}}},
  {"C_MONEY_IN records money at the default denomination of 1",
   {},
   "SELECT cast(RESULT as INTEGER), RES_MONEY_ID, RES_CREDIT_VALUE FROM C_MONEY_IN(?,?,?,?,?)",
   {std::string("PLAYER_3"), 7LL, 1, 10.0, 12},
   {{"CAST", soci::dt_integer}, {"RES_MONEY_ID", soci::dt_long_long}, {"RES_CREDIT_VALUE", soci::dt_long_long}},
   {{"0", ANY, "10"}}},
  {"C_MONEY_IN converts by the global denomination",
   {"insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('GLOBAL', "
    "'BILL_CURRENCY_TO_CREDIT', '1')",
    "insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('GLOBAL', "
    "'BILL_CREDIT_TO_CURRENCY', '100')"},
   "SELECT cast(RESULT as INTEGER), RES_MONEY_ID, RES_CREDIT_VALUE FROM C_MONEY_IN(?,?,?,?,?)",
   {std::string("PLAYER_3"), 7LL, 1, 10.0, 12},
   {{"CAST", soci::dt_integer}, {"RES_CREDIT_VALUE", soci::dt_long_long}},
   {{"0", "1000"}}},
  {"C_MONEY_IN refuses no money",
   {},
   "SELECT cast(RESULT as INTEGER), RES_MONEY_ID, RES_CREDIT_VALUE FROM C_MONEY_IN(?,?,?,?,?)",
   {std::string("PLAYER_3"), 7LL, 1, 0.0, 12},
   {{"CAST", soci::dt_integer}, {"RES_MONEY_ID", soci::dt_long_long}, {"RES_CREDIT_VALUE", soci::dt_long_long}},
   {{"2", "0", "0"}}},
  {"C_MONEY_CONFIRM credits a pending record",
   {"insert into MONETARY values (5, 12, 'PLAYER_3', 7, 1, 'IN', 'PENDING', 10, 10, CURRENT_TIMESTAMP)"},
   "SELECT cast(RESULT as INTEGER), RES_CREDIT_VALUE FROM C_MONEY_CONFIRM(?)",
   {5LL},
   {{"CAST", soci::dt_integer}, {"RES_CREDIT_VALUE", soci::dt_long_long}},
   {{"0", "10"}}},
  {"C_MONEY_CONFIRM of a missing record",
   {},
   "SELECT cast(RESULT as INTEGER), RES_CREDIT_VALUE FROM C_MONEY_CONFIRM(?)",
   {99LL},
   {{"CAST", soci::dt_integer}, {"RES_CREDIT_VALUE", soci::dt_long_long}},
   {{"1", "0"}}},
  {"the money record number",
   {"insert into MONETARY values (5, 12, 'PLAYER_3', 7, 1, 'IN', 'PENDING', 10, 10, CURRENT_TIMESTAMP)"},
   "select MON_C_ID from MONETARY where MON_ID=?",
   {5LL},
   {{"MON_C_ID", soci::dt_integer}},
   {{"12"}}},
  {"C_MONEY_OUT_2 pays out credits",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 12, 10, NULL)"},
   "SELECT RES_MONEY_VALUE FROM C_MONEY_OUT_2(?,?,?,?,?)",
   {std::string("PLAYER_3"), 1LL, 1, 4LL, 12},
   {{"RES_MONEY_VALUE", soci::dt_double}},
   {{"4.0000"}}},
  {"C_MONEY_OUT_2 refuses more than the balance",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 12, 10, NULL)"},
   "SELECT RES_MONEY_VALUE FROM C_MONEY_OUT_2(?,?,?,?,?)",
   {std::string("PLAYER_3"), 1LL, 1, 11LL, 12},
   {{"RES_MONEY_VALUE", soci::dt_double}},
   {{"-2.0000"}}},
  {"C_MONEY_OUT_2 of nothing",
   {},
   "SELECT RES_MONEY_VALUE FROM C_MONEY_OUT_2(?,?,?,?,?)",
   {std::string("PLAYER_3"), 1LL, 1, 0LL, 12},
   {{"RES_MONEY_VALUE", soci::dt_double}},
   {{"0.0000"}}},
  {"C_CRE_TRANS moves credits",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 11, 10, NULL)"},
   "select cast(result as integer) from C_CRE_TRANS(?,?,?,?,?,?)",
   {std::string("Bet"), 77LL, std::string("PLAYER_3"), std::string("DORERUDA"), 3LL, 11},
   {{"CAST", soci::dt_integer}},
   {{"0"}}},
  {"C_CRE_TRANS refuses more than the payer holds",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 11, 2, NULL)"},
   "select cast(result as integer) from C_CRE_TRANS(?,?,?,?,?,?)",
   {std::string("Bet"), 77LL, std::string("PLAYER_3"), std::string("DORERUDA"), 3LL, 11},
   {{"CAST", soci::dt_integer}},
   {{"1"}}},
  {"credits paid in a game",
   {"insert into CREDIT_TRANSFERS values (1, 77, 'Bet', 'PLAYER_3', 'M', 7, 1, 11, CURRENT_TIMESTAMP)",
    "insert into CREDIT_TRANSFERS values (2, 78, 'Bet', 'PLAYER_3', 'M', 100, 1, 11, CURRENT_TIMESTAMP)"},
   "select COALESCE(sum(CREDIT_VALUE), 0) from CREDIT_TRANSFERS where FROM_IP=? AND GAME_ID=?",
   {std::string("PLAYER_3"), 77LL},
   {{"COALESCE", soci::dt_long_long}},
   {{"7"}}},
  {"a reversed transfer's marker",
   {"insert into CREDIT_TRANSFERS values (9, 77, 'RB_4', 'M', 'PLAYER_3', 7, 1, 11, CURRENT_TIMESTAMP)"},
   "SELECT CT_ID FROM CREDIT_TRANSFERS WHERE CLIENT_IP=?",
   {std::string("RB_4")},
   {{"CT_ID", soci::dt_long_long}},
   {{"9"}}},
  {"the transfer a rollback reverses",
   {"insert into CREDIT_TRANSFERS values (4, 77, 'Bet', 'PLAYER_3', 'M', 7, 1, 11, CURRENT_TIMESTAMP)"},
   "SELECT CREDIT_VALUE, CREDIT_TYPE FROM CREDIT_TRANSFERS WHERE CT_ID=? AND GAME_ID=? AND FROM_IP=? AND TO_IP=?",
   {4LL, 77LL, std::string("PLAYER_3"), std::string("M")},
   {{"CREDIT_VALUE", soci::dt_long_long}, {"CREDIT_TYPE", soci::dt_integer}},
   {{"7", "11"}}},
  {"SRV_OPEN_GAME opens a game",
   {},
   "select RES_GAME_ID, RESULT from SRV_OPEN_GAME(?)",
   {std::string("TERMINAL_1")},
   {{"RES_GAME_ID", soci::dt_long_long}, {"RESULT", soci::dt_integer}},
   {{ANY, "0"}}},
  {"SRV_OPEN_GAME refuses an empty key",
   {},
   "select RES_GAME_ID, RESULT from SRV_OPEN_GAME(?)",
   {std::string("")},
   {{"RES_GAME_ID", soci::dt_long_long}, {"RESULT", soci::dt_integer}},
   {{"0", "1"}}},
  {"SRV_CLOSE_GAME closes an open game",
   {"insert into GAMES (GAME_ID, CLIENT_IP, OPENED_AT) values (5, 'TERMINAL_1', CURRENT_TIMESTAMP)"},
   "select RESULT from SRV_CLOSE_GAME(?,?)",
   {std::string("TERMINAL_1"), 5LL},
   {{"RESULT", soci::dt_integer}},
   {{"0"}}},
  {"SRV_CLOSE_GAME of a missing game",
   {},
   "select RESULT from SRV_CLOSE_GAME(?,?)",
   {std::string("TERMINAL_1"), 5LL},
   {{"RESULT", soci::dt_integer}},
   {{"1"}}},
  {"SRV_C_C_IN_GAME counts the other accounts of a game",
   {"insert into CREDIT_TRANSFERS values (1, 9, 'Bet', 'P1', 'T', 7, 1, 11, CURRENT_TIMESTAMP)",
    "insert into CREDIT_TRANSFERS values (2, 9, 'Win', 'T', 'P2', 7, 1, 11, CURRENT_TIMESTAMP)",
    "insert into DIGITAL_COUNTERS values ('P1', 12, 5, NULL)"},
   "select RES_CLIENTS, RES_CLIENTS_WITH_CREDIT from SRV_C_C_IN_GAME(?,?)",
   {std::string("T"), 9LL},
   {{"RES_CLIENTS", soci::dt_integer}, {"RES_CLIENTS_WITH_CREDIT", soci::dt_integer}},
   {{"2", "1"}}},
  {"SRV_SAVE_STATE stores a game's state",
   {"insert into GAMES (GAME_ID, CLIENT_IP, OPENED_AT) values (5, 'TERMINAL_1', CURRENT_TIMESTAMP)"},
   "select RESULT from SRV_SAVE_STATE(?,?,?)",
   {5LL, 3, -1},
   {{"RESULT", soci::dt_integer}},
   {{"0"}}},
  {"SRV_COUNT_OPEN_GAMES",
   {"insert into GAMES (GAME_ID, CLIENT_IP, OPENED_AT) values (5, 'TERMINAL_1', CURRENT_TIMESTAMP)"},
   "select RES_OPEN_GAMES from SRV_COUNT_OPEN_GAMES",
   {},
   {{"RES_OPEN_GAMES", soci::dt_integer}},
   {{"1"}}},
  {"INSTANCE_REGISTER registers a numbered player",
   {},
   "select RES_INSTANCE_ID, RES_INSTANCE_TYPE_INDEX, RES_RESULT, RES_CAPTION from "
   "INSTANCE_REGISTER(?,?,?,?,?,?,?,?,?,?)",
   {std::string("PLAYER"), std::string("A1B2"), std::string("Nick"), 12, 22, nullptr, nullptr, nullptr,
    std::string("YPLAYER;"), 12},
   {{"RES_INSTANCE_ID", soci::dt_string},
    {"RES_INSTANCE_TYPE_INDEX", soci::dt_integer},
    {"RES_RESULT", soci::dt_integer},
    {"RES_CAPTION", soci::dt_string}},
   {{"PLAYER_12", "12", "0", ANY}}},
  {"INSTANCE_REGISTER refreshes the row of the same address",
   {"insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS) "
    "values ('PLAYER_12', 'PLAYER', 12, 'A1B2')"},
   "select RES_INSTANCE_ID, RES_INSTANCE_TYPE_INDEX, RES_RESULT, RES_CAPTION from "
   "INSTANCE_REGISTER(?,?,?,?,?,?,?,?,?,?)",
   {std::string("PLAYER"), std::string("A1B2"), nullptr, 12, 22, nullptr, nullptr, nullptr, nullptr, 12},
   {{"RES_INSTANCE_ID", soci::dt_string}, {"RES_RESULT", soci::dt_integer}},
   {{"PLAYER_12", "1"}}},
  {"INSTANCE_REGISTER refuses an ID of another address",
   {"insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS) "
    "values ('PLAYER_12', 'PLAYER', 12, 'OTHER')"},
   "select RES_INSTANCE_ID, RES_INSTANCE_TYPE_INDEX, RES_RESULT, RES_CAPTION from "
   "INSTANCE_REGISTER(?,?,?,?,?,?,?,?,?,?)",
   {std::string("PLAYER"), std::string("A1B2"), nullptr, 12, 22, nullptr, nullptr, nullptr, nullptr, 12},
   {{"RES_INSTANCE_ID", soci::dt_string}, {"RES_RESULT", soci::dt_integer}},
   {{"PLAYER_12", "3"}}},
  {"INSTANCE_REGISTER without a number takes the lowest free one",
   {"insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS) "
    "values ('PLAYER_1', 'PLAYER', 1, 'X')"},
   "select RES_INSTANCE_ID, RES_INSTANCE_TYPE_INDEX, RES_RESULT, RES_CAPTION from "
   "INSTANCE_REGISTER(?,?,?,?,?,?,?,?,?,?)",
   {std::string("PLAYER"), std::string("A1B2"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
   {{"RES_INSTANCE_ID", soci::dt_string},
    {"RES_INSTANCE_TYPE_INDEX", soci::dt_integer},
    {"RES_RESULT", soci::dt_integer}},
   {{"PLAYER_2", "2", "0"}}},
  {"INSTANCE_UPDATE_STATUS of a missing row",
   {},
   "select RES_RESULT, RES_CAPTION from INSTANCE_UPDATE_STATUS(?,?,?,?)",
   {std::string("PLAYER_1"), std::string("X"), 1, std::string("ONLINE")},
   {{"RES_RESULT", soci::dt_integer}, {"RES_CAPTION", soci::dt_string}},
   {{"1", ANY}}},
  {"a registry row read by ID and address",
   {"insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS, "
    "INSTANCE_LISTEN_PORT, INSTANCE_SSH_PORT, INSTANCE_SUPPORTED_FEATURES, INSTANCE_LAST_UPDATE_TIMESTAMP) "
    "values ('PLAYER_1', 'PLAYER', 1, 'X', 1, 22, 'YPLAYER;', TIMESTAMP '2026-01-02 03:04:05.678')"},
   "select INSTANCES.*, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', INSTANCE_LAST_UPDATE_TIMESTAMP) as "
   "LAST_UPDATE_EPOCH from INSTANCES where INSTANCE_ID=? and INSTANCE_MAC_ADDRESS=?",
   {std::string("PLAYER_1"), std::string("X")},
   {{"INSTANCE_TYPE", soci::dt_string},
    {"INSTANCE_TYPE_NUMBER", soci::dt_integer},
    {"INSTANCE_STATUS", soci::dt_string},
    {"INSTANCE_PHYSICAL_IP", soci::dt_string},
    {"INSTANCE_LISTEN_PORT", soci::dt_integer},
    {"INSTANCE_SSH_PORT", soci::dt_integer},
    {"INSTANCE_SCP_FOLDER", soci::dt_string},
    {"INSTANCE_SUPPORTED_FEATURES", soci::dt_string},
    {"LAST_UPDATE_EPOCH", soci::dt_double}},
   {{"PLAYER", "1", "OFFLINE", "<null>", "1", "22", "<null>", "YPLAYER;", "1767323045678.0000"}}},
  {"CMD_NEW_2 queues a command",
   {},
   "SELECT RES_RESULT FROM CMD_NEW_2(?,?,?,?,?,?,?,NULL)",
   {std::string("ADMIN"), std::string("PLAYER_3"), std::string("RELOAD"), nullptr, std::string("a'b"), nullptr,
    nullptr},
   {{"RES_RESULT", soci::dt_integer}},
   {{"0"}}},
  {"CMD_GET_ALL lists the newer commands of a target",
   {"insert into COMMAND_QUEUE values (1, 'ADMIN', 'PLAYER_3', 'OLD', NULL, NULL, NULL, 0, CURRENT_TIMESTAMP)",
    "insert into COMMAND_QUEUE values (2, 'ADMIN', 'PLAYER_3', 'RELOAD', 5, 'x', NULL, 0, CURRENT_TIMESTAMP)",
    "insert into COMMAND_QUEUE values (3, 'ADMIN', 'PLAYER_4', 'RELOAD', NULL, NULL, NULL, 0, CURRENT_TIMESTAMP)"},
   "SELECT * FROM CMD_GET_ALL(?,?)",
   {std::string("PLAYER_3"), 1LL},
   {{"RES_CMD_ID", soci::dt_long_long},
    {"RES_CMD_FROM", soci::dt_string},
    {"RES_CMD_FOR", soci::dt_string},
    {"RES_CMD_NAME", soci::dt_string},
    {"RES_CMD_EXECUTE_COUNT", soci::dt_integer},
    {"RES_CMD_PARAM1", soci::dt_long_long},
    {"RES_CMD_PARAM2", soci::dt_string},
    {"RES_CMD_PARAM3", soci::dt_string}},
   {{"2", "ADMIN", "PLAYER_3", "RELOAD", "0", "5", "x", "<null>"}}},
  {"CMD_GET_ALL with a pattern target",
   {"insert into COMMAND_QUEUE values (2, 'ADMIN', 'PLAYER_3', 'RELOAD', 5, 'x', NULL, 0, CURRENT_TIMESTAMP)",
    "insert into COMMAND_QUEUE values (3, 'ADMIN', 'PLAYER_4', 'RELOAD', NULL, NULL, NULL, 1, CURRENT_TIMESTAMP)",
    "insert into COMMAND_QUEUE values (4, 'ADMIN', 'KIOSK', 'RELOAD', NULL, NULL, NULL, 0, CURRENT_TIMESTAMP)"},
   "SELECT * FROM CMD_GET_ALL(?,?)",
   {std::string("PLAYER_%"), -1LL},
   {{"RES_CMD_ID", soci::dt_long_long}, {"RES_CMD_EXECUTE_COUNT", soci::dt_integer}},
   {{"2", "0"}, {"3", "1"}}},
  {"the visible languages above 10",
   {},
   "select LANG_ID, LANG_CAPTION from LANGUAGES where LANG_ID>10 and VISIBLE>0",
   {},
   {{"LANG_ID", soci::dt_integer}, {"LANG_CAPTION", soci::dt_string}},
   {{"11", "English"}}},
  {"message texts of a language",
   {"INSERT INTO LANG_MESSAGES2(lang_msg_id,lang_msg_sub_id,lang_id,lang_message) values (7,0,11,'It''s on')"},
   "select LANG_MSG_ID, LANG_MSG_SUB_ID, LANG_MESSAGE from LANG_MESSAGES2 where LANG_ID=?",
   {11},
   {{"LANG_MSG_ID", soci::dt_integer}, {"LANG_MSG_SUB_ID", soci::dt_integer}, {"LANG_MESSAGE", soci::dt_string}},
   {{"7", "0", "It's on"}}},
  {"the game database has no SYM_NODE",
   {},
   "SELECT RDB$RELATION_ID FROM RDB$RELATIONS WHERE RDB$RELATION_NAME='SYM_NODE'",
   {},
   {},
   {}},
  {"a player's attributes",
   {"insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('PLAYER_3', 'USR_locale', 'sl_si')",
    "insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('PLAYER_3', 'NICKNAME', 'n')"},
   "SELECT ATTR_NAME, ATTR_STRING_VALUE FROM CONFIGURATION WHERE CLIENT_IP=? AND ATTR_NAME like 'USR_%'",
   {std::string("PLAYER_3")},
   {{"ATTR_NAME", soci::dt_string}, {"ATTR_STRING_VALUE", soci::dt_string}},
   {{"USR_locale", "sl_si"}}},
  {"a player's counters below the hidden range",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 12, 5, TIMESTAMP '2026-01-02 03:04:05.678')",
    "insert into DIGITAL_COUNTERS values ('PLAYER_3', 1950, 9, NULL)"},
   "SELECT COUNTER_INDEX, COUNTER_VALUE, DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', COUNTING_FROM) FROM "
   "DIGITAL_COUNTERS WHERE CLIENT_IP=? AND MOD(COUNTER_INDEX, 1000) < 900",
   {std::string("PLAYER_3")},
   {{"COUNTER_INDEX", soci::dt_integer}, {"COUNTER_VALUE", soci::dt_long_long}, {"DATEDIFF", soci::dt_double}},
   {{"12", "5", "1767323045678.0000"}}},
  {"a legacy player's money transfers",
   {"insert into CREDIT_TRANSFERS values (1, 0, 'MONEY_IN', '42', 'PLAYER_3', 7, 0, 12, CURRENT_TIMESTAMP)",
    "insert into CREDIT_TRANSFERS values (2, 0, 'Bet', 'PLAYER_3', 'M', 7, 1, 11, CURRENT_TIMESTAMP)"},
   "SELECT CT_ID, CLIENT_IP, FROM_IP, TO_IP FROM CREDIT_TRANSFERS WHERE (FROM_IP=? OR TO_IP=?) AND "
   "(CLIENT_IP='MONEY_IN' OR CLIENT_IP='MONEY_OUT')",
   {std::string("PLAYER_3"), std::string("PLAYER_3")},
   {{"CT_ID", soci::dt_long_long},
    {"CLIENT_IP", soci::dt_string},
    {"FROM_IP", soci::dt_string},
    {"TO_IP", soci::dt_string}},
   {{"1", "MONEY_IN", "42", "PLAYER_3"}}},
};

// Each row gives a name, set-up statements, the caller's statement with its bound values, the
// columns the caller reads with their soci types, and the expected rows as text. ANY stands where
// the value is not fixed, such as a generated id. The cases rely on not seeing each other's rows:
// the NULL sum over counters 10 to 19 would fail if counter 11 or 12 of an earlier case were still
// there.
TEST_F(GameSql, CallerReadsReturnTheColumnsTheyExpect) { RunReadCases(sql, READ_CASES); }

// Guards the call style apart from the results. A procedure changed from one kind to the other has
// to move between the two lists here, and the statements of its callers have to change with it.
TEST_F(GameSql, ProceduresFitTheWayTheyAreCalled)
{
  // SELECT ... FROM gets rows only from a procedure that suspends (a selectable one);
  // soci runs EXECUTE PROCEDURE only on a procedure without output values.
  ExpectSelectable(
    sql, {"GET_PARAM", "SET_PARAM", "GET_DIGITAL_CNT", "DEC_DIGITAL_CNT", "C_MONEY_IN", "C_MONEY_CONFIRM",
          "C_MONEY_OUT_2", "C_CRE_TRANS", "SRV_OPEN_GAME", "SRV_CLOSE_GAME", "SRV_C_C_IN_GAME", "SRV_SAVE_STATE",
          "SRV_COUNT_OPEN_GAMES", "INSTANCE_REGISTER", "INSTANCE_UPDATE_STATUS", "CMD_NEW_2", "CMD_GET_ALL",
          // The jackpot's, which the game database holds too.
          "J_BET", "J_GAMBLE", "J_GAMBLE2", "J_ON_OFF", "J_RESET", "J_RELOAD_TO_VALUE", "J_ADD_TO_POT", "J_STATUS",
          "J_STATUS2"});
  // These four are the ones this test program calls with EXECUTE PROCEDURE. Giving one of them an
  // output value would break those calls, even if its effect on the tables stayed the same.
  ExpectExecutable(sql, {"INC_DIGITAL_CNT", "RESET_DIGITAL_CNT2", "WRITE_LOG", "FIX_GENERATORS"});
}

// Statements whose results the callers do not read: what they change is checked instead.
struct WriteCase
{
  // Shown with each failure of the case, so it should tell the cases apart.
  const char* name;
  // Run in order and without bound values, in the same transaction as the statement under test, so
  // they are rolled back together with it.
  std::vector<std::string> setup;
  // The first word decides how it is run: text that begins with lower-case "select" is queried for
  // rows, everything else is executed.
  std::string statement;
  // Bound by position to the question marks, with nullptr for NULL. The C++ type is part of the
  // test: 105 goes in as an int and 0LL as a 64-bit value. Empty when the statement carries its
  // values as literals.
  std::vector<SqlValue> values;
  std::string check;  // a query of one integer
  // Empty in all present cases, since their checks are written with literals.
  std::vector<SqlValue> checkValues;
  // Often a count of 1, meaning that exactly the intended row was changed, otherwise the stored
  // value itself or a sum made to show which row changed.
  long long expected;
};

// Two checks need some arithmetic. In the apostrophe case O'Neil weighs 1000 and O weighs 1:
// raising the right key gives 15*1000 + 10 = 15010, while raising the wrong one would give 10*1000
// + 15 = 10015. In the name pattern case the escaped underscore matches only itself, so USR_X goes
// and USRAX stays, leaving 1; unescaped it would match any character and both rows would go.
// Apostrophes are doubled inside SQL literals but not in bound values.
const std::vector<WriteCase> WRITE_CASES = {
  {"INC_DIGITAL_CNT creates a counter",
   {},
   "execute procedure INC_DIGITAL_CNT('PLAYER_3',53,5)",
   {},
   "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='PLAYER_3' and COUNTER_INDEX=53",
   {},
   5},
  {"INC_DIGITAL_CNT adds, to the key with an apostrophe only",
   {"insert into DIGITAL_COUNTERS values ('O''Neil', 53, 10, NULL)",
    "insert into DIGITAL_COUNTERS values ('O', 53, 10, NULL)"},
   "execute procedure INC_DIGITAL_CNT('O''Neil',53,5)",
   {},
   "select sum(COUNTER_VALUE * iif(CLIENT_IP = 'O''Neil', 1000, 1)) from DIGITAL_COUNTERS",
   {},
   15010},
  {"INC_DIGITAL_CNT with a negative counter number",
   {},
   "execute procedure INC_DIGITAL_CNT('PLAYER_3',-53,5)",
   {},
   "select COUNTER_VALUE from DIGITAL_COUNTERS where COUNTER_INDEX=-53",
   {},
   5},
  {"RESET_DIGITAL_CNT2 sets a counter",
   {"insert into DIGITAL_COUNTERS values ('PLAYER_3', 105, 40, NULL)"},
   "execute procedure RESET_DIGITAL_CNT2(?,?,?)",
   {std::string("PLAYER_3"), 105, 0LL},
   "select count(*) from DIGITAL_COUNTERS where CLIENT_IP='PLAYER_3' and COUNTER_INDEX=105 and COUNTER_VALUE=0 "
   "and COUNTING_FROM is not null",
   {},
   1},
  {"RESET_DIGITAL_CNT2 creates a missing counter",
   {},
   "execute procedure RESET_DIGITAL_CNT2(?,?,?)",
   {std::string("PLAYER_3"), 106, 7LL},
   "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='PLAYER_3' and COUNTER_INDEX=106",
   {},
   7},
  {"a credit transfer row stamped by the database",
   {},
   "insert into CREDIT_TRANSFERS(CT_ID, GAME_ID, CLIENT_IP, FROM_IP, TO_IP, CREDIT_VALUE, IS_CACHABLE, CREDIT_TYPE, "
   "TIME_STAMP) values(?, ?, ?, ?, ?, ?, ?, ?, GETEXACTTIMESTAMPUTC())",
   {1000LL, 77LL, std::string("Bet"), std::string("PLAYER_3"), std::string("M"), 5LL, 1, 11},
   "select count(*) from CREDIT_TRANSFERS where CT_ID=1000 and TIME_STAMP is not null and IS_CACHABLE=1",
   {},
   1},
  {"the wallet's own registry insert",
   {},
   "INSERT INTO INSTANCES (INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_STATUS, INSTANCE_MAC_ADDRESS, "
   "INSTANCE_LISTEN_PORT, INSTANCE_PHYSICAL_IP, INSTANCE_SSH_PORT, INSTANCE_SCP_FOLDER, INSTANCE_VIDEO_URL, "
   "INSTANCE_AUDIO_URL, INSTANCE_ID, INSTANCE_SUPPORTED_FEATURES, INSTANCE_LAST_UPDATE_TIMESTAMP) VALUES (?, ?, ?, "
   "?, ?, ?, ?, ?, ?, ?, ?, ?, GETEXACTTIMESTAMPUTC())",
   {std::string("PLAYER"), 5, std::string("OFFLINE"), std::string("4B494F534B"), 5, std::string("Kiosk 'one'"), 22,
    std::string(""), std::string("agent"), std::string("10.0.0.1"), std::string("Kiosk'1"),
    std::string("YPLAYER;KIOSK;")},
   "select count(*) from INSTANCES where INSTANCE_ID='Kiosk''1' and INSTANCE_PHYSICAL_IP='Kiosk ''one'''",
   {},
   1},
  {"the active stamp of a registry row",
   {"insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS, "
    "INSTANCE_LAST_UPDATE_TIMESTAMP) values ('PLAYER_1', 'PLAYER', 1, 'X', TIMESTAMP '2000-01-01 00:00')"},
   "UPDATE INSTANCES SET INSTANCE_LAST_UPDATE_TIMESTAMP = GETEXACTTIMESTAMPUTC() WHERE INSTANCE_ID='PLAYER_1' AND "
   "INSTANCE_MAC_ADDRESS='X'",
   {},
   "select count(*) from INSTANCES where INSTANCE_LAST_UPDATE_TIMESTAMP > TIMESTAMP '2020-01-01 00:00'",
   {},
   1},
  {"a registry row inserted without a stamp gets one",
   {},
   "insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS) values (?, ?, ?, ?)",
   {std::string("PLAYER_1"), std::string("PLAYER"), 1, std::string("X")},
   "select count(*) from INSTANCES where INSTANCE_LAST_UPDATE_TIMESTAMP is not null and INSTANCE_SSH_PORT=0",
   {},
   1},
  {"a status change through INSTANCE_UPDATE_STATUS",
   {"insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS) "
    "values ('PLAYER_1', 'PLAYER', 1, 'X')"},
   "select RES_RESULT, RES_CAPTION from INSTANCE_UPDATE_STATUS(?,?,?,?)",
   {std::string("PLAYER_1"), std::string("X"), nullptr, std::string("HANDPAY")},
   "select count(*) from INSTANCES where INSTANCE_STATUS='HANDPAY'",
   {},
   1},
  {"a player's commands go with its data",
   {"insert into COMMAND_QUEUE values (1, 'ADMIN', 'Kiosk''1', 'X', NULL, NULL, NULL, 0, CURRENT_TIMESTAMP)",
    "insert into COMMAND_QUEUE values (2, 'ADMIN', 'PLAYER_4', 'X', NULL, NULL, NULL, 0, CURRENT_TIMESTAMP)"},
   "delete from COMMAND_QUEUE where CMD_FOR='Kiosk''1'",
   {},
   "select count(*) from COMMAND_QUEUE",
   {},
   1},
  {"deleting parameters by a name pattern",
   {"insert into CONFIGURATION (CLIENT_IP, ATTR_NAME) values ('A', 'USR_X')",
    "insert into CONFIGURATION (CLIENT_IP, ATTR_NAME) values ('B', 'USRAX')"},
   "delete from CONFIGURATION where attr_name like 'USR\\_%' ESCAPE '\\';",
   {},
   "select count(*) from CONFIGURATION where ATTR_NAME starting with 'USR'",
   {},
   1},
  {"a new message text",
   {},
   "INSERT INTO LANG_MESSAGES2(lang_msg_id,lang_msg_sub_id,lang_id,lang_message) values (?,0,11,?)",
   {77, std::string("Don't")},
   "select count(*) from LANG_MESSAGES2 where LANG_MSG_ID=77 and LANG_MESSAGE='Don''t'",
   {},
   1},
  {"a legacy row rewritten",
   {"insert into INSTANCES (INSTANCE_ID, INSTANCE_TYPE, INSTANCE_TYPE_NUMBER, INSTANCE_MAC_ADDRESS) "
    "values ('PLAYER_1', 'PLAYER', 1, 'OLD')"},
   "UPDATE INSTANCES SET INSTANCE_MAC_ADDRESS=?, INSTANCE_PHYSICAL_IP=?, INSTANCE_SCP_FOLDER=? WHERE INSTANCE_ID=? "
   "AND INSTANCE_TYPE=?",
   {std::string("NEW"), std::string("nick"), std::string("hash"), std::string("PLAYER_1"), std::string("PLAYER")},
   "select count(*) from INSTANCES where INSTANCE_MAC_ADDRESS='NEW'",
   {},
   1},
  {"a legacy money transfer detached",
   {"insert into CREDIT_TRANSFERS values (1, 0, 'MONEY_OUT', 'PLAYER_3', '42', 7, 0, 12, CURRENT_TIMESTAMP)"},
   "UPDATE CREDIT_TRANSFERS SET TO_IP='WEB' WHERE CT_ID=?",
   {1LL},
   "select count(*) from CREDIT_TRANSFERS where TO_IP='WEB'",
   {},
   1},
};

// Runs each case as set-up, statement, check and rollback. The check runs in the same transaction,
// so it sees the change before anything is committed, and no case leaves rows behind for the next.
TEST_F(GameSql, CallerWritesChangeWhatTheyShould)
{
  for (const WriteCase& c : WRITE_CASES) {
    // Lasts until the end of the loop body, so it also labels a failure added in the catch block.
    SCOPED_TRACE(c.name);
    // An exception is caught per case, so one broken statement is reported under its name and the
    // remaining cases still run.
    try {
      for (const std::string& statement : c.setup) Execute(sql, statement);
      // rfind with position 0 can match only at the start of the text, which makes this a prefix
      // test. It is case-sensitive. The INSTANCE_UPDATE_STATUS case takes this branch: that
      // procedure returns a row, so it has to be selected from even though only its effect on
      // INSTANCES is checked here.
      if (c.statement.rfind("select", 0) == 0)
        Query(sql, c.statement, c.values);
      else
        Execute(sql, c.statement, c.values);
      // The check must yield a single integer. It runs after the statement and before the
      // rollback, the only moment at which the change can be seen.
      EXPECT_EQ(QueryInt(sql, c.check, c.checkValues), c.expected);
    } catch (const std::exception& e) {
      // Records the failure without leaving the test. soci's errors derive from std::exception, so
      // a statement the server rejects ends up here with the server's message.
      ADD_FAILURE() << e.what();
    }
    // Placed after the try block so that it also runs when the case threw. Without it the counter
    // of 5 made by the first case would still be in the table when the second sums all counters,
    // giving 15015 instead of 15010.
    sql.rollback();
  }
}

// Checks both the answer of DEC_DIGITAL_CNT and the counter afterwards, because a refusal must
// also leave the balance as it was and must not create a counter.
TEST_F(GameSql, DecrementTakesTheAmountOrNothing)
{
  // One call of the procedure: the counter before, the arguments, and the answer and counter
  // expected after.
  struct Case
  {
    const char* name;
    long long start;  // < 0: no counter
    // Bound as a 64-bit value. A negative amount is not a way to add credits: it is refused with
    // its own result.
    long long amount;
    // The procedure's fourth argument. With 1 the counter may go below zero, and a missing counter
    // is created with the negative amount; with 0 the balance must cover the amount.
    int allowNegative;
    // 0 when the amount was taken, 1 when the balance does not cover it, 2 when the amount itself
    // is negative.
    int result;
    // The limit lies well below zero because -1 and -4 are real balances in this table, so a plain
    // negative number could not stand for a missing counter.
    long long after;  // < -1000: no counter afterwards
  };
  // With a balance of 10, taking 10 leaves 0 and taking 11 is refused with 1, leaving 10; with
  // negatives allowed the same 11 is taken and leaves -1. Without a counter, taking 0 succeeds and
  // creates no row, while taking 4 with negatives allowed creates one holding -4. Permission to go
  // negative does not help an amount of -5, which is refused with 2.
  const Case cases[] = {
    {"exactly the balance", 10, 10, 0, 0, 0},        {"less than the balance", 10, 4, 0, 0, 6},
    {"one more than the balance", 10, 11, 0, 1, 10}, {"nothing from nothing", -1, 0, 0, 0, -2000},
    {"something from nothing", -1, 1, 0, 1, -2000},  {"below zero when allowed", 10, 11, 1, 0, -1},
    {"from nothing when allowed", -1, 4, 1, 0, -4},  {"a negative amount is refused", 10, -5, 1, 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start of 0 would still insert a row: an empty counter and a missing one are different
    // starting points.
    if (c.start >= 0) Execute(sql, "insert into DIGITAL_COUNTERS values ('P', 12, ?, NULL)", {c.start});
    EXPECT_EQ(QueryInt(sql, "select RESULT from DEC_DIGITAL_CNT(?, ?, ?, ?)",
                       {std::string("P"), 12, c.amount, c.allowNegative}),
              c.result);
    // Fetches rows, not a single integer, so that a missing counter can be told from one holding
    // 0. The counter number is left out of the condition, so a row written under a wrong number
    // would show up as well.
    const SqlRows left = Query(sql, "select COUNTER_VALUE from DIGITAL_COUNTERS where CLIENT_IP='P'");
    if (c.after < -1000) {
      // Covers the two cases that begin without a counter and may not go negative: neither a
      // successful zero amount nor a refusal may leave a row behind.
      EXPECT_TRUE(left.rows.empty());
    } else {
      // Stops the whole test, not just this case, when the row count is wrong, because the next
      // line reads row 0.
      ASSERT_EQ(left.rows.size(), 1u);
      EXPECT_EQ(left.Text(0, "COUNTER_VALUE"), std::to_string(c.after));
    }
    // Every case uses the key P, so its row has to go before the next case inserts its own;
    // otherwise the next query would find two rows.
    sql.rollback();
  }
}

// A 64-bit counter that wrapped around would turn a huge balance into a negative one, so the
// addition has to be rejected as an error that reaches the caller.
TEST_F(GameSql, CounterSumBeyondBigintFailsInsteadOfWrapping)
{
  // The largest 64-bit value ends in 5807, so this start leaves room for only 7 more. Adding 100
  // goes past the limit by 93.
  Execute(sql, "insert into DIGITAL_COUNTERS values ('P', 12, 9223372036854775800, NULL)");
  // The exception type is part of the check: callers see the server's arithmetic error as a
  // soci_error.
  EXPECT_THROW(Execute(sql, "execute procedure INC_DIGITAL_CNT('P',12,100)"), soci::soci_error);
  // Ends the transaction in which a statement failed and discards the inserted counter.
  sql.rollback();
}

// Writes the same parameter twice, first with caption, description and a change-log text, then
// with NULL for both texts and NOCHANGELOG. It then reads the parameter and the change log to see
// what each write left.
TEST_F(GameSql, ParameterWritesKeepCaptionsAndLogChanges)
{
  // The values go in as key, change-log text, parameter name, caption, description, group number
  // and, after the fixed NULL, the new value. Both writes share the text, so they differ only in
  // what is bound.
  const std::string set = "SELECT RES_STR_VALUE FROM SET_PARAM(?,?,?,?,?,?,NULL,?)";
  // The parameter does not exist yet for this key, so this write creates it and there is no old
  // value to log.
  Query(sql, set,
        {std::string("PLAYER_3"), std::string("DEVO"), std::string("LOCALE"), std::string("Locale"),
         std::string("The locale"), 11LL, std::string("en_us")});
  // No caption or description given: the stored ones stay.
  Query(sql, set,
        {std::string("PLAYER_3"), std::string("NOCHANGELOG"), std::string("LOCALE"), nullptr, nullptr, 11LL,
         std::string("sl_si")});
  // Reads in the same transaction as the two writes, through the procedure that callers use, so
  // the lookup order applies as well.
  const SqlRows got =
    Query(sql, "SELECT * from GET_PARAM(?,?,?)", {std::string("PLAYER_3"), std::string("LOCALE"), 11});
  ASSERT_EQ(got.rows.size(), 1u);
  // 0 means that the value was found under the key itself. The read cases show the other answers:
  // 1 for the group's domain, 2 for GLOBAL and -1 for a parameter found nowhere.
  EXPECT_EQ(got.Text(0, "RESULT"), "0");
  // The second write did replace the value. Only the NULL texts are treated as "leave as it is".
  EXPECT_EQ(got.Text(0, "RES_STR_VALUE"), "sl_si");
  // Would read "<null>" if the second write had stored its NULL caption over the first one.
  EXPECT_EQ(got.Text(0, "RES_PARAM_CAPTION"), "Locale");
  EXPECT_EQ(got.Text(0, "RES_PARAM_DESCRIPTION"), "The locale");
  // Only the change with a change-log text is logged, under that text.
  const SqlRows log = Query(sql, "select CHANGED_BY, OLD_VALUE, NEW_VALUE from CONFIGURATION_LOG");
  // Two changes were made and one row is expected: the step from en_us to sl_si was written with
  // NOCHANGELOG and must not appear.
  ASSERT_EQ(log.rows.size(), 1u);
  EXPECT_EQ(log.Text(0, "CHANGED_BY"), "DEVO");
  // The first write had nothing to replace, so the old value is NULL, which the row helper shows
  // as this text.
  EXPECT_EQ(log.Text(0, "OLD_VALUE"), "<null>");
  EXPECT_EQ(log.Text(0, "NEW_VALUE"), "en_us");
  sql.commit();
}

// A long text reaches the log in pieces, and the pieces must read back from first to last. In
// these texts a piece starts with the two bytes \xCB\x87 when another comes before it, and ends
// with ^ when another follows it, so "first^", "\xCB\x87second^" and "\xCB\x87third" form one
// chain. The reader sorts by LOG_ID alone, so ids must rise along the chain even though its first
// piece is written last.
TEST_F(GameSql, LogPiecesReadBackInTheOrderTheyWereWritten)
{
  // Writers hand over the pieces of one text last piece first.
  const std::string write = "EXECUTE PROCEDURE WRITE_LOG(?,?,?,?)";
  // Writes one piece under a fixed key and game number, so that the query below finds all of them
  // together. When adding a piece, mind that a hex escape takes in every hex digit after it: a
  // text beginning with a digit or a letter from a to f, placed right after \x87, would become
  // part of the escape.
  auto piece = [&](const std::string& text) { Execute(sql, write, {std::string("T1"), 77LL, 1LL, text}); };
  // A text of one piece with neither mark. It must stay ahead of the chain that follows and not be
  // drawn into it.
  piece("before");
  // The chain is written as third, second, first and must be read as first, second, third.
  piece("\xCB\x87third");
  piece("\xCB\x87second^");
  piece("first^");
  // Another unmarked text, written after the chain's first piece has completed it, so it has to
  // come after all three pieces.
  piece("after");
  piece("\xCB\x87two^");  // a piece outside any chain: kept, in writing order
  // Ends the transaction while "two^" still lacks the piece before it. The "head^" written in the
  // next transaction must join "tail" and leave "two^" where it is.
  sql.commit();
  piece("\xCB\x87tail");  // another transaction, another text
  // Written after the tail but read before it, as the expected list shows with "head^" ahead of
  // "\xCB\x87tail".
  piece("head^");
  sql.commit();

  // The way a reader of the log asks for one game: by key and game number, ordered by id. LOG_TIME
  // is fetched only for its type, checked at the end.
  const SqlRows rows =
    Query(sql, "select LOG_TIME, LOG_MESSAGE from LOG WHERE CLIENT_IP=? AND GAME_ID=? ORDER BY LOG_ID asc",
          {std::string("T1"), 77LL});
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < rows.rows.size(); ++i) texts.push_back(rows.Text(i, "LOG_MESSAGE"));
  // Comparing the whole list catches a lost piece, an extra one and a wrong order in a single
  // check, and a failure prints both lists. All eight pieces must be there, including the one
  // outside any chain.
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "first^", "\xCB\x87second^", "\xCB\x87third", "after",
                                             "\xCB\x87two^", "head^", "\xCB\x87tail"}));
  // soci hands a column of this type over as a std::tm, so a caller that fetches the time that way
  // depends on it.
  EXPECT_EQ(rows.columns[rows.Column("LOG_TIME")].type, soci::dt_date);
  sql.commit();
}

// Takes the local clock before and after asking the server, so the server's time has to fall
// between the two readings. Local time instead of UTC would be off by the zone's offset, 3600000
// ms for one hour, far beyond the slack of 50 ms. On a machine set to UTC the two are equal and
// the test cannot tell them apart.
TEST_F(GameSql, ClockIsUtcToTheMillisecond)
{
  const long long before = NowEpochMs();
  // The server does the conversion, with the same DATEDIFF from 1970 that callers use for
  // timestamps, so a wrong unit or origin would fail here too.
  const long long server = QueryInt(sql,
                                    "select DATEDIFF(millisecond, TIMESTAMP'1970-01-01 00:00', "
                                    "GETEXACTTIMESTAMPUTC()) from RDB$DATABASE");
  const long long after = NowEpochMs();
  // The server's clock is read on the same machine; a little slack for the round trip.
  EXPECT_GE(server, before - 50);
  // The upper limit uses the reading taken after the answer arrived, so a slow round trip widens
  // the window and does not fail the test.
  EXPECT_LE(server, after + 50);
  sql.commit();
}

// Resetting the id generators to 10 while rows with higher ids remain would make new ids collide
// with old ones. FIX_GENERATORS has to lift each generator to the highest id in use, and the
// checks at the end read the next number of each.
TEST_F(GameSql, RamClearLeavesGeneratorsAboveTheIdsInUse)
{
  // Ids 50 and 40 are chosen above the reset value of 10 and different from each other, so a
  // generator lifted from the wrong table would be noticed.
  Execute(sql, "insert into CREDIT_TRANSFERS values (50, 0, 'Bet', 'A', 'B', 1, 1, 11, CURRENT_TIMESTAMP)");
  Execute(sql, "insert into MONETARY values (40, 12, 'A', 1, 1, 'IN', 'PENDING', 1, 1, CURRENT_TIMESTAMP)");
  // Committed before the clear begins, so that these rows belong to an earlier transaction than
  // the clear itself.
  sql.commit();
  // The wallet's RAM clear, in its order (the rows above play ones left by other clients).
  for (const char* statement :
       {"DELETE FROM DIGITAL_COUNTERS", "DELETE FROM LOG", "SET GENERATOR GEN_CREDIT_TRANSFERS TO 10",
        "SET GENERATOR GEN_GAME_ID TO 10", "SET GENERATOR GEN_MONETARY TO 10", "execute procedure FIX_GENERATORS"})
    Execute(sql, statement);
  {
    // Both variables are declared before the statement, which keeps references to them, so they
    // outlive it. The inner block ends the prepared statement before the remaining deletes and the
    // commit run.
    std::string level;
    int result = 0;
    // Prepared once and executed once per level. soci::use binds the variable and not its present
    // value, so assigning a new name to level is enough to change the argument.
    soci::statement reset = (sql.prepare << "select RES_RESULT from J_RESET(?)", soci::use(level), soci::into(result));
    for (const char* name : {"LEVEL1", "LEVEL2", "LEVEL3", "LEVEL4"}) {
      level = name;
      // Passing true makes soci exchange the data: it sends level and fetches the answer into
      // result. The answers are not looked at here, as no level is set up in this test; the next
      // test checks them.
      reset.execute(true);
    }
  }
  for (const char* statement : {"DELETE FROM CONFIGURATION", "DELETE FROM COMMAND_QUEUE", "DELETE FROM INSTANCES"})
    Execute(sql, statement);
  // The clear is one transaction from its first delete to this point, so other connections see its
  // row changes together.
  sql.commit();
  // GEN_ID with step 1 advances the generator and returns the new number: lifted to 50, it gives
  // 51. Asking uses the number up, so a second query would give 52.
  EXPECT_EQ(QueryInt(sql, "SELECT GEN_ID( GEN_CREDIT_TRANSFERS, 1 ) FROM RDB$DATABASE"), 51);
  // The highest MONETARY id is 40, so the next one is 41.
  EXPECT_EQ(QueryInt(sql, "SELECT GEN_ID( GEN_MONETARY, 1 ) FROM RDB$DATABASE"), 41);
  // No game was inserted, so there is nothing to lift this generator for: it stays at the 10 it
  // was set to and gives 11.
  EXPECT_EQ(QueryInt(sql, "SELECT GEN_ID( GEN_GAME_ID, 1 ) FROM RDB$DATABASE"), 11);
  // None of the deletes above names CREDIT_TRANSFERS, so the row with id 50 remains, and this is
  // what makes the lifted generator necessary.
  EXPECT_EQ(QueryInt(sql, "select count(*) from CREDIT_TRANSFERS"), 1);  // the deletes came after the commit
  sql.commit();
}

// The jackpot lives in the game database by default: the RAM clear's resets reach its
// levels there.
TEST_F(GameSql, RamClearResetsTheJackpotLevelsTheGameDatabaseHolds)
{
  // LEVEL1 set up (initial reload 10.00), well into a phase with a player in it.
  for (const auto& [name, value] :
       std::vector<std::pair<std::string, std::string>>{{"J_LEVEL1_MODE", "0"},
                                                        {"J_LEVEL1_INCREMENT_PERCENT_CENTS", "200"},
                                                        {"J_LEVEL1_RELOAD_POT_PERCENT_CENTS", "100"},
                                                        {"J_LEVEL1_RELOAD_POT_INIT_CENTS", "1000"},
                                                        {"J_LEVEL1_MIN_POT", "10"},
                                                        {"J_LEVEL1_MAX_POT", "100"}})
    Execute(sql, "insert into CONFIGURATION (CLIENT_IP, ATTR_NAME, ATTR_STRING_VALUE) values ('GLOBAL', ?, ?)",
            {name, value});
  // The pot of 73.5 and the reload of 4.25 both differ from what a reset should leave, 10 and 0,
  // so a reset that did nothing could not pass.
  Execute(sql,
          "insert into JACKPOT_PHASE_DATA (JACKPOT_ID, STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY, DESCRIPTION, "
          "LAST_UPDATE, TRIGGER_MONEY) values ('LEVEL1', 'COUNTING', 73.5, 4.25, 'Counting', CURRENT_TIMESTAMP, 90)");
  // A player taking part in the level. The reset must remove such rows too, as the last check
  // shows.
  Execute(sql, "insert into JACKPOT_CLIENTS values ('LEVEL1', 'P', 'IN', 3, CURRENT_TIMESTAMP)");
  // Makes the level's state permanent first, so that the resets below work on data from an earlier
  // transaction.
  sql.commit();

  // The RAM clear's statement, once per level.
  std::vector<int> results;
  {
    std::string level;
    // Starts at -1, which is neither of the expected answers, so a call that delivered nothing
    // would show up in the list.
    int result = -1;
    // Holds references to level and result, so both must outlive it, and each execution uses
    // whatever level contains at that time.
    soci::statement reset = (sql.prepare << "select RES_RESULT from J_RESET(?)", soci::use(level), soci::into(result));
    for (const char* name : {"LEVEL1", "LEVEL2", "LEVEL3", "LEVEL4"}) {
      level = name;
      reset.execute(true);
      // Copied at once, because the next execution writes its answer into the same variable.
      results.push_back(result);
    }
  }
  // Needed before the check through a second connection, which sees only committed changes.
  sql.commit();
  // LEVEL2 to LEVEL4 are not set up: nothing to reset.
  EXPECT_EQ(results, (std::vector<int>{0, 1, 1, 1}));

  // A separate connection proves that the reset was really committed and is not just visible to
  // the session that made it. As a local variable it closes when the test body ends, before the
  // fixture drops the database.
  soci::session reader(soci::firebird, db.ConnectString());
  const SqlRows level =
    Query(reader, "select STATUS, POT_VALUE_MONEY, POT_RELOAD_MONEY from JACKPOT_PHASE_DATA where JACKPOT_ID='LEVEL1'");
  // A reset keeps the level's row and changes it in place: exactly one row must be left. Ends the
  // test otherwise, since the checks below read row 0.
  ASSERT_EQ(level.rows.size(), 1u);
  EXPECT_EQ(level.Text(0, "STATUS"), "RESET");
  // The configured initial reload of 1000 cents is 10.00 in money; the helper prints the amount
  // with four decimals. The earlier 73.5 is gone.
  EXPECT_EQ(level.Text(0, "POT_VALUE_MONEY"), "10.0000");
  // The 4.25 gathered for the next reload is dropped and not added to the new pot, which would
  // then have been 14.25.
  EXPECT_EQ(level.Text(0, "POT_RELOAD_MONEY"), "0.0000");
  EXPECT_EQ(QueryInt(reader, "select count(*) from JACKPOT_CLIENTS"), 0);
  reader.commit();
}

// Follows one command through queuing, replacement and reading, and checks when its execute count
// rises: with each read that names the target exactly, but not with a read through a pattern.
TEST_F(GameSql, CommandsAddressedToATargetCountAsExecutedOnceRead)
{
  // The values are sender, target, command name, three parameters and a switch that asks for
  // replacement. The answer is 0 for a command queued, 1 for one replaced and 2 for a refusal.
  const std::string queue = "SELECT RES_RESULT FROM CMD_NEW_2(?,?,?,?,?,?,?,NULL)";
  EXPECT_EQ(
    QueryInt(sql, queue,
             {std::string("ADMIN"), std::string("PLAYER_3"), std::string("RELOAD"), 5LL, nullptr, nullptr, nullptr}),
    0);
  // Replacing a pending command instead of queuing another.
  EXPECT_EQ(QueryInt(sql, queue,
                     {std::string("ADMIN"), std::string("PLAYER_3"), std::string("RELOAD"), 6LL, nullptr, nullptr, 1}),
            1);
  // A command must have a target: an empty one is refused and leaves nothing in the queue.
  EXPECT_EQ(
    QueryInt(sql, queue,
             {std::string("ADMIN"), std::string(""), std::string("RELOAD"), nullptr, nullptr, nullptr, nullptr}),
    2);
  // Queuing and reading are kept in separate transactions, as between a sender and a receiver.
  sql.commit();
  const std::string read = "SELECT * FROM CMD_GET_ALL(?,?)";
  // The second value is the last command id already known. -1 lies below the ids in the queue, so
  // everything pending for the target is returned.
  const SqlRows first = Query(sql, read, {std::string("PLAYER_3"), -1LL});
  ASSERT_EQ(first.rows.size(), 1u);
  // One row holding 6 shows that the replacement took over the first command and did not add a
  // second.
  EXPECT_EQ(first.Text(0, "RES_CMD_PARAM1"), "6");
  // The read returns the count as it was before this read marked the command, so a receiver sees 0
  // the first time it gets the command.
  EXPECT_EQ(first.Text(0, "RES_CMD_EXECUTE_COUNT"), "0");
  sql.commit();
  // Asking again with -1 returns the same command, since reading marks it and does not delete it.
  // A receiver can tell a repeat by the count, which is now 1.
  const SqlRows second = Query(sql, read, {std::string("PLAYER_3"), -1LL});
  ASSERT_EQ(second.rows.size(), 1u);
  EXPECT_EQ(second.Text(0, "RES_CMD_EXECUTE_COUNT"), "1");
  // Read through a pattern, a command is not marked.
  Query(sql, read, {std::string("PLAYER_%"), -1LL});
  // The two direct reads raised the count from 0 to 2; had the pattern read counted as well it
  // would be 3. The query needs no condition because the queue holds only this command.
  EXPECT_EQ(QueryInt(sql, "select CMD_EXECUTE_COUNT from COMMAND_QUEUE"), 2);
  sql.commit();
}

// Takes one payment through its whole life: recorded, confirmed, confirmed again, partly paid out.
// The balance is checked along the way and the transfer rows at the end.
TEST_F(GameSql, MoneyInIsCreditedOnceAndMoneyOutTakesTheCredits)
{
  // No denomination is configured here, so the default of 1 applies and one unit of money is one
  // credit. The amount has a fraction in order to show how it is rounded.
  const SqlRows in =
    Query(sql, "SELECT cast(RESULT as INTEGER), RES_MONEY_ID, RES_CREDIT_VALUE FROM C_MONEY_IN(?,?,?,?,?)",
          {std::string("PLAYER_3"), 7LL, 1, 25.5, 12});
  ASSERT_EQ(in.rows.size(), 1u);
  // The id is generated, so it is taken from the answer; the confirmations and the check of the
  // transfer rows need it.
  const long long moneyId = std::stoll(in.Text(0, "RES_MONEY_ID"));
  EXPECT_EQ(in.Text(0, "RES_CREDIT_VALUE"), "25");  // cut toward zero
  const std::string confirm = "SELECT cast(RESULT as INTEGER), RES_CREDIT_VALUE FROM C_MONEY_CONFIRM(?)";
  // Recording the money does not credit it yet. The first confirmation does so and answers 0.
  EXPECT_EQ(QueryInt(sql, confirm, {moneyId}), 0);
  // A repeated confirmation gets 2, distinct from the 1 given for a record that does not exist,
  // and must not credit the money again.
  EXPECT_EQ(QueryInt(sql, confirm, {moneyId}), 2);
  // 25 and not 50: the second confirmation added nothing.
  EXPECT_EQ(Counter(sql, "PLAYER_3", 12), 25);
  // Asks for 20 of the 25 credits. The answer is the amount of money paid, here 20 at the
  // denomination of 1; a request beyond the balance would be answered with a negative number, as
  // the read cases show.
  EXPECT_EQ(
    Query(sql, "SELECT RES_MONEY_VALUE FROM C_MONEY_OUT_2(?,?,?,?,?)", {std::string("PLAYER_3"), 1LL, 1, 20LL, 12})
      .Text(0, "RES_MONEY_VALUE"),
    "20.0000");
  // 25 - 20 = 5, so the payout takes its credits from the same counter that the confirmation
  // filled.
  EXPECT_EQ(Counter(sql, "PLAYER_3", 12), 5);
  // The money side of the transfers names the money record, as legacy rows do.
  const SqlRows transfers = Query(sql, "select CLIENT_IP, FROM_IP, TO_IP from CREDIT_TRANSFERS order by CT_ID");
  // One row for the money in and one for the money out; the refused second confirmation must not
  // have written a row of its own. Ordered by id, the money in comes first.
  ASSERT_EQ(transfers.rows.size(), 2u);
  EXPECT_EQ(transfers.Text(0, "CLIENT_IP"), "MONEY_IN");
  // For money coming in, the paying side is the number of the money record, stored as text in the
  // column that otherwise holds an account key.
  EXPECT_EQ(transfers.Text(0, "FROM_IP"), std::to_string(moneyId));
  EXPECT_EQ(transfers.Text(1, "CLIENT_IP"), "MONEY_OUT");
  // For money going out, the player is the paying side.
  EXPECT_EQ(transfers.Text(1, "FROM_IP"), "PLAYER_3");
  sql.commit();
}
}  // namespace
