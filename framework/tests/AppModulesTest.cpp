/*
 * Checks the life of an application's modules: registration, loading, polling, closing, and
 * unloading or deletion. Constructing a TestApp makes it the global application, so a module
 * initialised afterwards joins its registry without being handed a pointer. RecordingModule writes
 * the calls it receives to a journal vector that the test holds and the modules share by
 * reference, and comparing that vector pins down the order of calls. The journal is declared
 * before the application because teardown still makes modules write "unload" lines into it. Tests
 * clear it first when only the calls that follow matter.
 */
#include "framework/TAppModule.h"
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"

#include "AppTestSupport.h"

#include <SDL2/SDL_timer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using duziv_sdl2::TApplication;
using duziv_sdl2::TAppModule;
using fwtest::RecordingModule;
using fwtest::State;
using fwtest::TestApp;
using logs::EVerbosity;

namespace
{
// A module made by the program and owned by the application once registered.
RecordingModule* NewModule(std::vector<std::string>& journal, const std::string& name, int priority)
{
  auto* module = new RecordingModule(journal);
  // An EXPECT, because gtest's ASSERT macros only compile in functions returning void. On a
  // failure the caller still gets the pointer.
  EXPECT_EQ(module->InitAndLoad(name, nullptr, priority), 0);
  return module;
}

// Keeps the snapshot's own order, so one comparison covers membership, stored priority and
// sorting. A module Low stored at 0 gives "Low@0".
std::vector<std::string> Names(const TApplication& app)
{
  std::vector<std::string> names;
  for (const auto& [priority, info] : app.ModuleSnapshot())
    names.push_back(info.module->Name() + "@" + std::to_string(priority));
  return names;
}
}  // namespace

// Return codes of the registry: 0 is success, -1 a null module or an empty name, -2 a name already
// taken or a module that is not registered.
TEST(Modules, RegistryRules)
{
  // The recorder has to be in place before the first registration, whose "added" line is counted
  // below.
  fwtest::LogRecorder log(LogApp);
  std::vector<std::string> journal;
  TestApp app;
  RecordingModule* first = NewModule(journal, "DBManager1", 99);
  EXPECT_EQ(log.Count(EVerbosity::Normal, "Module DBManager1 added."), 1u);

  // A second module of the same name is refused, and says so; the first stays. The
  // refused one is not loaded: nothing would ever close or unload it.
  RecordingModule second(journal, /*owned=*/false);
  // Removes "load DBManager1", so that an empty journal afterwards proves the refused module's
  // Load never ran.
  journal.clear();
  EXPECT_EQ(second.InitAndLoad("DBManager1", nullptr, 5), -2);
  EXPECT_FALSE(second.IsLoaded());
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(second.InitOnly("DBManager1", 5), -2);
  EXPECT_EQ(app.AddModule(&second, 5), -2);
  // One warning for each refused way in: InitAndLoad, InitOnly and AddModule.
  EXPECT_EQ(log.Count(EVerbosity::Warning, "Module DBManager1 already exists in this application."), 3u);
  EXPECT_EQ(app.GetModuleByName("DBManager1"), first);
  EXPECT_EQ(app.ModuleSnapshot().size(), 1u);

  // A negative priority is stored as 0.
  RecordingModule* low = NewModule(journal, "Low", -1);
  EXPECT_EQ(Names(app), (std::vector<std::string>{"Low@0", "DBManager1@99"}));

  EXPECT_EQ(app.AddModule(nullptr, 1), -1);
  EXPECT_EQ(app.DropModule(static_cast<TAppModule*>(nullptr)), -1);
  EXPECT_EQ(app.DropModule(std::string()), -1);
  EXPECT_EQ(app.DropModule("Nobody"), -2);
  // Dropping by pointer needs that very object to be registered. The refusal here leaves the real
  // DBManager1 alone, as its own drop below still succeeds.
  EXPECT_EQ(app.DropModule(&second), -2);
  EXPECT_EQ(app.GetModuleByName(""), nullptr);
  // Names are compared whole: a leading part of "DBManager1" finds nothing.
  EXPECT_EQ(app.GetModuleByName("DBManager"), nullptr);

  EXPECT_EQ(app.DropModule("Low"), 0);
  // A drop by name and a drop by pointer log different texts; only the latter ends in "directly".
  EXPECT_EQ(log.Count(EVerbosity::Important, "Dropping module Low"), 1u);
  EXPECT_EQ(app.DropModule(first), 0);
  EXPECT_EQ(log.Count(EVerbosity::Important, "Dropping module DBManager1 directly"), 1u);
  EXPECT_TRUE(app.ModuleSnapshot().empty());
  // Dropping only removes the entry: the program deletes what it dropped.
  delete low;
  delete first;
}

