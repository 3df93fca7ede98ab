// Jackpot levels in memory: contributions, winnability, the local reset, value replacement,
// JSON forms and the exact money conversions of the jackpot.
#include "wallet/jackpot/TNanoJackpot.h"
#include "wallet/jackpot/TekvarJackpot.h"
#include "wallet/records/tests/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using ekvar::jackpot::EJackpotLevelStatus;
using ekvar::jackpot::EJackpotMode;
using ekvar::jackpot::HourMinute;
using ekvar::jackpot::JackpotHistoryEntry;
using ekvar::jackpot::JackpotLevel;
using ekvar::jackpot::JackpotLevelInfo;
using ekvar::jackpot::JackpotValues;

namespace
{
// Percentages are fractions: 0.02 sends 2 % of a bet to the pot. A maxPot of 0 means no cap. The
// name is "LEVEL1" whatever id the level gets, and later tests expect exactly that.
JackpotLevelInfo Info(EJackpotMode::_enumerated mode, double percent, double backPotPercent, double maxPot,
                      double minBet = 0, double minPot = 0)
{
  JackpotLevelInfo info;
  info.mode = mode;
  info.percent = percent;
  info.backPotPercent = backPotPercent;
  info.maxPot = maxPot;
  info.minBet = minBet;
  info.minPot = minPot;
  info.name = "LEVEL1";
  return info;
}

JackpotValues Values(EJackpotLevelStatus::_enumerated status, double pot, double backPot = 0,
                     const std::string& desc = "")
{
  JackpotValues values;
  values.status = status;
  values.pot = pot;
  values.backPot = backPot;
  values.desc = desc;
  return values;
}

// One bet on one level: the state before it, the bet, and the state expected after it. `taken` is
// both the expected return value of Bet and the expected dirty flag.
struct BetCase
{
  const char* name;
  JackpotLevelInfo info;
  JackpotValues before;
  double amount;
  const char* player;
  bool taken;
  double pot;
  double backPot;
  const char* desc;
};

// A refused bet must leave pot, back pot, description and dirty flag alone; an accepted one marks
// the level dirty. The status stays the same in both cases.
TEST(JackpotLevel, BetFollowsTheStatusAndTheLimits)
{
  // In "capped", 99.5 + 50 × 0.02 would be 100.5, so the pot stops at 100 and the spare 0.5 joins
  // the back pot's own 50 × 0.01, giving 1.0. In "won", the pot is frozen at 80 and both shares of
  // the 100 bet go to the back pot: 2 + 2 + 1 = 5. An empty player name still contributes but
  // keeps the old description. A bet equal to the minimum counts.
  const BetCase cases[] = {
    {"zero", Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Counting, 10, 1, "old"), 0, "P",
     false, 10, 1, "old"},
    {"negative", Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Counting, 10, 1, "old"), -5,
     "P", false, 10, 1, "old"},
    {"below min bet", Info(EJackpotMode::Random, 0.02, 0.01, 100, 2.5),
     Values(EJackpotLevelStatus::Counting, 10, 1, "old"), 2.49, "P", false, 10, 1, "old"},
    {"disabled", Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Disabled, 10, 1, "old"), 50,
     "P", false, 10, 1, "old"},
    {"capped", Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Counting, 99.5, 0, "old"), 50,
     "P", true, 100, 1.0, "Last bet by P"},
    {"no cap", Info(EJackpotMode::Random, 0.02, 0.01, 0), Values(EJackpotLevelStatus::Counting, 1000, 0), 50, "P", true,
     1001, 0.5, "Last bet by P"},
    {"won", Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Won, 80, 2), 100, "PLAYER_3", true,
     80, 5, "Last bet by PLAYER_3"},
    {"empty player", Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Counting, 10, 0, "old"),
     50, "", true, 11, 0.5, "old"},
    {"exactly min bet", Info(EJackpotMode::Random, 0.02, 0.01, 0, 2.5), Values(EJackpotLevelStatus::Counting, 0), 2.5,
     "P", true, 0.05, 0.025, "Last bet by P"},
  };
  for (const BetCase& c : cases) {
    SCOPED_TRACE(c.name);
    JackpotLevel level(0, c.info, c.before);
    EXPECT_EQ(level.Bet(c.amount, c.player), c.taken);
    const JackpotValues after = level.GetValues();
    EXPECT_DOUBLE_EQ(after.pot, c.pot);
    EXPECT_DOUBLE_EQ(after.backPot, c.backPot);
    EXPECT_EQ(after.desc, c.desc);
    EXPECT_EQ(after.status, c.before.status);
    EXPECT_EQ(level.dirty.load(), c.taken);
  }
}

