/*
 * Builds wallet action records from parsed JSON bodies and checks which bodies the constructors
 * refuse, with which exact text, and what the fields hold once a body is accepted. Refusal turns
 * one construction into a string, Check runs it over a table of bodies, and the tests add direct
 * constructions to look at field values. The refusal texts are compared character by character, so
 * rewording one in the records means changing it here too.
 */
#include "wallet/records/ActionMessages.h"

#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>

#include <functional>

using wallet_testing::ParseJson;

namespace
{
// Gives the text of the nano_parse_error thrown by T's constructor, or "" when the body is
// accepted. Other exceptions pass through, including the std::runtime_error ParseJson throws on
// malformed text, so a wrong exception type fails the test instead of counting as a refusal.
template <typename T>
std::string Refusal(const std::string& text)
{
  try {
    T record(ParseJson(text));
  } catch (const nano_parse_error& error) {
    return error.what();
  }
  return "";
}

// One row of a table: the JSON text of a body and the refusal it must cause, where "" means the
// body is accepted.
struct Case
{
  const char* body;
  const char* refusal;
};

// T cannot be deduced from the cases, so callers name it. The trace prints the body of a failing
// row, because the rows share a single EXPECT_EQ.
template <typename T>
void Check(const std::vector<Case>& cases)
{
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Refusal<T>(c.body), c.refusal);
  }
}
}  // namespace

TEST(ActionAuth, Cases)
{
  // A null body is accepted and gives the defaults, while an array or a number is refused. 999 is
  // accepted as gameID and 1000 refused. A gameID of the wrong JSON type is not an error.
  Check<nano_action_auth>({{"null", ""},
                           {"[]", "action body is not a JSON object"},
                           {"5", "action body is not a JSON object"},
                           {R"({"gameID":999})", ""},
                           {R"({"gameID":1000})", "cannot login with this game accounting ID"},
                           {R"({"gameID":"7"})", ""}});
  const nano_action_auth empty(Json::Value::null);
  EXPECT_EQ(empty.pass, "");
  EXPECT_FALSE(empty.claim);
  EXPECT_EQ(empty.gameID, 0u);
  const nano_action_auth full(ParseJson(R"({"pass":"p","agent":"a","ip":"i","claim":true,"gameID":12})"));
  EXPECT_EQ(full.pass, "p");
  EXPECT_EQ(full.agent, "a");
  EXPECT_EQ(full.ip, "i");
  EXPECT_TRUE(full.claim);
  EXPECT_EQ(full.gameID, 12u);
  // Members of the wrong type are skipped without a refusal, so the fields keep the same values as
  // for a null body.
  const nano_action_auth ignored(ParseJson(R"({"pass":5,"claim":"yes","gameID":"7"})"));
  EXPECT_EQ(ignored.pass, "");
  EXPECT_FALSE(ignored.claim);
  EXPECT_EQ(ignored.gameID, 0u);
}

TEST(ActionGameStatus, Cases)
{
  // Here the body itself is the number, not an object holding it. Null counts as 0, but text,
  // negative numbers and fractions are refused.
  Check<nano_action_game_status>({{"12", ""},
                                  {"null", ""},
                                  {"-1", "action body is not an unsigned integer"},
                                  {"\"12\"", "action body is not an unsigned integer"},
                                  {"1.5", "action body is not an unsigned integer"}});
  EXPECT_EQ(nano_action_game_status(ParseJson("12")).gid, 12u);
  EXPECT_EQ(nano_action_game_status(Json::Value::null).gid, 0u);
  // 18446744073709551615 is 2^64-1, so the value must not pass through a signed integer or a
  // double on its way to gid.
  EXPECT_EQ(nano_action_game_status(ParseJson("18446744073709551615")).gid, 18446744073709551615ul);
}

TEST(ActionCounters, Cases)
{
  // An empty list is accepted, but a list with entries of which none is usable is refused. An
  // object or a plain number gets a different text from that of a bad list.
  Check<nano_action_counters>({{"[]", ""},
                               {"null", ""},
                               {"[\"a\"]", "No valid counter IDs given"},
                               {"{}", "request body is not a JSON array"},
                               {"5", "request body is not a JSON array"}});
  // The IDs land in a set, so [3,3,4] gives two entries.
  EXPECT_EQ(nano_action_counters(ParseJson("[3,3,4]")).counterIDs, (std::set<int32_t>{3, 4}));
  EXPECT_TRUE(nano_action_counters(ParseJson("[]")).counterIDs.empty());
}

