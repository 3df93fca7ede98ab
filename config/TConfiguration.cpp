/*
 * Loads JSON documents, checks and completes them through a schema, and then serves, changes and
 * saves them by path. Files and plain values both pass through LoadSubconfiguration, which builds
 * the new document aside, swaps it in and restores the old one if the derived class refuses it. A
 * user file is merged afterwards, one schema member at a time. Reads look in the document first
 * and then in the schema's defaults, while writes go straight to the document and report the
 * change.
 */
#include "config/TConfiguration.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

DEFINE_LOG_CATEGORY(LogConfig, "config", Normal);

namespace
{
std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

// The whole file as JSON; comments are allowed and dropped.
Json::Value ReadJsonFile(const std::filesystem::path& path)
{
  if (!std::filesystem::exists(path)) throw ConfigError("Configuration file " + Quoted(path) + " doesn't exist!");
  std::ifstream file;
  // A directory opens as a stream on this platform but has nothing to read.
  if (!std::filesystem::is_directory(path)) file.open(path, std::ios::in | std::ios::binary);
  if (!file.is_open())
    throw ConfigError("Can't open file " + Quoted(path) + ", but it does exist (permissions maybe?)");

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  Json::Value value;
  std::string errors;
  if (!Json::parseFromStream(builder, file, &value, &errors) || !errors.empty()) throw ConfigError(errors);
  return value;
}
}  // namespace

void TConfiguration::LoadConfiguration(const std::filesystem::path& path, ESchemaScopeType scope)
{
  LoadSubconfiguration(ReadJsonFile(path), path, scope);
}

void TConfiguration::LoadSegmentedConfiguration(const std::filesystem::path& main, const std::filesystem::path& user,
                                                ESchemaScopeType scope)
{
  // A failure of the main file reaches the caller. The user file is optional, so when it is absent
  // the main document stands alone.
  LoadConfiguration(main, scope);
  if (user.empty() || !std::filesystem::exists(user)) return;

  // The user file is checked as plain JSON here; each of its values meets the schema when merged.
  TConfiguration userFile;
  try {
    userFile.LoadConfiguration(user, ESchemaScopeType::Uncommented);
  } catch (const ConfigError& e) {
    logs::Logger::Log(LogConfig, logs::EVerbosity::Warning, "User-space configuration file could not load: %s",
                      e.what());
    return;
  }
  MergeIntoThisFrom(userFile.RootConfigNode());
}

void TConfiguration::LoadSubconfiguration(const Json::Value& value, const std::filesystem::path& path,
                                          ESchemaScopeType scope)
{
  // Generated before any member is touched, so a value the schema refuses leaves the document as
  // it was.
  Json::Value generated = mSchema.GenerateConfig(value, scope);

  Json::Value previousRoot = std::move(mRoot);
  std::filesystem::path previousPath = std::move(mSettingsPath);
  mRoot = std::move(generated);
  mSettingsPath = path;
  try {
    // Root and path are already the new ones here, because an override reads its fields through
    // this object.
    OnConfigLoaded(path);
  } catch (...) {
    // A refused document is not left half in place.
    mRoot = std::move(previousRoot);
    mSettingsPath = std::move(previousPath);
    throw;
  }
}

// Skips the schema and OnConfigLoaded, so no defaults are filled in and derived classes are not
// told.
void TConfiguration::LoadSubconfigurationUnchecked(const Json::Value& value, const std::filesystem::path& path)
{
  mRoot = value;
  mSettingsPath = path;
}

void TConfiguration::MergeIntoThisFrom(const Json::Value& value) { Merge_Internal(value, mSchema, JsonPath()); }

