// The one strict reading of request values, the reserved account names and the guard that
// keeps counter operations off the balances.
#include "wallet/records/RequestValues.h"

#include "wallet/records/ActionMessages.h"
#include "wallet/records/CounterInfo.h"
#include "wallet/records/RequestMessages.h"
#include "wallet/records/WalletConstants.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>

using wallet_testing::ParseJson;

namespace
{
// The text of what loading through LoadRequest throws; "" when it loads.
template <typename T>
std::string Refusal(const std::string& text)
{
  // Only an exception derived from std::exception becomes text; anything else escapes and fails
  // the test. ParseJson runs inside the try as well, so what it throws would be returned as a
  // refusal too.
  T request;
  try {
    request_values::LoadRequest(request, ParseJson(text));
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Deliberately left open: it ends in a comma with no closing brace, so each case appends its
// remaining members and the brace.
const std::string Transfer = R"({"username":"P","source":"s","time":1,)";

// The table walks the edges of an amount: 2147483647 (2^31 - 1) loads, while one more is refused
// with the schema's limit text. Negative zero and a fraction pass that limit but fail as not whole
// or not convertible. EXPECT_EQ lets the loop go on, so one failing case does not hide the next.
TEST(RequestValues, EachFieldTakesItsTypeAndRangeOnly)
{
  struct Case
  {
    const char* name;
    std::string body;
    // Compared in full, so a change in the wording of a refusal breaks the case even when the
    // value is still refused.
    const char* refusal;  // "" when accepted
  } cases[] = {
    {"plain credits", Transfer + R"("credits":[1,2,3,4,5,6]})", ""},
    {"a whole real", Transfer + R"("credits":[5.0,0,0,0,0,0]})", ""},
    {"the largest amount", Transfer + R"("credits":[2147483647,0,0,0,0,0]})", ""},
    {"2^31", Transfer + R"("credits":[2147483648,0,0,0,0,0]})",
     "Member 'credits[0]' doesn't satisfy limits: Value 2147483648 is invalid [<=2147483647] // Value 2147483648 is "
     "invalid [<=2147483647] // none of the conditions were satisfied"},
    {"2^63", Transfer + R"("credits":[0,9223372036854775808,0,0,0,0]})",
     "Member 'credits[1]' doesn't satisfy limits: Value 9223372036854775808 is invalid [<=2147483647] // Value "
     "9223372036854775808 is invalid [<=2147483647] // none of the conditions were satisfied"},
    {"negative zero", Transfer + R"("credits":[-0.0,0,0,0,0,0]})",
     "Value of member 'credits[0]' is not a whole number of type 'uint'"},
    {"a fraction", Transfer + R"("credits":[0.5,0,0,0,0,0]})",
     "Value type 'real' of member 'credits[0]' is not convertible to type 'uint'"},
    {"a boolean amount", Transfer + R"("credits":[true,0,0,0,0,0]})",
     "Value type 'bool' of member 'credits[0]' is not of type 'uint'"},
    {"a boolean for text", R"({"username":"P","source":true,"time":1,"credits":[1,0,0,0,0,0]})",
     "Value type 'bool' of member 'source' is not of type 'string'"},
    {"a number for text", Transfer + R"("credits":[1,0,0,0,0,0],"description":7})",
     "Value type 'int' of member 'description' is not of type 'string'"},
    {"null for an optional member", Transfer + R"("credits":[1,0,0,0,0,0],"description":null})", ""},
    {"negative zero for a game", Transfer + R"("credits":[1,0,0,0,0,0],"game":-0.0})",
     "Value of member 'game' is not a whole number of type 'uint'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal<nano_request_credit_transfer>(c.body), c.refusal) << c.name;

  // A boolean where a real is expected, a number where a boolean is.
  EXPECT_EQ(Refusal<nano_request_configure_jackpot_level>(
              R"({"level":0,"pot-increment":true,"backpot-increment":0,"min-pot":1,"max-pot":2,"min-bet":3})"),
            "Value type 'bool' of member 'pot-increment' is not of type 'real'");
  // 1 is not taken for true, just as true is not taken for a number above.
  EXPECT_EQ(Refusal<nano_request_toggle_jackpot_level>(R"({"level":0,"enabled":1})"),
            "Value type 'int' of member 'enabled' is not of type 'bool'");
  EXPECT_EQ(Refusal<nano_request_session>(R"({"username":"P","pass":false})"),
            "Value type 'bool' of member 'pass' is not of type 'string'");
  // The schema's own texts come first.
  EXPECT_EQ(Refusal<nano_request_session>("null"), "Root value is null, but the schema demands 'object'");
}

// Unlike the credits of a transfer request, these amounts may be negative. The range is symmetric,
// -2147483647 to 2147483647: -2147483648 would fit 32 bits but is refused, so negating an accepted
// amount cannot overflow.
TEST(RequestValues, CreditsOfARequest)
{
  const std::string error = "bad amount";
  EXPECT_EQ(request_values::CreditsOfRequest(ParseJson("[1,-2,3,4,5,2147483647]"), error),
            credit::CreditArray({1, -2, 3, 4, 5, 2147483647}));
  EXPECT_EQ(request_values::CreditsOfRequest(ParseJson("[-2147483647,0,0,0,0,0]"), error)[0], -2147483647);
  // Past either end of the range, negative zero, a fraction, text, a boolean, null, five slots
  // instead of six and a value that is no array: each gives the caller's one text, with no hint of
  // which slot was wrong.
  for (const char* refused :
       {"[2147483648,0,0,0,0,0]", "[-2147483648,0,0,0,0,0]", "[9223372036854775808,0,0,0,0,0]", "[-0.0,0,0,0,0,0]",
        "[1.5,0,0,0,0,0]", "[\"1\",0,0,0,0,0]", "[true,0,0,0,0,0]", "[null,0,0,0,0,0]", "[1,0,0,0,0]", "5"}) {
    try {
      request_values::CreditsOfRequest(ParseJson(refused), error);
      // Reached only when nothing was thrown. It records the failure without leaving the loop, so
      // the remaining values are still tried.
      ADD_FAILURE() << refused << " was taken";
    } catch (const nano_parse_error& e) {
      EXPECT_EQ(std::string(e.what()), error) << refused;
    }
  }
  // The action's amount is read the same way, with the action's text.
  try {
    nano_action_transaction(ParseJson(R"({"type":"Win","amount":["5",0,0,0,0,0],"gameround":0})"));
    ADD_FAILURE() << "a text amount was taken";
  } catch (const nano_parse_error& e) {
    EXPECT_EQ(std::string(e.what()), "transaction amount needs to be a credit array!");
  }
}

// Digits alone are reserved, and so is PLAYER_ followed by digits alone, leading zeros included.
// The near misses stay free: no digits after the underscore, a letter among them, or another case.
// MACHINE_7 is reserved only because it is the machine name passed in, so MACHINE_8 is allowed.
TEST(ReservedAccountNames, OnlyAccountsOfTheirOwn)
{
  for (const char* reserved :
       {"GLOBAL", "DEAD_PLAYERS", "MONEY_IN", "MONEY_OUT", "MACHINE_7", "PLAYER_1", "PLAYER_00012", "7", "0123456789"})
    EXPECT_TRUE(IsReservedAccountName(reserved, "MACHINE_7")) << reserved;
  for (const char* allowed : {"kiosk", "PLAYER_", "PLAYER_1a", "PLAYER", "global", "MACHINE_8", "7a", "a7"})
    EXPECT_FALSE(IsReservedAccountName(allowed, "MACHINE_7")) << allowed;
  // No machine name known: nothing is reserved for it.
  EXPECT_FALSE(IsReservedAccountName("", ""));
}

// The guard must judge the counter that an ID ends up at, not the ID as given. Game 1 shifts an ID
// by 12000, so -11988 looks harmless but lands on 12000 - 11988 = 12.
TEST(CounterGuard, NoCounterOperationReachesABalance)
{
  const counter_ids::Calendar march{2023, 3};
  // -11988 in game 1 is the balance counter 12.
  EXPECT_THROW(counter_ids::IncrementTargets({-11988}, 1, march), counter_ids::BalanceCounterRefused);
  EXPECT_THROW(counter_ids::ResetTargets({-11988}, -1, march), counter_ids::BalanceCounterRefused);
  EXPECT_THROW(counter_ids::IncrementTargets({15}, 0, march), counter_ids::BalanceCounterRefused);
  // 19 is not one of the six credit type counters, which run from 10 to 15, yet it is refused as
  // well: the guarded range is wider than that list.
  EXPECT_THROW(counter_ids::ResetTargets({19}, 0, march), counter_ids::BalanceCounterRefused);
  // Catching the base type shows that code handling nano_parse_error also handles this refusal.
  // The same call had to throw above, so no failure is recorded here for a call that returns.
  try {
    counter_ids::IncrementTargets({-11988}, 1, march);
  } catch (const nano_parse_error& refused) {
    EXPECT_EQ(std::string(refused.what()),
              "counter IDs may not reach the balance counter 12: balances change only by credit transfers");
  }
  // An accepted ID brings further counters with it: 107 in game 0 also yields 4107 and 9107. The
  // whole set is compared, so an extra target fails too.
  EXPECT_EQ(counter_ids::IncrementTargets({107}, 0, march), (std::set<int>{107, 4107, 9107}));
  // 20 lies right above the refused 19, and 9 right below 10, the lowest credit type counter.
  EXPECT_NO_THROW(counter_ids::ResetTargets({9, 20, 899}, -1, march));

  // The update action drops IDs below 1 like any other invalid one.
  const nano_action_update_counters mixed(ParseJson(R"({"value":1,"counterID":[42,0,-11988],"gameID":1})"));
  // The valid ID survives its invalid neighbours and is kept as given, without the game's shift.
  // -11988 is gone before it could be shifted onto counter 12.
  EXPECT_EQ(mixed.counterIDs, (std::set<int32_t>{42}));
  // A single number is read like a list of one. With no ID left the constructor throws, so no
  // action with an empty set comes out of this input.
  try {
    nano_action_update_counters(ParseJson(R"({"value":1,"counterID":-11988,"gameID":1})"));
    ADD_FAILURE() << "a negative counter ID was taken";
  } catch (const nano_parse_error& e) {
    EXPECT_EQ(std::string(e.what()), "no given counterID was valid!");
  }
}

TEST(GameEndWin, AWinIsAnySlotNotZero)
{
  EXPECT_FALSE(nano_action_game_end(ParseJson(R"({"void":false,"totalWin":[0,0,0,0,0,0]})")).Won());
  // The slots add up to 0 (5 - 5), yet this is a win: Won looks at each slot, not at the sum.
  EXPECT_TRUE(nano_action_game_end(ParseJson(R"({"void":false,"totalWin":[5,-5,0,0,0,0]})")).Won());
}
}  // namespace
