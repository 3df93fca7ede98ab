/*
 * Turns raised names into queued entries and later runs the handlers those entries reach. A raise
 * finds the matching actions under the registry's shared lock, then appends one entry per action
 * and handle type to the queues. ExecuteActions works in a fixed order: pending removals, then the
 * additions of its own type, then the entries queued so far. Where the registry lock and an
 * action's handler mutex are both needed, the registry lock is taken first, so code under a
 * handler mutex must not take the registry lock.
 */
#include "framework/TActionMan.h"

#include "framework/TLogManager.h"

#include <algorithm>
#include <exception>

DEFINE_LOG_CATEGORY(LogActions, "actions", Normal);

namespace duziv_sdl2
{
namespace
{
using logs::EVerbosity;
using logs::Logger;

// True for 0 to 3, the valid indexes of the four-element handler and queue arrays; ActionAny (4)
// and stray values fail, so callers test this before indexing.
bool IsListType(ActionHandleType type) { return type >= ActionMainLocked && type <= ActionWorkerPool; }
}  // namespace

// ---- TAction -------------------------------------------------------------------------------

void TAction::RegisterActionHandler(const std::shared_ptr<TActionHandler>& handler, ActionHandleType type)
{
  if (!handler) return;
  if (!IsListType(type)) {
    logman::WriteLog(
      LT_WARNING, 0,
      "Tried to use handle type ANY for action %s will effectively trigger it 3 times and is not allowed!",
      mName.c_str());
    return;
  }
  std::lock_guard lock(mHandlersMutex);
  mHandlers[type].push_back(handler);
  ++mTotal;
}

void TAction::UnregisterActionHandler(const std::shared_ptr<TActionHandler>& handler, ActionHandleType type)
{
  std::lock_guard lock(mHandlersMutex);
  for (int t = 0; t < 4; ++t) {
    if (type != ActionAny && type != t) continue;
    HandlerList& list = mHandlers[t];
    const auto before = list.size();
    // The same handler may be registered more than once and every copy goes, so the total falls by
    // the size difference, not by one.
    list.erase(std::remove(list.begin(), list.end(), handler), list.end());
    mTotal -= before - list.size();
  }
}

uint64_t TAction::UnregisterActionHandlersByRelatedObject(void* relatedObject)
{
  std::lock_guard lock(mHandlersMutex);
  uint64_t removed = 0;
  for (HandlerList& list : mHandlers) {
    const auto before = list.size();
    // GetRelatedObject is virtual and runs under the mutex, which is not recursive, so an override
    // must not call back into this action.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const auto& handler) { return handler->GetRelatedObject() == relatedObject; }),
               list.end());
    removed += before - list.size();
  }
  mTotal -= removed;
  return removed;
}

uint64_t TAction::GetHandlersCount(ActionHandleType type) const
{
  std::lock_guard lock(mHandlersMutex);
  if (type == ActionAny) return mTotal;
  return IsListType(type) ? mHandlers[type].size() : 0;
}

TAction::HandlerList TAction::GetHandlers(ActionHandleType type) const
{
  std::lock_guard lock(mHandlersMutex);
  return IsListType(type) ? mHandlers[type] : HandlerList();
}

