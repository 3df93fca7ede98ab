/*
 * Builds and tears down one wallet server per test. The constructor sets the log directory and
 * clears the configuration variables before the server exists, then makes it the global
 * application. Init writes the file and starts it, and the destructor calls Destroy before freeing
 * it.
 */
#include "wallet/server/tests/ServerFixture.h"

#include "framework/tests/RecordingHostControl.h"

#include <cstdlib>

namespace wallet_testing
{
namespace
{
// Static, so it outlives the servers that are given its address.
fwtest::RecordingHostControl& TestHost()
{
  static fwtest::RecordingHostControl host;
  return host;
}
}  // namespace

ServerFixture::ServerFixture()
{
  setenv("OLD_GAMES_DIR", (dir.Path() / "logs").c_str(), 1);
  std::filesystem::create_directories(dir.Path() / "logs");
  unsetenv("CONFIGURATION");
  unsetenv("CONFIGURATION_USER");
  app = std::make_unique<Tekvarnano>();
  app->SetHostControl(&TestHost());
  duziv_sdl2::SetGlobalApplication(app.get());
}

ServerFixture::~ServerFixture()
{
  if (app) {
    app->Destroy();
    app.reset();
  }
}

int ServerFixture::Init(const Json::Value& config)
{
  const auto file = WriteJsonFile(dir.Path() / "ekvarnano.conf", config);
  return app->Init({file.string()});
}
}  // namespace wallet_testing
