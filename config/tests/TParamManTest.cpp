/*
 * Exercises a parameter manager that caches named values by address and exchanges them with a
 * store through hooks. Lookups take a mask of places: 1 is the cache, 2 is GLOBAL, 4 the group and
 * 8 the own client ID, so 15 means all four. A lookup that finds nothing returns the shared
 * pVoidParam and not a null pointer. Changed parameters wait in a queue until SaveParams hands
 * them over as one batch. TestParamApp records requests, stores and deletes for comparison, and
 * its requestHook lets a test play the database.
 */
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TestJson.h"
#include "TestParamApp.h"
#include "config/TParamMan.h"

namespace
{
using duziv_sdl2::pVoidParam;
using duziv_sdl2::TAppParam;
using logs::EVerbosity;
using paramtest::ParamLogCapture;
using paramtest::TestParamApp;
using Strings = std::vector<std::string>;

TEST(TParamManTest, CacheMissGivesTheNullParameterAndWarnsOfGlobal)
{
  TestParamApp app;
  ParamLogCapture log;
  const auto missing = app.GetParam("Missing", 15);
  EXPECT_EQ(missing, pVoidParam);
  EXPECT_TRUE(missing->IsNull());
  EXPECT_EQ(missing->Name(), "null");
  // With no client ID set, the store is asked once, under the address GLOBAL.
  EXPECT_EQ(app.requests, Strings{"GLOBAL/Missing"});
  EXPECT_EQ(log.At(EVerbosity::Warning), Strings{"No parameter named 'Missing' for ID 'GLOBAL' exists!"});

  // The same miss inside GetOrSet is silent.
  log.lines.clear();
  const auto made = app.GetOrSetParam("Missing", "v", "", "", duziv_sdl2::ParamReadAllWriteGroup, false);
  EXPECT_EQ(made->Value(), "v");
  EXPECT_TRUE(log.At(EVerbosity::Warning).empty());

  // Degenerate lookups ask nobody.
  app.requests.clear();
  EXPECT_EQ(app.GetParam("", 15), pVoidParam);
  // 16 has none of the four place bits set, and 1 on the next line names the cache alone, so
  // neither has a reason to ask the store.
  EXPECT_EQ(app.GetParam("x", 16), pVoidParam);
  EXPECT_EQ(app.GetParam("x", 1), pVoidParam);
  EXPECT_TRUE(app.requests.empty());
}

// One object answers every miss, so a value kept in it would turn up in unrelated lookups. A plain
// write is dropped with a log line, while a write with save throws.
TEST(TParamManTest, TheNullParameterNeverKeepsAWrittenValue)
{
  TestParamApp app;
  ParamLogCapture log;
  const auto missing = app.GetParam("Missing", 15);
  missing->SetValue("leaked");
  EXPECT_EQ(missing->Value(), "");
  EXPECT_TRUE(log.AnyContains("null parameter was dropped"));

  EXPECT_EQ(configtest::ErrorOf<std::runtime_error>([&] { missing->SetValue("leaked", /*save=*/true); }),
            "Cannot save null parameter!");
  EXPECT_TRUE(app.stores.empty());

  // Every way of giving it data is refused.
  auto real = std::make_shared<TAppParam>("real", "GLOBAL");
  real->SetValue("real value");
  pVoidParam->Bind(real);
  pVoidParam->Update(*real);
  pVoidParam->Load(*real);
  pVoidParam->Instantiate();
  pVoidParam->CopyFrom(*real);
  // The cast selects the assignment operators of the base class, which code holding a Parameter
  // reference can call, so they have to refuse data as well.
  static_cast<Parameter&>(*pVoidParam) = *real;
  ParameterData record;
  static_cast<Parameter&>(*pVoidParam) = record;
  EXPECT_FALSE(pVoidParam->IsBound());
  EXPECT_EQ(pVoidParam->Value(), "");
  // A different missing name leads to the same object, so its empty value shows that nothing
  // leaked across.
  EXPECT_EQ(app.GetParam("Other", 15)->Value(), "");
  EXPECT_EQ(real->Value(), "real value");

  // And it never enters the cache.
  EXPECT_FALSE(app.AddParamToCache2(pVoidParam));
}

TEST(TParamManTest, CacheParametersWithTheEmptyClientID)
{
  TestParamApp app;
  const auto config = app.SetParam("Config", "a.conf", ParameterDomainCache, "", "", false);
  EXPECT_EQ(config->GetRawDomain(), "");
  EXPECT_EQ(config->Value(), "a.conf");
  EXPECT_EQ(app.GetParam("Config", 15), config);
  // Mask 1 is enough here, as the entry was made for the cache. The store is not asked by any of
  // these lookups.
  EXPECT_EQ(app.GetParam("Config", 1), config);
  EXPECT_EQ(app.GetParamFromCache("Config", 15, false), config);
  EXPECT_TRUE(app.requests.empty());

  const auto again = app.SetParam("Config", "b.conf", ParameterDomainCache, "", "", false);
  // Setting an existing name changes the object in place, so pointers taken earlier see the new
  // value.
  EXPECT_EQ(again, config);
  EXPECT_EQ(config->Value(), "b.conf");
  EXPECT_EQ(app.NumCachedParams(), 1u);

  // Parameters made for the cache domain don't join the queue, so there is no batch at all.
  app.SaveParams();
  EXPECT_TRUE(app.storeBatches.empty());
}

TEST(TParamManTest, NonCacheSetsJoinTheStoreQueueOnce)
{
  TestParamApp app;
  const auto global = app.SetParam("G", "1", ParameterDomainGlobal, "Caption", "", false);
  EXPECT_EQ(global->GetRawDomain(), "GLOBAL");
  EXPECT_EQ(global->GetPreferedSaveLocation(), ParameterDomainGlobal);
  // Unchanged, queued again all the same; an empty caption keeps the one set.
  EXPECT_EQ(app.SetParam("G", "1", ParameterDomainGlobal, "", "Description", true), global);
  EXPECT_EQ(global->Caption(), "Caption");
  EXPECT_EQ(global->Description(), "Description");
  EXPECT_TRUE(global->CallerFlag());

  // Two sets of the same parameter give one entry in the batch. Saving empties the queue, so the
  // second call sends nothing.
  app.SaveParams();
  ASSERT_EQ(app.storeBatches.size(), 1u);
  EXPECT_EQ(app.storeBatches[0], Strings{"G@GLOBAL"});
  app.SaveParams();
  EXPECT_EQ(app.storeBatches.size(), 1u);

  EXPECT_EQ(app.SetParam<int>("N", 42, ParameterDomainGlobal, "", "", false)->Value(), "42");
  // A null text gives a real null pointer, not pVoidParam, and leaves the stored 42 alone. Callers
  // must check for both.
  EXPECT_EQ(app.SetParam<const char*>("N", nullptr, ParameterDomainGlobal, "", "", false), nullptr);
  EXPECT_EQ(app.GetParam("N", 15)->Value(), "42");
}

// The low four bits of a mode say where to read and the next four where to write: 17 is (1 << 4) |
// 1, and 79 is (4 << 4) | 15.
TEST(TParamManTest, GetOrSetModes)
{
  TestParamApp app;
  // 17: read and write the cache.
  const auto cached = app.GetOrSetParam("C", "first", "cap", "", duziv_sdl2::ParamReadCacheWriteCache, false);
  EXPECT_EQ(cached->Value(), "first");
  EXPECT_EQ(cached->Caption(), "cap");
  EXPECT_EQ(cached->GetRawDomain(), "");
  EXPECT_EQ(cached->GetPreferedSaveLocation(), ParameterDomainCache);
  // The value is used only when the parameter has to be made. Here it is found, so "second" is
  // ignored.
  const auto cachedAgain = app.GetOrSetParam("C", "second", "", "", duziv_sdl2::ParamReadCacheWriteCache, false);
  EXPECT_EQ(cachedAgain, cached);
  EXPECT_EQ(cached->Value(), "first");

  // 79: read all four, write the group (whose address is empty for the empty client ID).
  const auto group = app.GetOrSetParam("W", "first", "", "", duziv_sdl2::ParamReadAllWriteGroup, false);
  EXPECT_EQ(group->Value(), "first");
  EXPECT_EQ(group->GetRawDomain(), "");
  EXPECT_EQ(group->GetSaveForAllLocation(), ParameterDomainGroup);
  // The caller flag is updated on a parameter that was found, although its value is not.
  EXPECT_EQ(app.GetOrSetParam("W", "second", "", "", duziv_sdl2::ParamReadAllWriteGroup, true), group);
  EXPECT_EQ(group->Value(), "first");
  EXPECT_TRUE(group->CallerFlag());
  EXPECT_EQ(group->GetPreferedSaveLocation(), ParameterDomainOwnID);

  // Nothing is queued while the client ID is empty. The same mode does queue the group entry once
  // the ID is g_1, as a later test shows.
  app.SaveParams();
  EXPECT_TRUE(app.storeBatches.empty());

  EXPECT_EQ(app.GetOrSetParam<const char*>("Z", nullptr, "", "", duziv_sdl2::ParamReadAllWriteGroup, false), nullptr);
}

TEST(TParamManTest, WeirdGetOrSetModesCreateNothing)
{
  TestParamApp app;
  ParamLogCapture log;
  // The write part 8 is the own ID and the read part 2 is GLOBAL, so a later read in this mode
  // would miss what was written.
  const auto readGlobalWriteMine = static_cast<duziv_sdl2::ParameterReadWriteMode>((8 << 4) | 2);
  EXPECT_EQ(app.GetOrSetParam("A", "v", "", "", readGlobalWriteMine, false), pVoidParam);
  // The reverse case: 9 reads the cache and the own ID, while 2 writes to GLOBAL.
  const auto readMineWriteGlobal = static_cast<duziv_sdl2::ParameterReadWriteMode>((2 << 4) | 9);
  EXPECT_EQ(app.GetOrSetParam("B", "v", "", "", readMineWriteGlobal, false), pVoidParam);
  EXPECT_EQ(log.At(EVerbosity::Error),
            (Strings{"Weird GetOrSet for param 'A'-> writing mine but reading something else",
                     "Weird GetOrSet for param 'B'-> reading only mine but writing global"}));
  // Both modes are refused before anything is made, so the cache stays empty.
  EXPECT_EQ(app.NumCachedParams(), 0u);
}

TEST(TParamManTest, GetOrSetWithAClientIDLinksTheGroupValueIntoTheOwnID)
{
  TestParamApp app;
  // The group address is the part before the underscore, so g_1 belongs to group g.
  app.SetClientID("g_1");
  const auto own = app.GetOrSetParam("W", "v", "", "", duziv_sdl2::ParamReadAllWriteGroup, false);
  EXPECT_EQ(own->GetRawDomain(), "g_1");
  EXPECT_EQ(own->Value(), "v");
  const auto group = app.GetExactParamFromCache("g", "W", 8, false);
  // IsBound returns the parameter that this one is linked to, not a plain yes or no.
  EXPECT_EQ(own->IsBound(), group);
  group->SetValue("changed");
  EXPECT_EQ(own->Value(), "changed");
  EXPECT_EQ(app.GetParam("W", 15), own);

  // The own entry is a link without a value of its own, so the group entry is the one that gets
  // stored.
  app.SaveParams();
  ASSERT_EQ(app.storeBatches.size(), 1u);
  EXPECT_EQ(app.storeBatches[0], Strings{"W@g"});
}

TEST(TParamManTest, EnvironmentVariants)
{
  TestParamApp app;
  ParamLogCapture log;
  unsetenv("EKVAR_PARAM_TEST_UNSET");
  // The result is true when the variable is not set, even if a default takes its place, and false
  // when a value was found.
  EXPECT_TRUE(app.LoadParamFromEnvironment("EKVAR_PARAM_TEST_UNSET", "Required"));
  EXPECT_EQ(log.At(EVerbosity::Critical),
            Strings{"Required environment variable 'EKVAR_PARAM_TEST_UNSET' is not set!"});
  // Without a default no parameter is made; the failure shows in the log and the return value.
  EXPECT_TRUE(app.GetParamFromCache("Required", 15, false)->IsNull());

  EXPECT_TRUE(app.LoadParamFromEnvironment("EKVAR_PARAM_TEST_UNSET", "Defaulted", "fallback"));
  EXPECT_EQ(app.GetParam("Defaulted", 15)->Value(), "fallback");

  setenv("EKVAR_PARAM_TEST_SET", "/var/log/games", 1);
  EXPECT_FALSE(app.LoadParamFromEnvironment("EKVAR_PARAM_TEST_SET", "Dir"));
  EXPECT_FALSE(app.LoadParamFromEnvironment("EKVAR_PARAM_TEST_SET", "DirWithDefault", "fallback"));
  const auto dir = app.GetParam("Dir", 15);
  EXPECT_EQ(dir->Value(), "/var/log/games");
  EXPECT_EQ(dir->GetRawDomain(), "");
  EXPECT_EQ(app.GetParam("DirWithDefault", 15)->Value(), "/var/log/games");

  // Environment values live in memory only.
  app.SaveParams();
  EXPECT_TRUE(app.storeBatches.empty());
  // The one critical line is from the first call. A missing variable with a default logs nothing
  // at that level.
  EXPECT_EQ(log.At(EVerbosity::Critical).size(), 1u);
  // The environment belongs to the whole process and would carry over into later tests.
  unsetenv("EKVAR_PARAM_TEST_SET");
}

TEST(TParamManTest, CacheRefusesDuplicatesAndCacheDomainEntries)
{
  TestParamApp app;
  ParamLogCapture log;
  auto first = std::make_shared<TAppParam>("dup", "GLOBAL");
  auto second = std::make_shared<TAppParam>("dup", "GLOBAL");
  EXPECT_TRUE(app.AddParamToCache2(first));
  // Name and address decide what a duplicate is, not the pointer. The entry cached first stays.
  EXPECT_FALSE(app.AddParamToCache2(second));
  EXPECT_EQ(app.GetParamFromCache("dup", 2, false), first);

  app.SetClientID("g_1");
  // Once a client ID is set, an entry with an empty address is refused.
  EXPECT_FALSE(app.AddParamToCache2(std::make_shared<TAppParam>("loose", "")));
  EXPECT_EQ(app.GetParamFromCache("x", 1, false), pVoidParam);
  EXPECT_EQ(log.At(EVerbosity::Warning),
            (Strings{"Parameter \"dup\" of ID GLOBAL already exists in this application",
                     "Parameter \"loose\" domain cannot be CACHE",
                     "application::Parameter \"x\" searched in cache with no proper domain."}));
}

// A store that holds values by address and name, answering with the most specific value it
// has for the address asked for, as a database of scoped settings would.
class ScopedStore
{
 public:
  std::map<std::string, std::string> values;  // "address/name" -> value

