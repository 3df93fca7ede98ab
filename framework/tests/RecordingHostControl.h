#pragma once

// The host control of every test and test program: it records what the application asks
// of the host and never touches the machine.

#include "framework/HostControl.h"
#include "ground/Console.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace fwtest
{
class RecordingHostControl final : public duziv_sdl2::IHostControl
{
 public:
  // echo: also print each request on standard output, for a parent process to read.
  explicit RecordingHostControl(bool echo = false) : mEcho(echo) {}

  void RunShellCommand(const std::string& command) override
  {
    {
      std::lock_guard lock(mMutex);
      mCommands.push_back(command);
    }
    if (mEcho) {
      logs::PrintConsoleLine("host-control: command " + command);
      std::fflush(stdout);
    }
  }
  void Reboot() override
  {
    {
      std::lock_guard lock(mMutex);
      ++mReboots;
    }
    if (mEcho) {
      logs::PrintConsoleLine("host-control: reboot");
      std::fflush(stdout);
    }
  }

  std::vector<std::string> Commands() const
  {
    std::lock_guard lock(mMutex);
    return mCommands;
  }
  int Reboots() const
  {
    std::lock_guard lock(mMutex);
    return mReboots;
  }

 private:
  const bool mEcho;
  mutable std::mutex mMutex;
  std::vector<std::string> mCommands;
  int mReboots = 0;
};
}  // namespace fwtest