// Assigning values to a level replaces them and sets dirty only if something differs. Each step
// below changes one more field relative to what the level already holds, so each check proves that
// this field alone is noticed.
TEST(JackpotLevel, AssigningValuesMarksOnlyChanges)
{
  JackpotValues stored = Values(EJackpotLevelStatus::Counting, 12.5, 3, "Reset");
  stored.lastActive = 1700000000000;
  JackpotLevel level(2, Info(EJackpotMode::Random, 0.01, 0.01, 0), stored);

  level = stored;
  EXPECT_FALSE(level.dirty.load());

  JackpotValues changed = stored;
  changed.desc = "Last bet by P";
  level = changed;
  // exchange reads the flag and clears it, so the next assignment starts from a clean level.
  EXPECT_TRUE(level.dirty.exchange(false));
  EXPECT_EQ(level.GetValues().desc, "Last bet by P");

  changed.lastActive += 1;
  level = changed;
  EXPECT_TRUE(level.dirty.exchange(false));
  // A difference of 0.0000001 must count as a change, so a comparison with a coarser tolerance
  // would fail here.
  changed.pot = 12.5000001;
  level = changed;
  EXPECT_TRUE(level.dirty.exchange(false));
}

// Reset moves the back pot into the pot up to maxPot and leaves the rest behind; the won pot is
// dropped. With a cap of 100, a back pot of 150 becomes a pot of 100 and a back pot of 50, while a
// back pot of 30 becomes a pot of 30 and leaves 0.
TEST(JackpotLevel, WinAndLocalReset)
{
  JackpotLevel level(0, Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Counting, 90, 150));
  level.Reset();  // only a won level resets
  EXPECT_EQ(level.Status(), EJackpotLevelStatus::Counting);
  EXPECT_DOUBLE_EQ(level.GetValues().pot, 90);

  level.Win();
  EXPECT_EQ(level.Status(), EJackpotLevelStatus::Won);
  // Winning changes the status without setting dirty, unlike an accepted bet.
  EXPECT_FALSE(level.dirty.load());
  level.Reset();
  JackpotValues after = level.GetValues();
  EXPECT_EQ(after.status, EJackpotLevelStatus::Counting);
  EXPECT_DOUBLE_EQ(after.pot, 100);
  EXPECT_DOUBLE_EQ(after.backPot, 50);

  JackpotLevel small(0, Info(EJackpotMode::Random, 0.02, 0.01, 100), Values(EJackpotLevelStatus::Won, 90, 30));
  small.Reset();
  after = small.GetValues();
  EXPECT_DOUBLE_EQ(after.pot, 30);
  EXPECT_DOUBLE_EQ(after.backPot, 0);
}

// The time of day is part of the case, so the results do not depend on when the test runs.
struct WinnableCase
{
  const char* name;
  JackpotLevelInfo info;
  JackpotValues values;
  HourMinute now;
  bool winnable;
};

// A Mystery level with no minimum pot and no cap, so that with a counting status the window alone
// decides whether it can be won.
JackpotLevelInfo Window(uint32_t fromHour, uint32_t fromMinute, uint32_t toHour, uint32_t toMinute)
{
  JackpotLevelInfo info = Info(EJackpotMode::Mystery, 0.01, 0.01, 0);
  info.fromHour = fromHour;
  info.fromMinute = fromMinute;
  info.toHour = toHour;
  info.toMinute = toMinute;
  return info;
}

