#include "framework/TAppModule.h"

#include "framework/TApplication.h"

namespace duziv_sdl2
{
TAppModule::TAppModule(bool ownedByApplication) : mOwnedByApplication(ownedByApplication) {}

TAppModule::~TAppModule()
{
  // An owned module is deleted by the application after it left the registry; one that
  // is not owned may die while still registered and must not be polled afterwards.
  if (!mOwnedByApplication && pApp != nullptr) pApp->DropModule(this);
}

int TAppModule::Load(void* data)
{
  mLoaded = true;
  return 0;
}

int TAppModule::Unload()
{
  mUnloadDelegate();
  return 0;
}

void TAppModule::Enable()
{
  if (!mEnabled) OnEnable();
  mEnabled = true;
}

void TAppModule::Disable()
{
  if (mEnabled) OnDisable();
  mEnabled = false;
}

void TAppModule::SetName(const std::string& name)
{
  mName = name;
  mComponentName = name;
}

int TAppModule::InitOnly(const std::string& name, int priority)
{
  if (pApp == nullptr || name.empty()) return -1;
  SetName(name);
  mEnabled = true;
  // A refused registration is reported: a module that is not in the registry is never
  // polled, closed, unloaded or deleted, so it must not go on to load (and start threads)
  // as if it were.
  return pApp->AddModule(this, priority);
}

int TAppModule::InitAndLoad(const std::string& name, void* data, int priority)
{
  const int result = InitOnly(name, priority);
  if (result != 0) return result;
  return Load(data);
}

void TAppModule::Destroy()
{
  Unload();
  if (pApp != nullptr) pApp->DropModule(this);
  if (mOwnedByApplication) delete this;
}
}  // namespace duziv_sdl2