// Initialising needs both a global application and a non-empty name. When either is missing the
// result is -1.
TEST(Modules, InitWithoutApplicationOrNameRefuses)
{
  std::vector<std::string> journal;
  {
    // Has to run before TestApp is constructed, since that constructor installs the global
    // application.
    RecordingModule orphan(journal, /*owned=*/false);
    EXPECT_EQ(orphan.InitOnly("Orphan", 1), -1);
    EXPECT_FALSE(orphan.IsEnabled());
  }
  TestApp app;
  RecordingModule unnamed(journal, /*owned=*/false);
  EXPECT_EQ(unnamed.InitAndLoad("", nullptr, 1), -1);
  EXPECT_FALSE(unnamed.IsLoaded());
  EXPECT_TRUE(app.ModuleSnapshot().empty());
}

// A failed Load is reported but nothing is rolled back. The caller gets the same -1 as for a
// missing name, yet here the module is in the registry and enabled, so the code alone does not
// tell the two cases apart.
TEST(Modules, AFailedLoadLeavesTheModuleRegisteredAndEnabled)
{
  std::vector<std::string> journal;
  TestApp app;
  auto* module = new RecordingModule(journal);
  // RecordingModule still runs the base Load and then returns this value in place of the base's
  // result.
  module->loadResult = -1;
  EXPECT_EQ(module->InitAndLoad("Failing", nullptr, 3), -1);
  EXPECT_TRUE(module->IsEnabled());
  EXPECT_EQ(app.GetModuleByName("Failing"), module);
  EXPECT_EQ(module->Name(), "Failing");
  EXPECT_EQ(module->ComponentName(), "Failing");
}

// A new module starts disabled, so the first Enable runs the hook and the second finds nothing to
// change. The same holds for the two Disable calls.
TEST(Modules, EnableAndDisableCallTheirHooksOnChangeOnly)
{
  struct Toggle : TAppModule
  {
    // Not owned, because the object lives on the test's stack and must not be deleted by anyone
    // else.
    Toggle() : TAppModule(false) {}
    void OnEnable() override { ++enables; }
    void OnDisable() override { ++disables; }
    int enables = 0;
    int disables = 0;
  } module;
  module.Enable();
  module.Enable();
  module.Disable();
  module.Disable();
  EXPECT_EQ(module.enables, 1);
  EXPECT_EQ(module.disables, 1);
}

// Order comes from the numeric priority, with registration order deciding between equals.
// "hundred" is registered first and polled last; compared as text, "100" would have come before
// "99".
TEST(Modules, LoadedModulesArePolledInAscendingPriority)
{
  std::vector<std::string> journal;
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  NewModule(journal, "hundred", 100);
  NewModule(journal, "ninety-nine a", 99);
  NewModule(journal, "ninety-nine b", 99);
  // Registered but never loaded: not polled.
  auto* idle = new RecordingModule(journal);
  // Priority 1 would put idle at the front of the journal if being registered were enough to be
  // polled.
  ASSERT_EQ(idle->InitOnly("idle", 1), 0);
  journal.clear();
  // A non-zero RunOnce result ends MainLoop and becomes its return value, so this makes a single
  // pass with one poll for each loaded module.
  app.runOnce = [] { return 1; };
  EXPECT_EQ(app.MainLoop(), 1);
  EXPECT_EQ(journal, (std::vector<std::string>{"poll ninety-nine a", "poll ninety-nine b", "poll hundred"}));
}

