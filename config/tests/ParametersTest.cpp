/*
 * These tests cover Parameter, a handle onto a ParameterData record that copies of the handle
 * share. A change made through one handle reaches the listeners of the record as a bit mask: here
 * 1 stands for the value, 2 for the caption, 4 for the description, 8 for the rule and 16 for the
 * old value. BeginEdit and EndEdit hold such masks back and deliver them combined. Most tests use
 * a recording handle, clear what it heard, do one step and compare the masks, so the clear calls
 * matter to the expected lists.
 */
#include "config/Parameters.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "TestJson.h"

namespace
{
// A handle that remembers every change mask it hears.
class RecordingParameter : public Parameter
{
 public:
  RecordingParameter() = default;
  // Constructing from another handle shares its record. Declaring this constructor is also why the
  // default one above must be asked for explicitly.
  explicit RecordingParameter(const Parameter& other) : Parameter(other) {}
  using Parameter::operator=;
  // Masks are kept in the order of arrival, so the tests can check the number of calls as well as
  // their content.
  void OnValueChanged(int changeFlags) override { heard.push_back(changeFlags); }
  std::vector<int> heard;
};

ParameterRule RuleWithRestrictions(int64_t restrictions)
{
  ParameterRule rule;
  rule.restrictions = restrictions;
  return rule;
}

// Accepts only the given texts.
ParameterRule RuleAllowing(const std::vector<std::string>& texts)
{
  // All texts go into a single group, where any one match is enough. One group per text would
  // demand that a value equal all of them at once.
  ValueLimitList options;
  for (const auto& text : texts) options.emplace_back(ELimitType::Equal, Json::Value(text));
  ParameterRule rule;
  rule.limits.AddList(options);
  return rule;
}

// One input text and what each conversion must give when called with the defaults noted below.
struct ConversionCase
{
  const char* value;
  int64_t asInteger;  // default 5
  double asFloat;     // default 5.0
  bool asBoolean;     // default true
  bool isInteger;
  bool isDouble;
};

// AsInteger and AsFloat read as much of the start of the text as they can, while IsInteger and
// IsDouble demand that the whole text fits: "12abc" reads as 12 but is neither. The defaults
// differ: "abc" gives integer 0 but float 5.0, and only the empty text gives the integer default.
// For non-empty texts, AsBoolean follows the integer: "0.25" reads as 0, hence false.
TEST(ParameterTest, ConversionTable)
{
  // AsFloat works in single precision, so the twenty nines come back as the float nearest 1e20,
  // widened to double. "1e39" is beyond the range of a float and yields the default 5.0, though
  // IsDouble still accepts it.
  const float largeFloat = 1e20f;
  const ConversionCase cases[] = {
    {"", 5, 5.0, true, false, false},
    {"12abc", 12, 12.0, true, false, false},
    {"abc", 0, 5.0, false, false, false},
    {"99999999999999999999", 0, static_cast<double>(largeFloat), false, false, true},
    {"1.5x", 1, 1.5, true, false, false},
    {"true", 0, 5.0, false, false, false},
    {"1", 1, 1.0, true, true, true},
    {"0", 0, 0.0, false, true, true},
    {" 12", 12, 12.0, true, false, false},
    {"-7", -7, -7.0, true, true, true},
    {"+3", 3, 3.0, true, true, true},
    {"1e", 1, 1.0, true, false, false},
    {"1e5", 1, 100000.0, true, false, true},
    {"1e+", 1, 1.0, true, false, false},
    {"2-", 2, 2.0, true, false, false},
    {"1e39", 1, 5.0, true, false, true},
    {"0.25", 0, 0.25, false, false, true},
    {"INFINITY", 0, INFINITY, false, false, true},
  };
  for (const ConversionCase& c : cases) {
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    Parameter p;
    p.SetValue(c.value);
    EXPECT_EQ(p.AsInteger(5), c.asInteger);
    EXPECT_DOUBLE_EQ(p.AsFloat(5.0), c.asFloat);
    EXPECT_EQ(p.AsBoolean(true), c.asBoolean);
    EXPECT_EQ(p.IsInteger(), c.isInteger);
    EXPECT_EQ(p.IsDouble(), c.isDouble);
  }

  // This stands outside the table because a NaN never compares equal, not even to itself.
  Parameter nan;
  nan.SetValue("NAN");
  EXPECT_TRUE(nan.IsDouble());
  EXPECT_FALSE(nan.IsInteger());

  // A handle without data returns whatever default the caller passes.
  Parameter null;
  EXPECT_EQ(null.AsInteger(5), 5);
  EXPECT_DOUBLE_EQ(null.AsFloat(2.5), 2.5);
  EXPECT_FALSE(null.AsBoolean(false));
  EXPECT_FALSE(null.IsInteger());
}

TEST(ParameterTest, SettingCreatesDataAndRaisesOnlyOnChange)
{
  RecordingParameter p;
  EXPECT_TRUE(p.IsNull());
  EXPECT_EQ(p.Value(), "");
  // The addresses are compared: a null handle returns a reference to the shared empty string, not
  // to a temporary.
  EXPECT_EQ(&p.Caption(), &Parameter::EmptyStr);

  p.SetValue("a");
  EXPECT_FALSE(p.IsNull());
  // Once when the data is made (value still empty), once when the value is set.
  EXPECT_EQ(p.heard, (std::vector<int>{31, 31}));
  // The first value also becomes the old value, so the parameter does not count as modified
  // although its change mask is not zero.
  EXPECT_EQ(p.OldValue(), "a");
  EXPECT_FALSE(p.Modified());

  p.heard.clear();
  p.SetValue("a");
  EXPECT_TRUE(p.heard.empty());
  p.SetValue("b");
  EXPECT_EQ(p.heard, std::vector<int>{1});
  EXPECT_TRUE(p.Modified());
  // Changes() keeps collecting: the 31 from creation is still there, and bit 1 is already part of
  // it.
  EXPECT_EQ(p.Changes(), 31 | 1);

  p.heard.clear();
  // Reset goes back to the old value "a", tells listeners that the value changed, and clears the
  // collected mask.
  p.Reset();
  EXPECT_EQ(p.Value(), "a");
  EXPECT_EQ(p.heard, std::vector<int>{1});
  EXPECT_EQ(p.Changes(), 0);

  p.heard.clear();
  p.SetValue("c");
  // This makes "c" the new old value and reports 16. Called again with nothing to update, it stays
  // silent.
  p.UpdateOldValue();
  EXPECT_EQ(p.heard, (std::vector<int>{1, 16}));
  EXPECT_EQ(p.OldValue(), "c");
  EXPECT_EQ(p.Changes(), 0);
  p.heard.clear();
  p.UpdateOldValue();
  EXPECT_TRUE(p.heard.empty());
}

TEST(ParameterTest, EditBatchDeliversOnceAtOutermostEnd)
{
  RecordingParameter p;
  p.SetValue("start");
  p.heard.clear();

  p.BeginEdit();
  p.SetValue("v");
  p.BeginEdit();
  p.SetCaption("caption");
  // The inner EndEdit only lowers the depth, so it returns 0 and the changes stay pending. The
  // outer one returns 1 | 2 | 4 = 7 and delivers it once.
  EXPECT_EQ(p.EndEdit(), 0);
  p.SetDescription("description");
  EXPECT_TRUE(p.heard.empty());
  EXPECT_EQ(p.EndEdit(), 7);
  EXPECT_EQ(p.heard, std::vector<int>{7});

  // A batch with no change delivers nothing.
  p.heard.clear();
  p.BeginEdit();
  p.SetCaption("caption");
  EXPECT_EQ(p.EndEdit(), 0);
  EXPECT_TRUE(p.heard.empty());

  // An EndEdit without a BeginEdit.
  EXPECT_EQ(p.EndEdit(), 0);
  p.BeginEdit();
  p.SetValue("w");
  EXPECT_EQ(p.EndEdit(), 1);
  EXPECT_EQ(p.heard, std::vector<int>{1});
}

TEST(ParameterTest, NullParameterMadeInsideABatchHearsAllOnce)
{
  RecordingParameter p;
  p.BeginEdit();
  p.SetValue("x");
  p.SetCaption("c");
  EXPECT_TRUE(p.heard.empty());
  // Outside a batch, the first SetValue on a null handle is heard twice as 31. Inside one,
  // creation, value and caption fold into a single 31.
  EXPECT_EQ(p.EndEdit(), 31);
  EXPECT_EQ(p.heard, std::vector<int>{31});
}

TEST(ParameterTest, CopiesShareDataAndNotifyEachOther)
{
  RecordingParameter first;
  first.SetValue("one");
  RecordingParameter second(first);
  RecordingParameter third;
  // Assigning a handle shares the record just as copying does, so all three now point at the same
  // data.
  third = second;
  first.heard.clear();
  second.heard.clear();
  third.heard.clear();

  second.SetValue("two");
  EXPECT_EQ(first.Value(), "two");
  EXPECT_EQ(third.Value(), "two");
  EXPECT_EQ(first.heard, std::vector<int>{1});
  EXPECT_EQ(second.heard, std::vector<int>{1});
  EXPECT_EQ(third.heard, std::vector<int>{1});

  // A batch on one handle holds the others' notifications too.
  first.BeginEdit();
  third.SetCaption("cap");
  EXPECT_EQ(second.heard, std::vector<int>{1});
  EXPECT_EQ(first.EndEdit(), 2);
  EXPECT_EQ(second.heard, (std::vector<int>{1, 2}));

  // A second handle joining an open batch keeps what it has collected.
  first.BeginEdit();
  first.SetValue("three");
  second.BeginEdit();
  second.SetDescription("d");
  // The first EndEdit returns both handles' changes, 1 | 4 = 5, although second has not ended its
  // own batch. Nothing is left for second, which gets 0, and third hears a single 5.
  EXPECT_EQ(first.EndEdit(), 1 | 4);
  EXPECT_EQ(second.EndEdit(), 0);
  EXPECT_EQ(third.heard, (std::vector<int>{1, 2, 5}));

  // A handle that leaves stops hearing.
  third.Clear();
  EXPECT_TRUE(third.IsNull());
  third.heard.clear();
  first.SetValue("four");
  EXPECT_TRUE(third.heard.empty());
  EXPECT_EQ(second.Value(), "four");
}

TEST(ParameterTest, SwitchingDataInsideABatchIsToldAtTheEnd)
{
  Parameter other;
  other.SetValue("other");
  RecordingParameter p;
  p.SetValue("mine");
  p.heard.clear();

  p.BeginEdit();
  // p moves over to the record of other. Only the value differs between the two, so the mask is 1,
  // and the open batch holds it back even though the record underneath has changed.
  EXPECT_EQ(p.StealFrom(other), 1);
  EXPECT_TRUE(p.heard.empty());
  EXPECT_EQ(p.EndEdit(), 1);
  EXPECT_EQ(p.heard, std::vector<int>{1});
  EXPECT_EQ(p.Value(), "other");
}

// The order of the checks shows in the cases that fit twice. "GLOBAL" wins even when it is also
// the own ID, and an empty domain with an empty own ID counts as OwnID, not Cache. "g" is a group
// of "g_1", being the part before the underscore.
TEST(ParameterTest, DomainTable)
{
  struct Case
  {
    const char* raw;
    const char* ownID;
    ParameterDomain expected;
  };
  const Case cases[] = {
    {"GLOBAL", "g_1", ParameterDomainGlobal},    {"g_1", "g_1", ParameterDomainOwnID},
    {"", "g_1", ParameterDomainCache},           {"g", "g_1", ParameterDomainGroup},
    {"h_2", "g_1", ParameterDomainOtherID},      {"", "", ParameterDomainOwnID},
    {"GLOBAL", "GLOBAL", ParameterDomainGlobal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.raw) + " relative to '" + c.ownID + "'");
    EXPECT_EQ(Parameter(c.raw).Domain(c.ownID), c.expected);
  }
}