TEST(ActionUpdateCounters, Cases)
{
  // Rows that lack a member or carry a wrong type do so for one member at a time, which ties each
  // text to one check. A value of zero is refused for an incremental update and accepted
  // otherwise, as the last two rows show.
  Check<nano_action_update_counters>({
    {"[]", "update-counter body is not a JSON object"},
    {R"({"counterID":5})", "update-counter needs a defined value!"},
    {R"({"value":5})", "update-counter needs a defined counterID!"},
    {R"({"value":"5","counterID":5})", "update-counter value needs to be an integer!"},
    {R"({"value":5,"counterID":"5"})", "counterID needs to be an integer or array of integers!"},
    {R"({"value":5,"counterID":[15]})", "no given counterID was valid!"},
    {R"({"value":5,"counterID":900})", "no given counterID was valid!"},
    {R"({"value":0,"counterID":[42],"incremental":true})", "Cannot increment counters by zero!"},
    {R"({"value":0,"counterID":[42]})", ""},
  });
  // Unusable entries are dropped one by one: 15, 900 and "x" go, and 9, 20 and 42 stay. The
  // refusal "no given counterID was valid!" comes when nothing is left, as with [15] above.
  const nano_action_update_counters kept(ParseJson(R"({"value":5,"counterID":[15,900,42,9,20,"x"]})"));
  EXPECT_EQ(kept.counterIDs, (std::set<int32_t>{9, 20, 42}));
  EXPECT_FALSE(kept.incremental);
  EXPECT_EQ(kept.gameID, 0);
  // A single number is accepted in place of a list. -9007199254740993 is -(2^53+1), which a double
  // cannot hold, so the value has to stay an integer throughout.
  const nano_action_update_counters one(ParseJson(R"({"value":-9007199254740993,"counterID":42,"gameID":null,)"
                                                  R"("incremental":true,"source":"game"})"));
  EXPECT_EQ(one.counterIDs, (std::set<int32_t>{42}));
  EXPECT_EQ(one.value, -9007199254740993l);
  // A gameID given as null means -1, while a missing one gives 0 as in the record before. The two
  // must not be merged.
  EXPECT_EQ(one.gameID, -1);
  EXPECT_TRUE(one.incremental);
  EXPECT_EQ(one.source, "game");
  EXPECT_EQ(nano_action_update_counters(ParseJson(R"({"value":1,"counterID":42,"gameID":7})")).gameID, 7);
  EXPECT_EQ(nano_action_update_counters(ParseJson(R"({"value":1,"counterID":42,"gameID":"7"})")).gameID, 0);
  // Does not wrap into -1 ("every game").
  EXPECT_EQ(nano_action_update_counters(ParseJson(R"({"value":1,"counterID":42,"gameID":4294967295})")).gameID, 0);
}

TEST(ActionTransaction, Cases)
{
  // Each object row breaks one thing and leaves the rest valid. A gameround of -5 passes the
  // integer check and is refused by a separate check with its own text, and an unknown type name
  // is told apart from a type that is not a string.
  Check<nano_action_transaction>({
    {"5", "action body is not a JSON object"},
    {R"({"amount":[0,0,0,0,0,0],"gameround":1})", "transaction needs a defined type!"},
    {R"({"type":"Bet","gameround":1})", "transaction needs a defined amount!"},
    {R"({"type":"Bet","amount":[0,0,0,0,0,0]})", "transaction needs a defined gameround!"},
    {R"({"type":3,"amount":[0,0,0,0,0,0],"gameround":1})", "transaction type needs to be a string!"},
    {R"({"type":"Bet","amount":[0,0,0,0,0],"gameround":1})", "transaction amount needs to be a credit array!"},
    {R"({"type":"Bet","amount":[0,0,0,0,0,0],"gameround":"5"})", "transaction gameround needs to be an integer!"},
    {R"({"type":"Jackpot","amount":[0,0,0,0,0,0],"gameround":5})", "unknown transaction type 'Jackpot'"},
    {R"({"type":"Bet","amount":[0,0,0,0,0,0],"gameround":-5})", "transaction gameround cannot be negative!"},
  });
  // The type name is matched without regard to case: "bet" here and "WIN" below are both accepted.
  const nano_action_transaction bet(ParseJson(R"({"type":"bet","amount":[0,0,5,0,0,0],"gameround":77,"tag":"t"})"));
  // The unary plus is the Better Enums way to turn a raw constant into the full enum type, so that
  // both sides can be compared.
  EXPECT_EQ(bet.type, +ENanoTransactionType::Bet);
  EXPECT_EQ(bet.amount, credit::CreditArray({0, 0, 5, 0, 0, 0}));
  EXPECT_EQ(bet.gameround, 77u);
  EXPECT_EQ(bet.tag, "t");
  // A tag that is not a string is ignored rather than refused, unlike type, amount and gameround.
  EXPECT_EQ(nano_action_transaction(ParseJson(R"({"type":"WIN","amount":[1,0,0,0,0,0],"gameround":1,"tag":4})")).tag,
            "");
}