TEST(Modules, APollIntervalSpacesAModulesPolls)
{
  std::vector<std::string> journal;
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  RecordingModule* slow = NewModule(journal, "slow", 1);
  slow->SetPollIntervalMs(20);
  RecordingModule* fast = NewModule(journal, "fast", 2);
  // The ticks a slow poll's pass began at (before the loop read them for the interval) and
  // the ticks inside the poll (after): the interval lies between one poll's pass start and
  // the next poll, however long a busy machine stretches a pass.
  struct FPoll
  {
    uint32_t passStart;
    uint32_t during;
  };
  uint32_t passStart = 0;
  std::vector<FPoll> slowPolls;
  int fastPolls = 0;
  app.preRunOnce = [&] { passStart = SDL_GetTicks(); };
  // Each entry pairs the start of the current pass with the tick inside the poll, so two
  // neighbouring entries bracket the interval from outside.
  slow->onPoll = [&] { slowPolls.push_back({passStart, SDL_GetTicks()}); };
  fast->onPoll = [&] { ++fastPolls; };
  // A poll at tick 0 reads as "never polled"; the ticks have started long before in a
  // program, whose Init starts them.
  ASSERT_TRUE(fwtest::Eventually([] { return SDL_GetTicks() > 0; }));
  // Three slow polls give the two gaps that are checked below.
  app.runOnce = [&] { return slowPolls.size() == 3 ? 1 : 0; };
  EXPECT_EQ(app.MainLoop(), 1);
  ASSERT_EQ(slowPolls.size(), 3u);
  // The comparison is strict: a pass starting at tick 100 with the next poll at 121 gives 21 and
  // passes, while 120 gives exactly 20 and fails.
  EXPECT_GT(slowPolls[1].during - slowPolls[0].passStart, 20u);
  EXPECT_GT(slowPolls[2].during - slowPolls[1].passStart, 20u);
  // The other module has no interval: it is polled on the passes in between as well (the
  // loop's first step may come before its first poll).
  EXPECT_GE(fastPolls + 1, app.runOnceCalls.load());
}

// A module may be deleted while the loop is in the middle of a polling pass. The loop must then
// skip it in that same pass instead of using a stale pointer.
TEST(Modules, AModuleDestroyedByAnotherPollIsNotPolledAfterwards)
{
  std::vector<std::string> journal;
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  RecordingModule* killer = NewModule(journal, "killer", 1);
  RecordingModule* victim = NewModule(journal, "victim", 2);
  bool victimDeleted = false;
  victim->destroyedFlag = &victimDeleted;
  killer->onPoll = [&] {
    // The victim's destructor sets the flag, and from then on the pointer dangles; the check keeps
    // a later poll from using it.
    if (!victimDeleted) victim->Destroy();
  };
  app.runOnce = [] { return 1; };
  EXPECT_EQ(app.MainLoop(), 1);
  EXPECT_TRUE(victimDeleted);
  // The victim was due right after the killer in this pass, yet no "poll victim" follows its
  // unload.
  EXPECT_EQ(journal, (std::vector<std::string>{"load killer", "load victim", "poll killer", "unload victim"}));
}

