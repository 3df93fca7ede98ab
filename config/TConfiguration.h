#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <json/value.h>

#include "config/JsonPath.h"
#include "config/JsonSchema.h"
#include "ground/Logger.h"

DECLARE_LOG_CATEGORY(LogConfig, VeryVerbose);

// The exception of loading a configuration and of reading it by path. The context is the
// value that was refused, or null.
class ConfigError : public std::runtime_error
{
 public:
  explicit ConfigError(const std::string& message, const Json::Value& context = Json::Value()) :
      std::runtime_error(message),
      mContext(context)
  {
  }
  const Json::Value& Context() const { return mContext; }

 private:
  Json::Value mContext;
};

// A JSON document checked against a schema: loaded from a file (JSON with comments) or from
// a value such as a request body, checked, completed with the schema's defaults, then read
// and changed by path. Derived classes add their members to Schema() in their constructors,
// before anything is loaded, and read their fields in OnConfigLoaded.
//
// A load either succeeds as a whole or leaves the document (root and settings path) as it
// was: a file that cannot be read, does not parse, breaks the schema or is refused by
// OnConfigLoaded changes nothing. The document has no lock; its owner guards it.
class TConfiguration
{
 public:
  TConfiguration() = default;
  explicit TConfiguration(const JsonSchema& schema) : mSchema(schema) {}
  TConfiguration(const TConfiguration& other) = default;
  TConfiguration& operator=(const TConfiguration& other) = default;
  virtual ~TConfiguration() = default;

  // Called after a document was loaded and checked; a derived class may throw to refuse it.
  virtual void OnConfigLoaded(const std::filesystem::path& path) {}
  // Called after SetConfig or RemoveConfig changed the document.
  virtual void OnConfigChanged(const JsonPath& path, const Json::Value& value) {}

  const std::filesystem::path& SettingsPath() const { return mSettingsPath; }
  void SetSettingsPath(const std::filesystem::path& path) { mSettingsPath = path; }
  const Json::Value& RootConfigNode() const { return mRoot; }
  JsonSchema& Schema() { return mSchema; }
  const JsonSchema& GetSchema() const { return mSchema; }

  void LoadConfiguration(const std::filesystem::path& path, ESchemaScopeType scope = ESchemaScopeType::Default);
  // The main file (OnConfigLoaded runs once, for it), then the optional user file merged
  // over it member by member. A user file that does not load is logged and left out.
  void LoadSegmentedConfiguration(const std::filesystem::path& main, const std::filesystem::path& user,
                                  ESchemaScopeType scope = ESchemaScopeType::Default);
  void LoadSubconfiguration(const Json::Value& value, const std::filesystem::path& path,
                            ESchemaScopeType scope = ESchemaScopeType::Default);
  void LoadSubconfigurationUnchecked(const Json::Value& value, const std::filesystem::path& path);
  // Never throws: each member that cannot be merged is logged and keeps its value.
  void MergeIntoThisFrom(const Json::Value& value);
  void ResetToDefault();
  void Clear();

  // Whether the document itself holds a value there (schema defaults do not count).
  bool ConfigExists(const JsonPath& path) const;
  // The document's value, else the schema member's default (null when it has none); a
  // path the schema does not know throws ConfigError.
  Json::Value GetConfig(const JsonPath& path) const;
  Json::Value GetConfigOptional(const JsonPath& path, const Json::Value& fallback) const;

  // Not checked against the schema.
  void SetConfig(const JsonPath& path, const Json::Value& value);
  void RemoveConfig(const JsonPath& path);

  // Tab-indented, with the attached comments; a file that cannot be written is not reported.
  void Save(const std::filesystem::path& path) const;

 protected:
  void Merge_Internal(const Json::Value& value, const JsonSchema& schema, const JsonPath& path);

 private:
  std::filesystem::path mSettingsPath;
  Json::Value mRoot;
  JsonSchema mSchema;
};