  // For g_1 this tries g_1, then g, then GLOBAL. The result carries the address where the value
  // was found, which tells the manager which entries to build and link. A miss is answered with an
  // empty Parameter.
  Parameter Find(TestParamApp& app, const std::string& address, const std::string& name) const
  {
    for (const std::string& scope : {address, app.GetGroupDomain(address), std::string("GLOBAL")}) {
      const auto found = values.find(scope + "/" + name);
      if (found == values.end()) continue;
      Parameter stored(scope);
      stored.SetValue(found->second);
      return stored;
    }
    return Parameter();
  }
};

TEST(TParamManTest, LookupChainThroughTheStoreHooks)
{
  TestParamApp app;
  app.SetClientID("g_1");
  ScopedStore store;
  store.values["GLOBAL/p"] = "global value";
  // The store is captured by reference, so values added further down are seen by later requests.
  app.requestHook = [&](const std::string& address, const std::string& name) { return store.Find(app, address, name); };

  // Found in "GLOBAL": a global entry, a group entry bound to it, an own entry bound to that.
  const auto own = app.GetParam("p", 15);
  // The manager asks once with the own address and leaves the search through the scopes to the
  // store.
  EXPECT_EQ(app.requests, Strings{"g_1/p"});
  EXPECT_EQ(own->GetRawDomain(), "g_1");
  EXPECT_EQ(own->Value(), "global value");
  EXPECT_EQ(app.NumCachedParams(), 3u);
  const auto global = app.GetExactParamFromCache("GLOBAL", "p", 8, false);
  const auto group = app.GetExactParamFromCache("g", "p", 8, false);
  EXPECT_EQ(own->IsBound(), group);
  EXPECT_EQ(group->IsBound(), global);
  // The source is traced through both links, own to group to GLOBAL, which is also the way the new
  // value below reaches the own entry.
  EXPECT_EQ(own->GetSourceDomain("g_1"), ParameterDomainGlobal);
  global->SetValue("changed globally");
  EXPECT_EQ(own->Value(), "changed globally");
  // Building entries from stored data must not write them back.
  EXPECT_TRUE(app.stores.empty());

  // Cached now: no second request.
  EXPECT_EQ(app.GetParam("p", 15), own);
  EXPECT_EQ(app.requests.size(), 1u);

  // A value cached in the group is linked into the own ID on first use, without the store.
  const auto groupOnly = app.SetExactParam("g", "q", "group value", false, "", "", false);
  const auto linked = app.GetParam("q", 15);
  EXPECT_EQ(linked->GetRawDomain(), "g_1");
  EXPECT_EQ(linked->IsBound(), groupOnly);
  EXPECT_EQ(linked->Value(), "group value");
  // A value cached in "GLOBAL" is returned as it is.
  const auto globalOnly = app.SetParam("r", "global r", ParameterDomainGlobal, "", "", false);
  EXPECT_EQ(app.GetParam("r", 15), globalOnly);
  EXPECT_EQ(app.requests.size(), 1u);

  // Found at the own ID in the store: one own entry.
  store.values["g_1/s"] = "mine";
  const auto mine = app.GetParam("s", 15);
  EXPECT_EQ(mine->GetRawDomain(), "g_1");
  EXPECT_EQ(mine->Value(), "mine");
  EXPECT_FALSE(mine->IsBound());

  // A cached own entry asked for without the cache bit takes the stored contents.
  store.values["g_1/s"] = "mine, newer";
  // Mask 8 leaves out the cache bit, so the store is asked although the entry exists. The same
  // object is refreshed, and earlier holders see the newer value.
  EXPECT_EQ(app.GetParam("s", 8), mine);
  EXPECT_EQ(mine->Value(), "mine, newer");
}

TEST(TParamManTest, StoreFailuresAndRefusedValues)
{
  TestParamApp app;
  app.SetClientID("g_1");
  ParamLogCapture log;
  app.requestHook = [](const std::string&, const std::string& name) -> Parameter {
    // An exception from the store is caught and logged, and the caller gets the same answer as for
    // a name that doesn't exist.
    if (name == "broken") throw std::runtime_error("store offline");
    Parameter stored("GLOBAL");
    stored.SetValue("bad");
    return stored;
  };
  EXPECT_EQ(app.GetParam("broken", 15), pVoidParam);
  EXPECT_TRUE(log.AnyContains("store offline"));
  EXPECT_TRUE(log.AnyContains("No parameter named 'broken' for ID 'g_1' exists!"));

  // A stored value the name's rule refuses: the value held is written back.
  ValueLimitList options;
  // With this single option, "ok" is the only value the rule accepts, so the "bad" coming from the
  // store will be refused.
  options.emplace_back(ELimitType::Equal, Json::Value("ok"));
  ParameterRule rule;
  rule.limits.AddList(options);
  // The rule has to be registered before the parameter is made, because it is attached at that
  // point.
  duziv_sdl2::TParamMan::Limits()[JsonPathPattern("lim")] = rule;
  const auto global = app.SetExactParam("GLOBAL", "lim", "ok", false, "", "", false);
  EXPECT_TRUE(static_cast<bool>(global->Rule()));
  // 14 is 2 + 4 + 8, all places but the cache, which forces a request although the name is cached.
  const auto own = app.GetParam("lim", 14);
  EXPECT_EQ(own->Value(), "ok");
  // The correction goes to the store at once, without SaveParams, and leaves the parameter
  // unmodified.
  EXPECT_EQ(app.stores, Strings{"lim=ok"});
  EXPECT_FALSE(own->Modified());
}

TEST(TParamManTest, DroppingAndDeleting)
{
  TestParamApp app;
  ParamLogCapture log;
  const auto dropped = app.SetParam("d", "v", ParameterDomainGlobal, "", "", false);
  // By pointer, 0 means dropped, -2 that the parameter is no longer cached, and -1 that the
  // argument is null or the null parameter. By name, a parameter that isn't found gives -1.
  EXPECT_EQ(app.DropParamFromCache(dropped), 0);
  EXPECT_EQ(app.DropParamFromCache(dropped), -2);
  EXPECT_EQ(app.DropParamFromCache(nullptr), -1);
  EXPECT_EQ(app.DropParamFromCache(pVoidParam), -1);
  EXPECT_EQ(app.DropParamFromCache("d", 15), -1);
  EXPECT_EQ(app.DropParamFromCache("d", 1), -1);
  EXPECT_TRUE(log.AnyContains("searched in cache with no proper domain"));
  // Dropped from the queue too.
  app.SaveParams();
  EXPECT_TRUE(app.storeBatches.empty());
  // Dropping ends the caching only, so a holder keeps a working object with its value.
  EXPECT_EQ(dropped->Value(), "v");

  const auto deleted = app.SetParam("e", "v", ParameterDomainGlobal, "", "", false);
  app.DeleteParam("e", 15);
  EXPECT_EQ(app.deletes, Strings{"e"});
  // Deleting reaches the holders too: the object they still point to turns null.
  EXPECT_TRUE(deleted->IsNull());
  EXPECT_EQ(app.NumCachedParams(), 0u);
  // Deleting the null parameter is ignored, so the count of deletes stays at one.
  app.DeleteParam(pVoidParam);
  EXPECT_EQ(app.deletes.size(), 1u);
}
// Eight threads make 200 sets each on ten shared names, so creating, changing, reading and saving
// the same entries overlap.
TEST(TParamManTest, ConcurrentSettersNeverLoseAWrite)
{
  TestParamApp app;
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed. The totals are read after the
  // joins.
  std::vector<int> voidResults(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&app, &voidResults, t] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "shared" + std::to_string(round % 10);
        const auto set = app.SetParam(name, std::to_string(t), ParameterDomainGlobal, "", "", false);
        // A set must return a real parameter even when another thread makes the same name at the
        // same moment.
        if (!set || set->IsNull()) ++voidResults[t];
        app.GetParam(name, 15)->Value();
        // Rounds 0, 17 and so on up to 187 save, twelve times in each thread, so the queue is
        // emptied while others fill it.
        if (round % 17 == 0) app.SaveParams();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(voidResults[t], 0) << "thread " << t;
  // round % 10 gives ten names. A higher count would mean that two threads had each added an entry
  // for one name.
  EXPECT_EQ(app.NumCachedParams(), 10u);
}
}  // namespace
