#pragma once

// The entry of every program: main returns mainMethod<TheApplication>(argc, argv).
//
// It registers the signal handlers, creates the one application object and makes it the
// global one, passes the arguments after the program name to Init, runs it, closes its
// modules, destroys it and turns the outcome into the exit code: 0 on a clean exit, -2
// when Init fails, -3 when an exception escapes creation or Init, -4 when one escapes Run
// or Startup fails, 6 when one escapes the main loop, RunOnce's non-zero result, and after
// a quit or crash signal the signal's number.

#include "framework/HostControl.h"
#include "framework/TApplication.h"

#include <functional>

namespace duziv_sdl2
{
using ApplicationFactory = std::function<TApplication*()>;

// The work of mainMethod for any application class. The host control is what the
// application uses for its shutdown, restart and crash-reboot commands.
int RunMainMethod(const ApplicationFactory& create, int argc, const char** argv, IHostControl& hostControl);

template <class T>
int mainMethod(int argc, const char** argv)
{
  return RunMainMethod([] { return new T(); }, argc, argv, SystemHostControl());
}

template <class T>
int mainMethod(int argc, char** argv)
{
  return mainMethod<T>(argc, const_cast<const char**>(argv));
}

// For programs that must never act on the real host (test programs): every host command
// goes to the given control.
template <class T>
int mainMethod(int argc, const char** argv, IHostControl& hostControl)
{
  return RunMainMethod([] { return new T(); }, argc, argv, hostControl);
}
}  // namespace duziv_sdl2
