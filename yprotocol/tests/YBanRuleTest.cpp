// Ban rules: off by default, counting in a sliding window once configured.

#include "YTestSupport.h"

#include "yprotocol/YBanRule.h"

#include <gtest/gtest.h>

namespace ytest
{
namespace
{
using yserver::IntervalBanRule;

// Drives the interval ban rule with a clock the tests set by hand, so that window edges can be hit
// to the millisecond. A rule gets its settings as JSON through Load, takes occurrences stamped
// with the fake time, and is then asked whether it would ban. The fake time is shared state, so a
// test that depends on a moment sets gFakeNowMs before it records.
class BanRuleTest : public ::testing::Test
{
 protected:
  void SetUp() override { yserver::SetMonotonicClock(&FakeClock); }
  void TearDown() override { yserver::SetMonotonicClock(nullptr); }

  static void Load(IntervalBanRule& rule, const std::string& json)
  {
    rule.LoadSubconfiguration(ParseJson(json), "", ESchemaScopeType::Default);
  }
};

TEST_F(BanRuleTest, NewRuleIsInert)
{
  IntervalBanRule rule("max-message-rate", "The maximum number of messages allowed for the client in a given interval");
  EXPECT_EQ(rule.DurationMs(), 0u);
  EXPECT_EQ(rule.MaxOccurrences(), 0u);
  EXPECT_EQ(rule.IntervalMs(), 0u);
  EXPECT_FALSE(rule.ShouldBan());
  EXPECT_EQ(rule.GetSchema().GetDescription(),
            "The maximum number of messages allowed for the client in a given interval");
}

// The limit has to be exceeded, not just reached: 50 occurrences pass and the 51st bans. All 51
// lie within 5 s, well inside the 10 s window, so none drops out. Durations and intervals are
// configured in seconds and read back in milliseconds.
TEST_F(BanRuleTest, DefaultsAfterLoadingADurationAndThe51stOccurrenceBans)
{
  IntervalBanRule rule("r", "");
  Load(rule, R"({"duration": 60})");
  EXPECT_EQ(rule.MaxOccurrences(), 50u);
  EXPECT_EQ(rule.IntervalMs(), 10000u);
  EXPECT_EQ(rule.DurationMs(), 60000u);

  gFakeNowMs = 1000000;
  for (int i = 0; i < 50; ++i) {
    gFakeNowMs += 100;  // 50 occurrences over 5 s
    rule.NewOccurance();
  }
  EXPECT_FALSE(rule.ShouldBan());
  gFakeNowMs += 100;
  rule.NewOccurance();
  EXPECT_TRUE(rule.ShouldBan());
}

TEST_F(BanRuleTest, OccurrencesOlderThanTheIntervalLeaveOnlyWhenOneIsRecorded)
{
  IntervalBanRule rule("r", "");
  Load(rule, R"({"duration": 1, "max-occurances": 2, "interval": 10})");
  gFakeNowMs = 0;
  rule.NewOccurance();
  gFakeNowMs = 5000;
  rule.NewOccurance();
  gFakeNowMs = 10000;
  rule.NewOccurance();  // 0 + 10000 is not earlier than 10000: the first stays
  EXPECT_EQ(rule.Occurrences().size(), 3u);
  EXPECT_TRUE(rule.ShouldBan());

  gFakeNowMs = 60000;
  EXPECT_TRUE(rule.ShouldBan());  // nothing recorded, nothing dropped
  // Recording at 60000 drops 0, 5000 and 10000, since even 10000 + 10000 is earlier than 60000.
  // The new entry alone is below the limit of 2.
  rule.NewOccurance();
  EXPECT_EQ(rule.Occurrences().size(), 1u);
  EXPECT_FALSE(rule.ShouldBan());
}

TEST_F(BanRuleTest, ZeroDurationRecordsButNeverBans)
{
  IntervalBanRule rule("r", "");
  Load(rule, R"({"duration": 0, "max-occurances": 1})");
  for (int i = 0; i < 5; ++i) rule.NewOccurance();
  EXPECT_EQ(rule.Occurrences().size(), 5u);
  EXPECT_FALSE(rule.ShouldBan());
}

TEST_F(BanRuleTest, DurationIsRequired)
{
  IntervalBanRule rule("r", "");
  EXPECT_THROW(Load(rule, R"({"max-occurances": 3})"), SchemaError);
  // A refused load leaves the duration at 0, which keeps the rule off.
  EXPECT_EQ(rule.DurationMs(), 0u);
  EXPECT_THROW(Load(rule, R"({"duration": "long"})"), SchemaError);
  EXPECT_EQ(rule.DurationMs(), 0u);
}

TEST_F(BanRuleTest, CopiesTakeEverything)
{
  IntervalBanRule rule("source", "described");
  Load(rule, R"({"duration": 2, "max-occurances": 7, "interval": 3})");
  rule.NewOccurance();
  IntervalBanRule copy("other", "");
  // Assignment replaces the name "other" as well, along with the settings, the schema and the
  // recorded occurrences.
  copy = rule;
  EXPECT_EQ(copy.Name(), "source");
  EXPECT_EQ(copy.DurationMs(), 2000u);
  EXPECT_EQ(copy.MaxOccurrences(), 7u);
  EXPECT_EQ(copy.IntervalMs(), 3000u);
  EXPECT_EQ(copy.Occurrences().size(), 1u);
  EXPECT_TRUE(copy.GetSchema() == rule.GetSchema());
  copy.NewOccurance();
  EXPECT_EQ(rule.Occurrences().size(), 1u);  // the copy counts on its own
}
}  // namespace
}  // namespace ytest