// ExitLoop is called again and again until it returns true. Each call works on the lowest priority
// group that is not ready yet; the next group is not asked to close until all of the current one
// is ready.
TEST(Modules, ExitLoopClosesByPriorityGroup)
{
  std::vector<std::string> journal;
  TestApp app;
  app.setStatus(State(7));
  RecordingModule* a = NewModule(journal, "a", 1);
  NewModule(journal, "b", 1);
  NewModule(journal, "c", 2);
  a->ready = false;
  journal.clear();

  EXPECT_FALSE(app.ExitLoop());
  // Each module is asked to close and then at once whether it is ready, before its neighbour's
  // turn. c has priority 2 and waits because a is not ready.
  EXPECT_EQ(journal, (std::vector<std::string>{"close a", "ready? a", "close b", "ready? b"}));
  EXPECT_EQ(app.status(), State(7));

  journal.clear();
  EXPECT_FALSE(app.ExitLoop());
  // The close request is made once only, and b, already ready, is not asked again.
  EXPECT_EQ(journal, (std::vector<std::string>{"ready? a"}));

  journal.clear();
  a->ready = true;
  EXPECT_TRUE(app.ExitLoop());
  // Once a is ready, the same call goes on to the next group and finishes it.
  EXPECT_EQ(journal, (std::vector<std::string>{"ready? a", "close c", "ready? c"}));
  EXPECT_EQ(app.status(), State(8));
  std::vector<int32_t> closeStates;
  // The close state is kept in the registry's entry for a module, not read from the module itself.
  for (const auto& entry : app.ModuleSnapshot()) closeStates.push_back(entry.second.closeState);
  EXPECT_EQ(closeStates, (std::vector<int32_t>{2, 2, 2}));

  // Once all are ready nothing is asked again, and 8 stays.
  journal.clear();
  EXPECT_TRUE(app.ExitLoop());
  EXPECT_TRUE(journal.empty());
  EXPECT_EQ(app.status(), State(8));
}

// With no modules to wait for, CanExit alone decides: a refusal keeps state 7, consent moves on to
// 8.
TEST(Modules, ExitLoopWithoutModulesAndTheApplicationsConsent)
{
  TestApp app;
  app.setStatus(State(7));
  app.canExit = false;
  EXPECT_FALSE(app.ExitLoop());
  EXPECT_EQ(app.status(), State(7));
  app.canExit = true;
  EXPECT_TRUE(app.ExitLoop());
  EXPECT_EQ(app.status(), State(8));
}

TEST(Modules, TheMainLoopClosesTheModulesInStateSevenAndEnds)
{
  std::vector<std::string> journal;
  TestApp app;
  app.SetLogicInterval(0);
  app.setStatus(State(6));
  // Registered in the opposite order to their priorities, so the closing order can only come from
  // the priorities.
  NewModule(journal, "late", 5);
  NewModule(journal, "early", 1);
  app.runOnce = [&] {
    // The counter is raised before this hook runs, so 2 means the second pass. The hook itself
    // returns 0 each time, which leaves the changed state as what ends the loop.
    if (app.runOnceCalls.load() == 2) app.terminate(duziv_sdl2::ETerminateType(0), /*graceful=*/true);
    return 0;
  };
  EXPECT_EQ(app.MainLoop(), 0);
  EXPECT_EQ(app.status(), State(8));
  std::vector<std::string> closing;
  // Keeps only lines that begin with "close", leaving out the load, poll, ready and unload
  // entries.
  for (const std::string& line : journal)
    if (line.rfind("close", 0) == 0) closing.push_back(line);
  EXPECT_EQ(closing, (std::vector<std::string>{"close early", "close late"}));
}