// The status must be Counting, the mode not None, and the pot at least minPot: 49.99 fails against
// 50, and 50 passes. A window includes its start and excludes its end. When the start is later
// than the end it runs over midnight, so 22:00 to 02:00 holds 23:30 and 1:00 but not 12:00. Equal
// start and end mean the whole day.
TEST(JackpotLevel, WinnabilityByStatusMinimumModeAndWindow)
{
  const JackpotValues counting = Values(EJackpotLevelStatus::Counting, 49.99);
  const WinnableCase cases[] = {
    {"random, no minimum",
     Info(EJackpotMode::Random, 0.01, 0.01, 0),
     Values(EJackpotLevelStatus::Counting, 0),
     {12, 0},
     true},
    {"lucky number", Info(EJackpotMode::LuckyNumber, 0.01, 0.01, 0), counting, {12, 0}, true},
    {"below minimum pot", Info(EJackpotMode::Random, 0.01, 0.01, 0, 0, 50), counting, {12, 0}, false},
    {"at minimum pot",
     Info(EJackpotMode::Random, 0.01, 0.01, 0, 0, 50),
     Values(EJackpotLevelStatus::Counting, 50),
     {12, 0},
     true},
    {"mode none", Info(EJackpotMode::None, 0.01, 0.01, 0), counting, {12, 0}, false},
    {"disabled", Info(EJackpotMode::Random, 0.01, 0.01, 0), Values(EJackpotLevelStatus::Disabled, 10), {12, 0}, false},
    {"won", Info(EJackpotMode::Random, 0.01, 0.01, 0), Values(EJackpotLevelStatus::Won, 10), {12, 0}, false},
    {"day window, inside", Window(10, 30, 14, 15), counting, {12, 0}, true},
    {"day window, at its start", Window(10, 30, 14, 15), counting, {10, 30}, true},
    {"day window, at its end", Window(10, 30, 14, 15), counting, {14, 15}, false},
    {"day window, before", Window(10, 30, 14, 15), counting, {9, 59}, false},
    {"night window, evening", Window(22, 0, 2, 0), counting, {23, 30}, true},
    {"night window, morning", Window(22, 0, 2, 0), counting, {1, 0}, true},
    {"night window, noon", Window(22, 0, 2, 0), counting, {12, 0}, false},
    {"whole day, midnight", Window(0, 0, 0, 0), counting, {0, 0}, true},
    {"whole day, noon", Window(0, 0, 0, 0), counting, {12, 0}, true},
    {"whole day, last minute", Window(0, 0, 0, 0), counting, {23, 59}, true},
    {"window, disabled", Window(0, 0, 0, 0), Values(EJackpotLevelStatus::Disabled, 10), {12, 0}, false},
  };
  for (const WinnableCase& c : cases) {
    SCOPED_TRACE(c.name);
    JackpotLevel level(0, c.info, c.values);
    // CanBeWonAt_AssumeLocked leaves locking to its caller, so the values have to be held while it
    // reads them.
    SharedScopedLock lock(level.values);
    EXPECT_EQ(level.CanBeWonAt_AssumeLocked(c.now), c.winnable);
  }
}

// CanBeWon takes the time from the real clock, so the windows are built around the current time.
// The margins of half an hour and an hour keep the result stable if the minute changes during the
// test.
TEST(JackpotLevel, MysteryWindowUsesTheLocalTimeOfDay)
{
  const HourMinute now = ekvar::jackpot::LocalTimeOfDay();
  const uint32_t minuteOfDay = now.hour * 60 + now.minute;
  // Wraps past midnight: 1430 + 30 = 1460 minutes becomes 00:20.
  const auto at = [](uint32_t minutes) { return HourMinute{(minutes / 60) % 24, minutes % 60}; };
  // Half an hour either side of now, and a window that starts an hour from now.
  const HourMinute from = at(minuteOfDay + 1440 - 30);
  const HourMinute to = at(minuteOfDay + 30);
  const HourMinute later = at(minuteOfDay + 60);
  const HourMinute muchLater = at(minuteOfDay + 120);

  JackpotLevel around(0, Window(from.hour, from.minute, to.hour, to.minute), Values(EJackpotLevelStatus::Counting, 10));
  EXPECT_TRUE(around.CanBeWon());
  JackpotLevel ahead(0, Window(later.hour, later.minute, muchLater.hour, muchLater.minute),
                     Values(EJackpotLevelStatus::Counting, 10));
  EXPECT_FALSE(ahead.CanBeWon());
}

