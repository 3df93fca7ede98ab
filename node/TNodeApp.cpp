/*
 * Brings the node program up: environment values become parameters, the framework initialises,
 * then the module loads and connects to the hub. The module reads "Config" and "UserConfig" while
 * it loads, so both must be set before Init gets that far.
 */
#include "node/TNodeApp.h"

#include "node/NodeLog.h"
#include "node/TNode.h"
#include "node/TNodeModule.h"

TNodeApp::TNodeApp() : TApplication("NODE") { SetLogicInterval(LogicIntervalMs); }

TNodeApp::~TNodeApp() = default;

int TNodeApp::LoadEnvironmentVariables()
{
  LoadParamFromEnvironment("CONFIGURATION", "Config", "node.conf");
  LoadParamFromEnvironment("CONFIGURATION_USER", "UserConfig", "");
  return 0;
}

int TNodeApp::Init(const std::vector<std::string>& args)
{
  // A framework failure is passed on unchanged, with nodeModule still null.
  const int result = TApplication::Init(args);
  if (result != 0) return result;

  logs::Logger::Log(LogNodeApp, logs::EVerbosity::Important, "Loading Node module...");
  nodeModule = new TNodeModule();
  // An unreachable hub is no failure here: Load keeps retrying until it connects or the program
  // shuts down.
  if (nodeModule->InitAndLoad("Node", nullptr, -1) != 0) {
    logs::Logger::Log(LogNodeApp, logs::EVerbosity::Critical, "EKVAR NODE COULD NOT START");
    return -1;
  }

  const std::string version = std::to_string(NodeVersionMajor) + "." + std::to_string(NodeVersionMinor);
  logs::Logger::Log(LogNodeApp, logs::EVerbosity::Important,
                    "======= EKVAR NODE v%s.%d IS ONLINE =======", version.c_str(), NodeVersionRevision);
  setStatus(EApplicationState(4));
  return 0;
}

std::string TNodeApp::Version() const
{
  // The compiler pads a one-digit day with a blank ("Dec  2 2026"); the version reads
  // "Dec 2 2026".
  std::string date = __DATE__;
  // A two-digit day such as "Dec 12 2026" has no double blank and stays unchanged.
  if (const std::size_t padding = date.find("  "); padding != std::string::npos) date.erase(padding, 1);
  return std::to_string(NodeVersionMajor) + "." + std::to_string(NodeVersionMinor) + " - " + date;
}