// Three endings side by side: a non-zero unload result is a warning, a clean one is an info line,
// and only a throw counts as a module that could not be destroyed.
TEST(Modules, DestroyModulesUnloadsEveryModuleAndCountsThrowingUnloads)
{
  fwtest::LogRecorder log(LogApp);
  std::vector<std::string> journal;
  bool firstDeleted = false;
  bool throwingDeleted = false;
  bool notOwnedDeleted = false;
  TestApp app;
  RecordingModule* first = NewModule(journal, "first", 1);
  first->destroyedFlag = &firstDeleted;
  first->unloadResult = 3;
  RecordingModule* throwing = NewModule(journal, "throwing", 2);
  throwing->destroyedFlag = &throwingDeleted;
  // Throws before TAppModule::Unload is reached. The application must still delete this module and
  // carry on with the next.
  throwing->throwOnUnload = true;
  // The application unloads this one too but leaves deletion to the unique_ptr.
  auto notOwned = std::make_unique<RecordingModule>(journal, /*owned=*/false);
  notOwned->destroyedFlag = &notOwnedDeleted;
  ASSERT_EQ(notOwned->InitAndLoad("not-owned", nullptr, 3), 0);

  int unloadSubscribers = 0;
  DelegateHandle subscription = notOwned->UnloadDelegate().bind([&] { ++unloadSubscribers; });
  // A handler on behalf of the first module, removed with it.
  app.AddActionListener("Door", std::make_shared<duziv_sdl2::TActionHandler>([](std::string, void*) {}, first),
                        duziv_sdl2::ActionMain);
  app.ExecuteActions(duziv_sdl2::ActionMain);
  // The handler has to be seen in place here, or its absence after Destroy would prove nothing.
  ASSERT_TRUE(app.HasActionHandlers("Door"));

  journal.clear();
  app.Destroy();
  EXPECT_EQ(journal, (std::vector<std::string>{"unload first", "unload throwing", "unload not-owned"}));
  EXPECT_TRUE(app.ModuleSnapshot().empty());
  EXPECT_TRUE(firstDeleted);
  EXPECT_TRUE(throwingDeleted);
  EXPECT_FALSE(notOwnedDeleted);
  EXPECT_EQ(unloadSubscribers, 1);
  EXPECT_EQ(log.Count(EVerbosity::Warning, "Module first closed with non-zero exit code 3!"), 1u);
  EXPECT_EQ(log.Count(EVerbosity::Info, "Module not-owned shut down successfully!"), 1u);
  EXPECT_EQ(log.Count(EVerbosity::Error, "Could not destroy 1 modules!"), 1u);
  app.ExecuteActions(duziv_sdl2::ActionMain);
  EXPECT_FALSE(app.HasActionHandlers("Door"));
}

TEST(Modules, AModuleNotOwnedLeavesTheRegistryWhenDestroyed)
{
  std::vector<std::string> journal;
  TestApp app;
  {
    // Leaving the scope runs the module's destructor, which must take its entry out of the
    // registry; otherwise the application would keep a pointer to a dead stack object.
    RecordingModule module(journal, /*owned=*/false);
    ASSERT_EQ(module.InitOnly("scoped", 4), 0);
    EXPECT_EQ(app.GetModuleByName("scoped"), &module);
  }
  EXPECT_TRUE(app.ModuleSnapshot().empty());
}

TEST(Modules, AModuleNotOwnedOutlivingTheApplicationDropsNothing)
{
  std::vector<std::string> journal;
  // Declared outside the application's scope so that it is destroyed second.
  auto module = std::make_unique<RecordingModule>(journal, /*owned=*/false);
  {
    TestApp app;
    ASSERT_EQ(module->InitOnly("survivor", 4), 0);
  }
  EXPECT_EQ(duziv_sdl2::pApp, nullptr);
  module.reset();
  // The one line comes from the application's teardown, which unloads even a module that was only
  // initialised. Destroying the module afterwards, with no global application left, adds nothing.
  EXPECT_EQ(journal, (std::vector<std::string>{"unload survivor"}));
}

TEST(Modules, ModulesLogUnderTheirOwnName)
{
  std::vector<std::string> journal;
  RecordingModule module(journal, /*owned=*/false);
  // Naming a module needs no application. The log category stays the shared LogAppModule, compared
  // by address; only the component name differs.
  module.SetName("Node");
  EXPECT_EQ(module.ComponentName(), "Node");
  EXPECT_EQ(&module.GetLogCategory(), &LogAppModule);
  EXPECT_EQ(LogAppModule.Name, "app-module");
}
