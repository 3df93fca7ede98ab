#pragma once

// Test support for the wallet server: a Tekvarnano made the global application, with its
// log directory, storage tree and configuration file in a temporary directory, and (for
// start-up tests) a fresh game database on the real Firebird server.

#include "gamedb/tests/FreshDatabase.h"
#include "wallet/accounts/tests/WalletFixture.h"
#include "wallet/server/Tekvarnano.h"

#include <json/value.h>

#include <filesystem>
#include <memory>
#include <string>

namespace wallet_testing
{
// The smallest configuration that loads: port 0 (any free port), the database's settings,
// storage under the directory. Extra members are merged over it (objects member by member).
Json::Value MinimalConfig(const std::filesystem::path& storage);
Json::Value ConfigFor(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storage);
void MergeInto(Json::Value& target, const Json::Value& extra);
std::filesystem::path WriteJsonFile(const std::filesystem::path& path, const Json::Value& json);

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

// The response head of a WebSocket handshake for the path, sent by a plain TCP client.
std::string HandshakeResponse(int port, const std::string& path);
}  // namespace wallet_testing
