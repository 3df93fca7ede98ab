/*
 * Provides the acting and the refusing host control, each a function-local static that is built on
 * first use and shared by later callers, who get a reference and own nothing.
 */
#include "framework/HostControl.h"

#include "ground/AppLogCategories.h"

#include <sys/reboot.h>
#include <unistd.h>
#include <cstdlib>

namespace duziv_sdl2
{
namespace
{
class FSystemHostControl final : public IHostControl
{
 public:
  void RunShellCommand(const std::string& command) override
  {
    if (command.empty()) return;
    // This is the raw value of system(): on Linux a command that exits with 1 is logged as 256.
    const int status = std::system(command.c_str());
    if (status != 0)
      logs::Logger::Log(LogApp, logs::EVerbosity::Error, "Host command '%s' ended with status %d", command.c_str(),
                        status);
  }
  // sync comes first because reboot() itself does not write cached file data to disk.
  void Reboot() override
  {
    ::sync();
    ::reboot(RB_AUTOBOOT);
  }
};

class FNoHostControl final : public IHostControl
{
 public:
  void RunShellCommand(const std::string& command) override
  {
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "No host control installed: not running '%s'",
                      command.c_str());
  }
  void Reboot() override
  {
    logs::Logger::Log(LogApp, logs::EVerbosity::Warning, "No host control installed: not rebooting");
  }
};
}  // namespace

IHostControl& SystemHostControl()
{
  static FSystemHostControl control;
  return control;
}

IHostControl& NoHostControl()
{
  static FNoHostControl control;
  return control;
}
}  // namespace duziv_sdl2
