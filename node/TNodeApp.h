#pragma once

// The node program's application object: "NODE", a 2 ms logic interval and one module,
// "Node", which owns the node. Init returns once the node is linked to its hub (or the
// program was told to stop meanwhile).

#include "framework/TApplication.h"

#include <string>
#include <vector>

class TNodeModule;

class TNodeApp : public duziv_sdl2::TApplication
{
 public:
  static constexpr uint32_t LogicIntervalMs = 2;

  TNodeApp();
  ~TNodeApp() override;

  // CONFIGURATION into "Config" (default "node.conf"), CONFIGURATION_USER into "UserConfig"
  // (default empty); always 0.
  int LoadEnvironmentVariables() override;
  // 0, -1 when the module could not load, or the framework's own failure.
  int Init(const std::vector<std::string>& args) override;
  // "1.4 - " and the build date.
  std::string Version() const override;

  // Owned by the application, which deletes it on exit.
  TNodeModule* nodeModule = nullptr;
};