void TAction::Execute(void* data, ActionHandleType type)
{
  if (!IsListType(type)) {
    Logger::Log(LogActions, EVerbosity::Warning,
                "Tried to execute action %s as ANY, which is not allowed! Execution type must be specified.",
                mName.c_str());
    return;
  }
  // Run on a copy: a handler may register or remove handlers, and spent ones are erased
  // below.
  const HandlerList handlers = GetHandlers(type);
  if (handlers.empty()) return;
  Logger::Log(LogActions, EVerbosity::Verbose, "execute action: %s, (Enabled=%d, Type=%d).", mName.c_str(),
              IsEnabled() ? 1 : 0, int(type));
  // A disabled action drops the entry instead of deferring it: ExecuteActions has already taken it
  // off the queue, and enabling the action later does not replay it.
  if (!IsEnabled()) return;
  for (const auto& handler : handlers) {
    if (type == ActionWorkerPool) {
      // The task holds its own copies of the function and the name, so erasing the handler below
      // does not affect it, but data is a bare pointer that must stay valid until the task has
      // run.
      if (mWorkerPool)
        mWorkerPool->DoAsyncTask([function = handler->GetFunction(), name = mName, data] {
          if (function) function(name, data);
        });
    } else if (const auto& function = handler->GetFunction()) {
      function(mName, data);
    }
    // For a pool handler this is read right after the hand-off, perhaps before its function has
    // run, so a keep value set inside the function may count only at a later entry.
    if (handler->GetKeep() == 0) {
      Logger::Log(LogActions, EVerbosity::Verbose, "Action handler of %s was erased", mName.c_str());
      std::lock_guard lock(mHandlersMutex);
      HandlerList& list = mHandlers[type];
      // Searched again because handlers run without the lock and may have unregistered this one.
      // One copy is erased at a time, since a handler registered twice also comes round twice in
      // this loop.
      auto found = std::find(list.begin(), list.end(), handler);
      if (found != list.end()) {
        list.erase(found);
        --mTotal;
      }
    }
  }
}

// ---- TActionMan ----------------------------------------------------------------------------

void TActionMan::AddActionListener(const std::string& name, const std::shared_ptr<TActionHandler>& handler,
                                   ActionHandleType type)
{
  // ActionAny must be refused because command list 4 holds the removals. The handler joins the
  // registry only when its own type is next executed.
  if (!IsListType(type)) return;
  ScopedLock lock(mCommands[type]);
  mCommands[type]->push_back(ActionCommandInfo{name, handler, nullptr, type, CommandAdd});
}

void TActionMan::UnregisterAction(const std::string& name)
{
  // RemoveInternal takes an empty name to mean a removal by related object, so letting one through
  // would strip handlers that have a null related object from every action.
  if (name.empty()) return;
  ScopedLock lock(mCommands[ActionAny]);
  mCommands[ActionAny]->push_back(ActionCommandInfo{name, nullptr, nullptr, ActionAny, CommandRemove});
}

void TActionMan::UnregisterAllActionHandlersByRelatedObject(void* relatedObject)
{
  ScopedLock lock(mCommands[ActionAny]);
  mCommands[ActionAny]->push_back(ActionCommandInfo{std::string(), nullptr, relatedObject, ActionAny, CommandRemove});
}

bool TActionMan::HasActionHandlers(const std::string& name) const
{
  if (name.empty()) return false;
  // Tests the exact name, without the prefix matching of a raise, and does not see additions still
  // queued.
  SharedScopedLock lock(mRegistry);
  return mRegistry->count(name) != 0;
}

void TActionMan::ToggleActionEnabled(const std::string& name, bool enabled)
{
  // A shared lock is enough: the map itself is not changed and the enabled flag is atomic.
  SharedScopedLock lock(mRegistry);
  auto found = mRegistry->find(name);
  if (found != mRegistry->end()) found->second->SetEnabled(enabled);
}

void TActionMan::GenerateAction(const std::string& name, void* data, ActionHandleType type)
{
  ActionGenerated(name, data, type);
  Logger::Log(LogActions, EVerbosity::Verbose, "Generate action: %s.", name.c_str());
}

// Returns the number of handlers reached, not of entries queued. Raising "door.open" with "dog",
// "door", "door.close" and "door.open" registered visits "door.open" (match), "door.close"
// (skipped), "door" (match) and stops at "dog", which lacks the prefix "doo".
uint64_t TActionMan::ActionGenerated(const std::string& name, void* data, ActionHandleType type)
{
  const std::string prefix = name.substr(0, RaisePrefixLength);
  std::array<std::vector<TGeneratedSkippedAction>, 4> reached;
  uint64_t count = 0;
  {
    SharedScopedLock lock(mRegistry);
    auto it = mRegistry->upper_bound(name);
    // Names beginning with the prefix sort together just below the raised name; walk
    // them from the longest match to the shortest.
    while (it != mRegistry->begin()) {
      --it;
      const std::string& candidate = it->first;
      if (candidate.size() < prefix.size() || candidate.compare(0, prefix.size(), prefix) != 0) break;
      if (name.compare(0, candidate.size(), candidate) != 0) continue;
      for (int t = 0; t < 4; ++t) {
        if (type != ActionAny && type != t) continue;
        const uint64_t handlers = it->second->GetHandlersCount(ActionHandleType(t));
        if (handlers == 0) continue;
        // The shared pointer keeps the action usable even if its name leaves the registry before
        // the queue is executed.
        reached[t].push_back(TGeneratedSkippedAction{it->second, data});
        count += handlers;
      }
    }
  }
  // Queues are filled only after the registry lock is released, and one at a time, so raising
  // threads never hold two queue locks.
  for (int t = 0; t < 4; ++t) {
    if (reached[t].empty()) continue;
    ILockable& queueLock = mQueues[t];
    queueLock.Lock();
    mQueues[t]->insert(mQueues[t]->end(), reached[t].begin(), reached[t].end());
    queueLock.Unlock();
  }
  return count;
}

