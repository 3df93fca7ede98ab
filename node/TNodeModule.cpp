#include "node/TNodeModule.h"

#include "framework/TApplication.h"
#include "node/TNode.h"

#include <SDL2/SDL_timer.h>

using duziv_sdl2::pApp;

TNodeModule::TNodeModule(const Timings& timings) : TAppModule(/*ownedByApplication=*/true), timings(timings) {}

TNodeModule::~TNodeModule()
{
  if (node) node->RequestStop();
  // The task's thread uses the node: it ends first.
  if (reconnectTask) reconnectTask->Remove();
  // Closed while the node is still whole (its close handling needs the node's own shared
  // reference), for a module destroyed without having been asked to close.
  if (node)
  {
    try
    {
      node->CleanupClient();
    }
    catch (const std::exception& e)
    {
      Log(logs::EVerbosity::Error, "Closing the Vudide Zuz link failed: %s", e.what());
    }
  }
  node.reset();
  reconnectTask.reset();
}

int TNodeModule::Load(void* data)
{
  TAppModule::Load(data);

  node = std::make_shared<TNode>();
  node->SetSelfReference(std::weak_ptr<yserver::YProtocolClient>(std::static_pointer_cast<yserver::YProtocolClient>(node)));

  const std::string config = pApp->GetParam("Config", 15)->Value();
  logs::Logger::Log(LogNodeApp, logs::EVerbosity::Important, "Loading Node configuration...");
  const std::string userConfig = pApp->GetParam("UserConfig", 15)->Value();
  try
  {
    node->LoadSegmentedConfiguration(config, userConfig, ESchemaScopeType::Default);
  }
  catch (const SchemaError& e)
  {
    logs::Logger::Log(LogNodeApp, logs::EVerbosity::Critical, "Node config does not conform to schema: %s", e.what());
    return -1;
  }
  catch (const ConfigError& e)
  {
    logs::Logger::Log(LogNodeApp, logs::EVerbosity::Critical, "CONFIG FILE %s COULD NOT LOAD: %s", config.c_str(),
                      e.what());
    return -1;
  }

  node->StartUtilServer();

  for (;;)
  {
    try
    {
      node->ConnectToServerHub();
      break;
    }
    catch (const std::exception& e)
    {
      logs::Logger::Log(LogNodeApp, logs::EVerbosity::Error, "Could not connect to Vudide Zuz at %s - %s",
                        node->Address().c_str(), e.what());
    }
    SDL_Delay(timings.startRetryMs);
    if (pApp->shuttingDown()) break;
  }
  return 0;
}

void TNodeModule::Poll()
{
  if (!node) return;
  const int32_t state = node->ConnectionState();

  if (pApp->shuttingDown())
  {
    node->RequestStop();
    if (state != yserver::YProtocolClient::StateClosed) node->CleanupClient();
    return;
  }

  if (state == yserver::YProtocolClient::StateClosed)
  {
    if (reconnectTask && reconnectTask->IsValid()) return;
    Log(logs::EVerbosity::Important, "Attempting reconnect in 5 seconds...");
    reconnectTask = pApp->AddTimedTask<duziv_sdl2::TAsyncTimedTaskHandler, duziv_sdl2::TimedTaskNormal>(
      [this] { Reconnect(); }, timings.reconnectDelayMs, duziv_sdl2::TTimedTaskHandler::Once, std::string("reconnect"));
  }
  else if (state == yserver::YProtocolClient::StateConnected)
  {
    if (!node->Ping(timings.pingIntervalMs)) node->CleanupClient();
  }
}

// On the reconnect task's own thread; the module removes the task (joining the thread)
// before the node goes.
void TNodeModule::Reconnect()
{
  if (pApp->shuttingDown()) return;
  try
  {
    node->CleanupClient();
    node->ConnectToServerHub();
  }
  catch (const std::exception& e)
  {
    Log(logs::EVerbosity::Warning, "Connection failed: %s", e.what());
    try
    {
      node->CleanupClient();
    }
    catch (const std::exception& cleanupError)
    {
      Log(logs::EVerbosity::Error, "Cleanup after a failed connection failed: %s", cleanupError.what());
    }
  }
}

void TNodeModule::RequestClose()
{
  if (!node) return;
  // The program may end right after the modules have closed, without destroying them:
  // everything the node runs ends here, relayed clients closed and threads joined.
  try
  {
    node->Shutdown();
  }
  catch (const std::exception& e)
  {
    Log(logs::EVerbosity::Error, "Closing the Vudide Zuz link failed: %s", e.what());
  }
}
