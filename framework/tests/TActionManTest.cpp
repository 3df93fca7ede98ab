/*
 * Checks the action bus: handlers are registered under a name and an execution type, a raise
 * queues work, and ExecuteActions for that type runs it or hands it to the worker pool.
 * Registration, removal and raise are all deferred, so the tests follow one rhythm: queue a
 * command, execute a type to apply it, raise, execute again, then compare what the handlers wrote
 * down. Bus supplies the pool, the manager and that record, and LogRecorder catches the log lines
 * some tests compare as well.
 */
#include "framework/TActionMan.h"

#include "framework/TLogManager.h"
#include "ground/AppLogCategories.h"
#include "ground/ThreadName.h"
#include "ground/tests/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

using duziv_sdl2::ActionAny;
using duziv_sdl2::ActionMain;
using duziv_sdl2::ActionMainLocked;
using duziv_sdl2::ActionWorkerPool;
using duziv_sdl2::TActionHandler;
using duziv_sdl2::TActionMan;
using fwtest::kDeadline;
using fwtest::LogRecorder;
using logs::EVerbosity;

namespace
{
// A manager with its worker pool, as the application has them.
struct Bus
{
  // Declared before actions, which is built on it: members are destroyed in reverse order, so the
  // pool outlives the manager.
  AsyncTaskRunner pool{LogApp};
  TActionMan actions{pool};
  std::vector<std::string> calls;

  // The handler writes down the name it is called with, which is the action's own name and not the
  // raised one: raising Door.Open.Fast gives "Door<-Door". It keeps a pointer to this Bus, and
  // calls has no lock, so use it only for handlers that run on the test's thread. With keep 0 the
  // handler is spent by its first call; with 1 it stays.
  std::shared_ptr<TActionHandler> Recording(const std::string& tag, void* related = nullptr, int32_t keep = 1)
  {
    return std::make_shared<TActionHandler>(
      [this, tag](std::string name, void*) { calls.push_back(tag + "<-" + name); }, related, keep);
  }
  // Only queues the registration; the action exists once ExecuteActions has run for the same type.
  void Listen(const std::string& name, duziv_sdl2::ActionHandleType type = ActionMainLocked)
  {
    actions.AddActionListener(name, Recording(name), type);
  }
};
}  // namespace

TEST(TActionMan, ARaiseReachesTheActionsWhoseNamesArePrefixesLongestFirst)
{
  Bus bus;
  // Registered shortest first, so the longest-first order seen below comes from the manager and
  // not from the order of registration.
  for (const char* name : {"Do", "Door", "Door.Open", "Window"}) bus.Listen(name);
  bus.actions.ExecuteActions(ActionMainLocked);

  struct Case
  {
    const char* raised;
    // Value ActionGenerated must return; 0 means the raise matched nothing and no handler runs.
    uint64_t count;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
    {"Door.Open.Fast", 2, {"Door.Open<-Door.Open", "Door<-Door"}},
    {"Do", 1, {"Do<-Do"}},
    {"Dock", 0, {}},  // Do is shorter than the raise's three-character prefix
    {"Door", 1, {"Door<-Door"}},
    {"Window.Close", 1, {"Window<-Window"}},
    {"Wind", 0, {}},
  };
  for (const Case& c : cases) {
    bus.calls.clear();
    EXPECT_EQ(bus.actions.ActionGenerated(c.raised, nullptr, ActionMainLocked), c.count) << c.raised;
    bus.actions.ExecuteActions(ActionMainLocked);
    EXPECT_EQ(bus.calls, c.calls) << c.raised;
  }
}

TEST(TActionMan, RegistrationsAndRemovalsApplyAtTheNextExecution)
{
  Bus bus;
  bus.Listen("Door", ActionMain);
  EXPECT_FALSE(bus.actions.HasActionHandlers("Door"));
  EXPECT_EQ(bus.actions.ActionGenerated("Door", nullptr, ActionMain), 0u);  // not registered yet
  bus.actions.ExecuteActions(ActionMainLocked);                             // another type: not applied
  EXPECT_FALSE(bus.actions.HasActionHandlers("Door"));
  bus.actions.ExecuteActions(ActionMain);
  EXPECT_TRUE(bus.actions.HasActionHandlers("Door"));
  EXPECT_TRUE(bus.calls.empty());

  bus.actions.GenerateAction("Door", nullptr, ActionMain);
  bus.actions.UnregisterAction("Door");
  EXPECT_TRUE(bus.actions.HasActionHandlers("Door"));
  bus.actions.ExecuteActions(ActionMainLocked);  // removals apply at an execution of any type
  EXPECT_FALSE(bus.actions.HasActionHandlers("Door"));
  // The queued entry keeps its action alive and still runs.
  bus.actions.ExecuteActions(ActionMain);
  EXPECT_EQ(bus.calls, std::vector<std::string>{"Door<-Door"});

  bus.actions.AddActionListener("Lid", bus.Recording("Lid"), ActionAny);
  bus.actions.UnregisterAction("");
  for (auto type : {ActionMainLocked, duziv_sdl2::ActionQueue1, ActionMain, ActionWorkerPool})
    bus.actions.ExecuteActions(type);
  EXPECT_FALSE(bus.actions.HasActionHandlers("Lid"));
  EXPECT_FALSE(bus.actions.HasActionHandlers(""));
}

