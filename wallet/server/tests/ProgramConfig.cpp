/*
 * Builds the server's JSON configuration in layers and writes it to a file. MinimalConfig supplies
 * the base, ConfigFor points it at a test database, and ProgramConfig applies the settings, with
 * the free-form extras last so that they win.
 */
#include "wallet/server/tests/ProgramConfig.h"

#include "foundation/THash.h"

#include <json/writer.h>

#include <fstream>

namespace wallet_testing
{
// Recurses only where both sides hold an object; otherwise the extra value replaces the target's,
// arrays included. Merging {"db": {"name": "x"}} changes the name and keeps the address.
void MergeInto(Json::Value& target, const Json::Value& extra)
{
  for (const std::string& name : extra.getMemberNames()) {
    if (extra[name].isObject() && target[name].isObject())
      MergeInto(target[name], extra[name]);
    else
      target[name] = extra[name];
  }
}

Json::Value MinimalConfig(const std::filesystem::path& storage)
{
  Json::Value config(Json::objectValue);
  config["port-wss"] = 0;
  config["db"]["username"] = CredentialConfigValue("SYSDBA");
  config["db"]["password"] = CredentialConfigValue("masterkey");
  config["player"] = Json::Value(Json::objectValue);
  config["storage-dir"] = storage.string();
  return config;
}

Json::Value ConfigFor(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storage)
{
  Json::Value config = MinimalConfig(storage);
  config["db"]["address"] = database.Server().host;
  config["db"]["name"] = database.Path();
  // Replaces the default credentials from MinimalConfig with those of the test's database server.
  config["db"]["username"] = CredentialConfigValue(database.Server().user);
  config["db"]["password"] = CredentialConfigValue(database.Server().password);
  config["jackpot"]["available"] = 0;
  return config;
}

Json::Value ProgramConfig(const gamedb::testing::FreshDatabase& database, const std::filesystem::path& storage,
                          const ProgramSettings& settings)
{
  Json::Value config = ConfigFor(database, storage);
  if (!settings.databaseAddress.empty()) config["db"]["address"] = settings.databaseAddress;
  // Zero leaves the key out, as do the empty address and salt.
  if (settings.serverThreads != 0) config["threads"] = settings.serverThreads;
  if (settings.keepPlayers) {
    config["player"]["sessionTimeout"] = 0;
    config["player"]["deleteTimeout"] = 0;
  }
  if (!settings.salt.empty()) config["signature-salt"] = settings.salt;
  if (!settings.extra.isNull()) MergeInto(config, settings.extra);
  return config;
}

std::filesystem::path WriteJsonFile(const std::filesystem::path& path, const Json::Value& json)
{
  // The stream closes on return, so the file is flushed before the caller uses the path.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Json::StyledStreamWriter writer;
  writer.write(out, json);
  return path;
}
}  // namespace wallet_testing
