#pragma once

// Test support: a fresh directory of its own, removed with its contents when the object goes.

#include <filesystem>
#include <string>

namespace fwtest
{
class TempDir
{
 public:
  // Under the system's temporary directory, named from the prefix and a unique suffix.
  // Throws std::runtime_error when it cannot be made.
  explicit TempDir(const std::string& prefix = "ekvar-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path; }

 private:
  std::filesystem::path path;
};
}  // namespace fwtest
