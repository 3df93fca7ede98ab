#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestJson.h"
#include "TestParamApp.h"
#include "config/TParamMan.h"

namespace
{
using duziv_sdl2::TAppParam;
using duziv_sdl2::TParamMan;
using logs::EVerbosity;
using paramtest::ParamLogCapture;
using paramtest::TestParamApp;
using Strings = std::vector<std::string>;

EParameterRestrictions Restrictions(int64_t bits) { return static_cast<EParameterRestrictions::_enumerated>(bits); }

ParameterRule RuleWithRestrictions(int64_t restrictions)
{
  ParameterRule rule;
  rule.restrictions = restrictions;
  return rule;
}

TEST(TParamManAdminTest, RestrictionStateAndListeners)
{
  TestParamApp app;
  EXPECT_EQ(app.GetRestrictionState(), 1025);
  std::vector<long> heard;
  DelegateHandle handle = app.AddRestrictionListener([&heard](long state) { heard.push_back(state); }, true);
  EXPECT_EQ(heard, std::vector<long>{1025});

  struct Step
  {
    const char* what;
    int64_t bits;
    bool add;
    long state;
    std::vector<long> heard;  // new calls
  };
  const Step steps[] = {
    {"remove Uneditable", EParameterRestrictions::Uneditable, false, 1024, {1024}},
    {"remove RamClear, not set", EParameterRestrictions::RamClear, false, 1024, {}},
    {"add Hidden again", EParameterRestrictions::Hidden, true, 1024, {}},
    {"add Uneditable back", EParameterRestrictions::Uneditable, true, 1025, {1025}},
    {"remove Uneditable and RamClear",
     EParameterRestrictions::Uneditable | EParameterRestrictions::RamClear,
     false,
     1024,
     {1024}},
    {"add LogicDoor", EParameterRestrictions::LogicDoor, true, 1028, {1028}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    heard.clear();
    app.SetRestriction(Restrictions(step.bits), step.add);
    EXPECT_EQ(app.GetRestrictionState(), step.state);
    EXPECT_EQ(heard, step.heard);
  }

  // Dropping the handle ends the subscription.
  handle.reset();
  heard.clear();
  app.SetRestriction(Restrictions(EParameterRestrictions::RamClear), true);
  EXPECT_TRUE(heard.empty());
}

TEST(TParamManAdminTest, LoadLimitsGivesMatchingParametersTheirRule)
{
  TestParamApp app;
  const auto host = app.SetParam("db.a", "h", ParameterDomainGlobal, "", "", false);
  const auto password = app.SetParam("db.password", "p", ParameterDomainGlobal, "", "", false);
  const auto similar = app.SetParam("dbx", "x", ParameterDomainGlobal, "", "", false);
  const auto presetRule = app.SetParam("db.user", "u", ParameterDomainGlobal, "", "", false);
  presetRule->SetRule(RuleWithRestrictions(EParameterRestrictions::RamClear));

  ParameterRuleset limits;
  limits[JsonPathPattern("db.password")] = RuleWithRestrictions(EParameterRestrictions::Hidden);
  limits[JsonPathPattern("db.user")] = RuleWithRestrictions(EParameterRestrictions::Hidden);
  limits[JsonPathPattern("[0]")] = RuleWithRestrictions(EParameterRestrictions::LogicDoor);
  app.LoadLimits(limits);

  // "db.a" sorts between the first step "db" and "db.password" without matching: passed over.
  EXPECT_EQ(password->IsRestricted(EParameterRestrictions::All), EParameterRestrictions::Hidden);
  EXPECT_EQ(host->IsRestricted(EParameterRestrictions::All), 0);
  EXPECT_EQ(similar->IsRestricted(EParameterRestrictions::All), 0);
  // A set rule is never replaced by another.
  EXPECT_EQ(presetRule->IsRestricted(EParameterRestrictions::All), EParameterRestrictions::RamClear);

  // The limits are kept for parameters made later.
  EXPECT_EQ(TParamMan::GetLimits().size(), 3u);
  const auto later = app.SetParam("db.password", "q", ParameterDomainOwnID, "", "", false);
  EXPECT_NE(later, password);
  EXPECT_EQ(later->IsRestricted(EParameterRestrictions::Hidden), EParameterRestrictions::Hidden);

  // "*" reaches every cached parameter without a rule.
  ParameterRuleset everything;
  everything[JsonPathPattern("*")] = RuleWithRestrictions(EParameterRestrictions::LogicDoor);
  app.LoadLimits(everything);
  EXPECT_EQ(host->IsRestricted(EParameterRestrictions::All), EParameterRestrictions::LogicDoor);
  EXPECT_EQ(similar->IsRestricted(EParameterRestrictions::All), EParameterRestrictions::LogicDoor);
  EXPECT_EQ(password->IsRestricted(EParameterRestrictions::All), EParameterRestrictions::Hidden);
}

TEST(TParamManAdminTest, RebootWatch)
{
  TestParamApp app;
  const auto global = app.SetParam("R", "1", ParameterDomainGlobal, "", "", false);
  app.RebootOnParam("R");
  global->SetValue("2", /*save=*/true);
  EXPECT_EQ(app.rebootsRequired, 1);

  // A parameter of another domain is noted when it is made (its data arrives with every
  // flag); its first saved change there then asks for a reboot.
  const auto own = app.SetParam("R", "1", ParameterDomainOwnID, "", "", false);
  EXPECT_EQ(own->GetRawDomain(), "");
  EXPECT_EQ(app.rebootsRequired, 1);
  own->SetValue("2", /*save=*/true);
  EXPECT_EQ(app.rebootsRequired, 2);

  // Unwatched names and unsaved changes never ask.
  const auto other = app.SetParam("Other", "1", ParameterDomainGlobal, "", "", false);
  other->SetValue("2", /*save=*/true);
  global->SetValue("4");
  EXPECT_EQ(app.rebootsRequired, 2);

  // A name watched before anything is cached starts with no domain.
  app.RebootOnParam("Later");
  const auto later = app.SetParam("Later", "1", ParameterDomainGlobal, "", "", false);
  EXPECT_EQ(app.rebootsRequired, 2);
  later->SetValue("2", /*save=*/true);
  EXPECT_EQ(app.rebootsRequired, 3);
}

TEST(TParamManAdminTest, SettingTheSameClientIDReplacesOwnParametersByCopies)
{
  TestParamApp app;
  const auto held = app.SetParam("A", "v", ParameterDomainCache, "", "", false);
  const auto global = app.SetParam("B", "w", ParameterDomainGlobal, "", "", false);
  int heard = 0;
  held->AddListener([&heard](TAppParam*, int) { ++heard; }, 0);

  app.SetClientID("");
  const auto current = app.GetParam("A", 15);
  EXPECT_NE(current, held);
  EXPECT_EQ(current->Value(), "v");
  EXPECT_EQ(app.GetParam("B", 15), global);

  // The holder of the old object no longer sees changes made through the cache.
  current->SetValue("changed");
  EXPECT_EQ(held->Value(), "v");
  // The successor carries copies of the old listeners.
  heard = 0;
  current->TriggerListener(0, 0);
  EXPECT_EQ(heard, 1);
}

TEST(TParamManAdminTest, ChangingTheClientIDMovesOwnParameters)
{
  TestParamApp app;
  app.SetClientID("a_1");
  const auto held = app.SetParam("Q", "v", ParameterDomainOwnID, "", "", false);
  EXPECT_EQ(held->GetRawDomain(), "a_1");

  app.SetClientID("b_2");
  EXPECT_EQ(app.GetClientID(), "b_2");
  const auto moved = app.GetParam("Q", 15);
  EXPECT_EQ(moved->GetRawDomain(), "b_2");
  // Different IDs: the successor shares the data, so the old holder still sees changes.
  moved->SetValue("w");
  EXPECT_EQ(held->Value(), "w");
  // The queued parameter was replaced by its successor.
  app.SaveParams();
  ASSERT_EQ(app.storeBatches.size(), 1u);
  EXPECT_EQ(app.storeBatches[0], Strings{"Q@b_2"});

  // Back to the empty ID: the own parameters stay cached.
  app.SetClientID("");
  const auto back = app.GetParam("Q", 15);
  EXPECT_EQ(back->GetRawDomain(), "");
  EXPECT_EQ(back->Value(), "w");
  EXPECT_EQ(app.NumCachedParams(), 1u);

  // UpdateClientID moves without changing the client ID.
  app.UpdateClientID("c_3", "");
  EXPECT_EQ(app.GetClientID(), "");
  EXPECT_EQ(app.GetExactParamFromCache("c_3", "Q", 8, false)->Value(), "w");
}

TEST(TParamManAdminTest, PrintParamListOfAnEmptyCache)
{
  TestParamApp app;
  ParamLogCapture log;
  app.PrintParamList();
  const std::string rule(150, '=');
  char header[256];
  std::snprintf(header, sizeof(header), " #  : %-40s | %-15s | %-6s | %-42s | %-40s | %s", "Name", "Domain", "Restr.",
                "Value", "Caption", "Description");
  const std::string count = "# od data instances: " + std::to_string(ParameterData::GetNumInstances());
  EXPECT_EQ(log.At(EVerbosity::Normal), (Strings{header, rule, rule, count, rule}));
  EXPECT_EQ(log.lines.size(), 5u);
}

TEST(TParamManAdminTest, PrintParamListCutsLongValuesAndHidesHiddenOnes)
{
  TestParamApp app;
  const std::string forty(40, 'f');
  const std::string fortyOne = std::string(37, 'g') + "hhhh";
  const std::string secret = "s3cr3t-passw0rd";
  app.SetParam("long", fortyOne, ParameterDomainGlobal, "Cap", "Desc", false);
  app.SetParam("whole", forty, ParameterDomainGlobal, "", "", false);
  ParameterRuleset limits;
  limits[JsonPathPattern("db.password")] = RuleWithRestrictions(EParameterRestrictions::Hidden);
  app.LoadLimits(limits);

  ParamLogCapture log;
  const auto password = app.SetParam("db.password", secret, ParameterDomainGlobal, "", "", false);
  EXPECT_EQ(password->IsRestricted(EParameterRestrictions::Hidden), EParameterRestrictions::Hidden);
  password->SetValue(secret + "2", /*save=*/true);
  app.PrintParamList();

  const Strings lines = log.At(EVerbosity::Normal);
  ASSERT_EQ(lines.size(), 2u + 3u + 3u);
  char expected[512];
  std::snprintf(expected, sizeof(expected), "%-4d: %-40s | %-15s | %-6ld | %-42s | %-40s | %s", 1, "long", "GLOBAL", 0L,
                ("\"" + std::string(37, 'g') + "...\"").c_str(), "Cap", "Desc");
  EXPECT_EQ(lines[3], expected);
  EXPECT_NE(lines[4].find("\"" + forty + "\""), std::string::npos);
  EXPECT_NE(lines[2].find("<hidden>"), std::string::npos);
  EXPECT_NE(lines[2].find("1024"), std::string::npos);

  // Neither the list nor the store hook's own line shows the hidden value.
  EXPECT_FALSE(log.AnyContains(secret));
  EXPECT_TRUE(log.AnyContains("db.password = '<hidden>'"));
}
}  // namespace