TEST(ParameterTest, SetRuleNeverReplacesASetRule)
{
  RecordingParameter p;
  // Unlike SetValue, SetRule does not create data, so on a null handle the rule is dropped.
  p.SetRule(RuleWithRestrictions(1));
  EXPECT_EQ(p.Rule().restrictions, 0);  // nothing on a null parameter

  p.SetValue("v");
  p.heard.clear();
  p.SetRule(RuleWithRestrictions(1024));
  EXPECT_EQ(p.heard, std::vector<int>{8});
  // The answer is the matching bits of the mask, not a plain yes or no: 1024 & 1024 is 1024.
  EXPECT_EQ(p.IsRestricted(1024), 1024);
  EXPECT_EQ(p.IsRestricted(1), 0);

  p.heard.clear();
  // A second rule is ignored without an error or a notification. To replace a rule, set the empty
  // rule first, which clears it as shown below.
  p.SetRule(RuleWithRestrictions(2));
  EXPECT_EQ(p.Rule().restrictions, 1024);
  EXPECT_TRUE(p.heard.empty());

  p.SetRule(ParameterRule());
  EXPECT_FALSE(static_cast<bool>(p.Rule()));
  EXPECT_EQ(p.heard, std::vector<int>{8});
  p.SetRule(ParameterRule());
  EXPECT_EQ(p.heard, std::vector<int>{8});
}

