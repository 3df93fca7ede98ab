#pragma once

// Test support: the configuration files of the wallet server, for the program started as a
// subprocess and for the application made in the test's own process.

#include "gamedb/tests/FreshDatabase.h"

#include <json/value.h>

#include <filesystem>
#include <string>

namespace wallet_testing
{
// The smallest configuration that loads: port 0 (any free port), the database's settings,
// storage under the directory. Extra members are merged over it (objects member by member).
Json::Value MinimalConfig(const std::filesystem::path& storage);
Json::Value ConfigFor(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storage);
void MergeInto(Json::Value& target, const Json::Value& extra);
std::filesystem::path WriteJsonFile(const std::filesystem::path& path, const Json::Value& json);

// What a harness asks of the program's configuration beyond ConfigFor.
struct ProgramSettings
{
  // Where the program reaches the database (a relay's address); empty: the database's server.
  std::string databaseAddress;
  // Threads serving the port; 0: the program's own default.
  unsigned serverThreads = 0;
  // Sessions stay until the test ends them, and no player is removed behind its back.
  bool keepPlayers = false;
  // Empty: the program's own salt.
  std::string salt;
  // Merged over the rest (objects member by member).
  Json::Value extra;
};
// The configuration for the database with the settings, storage under the directory.
Json::Value ProgramConfig(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storage,
                          const ProgramSettings& settings);
}  // namespace wallet_testing