TEST(TActionMan, RaisingForAnyQueuesOneEntryPerTypeWithHandlers)
{
  Bus bus;
  bus.Listen("Coin", ActionMainLocked);
  bus.Listen("Coin", ActionMain);
  bus.actions.AddActionListener("Coin", bus.Recording("second"), ActionMain);
  bus.actions.ExecuteActions(ActionMainLocked);
  bus.actions.ExecuteActions(ActionMain);
  // Three is the number of handlers reached, one under ActionMainLocked and two under ActionMain,
  // although only two types are involved; each type then runs its own share.
  EXPECT_EQ(bus.actions.ActionGenerated("Coin", nullptr, ActionAny), 3u);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_EQ(bus.calls, std::vector<std::string>{"Coin<-Coin"});
  bus.actions.ExecuteActions(ActionMain);
  EXPECT_EQ(bus.calls, (std::vector<std::string>{"Coin<-Coin", "Coin<-Coin", "second<-Coin"}));
}

// Guards against an endless loop: a handler that raises its own action would never let
// ExecuteActions return if entries added meanwhile ran in the same pass. Each execution with an
// entry waiting therefore adds exactly one to runs.
TEST(TActionMan, ARaiseDuringExecutionRunsAtTheNextExecution)
{
  Bus bus;
  int runs = 0;
  bus.actions.AddActionListener("Tick", std::make_shared<TActionHandler>([&](std::string, void*) {
                                  ++runs;
                                  bus.actions.GenerateAction("Tick", nullptr, ActionMainLocked);
                                }),
                                ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  bus.actions.GenerateAction("Tick", nullptr, ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_EQ(runs, 1);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_EQ(runs, 2);
}

// A disabled action still accepts raises, and the execution takes the entry off the queue without
// calling the handler. Enabling it afterwards brings nothing back; only a new raise reaches the
// handler.
TEST(TActionMan, ADisabledActionUsesUpItsEntry)
{
  LogRecorder log(LogActions);
  Bus bus;
  bus.Listen("Door");
  bus.actions.ExecuteActions(ActionMainLocked);
  bus.actions.ToggleActionEnabled("Door", false);
  bus.actions.ToggleActionEnabled("Missing", false);
  bus.actions.GenerateAction("Door", nullptr, ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_TRUE(bus.calls.empty());
  EXPECT_EQ(log.Count(EVerbosity::Verbose, "execute action: Door, (Enabled=0, Type=0)."), 1u);
  bus.actions.ToggleActionEnabled("Door", true);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_TRUE(bus.calls.empty());
  bus.actions.GenerateAction("Door", nullptr, ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_EQ(bus.calls, std::vector<std::string>{"Door<-Door"});
  EXPECT_EQ(log.Count(EVerbosity::Verbose, "Generate action: Door."), 2u);
}

// Two entries wait but the handler may be used once: the first call spends it and the second entry
// finds nobody to call. The emptied action goes in that same execution, with no UnregisterAction.
TEST(TActionMan, ASpentHandlerIsErasedAndItsActionRemoved)
{
  LogRecorder log(LogActions);
  Bus bus;
  bus.actions.AddActionListener("Once", bus.Recording("once", nullptr, /*keep=*/0), ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_TRUE(bus.actions.HasActionHandlers("Once"));
  bus.actions.GenerateAction("Once", nullptr, ActionMainLocked);
  bus.actions.GenerateAction("Once", nullptr, ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_EQ(bus.calls, std::vector<std::string>{"once<-Once"});
  EXPECT_FALSE(bus.actions.HasActionHandlers("Once"));
  EXPECT_EQ(log.Count(EVerbosity::Verbose, "Action handler of Once was erased"), 1u);
}

// An exception ends only the entry it came from: the second handler of Bad is skipped, while the
// entries of Odd and Good still run. Odd throws an int, which has no what(), so its message
// differs from that of a std::exception.
TEST(TActionMan, AThrowingHandlerIsLoggedAndLaterEntriesStillRun)
{
  LogRecorder log(LogActions);
  Bus bus;
  bus.actions.AddActionListener(
    "Bad", std::make_shared<TActionHandler>([](std::string, void*) { throw std::runtime_error("jammed"); }),
    ActionMainLocked);
  bus.actions.AddActionListener("Bad", bus.Recording("after-in-same-entry"), ActionMainLocked);
  bus.actions.AddActionListener("Odd", std::make_shared<TActionHandler>([](std::string, void*) { throw 3; }),
                                ActionMainLocked);
  bus.Listen("Good");
  bus.actions.ExecuteActions(ActionMainLocked);
  bus.actions.GenerateAction("Bad", nullptr, ActionMainLocked);
  bus.actions.GenerateAction("Odd", nullptr, ActionMainLocked);
  bus.actions.GenerateAction("Good", nullptr, ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_EQ(bus.calls, std::vector<std::string>{"Good<-Good"});
  EXPECT_THAT(log.Messages(EVerbosity::Error), testing::ElementsAre("handler of 'Bad' threw exception: jammed",
                                                                    "handler of 'Odd' threw unknown exception"));
}

TEST(TActionMan, QueueThreeHandsItsCallsToTheWorkerPool)
{
  Bus bus;
  // A single worker makes the name of the thread that runs the handler predictable.
  bus.pool.SpawnWorkers(1);
  // The handler runs on the worker, so its result comes back through a promise instead of the
  // unlocked calls.
  std::promise<std::pair<std::string, void*>> called;
  int data = 7;
  bus.actions.AddActionListener("Async", std::make_shared<TActionHandler>([&](std::string name, void* d) {
                                  called.set_value({ythread::GetCurrentThreadName() + ":" + name, d});
                                }),
                                ActionWorkerPool);
  bus.actions.ExecuteActions(ActionWorkerPool);
  bus.actions.GenerateAction("Async.Event", &data, ActionAny);
  bus.actions.ExecuteActions(ActionWorkerPool);
  auto result = called.get_future();
  // Stops here on a timeout; get() on a future that is never set would wait forever.
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  const auto [where, d] = result.get();
  EXPECT_EQ(where, "worker_1:Async");
  EXPECT_EQ(d, &data);
}

TEST(TActionMan, RemovalByRelatedObjectAlsoDropsActionsWithoutHandlers)
{
  Bus bus;
  int module = 0;
  int other = 0;
  bus.actions.AddActionListener("Mod.A", bus.Recording("a", &module), ActionMainLocked);
  bus.actions.AddActionListener("Mod.B", bus.Recording("b", &module), ActionMainLocked);
  bus.actions.AddActionListener("Mod.B", bus.Recording("b2", &other), ActionMainLocked);
  bus.actions.AddActionListener("Empty", nullptr, ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  // The null handler still created the action. HasActionHandlers is true for it, so the result
  // tells that the action is there, not that somebody would be called.
  ASSERT_TRUE(bus.actions.HasActionHandlers("Empty"));
  bus.actions.UnregisterAllActionHandlersByRelatedObject(&module);
  // Mod.A loses its only handler and goes, Empty goes along with it, and Mod.B stays for the
  // handler owned by other.
  bus.actions.ExecuteActions(ActionMain);
  EXPECT_FALSE(bus.actions.HasActionHandlers("Mod.A"));
  EXPECT_TRUE(bus.actions.HasActionHandlers("Mod.B"));
  EXPECT_FALSE(bus.actions.HasActionHandlers("Empty"));
  bus.actions.GenerateAction("Mod.B", nullptr, ActionMainLocked);
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_EQ(bus.calls, std::vector<std::string>{"b2<-Mod.B"});
}

TEST(TActionMan, ExecutingOrRegisteringForAnyIsRefused)
{
  LogRecorder log(LogActions);
  Bus bus;
  bus.Listen("Door");
  bus.actions.ExecuteActions(ActionAny);
  EXPECT_EQ(log.Count(EVerbosity::Warning,
                      "Tried to execute actions as ANY, which is not allowed! Execution type must be specified."),
            1u);
  EXPECT_FALSE(bus.actions.HasActionHandlers("Door"));  // the command stays queued
  bus.actions.ExecuteActions(ActionMainLocked);
  EXPECT_TRUE(bus.actions.HasActionHandlers("Door"));

  // An action used directly, without a manager: its handler is registered at once, with no
  // execution needed to apply it.
  duziv_sdl2::TAction action("Lamp", &bus.pool);
  action.RegisterActionHandler(bus.Recording("lamp"), ActionMainLocked);
  action.Execute(nullptr, ActionAny);
  EXPECT_EQ(log.Count(EVerbosity::Warning,
                      "Tried to execute action Lamp as ANY, which is not allowed! Execution type must be specified."),
            1u);
  EXPECT_TRUE(bus.calls.empty());

  // Registering a handler for ANY goes straight to the log manager as a warning line.
  std::string pattern = (std::filesystem::temp_directory_path() / "ekvar-actions-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  duziv_sdl2::TLogManager manager;
  // GetLastLog answers from the default manager, which Init makes this one; without it the result
  // would be empty.
  manager.Init(dir, "DEVO");
  action.RegisterActionHandler(bus.Recording("any"), ActionAny);
  EXPECT_EQ(duziv_sdl2::logman::GetLastLog(),
            "Tried to use handle type ANY for action Lamp will effectively trigger it 3 times and is not allowed!");
  // The warning does not reject the handler: it is stored under ActionAny all the same.
  EXPECT_EQ(action.GetHandlersCount(ActionAny), 1u);
  manager.Destroy();
  std::filesystem::remove_all(dir);
}