TEST(ParameterTest, LimitsRefuseTextsQuietly)
{
  Parameter p;
  p.SetValue("red");
  p.SetRule(RuleAllowing({"red", "green"}));
  EXPECT_TRUE(p.IsValueOK("green"));
  EXPECT_FALSE(p.IsValueOK("blue"));
  // The refusal neither throws nor reports; a caller has to read the value back or ask IsValueOK
  // beforehand.
  p.SetValue("blue");
  EXPECT_EQ(p.Value(), "red");
  p.SetValue("green");
  EXPECT_EQ(p.Value(), "green");
  // A text that is not allowed is replaced by the first option, "red", and not by the current
  // value "green".
  EXPECT_EQ(p.LimitValueAsString("blue"), "red");
}

TEST(ParameterTest, CopyFromCopiesContentsIntoOwnData)
{
  Parameter source("GLOBAL");
  source.BeginEdit();
  source.SetValue("v");
  source.SetCaption("c");
  source.SetDescription("d");
  source.SetRule(RuleWithRestrictions(4));
  source.EndEdit();

  RecordingParameter copy;
  copy.SetValue("old");
  copy.heard.clear();
  // The four copied parts differ, so the mask is 1 + 2 + 4 + 8 = 15, delivered in one call. The
  // copy keeps its own record, so later changes to source do not reach it, and its raw domain
  // stays empty instead of becoming "GLOBAL".
  EXPECT_EQ(copy.CopyFrom(source), 1 | 2 | 4 | 8);
  EXPECT_EQ(copy.heard, std::vector<int>{15});
  source.SetValue("changed");
  EXPECT_EQ(copy.Value(), "v");
  EXPECT_EQ(copy.Caption(), "c");
  EXPECT_EQ(copy.Rule().restrictions, 4);
  EXPECT_EQ(copy.GetRawDomain(), "");
}