// The source gets both flags set and one history entry, so their absence in the copy shows that
// they were left out and not merely empty to begin with.
TEST(JackpotLevel, CopyTakesValuesButNotFlagsOrHistory)
{
  JackpotLevel level(3, Info(EJackpotMode::Random, 0.01, 0.01, 0), Values(EJackpotLevelStatus::Counting, 7, 2, "d"));
  level.dirty = true;
  level.winnable = true;
  {
    // The inner block releases the history lock before the level is copied.
    ScopedLock lock(level.history);
    level.history->push_back(JackpotHistoryEntry{3, 55, "LEVEL4_1", 1000, "won"});
  }
  const JackpotLevel copy(level);
  EXPECT_EQ(copy.id, 3u);
  EXPECT_EQ(copy.Name(), "LEVEL1");
  EXPECT_DOUBLE_EQ(copy.GetValues().pot, 7);
  EXPECT_EQ(copy.GetValues().desc, "d");
  EXPECT_FALSE(copy.dirty.load());
  EXPECT_FALSE(copy.winnable.load());
  EXPECT_TRUE(copy.history.getCopy().empty());
}

// Checks each written member, then reads the JSON back into a new level. The history keeps its
// stored order, here newest first.
TEST(JackpotJson, LevelForm)
{
  JackpotLevelInfo info = Info(EJackpotMode::Random, 0.015, 0.005, 200, 2.5, 50);
  info.backPotReload = 10;
  info.minPlayers = 3;
  info.fromHour = 22;  // not written for a level that is not Mystery
  JackpotValues values = Values(EJackpotLevelStatus::Counting, 60, 4, "Last bet by P");
  values.lastActive = 1765000000123;
  JackpotLevel level(1, info, values);
  {
    ScopedLock lock(level.history);
    level.history->push_back(JackpotHistoryEntry{1, 120.5, "LEVEL2_9", 1765000000000, "newest"});
    level.history->push_back(JackpotHistoryEntry{1, 99, "LEVEL2_3", 1764000000000, "older"});
  }

  const Json::Value json = level.ToJSON();
  EXPECT_DOUBLE_EQ(json["pot"].asDouble(), 60);
  EXPECT_DOUBLE_EQ(json["backPot"].asDouble(), 4);
  EXPECT_EQ(json["status"].asString(), "Counting");
  EXPECT_EQ(json["desc"].asString(), "Last bet by P");
  EXPECT_EQ(json["lastActive"].asUInt64(), 1765000000123u);
  // True because the level is Counting in Random mode and its pot of 60 exceeds the minimum of 50;
  // the test does not set the winnable flag itself.
  EXPECT_TRUE(json["canBeWon"].asBool());
  EXPECT_EQ(json["id"].asUInt(), 1u);
  const Json::Value& form = json["info"];
  EXPECT_EQ(form["mode"].asInt(), 0);
  EXPECT_DOUBLE_EQ(form["percent"].asDouble(), 0.015);
  EXPECT_DOUBLE_EQ(form["backPotPercent"].asDouble(), 0.005);
  EXPECT_DOUBLE_EQ(form["backPotReload"].asDouble(), 10);
  EXPECT_DOUBLE_EQ(form["minPot"].asDouble(), 50);
  EXPECT_DOUBLE_EQ(form["maxPot"].asDouble(), 200);
  EXPECT_EQ(form["minPlayers"].asUInt64(), 3u);
  EXPECT_DOUBLE_EQ(form["minBet"].asDouble(), 2.5);
  EXPECT_EQ(form["name"].asString(), "LEVEL1");
  EXPECT_FALSE(form.isMember("from"));
  EXPECT_FALSE(form.isMember("to"));
  ASSERT_EQ(json["history"].size(), 2u);
  EXPECT_EQ(json["history"][0]["desc"].asString(), "newest");
  EXPECT_EQ(json["history"][0]["level"].asUInt(), 1u);
  EXPECT_DOUBLE_EQ(json["history"][0]["pot"].asDouble(), 120.5);
  EXPECT_EQ(json["history"][0]["time"].asUInt64(), 1765000000000u);
  // The phase id stays out of the JSON. The size check catches any member beyond level, pot, time
  // and desc.
  EXPECT_FALSE(json["history"][0].isMember("phaseID"));
  EXPECT_EQ(json["history"][0].size(), 4u);
  EXPECT_EQ(json["history"][1]["desc"].asString(), "older");

  const auto back = JackpotLevel::FromJSON(json);
  // Comparing whole documents covers every written member at once, but not the ones left out, such
  // as fromHour and the phase id; the latter is checked separately below.
  EXPECT_EQ(back->ToJSON(), json);
  // Reading fills the winnable flag from "canBeWon".
  EXPECT_TRUE(back->winnable.load());
  EXPECT_TRUE(back->history.getCopy().front().phaseID.empty());
}