TEST(ActionRollback, Cases)
{
  // Unlike the login body, null is refused here. A transaction id sent as the string "17" gets the
  // same text as a missing one, although that text speaks of a string member; the accepted form is
  // the number 17.
  Check<nano_action_rollback>({
    {"null", "action body is not a JSON object"},
    {R"({"trid":"17","gid":1})",
     "transaction rollback object incomplete - missing string member transaction id (trid)"},
    {R"({"gid":1})", "transaction rollback object incomplete - missing string member transaction id (trid)"},
    {R"({"trid":17})", "transaction rollback object incomplete - missing integer member game id (gid)"},
    {R"({"trid":17,"gid":"1"})", "transaction rollback object incomplete - missing integer member game id (gid)"},
    {R"({"trid":17,"gid":-1})", "transaction rollback game id (gid) cannot be negative"},
  });
  const nano_action_rollback rollback(ParseJson(R"({"trid":18446744073709551615,"gid":9})"));
  EXPECT_EQ(rollback.trid, 18446744073709551615ul);
  EXPECT_EQ(rollback.gid, 9u);
}

TEST(ActionGameEnd, Cases)
{
  // A void of 1 is refused like a missing one, since it has to be a JSON boolean. A totalWin of 5
  // fails the check for an array, while a five-element array passes that check and is refused by
  // the credit conversion with its own text.
  Check<nano_action_game_end>({
    {"[]", "action body is not a JSON object"},
    {R"({"totalWin":[0,0,0,0,0,0]})", "game end object incomplete - missing void"},
    {R"({"void":1,"totalWin":[0,0,0,0,0,0]})", "game end object incomplete - missing void"},
    {R"({"void":false,"totalWin":5})", "game end object incomplete - missing totalWin"},
    {R"({"void":false,"totalWin":[0,0,0,0,0]})", "Credit array is not valid"},
  });
  // noWin is worked out from totalWin, not sent: six zeroes set it, and a single 1 clears it.
  // Being void does not affect Won(), and the unknown member "extra" is ignored.
  EXPECT_TRUE(nano_action_game_end(ParseJson(R"({"void":false,"totalWin":[0,0,0,0,0,0]})")).noWin);
  const nano_action_game_end won(ParseJson(R"({"void":true,"totalWin":[0,0,1,0,0,0],"extra":1})"));
  EXPECT_FALSE(won.noWin);
  EXPECT_TRUE(won.Won());
  EXPECT_TRUE(won.isVoid);
}

TEST(ActionSetParamAndTokens, Cases)
{
  // The value may be a string, number, boolean or null and is stored as text; arrays and objects
  // are refused. A value of null is accepted as "", but leaving the member out is not.
  Check<nano_action_set_param>({
    {"5", "action body is not a JSON object"},
    {R"({"value":"v"})", "set param object incomplete - missing name"},
    {R"({"name":"n"})", "set param object incomplete - missing string 'value'"},
    {R"({"name":"n","value":[1]})", "set param object incomplete - missing string 'value'"},
    {R"({"name":"n","value":{}})", "set param object incomplete - missing string 'value'"},
  });
  EXPECT_EQ(nano_action_set_param(ParseJson(R"({"name":"n","value":12})")).value, "12");
  EXPECT_EQ(nano_action_set_param(ParseJson(R"({"name":"n","value":null})")).value, "");
  EXPECT_EQ(nano_action_set_param(ParseJson(R"({"name":"n","value":true})")).value, "true");
  EXPECT_EQ(nano_action_set_param(ParseJson(R"({"name":"locale","value":"en_us"})")).name, "locale");

  EXPECT_EQ(nano_action_transfer_token(ParseJson(R"({"target-session":"abc"})")).targetSession, "abc");
  // This record refuses none of these bodies. Whatever lacks a string "target-session" leaves an
  // empty token for the caller to deal with.
  for (const char* body : {"null", "5", R"({"target-session":5})", "[]"})
    EXPECT_EQ(nano_action_transfer_token(ParseJson(body)).targetSession, "") << body;

  // The body is the bare token number. Zero is accepted, but null is refused, unlike the game
  // status body, where null reads as 0.
  Check<nano_action_redeem_transfer_token>({{"0", ""},
                                            {"\"123\"", "action body is not a valid token ID"},
                                            {"null", "action body is not a valid token ID"},
                                            {"-3", "action body is not a valid token ID"}});
  // 9999999999999999 is odd and above 2^53, so a detour through a double would round it to
  // 10000000000000000.
  EXPECT_EQ(nano_action_redeem_transfer_token(ParseJson("9999999999999999")).token, 9999999999999999ul);
}
