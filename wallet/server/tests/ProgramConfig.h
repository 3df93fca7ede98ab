#pragma once

// Test support: the configuration files of the wallet server, for the program started as a
// subprocess and for the application made in the test's own process.

#include "gamedb/tests/FreshDatabase.h"

#include <json/value.h>

#include <filesystem>

namespace wallet_testing
{
// The smallest configuration that loads: port 0 (any free port), the database's settings,
// storage under the directory. Extra members are merged over it (objects member by member).
Json::Value MinimalConfig(const std::filesystem::path& storage);
Json::Value ConfigFor(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storage);
void MergeInto(Json::Value& target, const Json::Value& extra);
std::filesystem::path WriteJsonFile(const std::filesystem::path& path, const Json::Value& json);
}  // namespace wallet_testing
