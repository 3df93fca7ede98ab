#pragma once

// Test support for the wallet server: a Tekvarnano made the global application, with its
// log directory, storage tree and configuration file in a temporary directory, and (for
// start-up tests) a fresh game database on the real Firebird server.

#include "gamedb/tests/FreshDatabase.h"
#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/server/Tekvarnano.h"
#include "wallet/server/tests/ProgramClient.h"
#include "wallet/server/tests/ProgramConfig.h"

#include <json/value.h>

#include <filesystem>
#include <memory>
#include <string>

namespace wallet_testing
{
class ServerFixture
{
 public:
  ServerFixture();
  ~ServerFixture();

  // Init with the configuration file as first argument; Init's result.
  int Init(const Json::Value& config);
  std::filesystem::path Storage() const { return dir.Path() / "storage"; }
  const std::filesystem::path& Dir() const { return dir.Path(); }

  TempDir dir;
  std::unique_ptr<Tekvarnano> app;
};
}  // namespace wallet_testing
