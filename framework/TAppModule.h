#pragma once

// A long-lived part of a program (a database connection with its worker, a network link)
// that the application owns, polls from its main loop and closes in priority order when
// the program exits.
//
// Life of a module: constructed by the program; named and registered by InitOnly or
// InitAndLoad; loaded by Load (only loaded modules are polled); asked to close once by
// the exit loop (RequestClose), then asked ReadyToExit on every exit pass until it says
// yes; at the application's Destroy unloaded, unregistered from the actions and, when
// owned by the application, deleted. A module that runs a thread of its own stops it
// when asked to close and reports ReadyToExit only once the thread has ended, and joins
// it again in Unload (which also runs when the program never reached the exit loop).
//
// Threads: Poll, RequestClose, ReadyToExit and Unload run on the main thread, never with
// the registry lock held, so they may register or drop modules. The flags and poll times
// are plain fields of the main thread.

#include "ground/AppLogCategories.h"
#include "ground/Logger.h"
#include "ground/YDelegate.h"

#include <cstdint>
#include <string>

union SDL_Event;

namespace duziv_sdl2
{
class TApplication;

class TAppModule : public logs::LoggingComponent
{
 public:
  // ownedByApplication: the application deletes the module when it drops it at exit; a
  // module that is not owned removes itself from the registry when destroyed.
  explicit TAppModule(bool ownedByApplication);
  TAppModule(const TAppModule&) = delete;
  TAppModule& operator=(const TAppModule&) = delete;
  virtual ~TAppModule();

  const logs::LogCategory& GetLogCategory() const override { return LogAppModule; }

  virtual void Poll() {}
  virtual bool ReadyToExit() const { return true; }
  // An override calls this one, so that the module counts as loaded and is polled.
  virtual int Load(void* data);
  // Invokes the unload delegate; an override that stops a thread calls this one too.
  virtual int Unload();
  virtual void RequestClose() {}
  // Never called by the framework.
  virtual int OnSDLEvent(const SDL_Event& event) { return 0; }
  virtual void Enable();
  virtual void OnEnable() {}
  virtual void Disable();
  virtual void OnDisable() {}

  void SetName(const std::string& name);
  const std::string& Name() const { return mName; }

  // -1 without an application or with an empty name, -2 when the name is already
  // registered (the module is then not registered), else 0.
  int InitOnly(const std::string& name, int priority);
  // InitOnly, then, when it succeeded, the result of Load.
  int InitAndLoad(const std::string& name, void* data, int priority);
  // Unloads, removes the module from the registry and deletes it when owned by the
  // application. Its action handlers stay registered.
  void Destroy();

  bool IsEnabled() const { return mEnabled; }
  bool IsLoaded() const { return mLoaded; }
  bool OwnedByApplication() const { return mOwnedByApplication; }
  uint32_t PollIntervalMs() const { return mPollIntervalMs; }
  // The least time between two polls; 0 polls in every logic step.
  void SetPollIntervalMs(uint32_t intervalMs) { mPollIntervalMs = intervalMs; }
  // Subscribers run, on the unloading thread, when the framework's Unload runs.
  SimpleSyncDelegate<>& UnloadDelegate() { return mUnloadDelegate; }

 private:
  friend class TApplication;

  std::string mName;
  bool mEnabled = false;
  bool mLoaded = false;
  const bool mOwnedByApplication;
  uint32_t mPollIntervalMs = 0;
  // SDL ticks of the last poll; 0: never polled. The main loop's interval test owns it.
  uint32_t mLastPollTicks = 0;
  SimpleSyncDelegate<> mUnloadDelegate;
};
}  // namespace duziv_sdl2