void TActionMan::RemoveInternal(const ActionCommandInfo& command)
{
  Registry& registry = *mRegistry;
  if (!command.name.empty()) {
    // Only the registry lets go of the action; entries already queued still hold it and still run
    // its handlers.
    registry.erase(command.name);
    return;
  }
  for (auto it = registry.begin(); it != registry.end();) {
    it->second->UnregisterActionHandlersByRelatedObject(command.relatedObject);
    // The count spans all four types, so an action stays while any type still has a handler.
    if (it->second->GetHandlersCount(ActionAny) == 0)
      it = registry.erase(it);
    else
      ++it;
  }
}

void TActionMan::ExecuteActions(ActionHandleType type)
{
  if (!IsListType(type)) {
    Logger::Log(LogActions, EVerbosity::Warning,
                "Tried to execute actions as ANY, which is not allowed! Execution type must be specified.");
    return;
  }
  std::list<ActionCommandInfo> removals;
  {
    // Removals apply whichever type is executed. They go before the additions, so a listener added
    // in this same call survives a removal queued alongside it, whichever was requested first.
    ScopedLock lock(mCommands[ActionAny]);
    removals.swap(*mCommands[ActionAny]);
  }
  if (!removals.empty()) {
    ScopedLock lock(mRegistry);
    for (const ActionCommandInfo& command : removals) RemoveInternal(command);
  }

  std::list<ActionCommandInfo> additions;
  {
    ScopedLock lock(mCommands[type]);
    additions.swap(*mCommands[type]);
  }
  if (!additions.empty()) {
    ScopedLock lock(mRegistry);
    for (const ActionCommandInfo& command : additions) {
      if (command.command != CommandAdd) {
        RemoveInternal(command);
        continue;
      }
      auto& slot = (*mRegistry)[command.name];
      if (!slot) {
        slot = std::make_shared<TAction>(command.name, &mWorkerPool);
        Logger::Log(LogActions, EVerbosity::Verbose, "New action with name \"%s\" created", command.name.c_str());
      }
      if (command.handler) slot->RegisterActionHandler(command.handler, command.type);
    }
  }

  std::deque<TGeneratedSkippedAction> entries;
  {
    ScopedLock lock(mQueues[type]);
    // Taking the whole queue means a name raised by a handler below waits for the next execution,
    // so handlers that raise their own action cannot keep this loop running forever.
    entries.swap(*mQueues[type]);
  }
  for (const TGeneratedSkippedAction& entry : entries) {
    const std::string& name = entry.action->GetName();
    // Caught per entry, so a throwing handler costs the rest of its own entry while the entries
    // after it still run.
    try {
      entry.action->Execute(entry.data, type);
      if (entry.action->GetHandlersCount(ActionAny) == 0) {
        ScopedLock lock(mRegistry);
        auto found = mRegistry->find(name);
        // Only this action: another one of the same name may have been registered since.
        if (found != mRegistry->end() && found->second == entry.action) mRegistry->erase(found);
      }
    } catch (const std::exception& e) {
      Logger::Log(LogActions, EVerbosity::Error, "handler of '%s' threw exception: %s", name.c_str(), e.what());
    } catch (...) {
      Logger::Log(LogActions, EVerbosity::Error, "handler of '%s' threw unknown exception", name.c_str());
    }
  }
}
}  // namespace duziv_sdl2
