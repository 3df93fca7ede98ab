// The module registry of TApplication, the exit loop and the final unloading.

#include "framework/TAppModule.h"
#include "framework/TApplication.h"
#include "ground/AppLogCategories.h"

#include <optional>

using logs::EVerbosity;
using logs::Logger;

namespace duziv_sdl2
{
namespace
{
// Keeps the application's modules ordered by priority under the registry's lock and closes them in
// that order. Exit has two stages: ExitLoop is a polling step that asks modules to close and
// returns false until those it walked are ready and CanExit agrees; DestroyModules then empties
// the registry, unloading each module and deleting the owned ones. Both call RequestClose,
// ReadyToExit and Unload with the lock released, so a module may add or drop modules from there.
// Drops raise a generation counter, which tells a running walk that its copied pointers may be out
// of date.
constexpr int32_t kCloseRunning = 0;
constexpr int32_t kCloseRequested = 1;
constexpr int32_t kCloseReady = 2;
}  // namespace

// Returns 0 when added, -1 for null and -2 when the name is taken. A rejected module is not
// stored, so it stays the caller's to delete.
int TApplication::AddModule(TAppModule* module, int priority)
{
  if (module == nullptr) return -1;
  const std::string name = module->Name();
  bool duplicate = false;
  {
    ScopedLock lock(mModules);
    for (const auto& entry : *mModules) {
      if (entry.second.module->Name() == name) {
        duplicate = true;
        break;
      }
    }
    // Negative priorities are clamped: -5 becomes 0 and joins that group.
    if (!duplicate)
      mModules->emplace(priority < 0 ? 0 : priority, ModuleInfo{module, kCloseRunning, module->OwnedByApplication()});
  }
  if (duplicate) {
    Logger::Log(LogApp, EVerbosity::Warning, "Module %s already exists in this application.", name.c_str());
    return -2;
  }
  Logger::Log(LogApp, EVerbosity::Normal, "Module %s added.", name.c_str());
  return 0;
}

// Only the registration goes: the module is neither unloaded nor deleted here, even if its entry
// was marked as owned.
int TApplication::DropModule(TAppModule* module)
{
  if (module == nullptr) return -1;
  {
    ScopedLock lock(mModules);
    for (auto entry = mModules->begin(); entry != mModules->end(); ++entry) {
      if (entry->second.module != module) continue;
      Logger::Log(LogApp, EVerbosity::Important, "Dropping module %s directly", module->Name().c_str());
      DropModuleInternal(entry);
      // Raised while the lock is still held, so a snapshot and its generation cannot straddle a
      // drop.
      mModuleDropGeneration.fetch_add(1);
      return 0;
    }
  }
  return -2;
}

int TApplication::DropModule(const std::string& name)
{
  if (name.empty()) return -1;
  {
    ScopedLock lock(mModules);
    for (auto entry = mModules->begin(); entry != mModules->end(); ++entry) {
      if (entry->second.module->Name() != name) continue;
      Logger::Log(LogApp, EVerbosity::Important, "Dropping module %s", name.c_str());
      DropModuleInternal(entry);
      mModuleDropGeneration.fetch_add(1);
      return 0;
    }
  }
  return -2;
}

void TApplication::DropModuleInternal(ModuleRegistry::iterator entry) { mModules->erase(entry); }

TAppModule* TApplication::GetModuleByName(const std::string& name) const
{
  if (name.empty()) return nullptr;
  SharedScopedLock lock(mModules);
  return GetModuleByName_AssumesLocked(name);
}

TAppModule* TApplication::GetModuleByName_AssumesLocked(const std::string& name) const
{
  if (name.empty()) return nullptr;
  for (const auto& entry : *mModules)
    if (entry.second.module->Name() == name) return entry.second.module;
  return nullptr;
}

// The copy holds raw pointers and close states as of now; later drops and state changes do not
// reach it.
std::vector<std::pair<int, TApplication::ModuleInfo>> TApplication::ModuleSnapshot() const
{
  SharedScopedLock lock(mModules);
  return {mModules->begin(), mModules->end()};
}

// An unchanged generation proves nothing was dropped since the snapshot, which spares the scan.
// With a snapshot at 4 and a drop making it 5, the registry is searched. Only addresses are
// compared, so a deleted module is not touched.
bool TApplication::ModuleStillRegistered(const TAppModule* module, uint64_t dropGeneration) const
{
  if (mModuleDropGeneration.load() == dropGeneration) return true;
  SharedScopedLock lock(mModules);
  for (const auto& entry : *mModules)
    if (entry.second.module == module) return true;
  return false;
}

// Does nothing if the module has been dropped meanwhile.
void TApplication::SetCloseState(const TAppModule* module, int32_t closeState)
{
  ScopedLock lock(mModules);
  for (auto& entry : *mModules) {
    if (entry.second.module == module) {
      entry.second.closeState = closeState;
      return;
    }
  }
}

bool TApplication::ExitLoop()
{
  uint64_t dropGeneration;
  std::vector<std::pair<int, ModuleInfo>> snapshot;
  {
    SharedScopedLock lock(mModules);
    dropGeneration = mModuleDropGeneration.load();
    snapshot.assign(mModules->begin(), mModules->end());
  }
  // Groups of equal priority close together, lowest first: no module of a higher
  // priority is asked to close before the whole group below it is ready.
  bool allReady = true;
  std::optional<int> stopPriority;
  for (auto& [priority, info] : snapshot) {
    // With priorities 0, 0 and 5 and the first not ready, the second 0 is still asked, then 5 ends
    // the walk.
    if (stopPriority && priority > *stopPriority) break;
    if (info.closeState == kCloseReady) continue;
    // A module that an earlier call in this walk dropped is no longer ours to ask.
    if (!ModuleStillRegistered(info.module, dropGeneration)) continue;
    if (info.closeState == kCloseRunning) {
      info.module->RequestClose();
      info.closeState = kCloseRequested;
      // The snapshot dies with this call; storing the state in the registry keeps the next call
      // from requesting the close again.
      SetCloseState(info.module, kCloseRequested);
      // RequestClose may itself have dropped the module, which then must not be queried and does
      // not hold up the exit.
      if (!ModuleStillRegistered(info.module, dropGeneration)) continue;
    }
    if (info.module->ReadyToExit()) {
      info.closeState = kCloseReady;
      SetCloseState(info.module, kCloseReady);
    } else {
      allReady = false;
      stopPriority = priority;
    }
  }
  if (!allReady) return false;
  if (!CanExit()) return false;
  advanceStatus();
  return true;
}

// Returns how many unloads threw; a non-zero exit code is only logged.
int TApplication::DestroyModules()
{
  int failures = 0;
  for (;;) {
    TAppModule* module = nullptr;
    bool owned = false;
    {
      ScopedLock lock(mModules);
      if (mModules->empty()) break;
      const auto first = mModules->begin();
      module = first->second.module;
      owned = first->second.owned;
      // Removed before Unload, so lookups no longer find a module that is shutting down. Taking
      // the first entry afresh each round also covers modules added during an unload.
      DropModuleInternal(first);
      mModuleDropGeneration.fetch_add(1);
    }
    const std::string name = module->Name();
    try {
      const int code = module->Unload();
      UnregisterAllActionHandlersByRelatedObject(module);
      if (code != 0)
        Logger::Log(LogApp, EVerbosity::Warning, "Module %s closed with non-zero exit code %d!", name.c_str(), code);
      else
        Logger::Log(LogApp, EVerbosity::Info, "Module %s shut down successfully!", name.c_str());
    } catch (const std::exception& e) {
      ++failures;
      Logger::Log(LogApp, EVerbosity::Error, "Module %s failed to unload: %s", name.c_str(), e.what());
    } catch (...) {
      ++failures;
      Logger::Log(LogApp, EVerbosity::Error, "Module %s failed to unload: unknown exception", name.c_str());
    }
    // Reached after a failed unload too; modules not owned are left to their owner.
    if (owned) delete module;
  }
  return failures;
}
}  // namespace duziv_sdl2