TEST(ParameterTest, AssigningDataCopiesContentsButNotListeners)
{
  RecordingParameter stranger;
  RecordingParameter b;
  b.SetValue("b");
  RecordingParameter bShare(b);
  b.heard.clear();
  bShare.heard.clear();

  const uint64_t before = ParameterData::GetNumInstances();
  {
    // A loose record with a listener of its own: assigning it must not bring that listener along.
    ParameterData record;
    record.AddListener(&stranger);
    EXPECT_EQ(ParameterData::GetNumInstances(), before + 1);
    // The contents are written into the record b already has, not swapped for another one. That is
    // why bShare sees the new empty value and hears the change as well.
    b = record;
    EXPECT_TRUE(record.FindListener(&stranger));
    record.RemoveListener(&stranger);
  }
  EXPECT_EQ(ParameterData::GetNumInstances(), before);
  EXPECT_EQ(b.Value(), "");
  EXPECT_EQ(bShare.Value(), "");
  EXPECT_EQ(b.heard, std::vector<int>{1});
  EXPECT_EQ(bShare.heard, std::vector<int>{1});
  EXPECT_EQ(b.Changes(), 0);

  // The record keeps its own listeners: a change through b reaches bShare and nobody else.
  bShare.heard.clear();
  b.SetValue("again");
  EXPECT_EQ(bShare.heard, std::vector<int>{1});
  EXPECT_TRUE(stranger.heard.empty());

  // A null handle gets data of its own first.
  ParameterData filled;
  RecordingParameter fresh;
  // There is no record to write into yet, so one is created, and the handle hears the full mask 31
  // once.
  fresh = filled;
  EXPECT_FALSE(fresh.IsNull());
  EXPECT_EQ(fresh.heard, std::vector<int>{31});
}

TEST(ParameterTest, InstanceCountFollowsRecords)
{
  // The counter is shared by the whole program, so the test compares with a starting value and not
  // with zero.
  const uint64_t before = ParameterData::GetNumInstances();
  {
    Parameter p;
    p.SetValue("x");
    Parameter q(p);
    EXPECT_EQ(ParameterData::GetNumInstances(), before + 1);
    // q leaves the shared record for one of its own, which raises the count. Both records are gone
    // once the handles go out of scope.
    q.Instantiate();
    EXPECT_EQ(ParameterData::GetNumInstances(), before + 2);
  }
  EXPECT_EQ(ParameterData::GetNumInstances(), before);
}
}  // namespace
