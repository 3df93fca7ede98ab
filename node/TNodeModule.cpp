#include "node/TNodeModule.h"

#include "framework/TApplication.h"
#include "ground/ThreadName.h"
#include "node/TNode.h"

#include <atomic>
#include <chrono>
#include <thread>

using duziv_sdl2::pApp;

namespace
{
constexpr auto StateExitRequested = duziv_sdl2::TApplication::EApplicationState(7);
// How long the start's shutdown watch may take to notice that the start has ended.
constexpr std::chrono::milliseconds ShutdownWatchSliceMs{50};

// The start connects on the main thread, which cannot see a shutdown signal while it waits
// for the hub: this thread asks the node to stop as soon as the program is shutting down,
// which cancels a registration or link attempt in flight.
class FShutdownWatch
{
 public:
  explicit FShutdownWatch(TNode& node) : thread([this, &node] { Watch(node); }) {}
  ~FShutdownWatch()
  {
    done.store(true);
    thread.join();
  }
  FShutdownWatch(const FShutdownWatch&) = delete;
  FShutdownWatch& operator=(const FShutdownWatch&) = delete;

 private:
  void Watch(TNode& node)
  {
    ythread::SetCurrentThreadName("node quit watch");
    while (!done.load()) {
      if (pApp->waitForStatusFor(StateExitRequested, ShutdownWatchSliceMs)) {
        node.RequestStop();
        return;
      }
    }
  }

  std::atomic<bool> done{false};
  std::thread thread;  // last: started once done exists
};
}  // namespace

TNodeModule::TNodeModule(const Timings& givenTimings) : TAppModule(/*ownedByApplication=*/true), timings(givenTimings)
{
}

TNodeModule::~TNodeModule()
{
  if (node) node->RequestStop();
  // The task's thread uses the node: it ends first.
  if (reconnectTask) reconnectTask->Remove();
  // Closed while the node is still whole (its close handling needs the node's own shared
  // reference), for a module destroyed without having been asked to close.
  if (node) {
    try {
      node->CleanupClient();
    } catch (const std::exception& e) {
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
  node->SetSelfReference(
    std::weak_ptr<yserver::YProtocolClient>(std::static_pointer_cast<yserver::YProtocolClient>(node)));

  const std::string config = pApp->GetParam("Config", 15)->Value();
  logs::Logger::Log(LogNodeApp, logs::EVerbosity::Important, "Loading Node configuration...");
  const std::string userConfig = pApp->GetParam("UserConfig", 15)->Value();
  try {
    node->LoadSegmentedConfiguration(config, userConfig, ESchemaScopeType::Default);
  } catch (const SchemaError& e) {
    logs::Logger::Log(LogNodeApp, logs::EVerbosity::Critical, "Node config does not conform to schema: %s", e.what());
    return -1;
  } catch (const ConfigError& e) {
    logs::Logger::Log(LogNodeApp, logs::EVerbosity::Critical, "CONFIG FILE %s COULD NOT LOAD: %s", config.c_str(),
                      e.what());
    return -1;
  }

  node->StartUtilServer();

  // A shutdown ends the start at once: an attempt in flight is cancelled, and the wait
  // between attempts ends with the state change.
  FShutdownWatch watch(*node);
  for (;;) {
    try {
      node->ConnectToServerHub();
      break;
    } catch (const std::exception& e) {
      if (node->StopRequested()) break;
      logs::Logger::Log(LogNodeApp, logs::EVerbosity::Error, "Could not connect to Vudide Zuz at %s - %s",
                        node->Address().c_str(), e.what());
    }
    if (pApp->waitForStatusFor(StateExitRequested, std::chrono::milliseconds(timings.startRetryMs))) break;
  }
  return 0;
}

void TNodeModule::Poll()
{
  if (!node) return;
  const int32_t state = node->ConnectionState();

  if (pApp->shuttingDown()) {
    // Only starts the close: RequestClose follows and gives the hub its short wait, together
    // with the subnodes. A hub that hangs must not hold the main loop.
    node->RequestStop();
    if (state != yserver::YProtocolClient::StateClosed) node->CloseLink();
    return;
  }

  if (state == yserver::YProtocolClient::StateClosed) {
    if (reconnectTask && reconnectTask->IsValid()) return;
    Log(logs::EVerbosity::Important, "Attempting reconnect in 5 seconds...");
    reconnectTask = pApp->AddTimedTask<duziv_sdl2::TAsyncTimedTaskHandler, duziv_sdl2::TimedTaskNormal>(
      [this] { Reconnect(); }, timings.reconnectDelayMs, duziv_sdl2::TTimedTaskHandler::Once, std::string("reconnect"));
  }
  node->ReportRefusals();
  if (state == yserver::YProtocolClient::StateConnected) {
    // Unanswered: the close runs on the link's own thread; the main loop goes on.
    if (!node->Ping(timings.pingIntervalMs)) node->CloseLink();
  }
}

// On the reconnect task's own thread; the module removes the task (joining the thread)
// before the node goes.
void TNodeModule::Reconnect()
{
  if (pApp->shuttingDown()) return;
  try {
    node->CleanupClient();
    node->ConnectToServerHub();
  } catch (const std::exception& e) {
    Log(logs::EVerbosity::Warning, "Connection failed: %s", e.what());
    try {
      node->CleanupClient();
    } catch (const std::exception& cleanupError) {
      Log(logs::EVerbosity::Error, "Cleanup after a failed connection failed: %s", cleanupError.what());
    }
  }
}

void TNodeModule::RequestClose()
{
  if (!node) return;
  // The program may end right after the modules have closed, without destroying them:
  // everything the node runs ends here, relayed clients closed and threads joined.
  try {
    node->Shutdown();
  } catch (const std::exception& e) {
    Log(logs::EVerbosity::Error, "Closing the Vudide Zuz link failed: %s", e.what());
  }
}
