/*
 * Exercises TAppParam, a named parameter with listeners, a remembered old value, saving and links
 * to other parameters. Each test that works with a parameter first creates a TestParamApp, which
 * stands in for the surroundings and records stores, requests, deletes and raised actions. Most
 * tests then change a parameter and compare those records, or the CallLog filled by its listeners,
 * with the exact calls and flags expected. A bound parameter shares the data of its source, so
 * later tests also check who hears a change and what remains when one side goes.
 */
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestJson.h"
#include "TestParamApp.h"
#include "config/TParamMan.h"

namespace
{
using duziv_sdl2::TAppParam;
using paramtest::TestParamApp;

// Appends "<tag>:<flags>" for every call.
struct CallLog
{
  std::vector<std::string> calls;
  // The returned function keeps a pointer to this log, so the log must stay in place for as long
  // as the listener can be called. The tag is copied into it.
  TAppParam::ListenerFunction Listener(const std::string& tag)
  {
    return [this, tag](TAppParam*, int flags) { calls.push_back(tag + ":" + std::to_string(flags)); };
  }
};

TEST(TAppParamTest, OrderBitHelpers)
{
  // 12 is 1100 in binary, so its highest set bit is 8 and its lowest is 4. 79 is 64 + 8 + 4 + 2 +
  // 1. Zero has no bit set and gives 0 for both.
  const std::vector<std::vector<int>> cases = {
    // mask, highest, lowest
    {0, 0, 0}, {1, 1, 1}, {12, 8, 4}, {15, 8, 1}, {6, 4, 2}, {16, 16, 16}, {79, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(duziv_sdl2::highestOrderBit(c[0]), c[1]);
    EXPECT_EQ(duziv_sdl2::lowestOrderBit(c[0]), c[2]);
  }
}

TEST(TAppParamTest, ListenersRunByPriorityAndAConsumingOneStopsTheRest)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  CallLog log;
  p.AddListener(log.Listener("first5"), 5);
  const unsigned ten = p.AddListener(log.Listener("ten"), 10);
  p.AddListener(log.Listener("second5"), 5);

  // The ID 0 addresses all listeners. Higher priorities go first, and equal ones keep the order in
  // which they were added.
  p.TriggerListener(0, 3);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"ten:3", "first5:3", "second5:3"}));

  log.calls.clear();
  // Priority 7 places it between ten and the two listeners with 5. As it returns true, those two
  // are no longer called.
  const unsigned consumer = p.AddConsumingListener(
    [&log](TAppParam*, int flags) {
      log.calls.push_back("consumer:" + std::to_string(flags));
      return true;
    },
    7);
  // IDs count up from 1, and three listeners were added before this one.
  EXPECT_EQ(consumer, 4u);
  p.TriggerListener(0, 1);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"ten:1", "consumer:1"}));

  // A given ID calls that listener alone, even when it consumes; an unknown one calls nothing.
  log.calls.clear();
  p.TriggerListener(ten, 2);
  p.TriggerListener(99, 2);
  EXPECT_EQ(log.calls, std::vector<std::string>{"ten:2"});

  // IDs are not reused after a removal.
  p.RemoveListener(consumer);
  EXPECT_EQ(p.AddListener(log.Listener("late"), 0), 5u);
  log.calls.clear();
  p.TriggerListener(0, 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"ten:0", "first5:0", "second5:0", "late:0"}));
}

TEST(TAppParamTest, ListenerRemovedByAnEarlierOneIsSkipped)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  CallLog log;
  unsigned victim = 0;
  // The ID is captured by reference because it is known only after the next AddListener call.
  // Priority 9 makes this listener run before the victim, so the removal happens while
  // TriggerListener is still going through the list.
  p.AddListener([&](TAppParam* param, int) { param->RemoveListener(victim); }, 9);
  victim = p.AddListener(log.Listener("victim"), 1);
  p.TriggerListener(0, 1);
  EXPECT_TRUE(log.calls.empty());
}