// Hours and minutes are padded to two digits, so 7 and 5 give "07:05". The window must also
// survive being read and written again.
TEST(JackpotJson, MysteryInfoWritesItsWindow)
{
  JackpotLevelInfo info = Window(7, 5, 22, 30);
  const Json::Value json = info.ToJSON();
  EXPECT_EQ(json["mode"].asInt(), 2);
  EXPECT_EQ(json["from"].asString(), "07:05");
  EXPECT_EQ(json["to"].asString(), "22:30");
  JackpotLevelInfo back;
  back.FromJSON(json);
  EXPECT_EQ(back.ToJSON(), json);
}

// Unknown modes such as -1 and 7 read as None. Each part of a time must consist of digits only or
// it counts as 0: "08:05x" gives 8:00, "ab:12" gives 0:12, and signs are refused. Empty parts are
// skipped, so ":15:" gives 15:00. A missing minute or a missing "from" also gives 0. The window is
// read in every mode, though it is written only for Mystery.
TEST(JackpotJson, InfoReading)
{
  struct Case
  {
    const char* text;
    EJackpotMode::_enumerated mode;
    HourMinute from;
  };
  const Case cases[] = {
    {R"({"mode": 1, "from": "22:30"})", EJackpotMode::LuckyNumber, {22, 30}},
    {R"({"mode": -1, "from": "7"})", EJackpotMode::None, {7, 0}},
    {R"({"mode": 7, "from": "08:05x"})", EJackpotMode::None, {8, 0}},
    {R"({"mode": 2, "from": ":15:"})", EJackpotMode::Mystery, {15, 0}},
    {R"({"mode": 0, "from": "ab:12"})", EJackpotMode::Random, {0, 12}},
    {R"({"mode": 0, "from": "+5:-3"})", EJackpotMode::Random, {0, 0}},
    {R"({"mode": 0})", EJackpotMode::Random, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Json::Value json = wallet_testing::ParseJson(c.text);
    JackpotLevelInfo info;
    info.FromJSON(json);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.fromHour, c.from.hour);
    EXPECT_EQ(info.fromMinute, c.from.minute);
  }
}

// Status names match regardless of case, and an unknown or empty name falls back to Disabled,
// which keeps such a level from being won.
TEST(JackpotJson, ValuesAndHistoryReading)
{
  const std::pair<const char*, EJackpotLevelStatus::_enumerated> statuses[] = {
    {"Counting", EJackpotLevelStatus::Counting},
    {"won", EJackpotLevelStatus::Won},
    {"DISABLED", EJackpotLevelStatus::Disabled},
    {"RESET", EJackpotLevelStatus::Disabled},
    {"", EJackpotLevelStatus::Disabled}};
  for (const auto& [name, status] : statuses) {
    SCOPED_TRACE(name);
    Json::Value json;
    json["status"] = name;
    json["pot"] = 1.25;
    JackpotValues values;
    values.FromJSON(json);
    EXPECT_EQ(values.status, status);
    EXPECT_DOUBLE_EQ(values.pot, 1.25);
  }

  // A read that throws must leave the object as it was. The bad document has no description
  // either, so clearing fields before the pot is parsed would show up here.
  JackpotValues kept = Values(EJackpotLevelStatus::Won, 5, 6, "kept");
  Json::Value bad;
  bad["pot"] = "not a number";
  EXPECT_ANY_THROW(kept.FromJSON(bad));
  EXPECT_EQ(kept.desc, "kept");
  EXPECT_DOUBLE_EQ(kept.pot, 5);

  // The phase id is set on purpose: it must be empty after the round trip, while the other fields
  // survive.
  JackpotHistoryEntry entry{2, 10, "LEVEL3_4", 99, "x"};
  JackpotHistoryEntry back;
  back.FromJSON(entry.ToJSON());
  EXPECT_EQ(back.level, 2u);
  EXPECT_DOUBLE_EQ(back.pot, 10);
  EXPECT_EQ(back.time, 99u);
  EXPECT_EQ(back.desc, "x");
  EXPECT_TRUE(back.phaseID.empty());
}

