#pragma once

// The named event bus. Listeners register handlers on an action name for one handle
// type; anyone raises a name from any thread; the raise is queued once per handle type
// for every registered action whose name is a prefix of the raised name (and at least
// as long as its first three characters), and the handlers run when the queue of that
// type is executed. Registrations and removals are queued too and applied by the next
// execution, so the set of actions only changes on the executing thread.
//
// Locks: the registry's reader-writer lock, one mutex per command list and per queue,
// and one per action's handler lists; no two are held at once, and no handler runs
// under any of them.

#include "framework/AsyncTaskRunner.h"
#include "ground/Lockable.h"
#include "ground/Logger.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

DECLARE_LOG_CATEGORY(LogActions, VeryVerbose);

namespace duziv_sdl2
{
enum ActionHandleType : int32_t
{
  ActionMainLocked = 0,  // main thread, under the application lock
  ActionQueue1 = 1,      // never executed by the programs
  ActionMain = 2,        // main thread, outside the application lock
  ActionWorkerPool = 3,  // each handler call handed to the worker pool
  ActionAny = 4,         // raising only: every type the action has handlers for
};

class TActionHandler
{
 public:
  using Function = std::function<void(std::string name, void* data)>;

  // keep: read after every call; 0 means the handler is spent and is erased.
  explicit TActionHandler(Function function, void* relatedObject = nullptr, int32_t keep = 1) :
      mFunction(std::move(function)),
      mRelatedObject(relatedObject),
      mKeep(keep)
  {
  }
  virtual ~TActionHandler() = default;
  virtual void* GetRelatedObject() const { return mRelatedObject; }

  const Function& GetFunction() const { return mFunction; }
  int32_t GetKeep() const { return mKeep.load(); }
  void SetKeep(int32_t keep) { mKeep.store(keep); }

 private:
  Function mFunction;
  void* mRelatedObject;
  std::atomic<int32_t> mKeep;
};

class TAction
{
 public:
  using HandlerList = std::vector<std::shared_ptr<TActionHandler>>;

  // Handlers of type 3 run on the worker pool; without one they are not run.
  explicit TAction(std::string name, AsyncTaskRunner* workerPool = nullptr) :
      mName(std::move(name)),
      mWorkerPool(workerPool)
  {
  }

  const std::string& GetName() const { return mName; }
  bool IsEnabled() const { return mEnabled.load(); }
  void SetEnabled(bool enabled) { mEnabled.store(enabled); }

  void RegisterActionHandler(const std::shared_ptr<TActionHandler>& handler, ActionHandleType type);
  void UnregisterActionHandler(const std::shared_ptr<TActionHandler>& handler, ActionHandleType type);
  uint64_t UnregisterActionHandlersByRelatedObject(void* relatedObject);
  uint64_t GetHandlersCount(ActionHandleType type) const;
  // A copy of the handlers of one type (0 to 3).
  HandlerList GetHandlers(ActionHandleType type) const;

  // Runs the handlers of one type. A handler called here (any type but the worker
  // pool's) that throws ends the call: the handlers after it do not run for this entry.
  void Execute(void* data, ActionHandleType type);

 private:
  const std::string mName;
  AsyncTaskRunner* const mWorkerPool;
  std::atomic<bool> mEnabled{true};
  // Guards mHandlers and mTotal: raises read them on other threads while the executing
  // thread erases spent handlers.
  mutable std::mutex mHandlersMutex;
  std::array<HandlerList, 4> mHandlers;
  uint64_t mTotal = 0;  // the sum of the four lists' sizes
};

class TActionMan
{
 public:
  struct ActionCommandInfo
  {
    std::string name;
    std::shared_ptr<TActionHandler> handler;
    void* relatedObject = nullptr;
    ActionHandleType type = ActionAny;
    int32_t command = 0;  // 0 adds a listener, 1 removes
  };
  struct TGeneratedSkippedAction
  {
    std::shared_ptr<TAction> action;
    void* data = nullptr;  // never read, copied or freed here
  };
  static constexpr int32_t CommandAdd = 0;
  static constexpr int32_t CommandRemove = 1;
  // Names this long, or the whole name when shorter, must begin every action a raise
  // reaches.
  static constexpr std::size_t RaisePrefixLength = 3;

  // Handlers of type 3 run on this pool (the application's own runner).
  explicit TActionMan(AsyncTaskRunner& workerPool) : mWorkerPool(workerPool) {}
  TActionMan(const TActionMan&) = delete;
  TActionMan& operator=(const TActionMan&) = delete;

  void AddActionListener(const std::string& name, const std::shared_ptr<TActionHandler>& handler,
                         ActionHandleType type);
  void UnregisterAction(const std::string& name);
  void UnregisterAllActionHandlersByRelatedObject(void* relatedObject);
  bool HasActionHandlers(const std::string& name) const;
  void ToggleActionEnabled(const std::string& name, bool enabled);

  void GenerateAction(const std::string& name, void* data, ActionHandleType type);
  uint64_t ActionGenerated(const std::string& name, void* data, ActionHandleType type);
  // On one thread at a time (the main thread).
  void ExecuteActions(ActionHandleType type);

 private:
  using Registry = std::map<std::string, std::shared_ptr<TAction>>;
  // Applies one removal command; the caller holds the registry's writer lock.
  void RemoveInternal(const ActionCommandInfo& command);

  AsyncTaskRunner& mWorkerPool;
  ThreadSafeProperty<Registry, std::shared_mutex> mRegistry;
  // 0 to 3: additions of that type; 4: every removal.
  std::array<ThreadSafeProperty<std::list<ActionCommandInfo>, std::mutex>, 5> mCommands;
  std::array<ThreadSafeProperty<std::deque<TGeneratedSkippedAction>, std::mutex>, 4> mQueues;
};
}  // namespace duziv_sdl2