TEST(TAppParamTest, CopiedListenersKeepPriorityButNeverConsume)
{
  TestParamApp app;
  TAppParam source("p", "GLOBAL");
  CallLog log;
  source.AddConsumingListener(
    [&log](TAppParam*, int) {
      log.calls.push_back("consumer");
      return true;
    },
    5);
  TAppParam copy("p", "g");
  copy.AddListener(log.Listener("own"), 1);
  // The copied listener keeps priority 5 and so runs before own with 1. Its function still returns
  // true, but that no longer stops the rest.
  copy.AddListenersOf(source);
  copy.TriggerListener(0, 0);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"consumer", "own:0"}));
}

TEST(TAppParamTest, NullParameterHearsAllTwiceOutsideABatch)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  CallLog log;
  p.AddListener(log.Listener("l"), 0);
  p.SetValue("x");
  // 31 is 1 + 2 + 4 + 8 + 16, so a parameter that gets its first value reports all five flags at
  // once.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"l:31", "l:31"}));
}

TEST(TAppParamTest, SavingStoresOnlyRealChanges)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  CallLog log;
  p.AddListener(log.Listener("l"), 0);
  p.SetValue("a", /*save=*/true);  // creation: the old value is the new one already
  EXPECT_TRUE(app.stores.empty());
  log.calls.clear();

  // The text is equal to the current value, so there is neither a store nor a call to a listener.
  p.SetValue("a", /*save=*/true);
  EXPECT_TRUE(app.stores.empty());
  EXPECT_TRUE(log.calls.empty());

  p.SetValue("b", /*save=*/true);
  EXPECT_EQ(app.stores, std::vector<std::string>{"p=b"});
  EXPECT_EQ(p.OldValue(), "b");
  // Setting the new text is reported with 1 and saving it with 16, in two calls and in this order.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"l:1", "l:16"}));

  // A saved text equal to the old value is set but not stored.
  p.SetValue("c");
  p.SetValue("b", /*save=*/true);
  EXPECT_EQ(p.Value(), "b");
  EXPECT_EQ(app.stores.size(), 1u);

  p.SetValue("d");
  // An explicit Save stores the pending change d, after which the parameter no longer counts as
  // modified.
  p.Save(duziv_sdl2::ParamSaveOnChange, /*flag=*/false);
  EXPECT_EQ(app.stores.back(), "p=d");
  EXPECT_FALSE(p.Modified());
}

TEST(TAppParamTest, NumbersAreWrittenAsDecimalText)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  p.SetValue(-5L, /*save=*/false);
  EXPECT_EQ(p.Value(), "-5");
  p.SetValue(0.5, /*save=*/false);
  // Reals are written with six decimals, so trailing zeros are part of the text.
  EXPECT_EQ(p.Value(), "0.500000");
  p.SetValue(18446744073709551615UL, /*save=*/false);
  // This is 2^64 - 1; passing through a signed type would make it negative.
  EXPECT_EQ(p.Value(), "18446744073709551615");
  p.SetValue(7, /*save=*/false);
  EXPECT_EQ(p.Value(), "7");
}

TEST(TAppParamTest, SavingANullParameterThrows)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  EXPECT_EQ(configtest::ErrorOf<std::runtime_error>([&] { p.Save(duziv_sdl2::ParamSaveOnChange, false); }),
            "Cannot save null parameter!");
  // The exception comes before anything reaches the store.
  EXPECT_TRUE(app.stores.empty());
}

TEST(TAppParamTest, UpdateWithEqualContentsStillTellsEveryListenerOnce)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  // The value is set before the listeners are added, which keeps the calls for its creation out of
  // the log.
  p.SetValue("v");
  CallLog log;
  p.AddListener(log.Listener("a"), 2);
  p.AddListener(log.Listener("b"), 1);

  Parameter same("GLOBAL");
  same.SetValue("v");
  p.Update(same);
  // With nothing changed the flags are 0, but the listeners are still called.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a:0", "b:0"}));

  // Changed contents of the same raw domain are copied, not shared.
  log.calls.clear();
  Parameter changed("GLOBAL");
  changed.SetValue("w");
  p.Update(changed);
  // 17 is 16 + 1: an update reports both flags in a single call, unlike a saved SetValue, which
  // makes two.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a:17", "b:17"}));
  changed.SetValue("x");
  EXPECT_EQ(p.Value(), "w");

  // Another raw domain: the data is shared from then on.
  Parameter other("g");
  other.SetValue("shared");
  log.calls.clear();
  p.Update(other);
  EXPECT_EQ(p.Value(), "shared");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a:1", "b:1"}));
  other.SetValue("through the other");
  EXPECT_EQ(p.Value(), "through the other");
}