// The result is credits × money × 100 / denomination credits, cut to whole cents: 5 credits at
// 25/100 give 125, and 3 at 1/200 give 300 / 200 = 1. Negative credits, a zero on either side of
// the denomination, and a result too large for 64 bits give no value instead of a wrong amount.
TEST(JackpotMoney, CreditsToCentsIsExact)
{
  struct Case
  {
    int64_t credits;
    JackpotDenomination denomination;
    std::optional<int64_t> cents;
  };
  const Case cases[] = {
    {30, {1, 10}, 300},  // 30 × 0.1
    {29, {1, 100}, 29},  // 29 × 0.01, which a double product would make 28.999...
    {7, {1, 10}, 70},
    {3, {1, 200}, 1},  // 1.5 cents, truncated
    {1, {1, 1000}, 0},
    {5, {25, 100}, 125},
    {0, {1, 10}, 0},
    {-1, {1, 10}, std::nullopt},
    {10, {0, 10}, std::nullopt},
    {10, {1, 0}, std::nullopt},
    {std::numeric_limits<int64_t>::max(), {1, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.credits) + " at " + std::to_string(c.denomination.money) + "/" +
                 std::to_string(c.denomination.credits));
    EXPECT_EQ(TNanoJackpot::CreditsToCents(c.credits, c.denomination), c.cents);
  }
}

// The reverse is cents × denomination credits / (money × 100), cut to whole credits: 160 cents at
// 25/100 give 16000 / 2500 = 6.4, so 6. Since both directions truncate, a round trip can lose
// credits: at 1/200, 3 credits become 1 cent, which is only 2 credits.
TEST(JackpotMoney, CentsToCreditsTruncates)
{
  struct Case
  {
    int64_t cents;
    JackpotDenomination denomination;
    std::optional<uint64_t> credits;
  };
  const Case cases[] = {
    {12345, {1, 10}, 1234},  // 1234.5 credits
    {300, {1, 10}, 30},     {29, {1, 100}, 29},          {160, {25, 100}, 6},         {1, {1, 200}, 2},
    {0, {1, 10}, 0},        {-5, {1, 10}, std::nullopt}, {100, {0, 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cents));
    EXPECT_EQ(TNanoJackpot::CentsToCredits(c.cents, c.denomination), c.credits);
  }
}

// FromValue has to recover a small exact fraction from a double that is often only close to it, as
// with 3/7, and return it in lowest terms: 5/100 comes back as 1/20.
TEST(JackpotMoney, DenominationFractionFromItsValue)
{
  struct Case
  {
    int64_t money;  // the money parameters divided, as the application does
    int64_t credits;
    int64_t wantMoney;  // 0: no usable fraction
    int64_t wantCredits;
  };
  const Case cases[] = {
    {1, 100, 1, 100}, {1, 10, 1, 10}, {5, 100, 1, 20},        {1, 1, 1, 1},
    {25, 1, 25, 1},   {3, 7, 3, 7},   {1, 999983, 1, 999983}, {2, 3, 2, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.money) + "/" + std::to_string(c.credits));
    const auto fraction = JackpotDenomination::FromValue(static_cast<double>(c.money) / static_cast<double>(c.credits));
    EXPECT_EQ(fraction.money, c.wantMoney);
    EXPECT_EQ(fraction.credits, c.wantCredits);
    EXPECT_TRUE(fraction.Usable());
  }
  // Zero, negative, NaN and infinite values have no usable fraction. Neither does 1/3000017, whose
  // denominator is too large, whereas 1/999983 above is still found.
  for (const double bad : {0.0, -0.1, std::nan(""), HUGE_VAL, 1.0 / 3000017.0})
    EXPECT_FALSE(JackpotDenomination::FromValue(bad).Usable()) << bad;
}
}  // namespace
