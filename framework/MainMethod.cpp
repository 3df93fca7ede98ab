#include "framework/MainMethod.h"

#include "framework/AppSignals.h"
#include "ground/AppLogCategories.h"
#include "ground/Console.h"

#include <string>
#include <vector>

using logs::EVerbosity;
using logs::Logger;

namespace duziv_sdl2
{
namespace
{
constexpr int kInitFailedResult = -2;
constexpr int kLoadingExceptionResult = -3;
constexpr int kRunExceptionResult = -4;
constexpr TApplication::EApplicationState kStateExitRequested = TApplication::EApplicationState(7);

// The program's console is queued for its whole run, so a console nobody reads holds up
// none of its threads; it is written out and back to printing at once when mainMethod
// returns. The ends that skip the destructors flush it themselves.
class FQueuedConsoleRun
{
 public:
  FQueuedConsoleRun() { logs::StartQueuedConsole(); }
  ~FQueuedConsoleRun() { logs::StopQueuedConsole(); }
  FQueuedConsoleRun(const FQueuedConsoleRun&) = delete;
  FQueuedConsoleRun& operator=(const FQueuedConsoleRun&) = delete;
};

void LogExit(int result)
{
  if (result != 0)
    Logger::Log(LogApp, EVerbosity::Critical, "========== APP EXITED WITH FAILURE (%d) ==========", result);
  else
    Logger::Log(LogApp, EVerbosity::Important, "========== APP EXITED SUCCESSFULLY ==========");
}
}  // namespace

int RunMainMethod(const ApplicationFactory& create, int argc, const char** argv, IHostControl& hostControl)
{
  RegisterSignalHandlers();
  const FQueuedConsoleRun queuedConsole;

  TApplication* app = nullptr;
  int result = 0;
  bool initialized = false;
  try {
    app = create();
    app->SetHostControl(&hostControl);
    SetGlobalApplication(app);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
    if (app->Init(args) != 0) {
      app->terminate(ETerminateType(0), /*graceful=*/false);
      result = kInitFailedResult;
    } else {
      initialized = true;
    }
  } catch (const std::exception& e) {
    Logger::Log(LogApp, EVerbosity::Critical, "Unhadled exception occoured while loading application: %s", e.what());
    result = kLoadingExceptionResult;
  }
  if (app == nullptr) {
    // Creation itself failed: there is nothing to run, close or destroy.
    LogExit(result);
    return result;
  }

  if (initialized) {
    try {
      result = app->Run();
    } catch (const std::exception& e) {
      Logger::Log(LogApp, EVerbosity::Critical, "Unhadled exception occoured while running application: %s", e.what());
      app->terminate(ETerminateType(0), /*graceful=*/false);
      result = kRunExceptionResult;
    }
  }

  // Nothing runs deferred calls from here on; a thread still waiting for one is released.
  app->CloseDeferredQueue();
  app->ReportStateChanges();
  if (app->QuitSignal() != 0) app->FinishQuit();

  if (app->status() == kStateExitRequested) app->ExitLoopUntilDone();
  app->Destroy();
  app->ReportStateChanges();
  delete app;
  LogExit(result);
  // A quit signal taken while the application was being destroyed still decides the code.
  if (const int signal = ReceivedQuitSignal(); signal != 0) return signal;
  return result;
}
}  // namespace duziv_sdl2