TEST(TAppParamTest, UpdateFromAnEmptyStoreKeepsTheValue)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  p.SetValue("kept");
  // The app answers with an empty parameter here, which must not wipe out the present value.
  p.Update();
  EXPECT_EQ(app.requests, std::vector<std::string>{"GLOBAL/p"});
  EXPECT_EQ(p.Value(), "kept");

  // From here on the app returns a parameter that has a value, placed at the requested address.
  app.requestHook = [](const std::string& address, const std::string&) {
    Parameter stored(address);
    stored.SetValue("stored");
    return stored;
  };
  p.Update();
  EXPECT_EQ(p.Value(), "stored");
  // A value that came from the store isn't a pending change.
  EXPECT_FALSE(p.Modified());
}

TEST(TAppParamTest, BindingSharesTheSourceValue)
{
  TestParamApp app;
  auto global = std::make_shared<TAppParam>("p", "GLOBAL");
  auto group = std::make_shared<TAppParam>("p", "g");
  auto own = std::make_shared<TAppParam>("p", "g_1");

  // Nothing to bind to yet.
  group->Bind(global);
  group->Bind(nullptr);
  group->Bind(duziv_sdl2::pVoidParam);
  EXPECT_TRUE(group->IsNull());
  EXPECT_FALSE(group->IsBound());

  global->SetValue("v");
  group->Bind(global);
  // Makes a chain from own over group to global. The value and the source domain come from the far
  // end, while IsBound returns the next link only.
  own->Bind(group);
  EXPECT_EQ(own->Value(), "v");
  EXPECT_EQ(own->IsBound(), group);
  EXPECT_EQ(own->GetSourceRawDomain(), "GLOBAL");
  EXPECT_EQ(own->GetSourceDomain("g_1"), ParameterDomainGlobal);
  EXPECT_EQ(group->GetSourceDomain("g_1"), ParameterDomainGlobal);

  CallLog log;
  global->AddListener(log.Listener("global"), 0);
  // The listener sits on global alone, yet it hears a change made at the other end of the chain,
  // and hears it once.
  own->SetValue("w");
  EXPECT_EQ(global->Value(), "w");
  EXPECT_EQ(log.calls, std::vector<std::string>{"global:1"});

  // A loop is refused: the chain stays walkable.
  global->Bind(own);
  EXPECT_FALSE(global->IsBound());
  EXPECT_EQ(own->GetSourceRawDomain(), "GLOBAL");

  // The value belonged to the source, so nothing is left in own once the link is cut.
  own->Unbind();
  EXPECT_TRUE(own->IsNull());
  EXPECT_FALSE(own->IsBound());

  // A source that is gone leaves the data and an expired link.
  group.reset();
  EXPECT_EQ(global->Value(), "w");
}

// A source parameter that goes while another stays bound to its record: a change through
// the bound one, made while the source is being destroyed, never reaches the source.
TEST(TAppParamTest, ASourceLeavesItsRecordBeforeItsMembersGo)
{
  TestParamApp app;
  auto global = std::make_shared<TAppParam>("p", "GLOBAL");
  auto own = std::make_shared<TAppParam>("p", "g_1");
  global->SetValue("v");
  own->Bind(global);
  // Runs inside the source's destructor, as its listener list is cleared.
  struct OnDestruction
  {
    std::function<void()> call;
    ~OnDestruction() { call(); }
  };
  int heardBySource = 0;
  auto hook = std::make_shared<OnDestruction>();
  hook->call = [&] { own->SetValue("changed meanwhile"); };
  // The listener owns a reference to hook, so destroying the source's listeners destroys hook,
  // whose destructor then changes the shared value through own.
  global->AddListener([hook, &heardBySource](TAppParam*, int) { ++heardBySource; }, 0);
  // Gives up the test's own reference. Otherwise hook would outlive the source and its call would
  // come too late.
  hook.reset();
  global.reset();
  EXPECT_EQ(own->Value(), "changed meanwhile");
  // The count stays 0 only if the source has left the shared record before its listeners are
  // destroyed.
  EXPECT_EQ(heardBySource, 0);
}

