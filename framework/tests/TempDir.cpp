/*
 * The constructor has mkdtemp create the directory and keeps the resulting name, which the
 * destructor removes recursively.
 */
#include "framework/tests/TempDir.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace fwtest
{
TempDir::TempDir(const std::string& prefix)
{
  // mkdtemp overwrites the six X's in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path = pattern;
}

TempDir::~TempDir()
{
  // Receives a removal failure that, thrown from a destructor, would terminate the program.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}
}  // namespace fwtest
