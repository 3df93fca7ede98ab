/*
 * Answers what kind of entry a path is and keeps one-value status files, where StatusFileGet reads
 * back what StatusFileSet wrote under the same key, up to the first line end.
 */
#include "foundation/FileStatus.h"

#include <fstream>

namespace MyUtils
{
namespace fs = std::filesystem;

bool FolderExists(const fs::path& path)
{
  // The throwing overload reports "not found" as a status, not as an error.
  return fs::is_directory(fs::status(path));
}

bool FileExists(const fs::path& path, bool regularFile, bool symbolicLink)
{
  std::error_code ec;
  const fs::file_status followed = fs::status(path, ec);
  if (ec || !fs::exists(followed)) return false;
  if (!regularFile && !symbolicLink) return true;
  if (regularFile && fs::is_regular_file(followed)) return true;
  if (symbolicLink) {
    // The status above describes the link's target, so a link to a directory is recognised only
    // here, where the link is not followed.
    const fs::file_status own = fs::symlink_status(path, ec);
    if (!ec && fs::is_symlink(own)) return true;
  }
  return false;
}

void StatusFileSet(const fs::path& directory, const std::string& key, const std::string& value)
{
  fs::create_directories(directory);
  std::ofstream out(directory / key, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << value;
}

std::string StatusFileGet(const fs::path& directory, const std::string& key)
{
  std::string result = "-";
  std::ifstream in(directory / key, std::ios::binary);
  if (!in) return result;
  // An existing but empty file gives an empty text; "-" stands for one that did not open.
  result.clear();
  std::getline(in, result);
  return result;
}
}  // namespace MyUtils