TEST(TAppParamTest, SavedChangeRaisesTheActionUnlessBound)
{
  // The set belongs to the class and not to the app object, so the name stays in it after this
  // test. The other tests here use the name p.
  duziv_sdl2::TParamMan::ParametersThatTriggerAction.insert("Watched");
  TestParamApp app;
  auto p = std::make_shared<TAppParam>("Watched", "GLOBAL");
  p->SetValue("a");
  EXPECT_TRUE(app.actions.empty());  // creation (31) raises nothing
  p->SetValue("b", /*save=*/true);
  // Stops the test on failure, as the lines below index the first action.
  ASSERT_EQ(app.actions.size(), 1u);
  EXPECT_EQ(app.actions[0].first, "DBParameterChanged");
  EXPECT_EQ(app.actions[0].second, p.get());

  auto bound = std::make_shared<TAppParam>("Watched", "g");
  bound->Bind(p);
  app.actions.clear();
  bound->SetValue("c", /*save=*/true);
  // Only the source raises it; the bound one shares the change but stays quiet.
  ASSERT_EQ(app.actions.size(), 1u);
  EXPECT_EQ(app.actions[0].second, p.get());
}

TEST(TAppParamTest, DeleteTellsTheStoreAndLeavesANullParameter)
{
  TestParamApp app;
  TAppParam p("p", "GLOBAL");
  p.SetValue("v");
  // Delete tells the store the bare name and drops the value, so the parameter can be told apart
  // from one with an empty text.
  p.Delete();
  EXPECT_EQ(app.deletes, std::vector<std::string>{"p"});
  EXPECT_TRUE(p.IsNull());
}

TEST(TAppParamTest, AddressesOfDomains)
{
  TestParamApp app;
  // The cache, own and other domains return the given ID as it is, and the global domain ignores
  // it.
  EXPECT_EQ(TAppParam::GetAddressOf(ParameterDomainCache, "g_1"), "g_1");
  EXPECT_EQ(TAppParam::GetAddressOf(ParameterDomainOwnID, "g_1"), "g_1");
  EXPECT_EQ(TAppParam::GetAddressOf(ParameterDomainOtherID, "h_2"), "h_2");
  EXPECT_EQ(TAppParam::GetAddressOf(ParameterDomainGlobal, "g_1"), "GLOBAL");
  // The group is the part in front of the underscore, so g_1 belongs to g. An ID without an
  // underscore has no group and gives an empty address.
  EXPECT_EQ(TAppParam::GetAddressOf(ParameterDomainGroup, "g_1"), "g");
  EXPECT_EQ(TAppParam::GetAddressOf(ParameterDomainGroup, "plain"), "");
  // A number that matches no handled domain also gives an empty address.
  EXPECT_EQ(TAppParam::GetAddressOf(static_cast<ParameterDomain>(3), "g_1"), "");

  // Built from a domain, the parameter gets its address from that domain and also prefers to be
  // saved there.
  TAppParam byDomain("p", ParameterDomainGlobal);
  EXPECT_EQ(byDomain.GetRawDomain(), "GLOBAL");
  EXPECT_EQ(byDomain.GetPreferedSaveLocation(), ParameterDomainGlobal);
  // With an empty address there is no place to derive, so the cache is preferred for saving and
  // the group is used when saving for all.
  TAppParam unplaced("p", "");
  EXPECT_EQ(unplaced.GetPreferedSaveLocation(), ParameterDomainCache);
  EXPECT_EQ(unplaced.GetSaveForAllLocation(), ParameterDomainGroup);
}
}  // namespace