void TConfiguration::Merge_Internal(const Json::Value& value, const JsonSchema& schema, const JsonPath& path)
{
  // Descends only through containers with declared members and a matching type; anything else is
  // tested and replaced whole, including a container with a child schema. If the user gives
  // net.port a string where an int is required and net.host a valid string, host is replaced and
  // port keeps its value.
  if (!schema.HasChildSchema() && schema.IsContainer() && value.type() == schema.GetType()) {
    std::map<JsonPath::Argument, Json::Value> children;
    ChildrenOf(value, children);
    for (const auto& [step, child] : children) {
      const JsonPath childPath = path.Child(step);
      const auto member = schema.GetMembers().find(step);
      if (member == schema.GetMembers().end()) {
        logs::Logger::Log(LogConfig, logs::EVerbosity::Warning,
                          "Could not merge member %s, because it doesn't exist in the schema",
                          childPath.ToString().c_str());
        continue;
      }
      Merge_Internal(child, member->second, childPath);
    }
    // An empty container therefore merges nothing; it does not clear the members already there.
    return;
  }

  try {
    schema.TestThrow(value);
  } catch (const SchemaError& e) {
    logs::Logger::Log(LogConfig, logs::EVerbosity::Warning,
                      "Could not merge member %s, because it doesn't conform with schema: %s", path.ToString().c_str(),
                      e.what());
    return;
  }
  try {
    path.Make(mRoot) = value;
  } catch (const JsonPathError& e) {
    logs::Logger::Log(LogConfig, logs::EVerbosity::Warning, "Could not merge member %s, error creating json child: %s",
                      path.ToString().c_str(), e.what());
  }
}

void TConfiguration::ResetToDefault()
{
  try {
    // Goes through the normal load, so OnConfigLoaded runs and the settings path becomes empty.
    LoadSubconfiguration(mSchema.GenerateBlankConfig(ESchemaScopeType::Default), std::filesystem::path(),
                         ESchemaScopeType::Default);
  } catch (const SchemaError&) {
    // A schema whose blank configuration breaks its own rules cannot be reset to it.
  }
}

// The schema stays, so a new document can be loaded at once. No callback runs.
void TConfiguration::Clear()
{
  mRoot = Json::Value();
  mSettingsPath.clear();
}

bool TConfiguration::ConfigExists(const JsonPath& path) const { return path.Resolve(mRoot) != nullptr; }

Json::Value TConfiguration::GetConfig(const JsonPath& path) const
{
  if (const Json::Value* found = path.Resolve(mRoot)) return *found;
  try {
    return mSchema.GetMember(path).Default();
  } catch (const std::runtime_error& e) {
    // Lookup errors of the schema are turned into ConfigError, so callers have one type to catch.
    throw ConfigError(e.what());
  }
}

Json::Value TConfiguration::GetConfigOptional(const JsonPath& path, const Json::Value& fallback) const
{
  if (const Json::Value* found = path.Resolve(mRoot)) return *found;
  try {
    const Json::Value& def = mSchema.GetMember(path).Default();
    // A member without a default falls through to the fallback here, where GetConfig would return
    // null.
    if (!def.isNull()) return def;
  } catch (const std::runtime_error&) {
    // Not a member of the schema: the caller's fallback stands.
  }
  return fallback;
}

void TConfiguration::SetConfig(const JsonPath& path, const Json::Value& value)
{
  // A null root is allowed, since Make builds the document from it. An array or a scalar at the
  // root has no place for named members.
  if (!mRoot.isNull() && !mRoot.isObject())
    throw ConfigError("Could not set config because settings aren't a valid object!", value);
  path.Make(mRoot) = value;
  OnConfigChanged(path, value);
}

void TConfiguration::RemoveConfig(const JsonPath& path)
{
  if (!mRoot.isObject()) throw ConfigError("Could not remove config because settings aren't a valid object!");
  // The callback runs only if something was erased, with null as the new value.
  if (path.Erase(mRoot)) OnConfigChanged(path, Json::Value());
}

void TConfiguration::Save(const std::filesystem::path& path) const
{
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "\t";
  builder["commentStyle"] = "All";
  // Nulls are written out as "null" instead of being left empty.
  builder["dropNullPlaceholders"] = false;
  builder["useSpecialFloats"] = true;
  // Opening truncates the file, so the former content is gone before the first byte is written.
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file.is_open()) return;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  writer->write(mRoot, &file);
}
