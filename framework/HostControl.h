#pragma once

// The one way the framework acts on the host machine: the operator's shutdown or restart
// command when the application object is destroyed, and the reboot after a crash. Both
// only happen when DisableRebootOnExit is false, which neither program sets.
//
// Tests, demos and scripts never reach the real host: the application starts with
// NoHostControl(), which refuses and logs, and only the production entry (mainMethod)
// installs SystemHostControl(). Tests hand in a recording double instead.

#include <string>

namespace duziv_sdl2
{
class IHostControl
{
 public:
  // Runs the operator-configured command (a parameter, never outside input) through
  // the shell, as the host's own init tools expect.
  virtual void RunShellCommand(const std::string& command) = 0;
  // Restarts the machine at once. Called from the crash path: it must not rely on the
  // process being healthy.
  virtual void Reboot() = 0;

 protected:
  ~IHostControl() = default;
};

// The real host: system() and reboot(RB_AUTOBOOT).
IHostControl& SystemHostControl();
// Does nothing but log that it refused: what an application uses until the production
// entry installs the real one.
IHostControl& NoHostControl();
}  // namespace duziv_sdl2
