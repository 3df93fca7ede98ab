#pragma once

#include <filesystem>
#include <string>

namespace MyUtils
{
// Whether the path (symbolic links followed) is a directory; a missing path is false. Other
// status errors (a link loop, no search permission) throw std::filesystem::filesystem_error.
bool FolderExists(const std::filesystem::path& path);

// Never throws; a missing path or a dangling link is false for every flag combination.
//   neither flag: the path exists (links followed)
//   regularFile:  the path, links followed, is a regular file
//   symbolicLink: the path itself is a symbolic link
//   both:         either of the two above
bool FileExists(const std::filesystem::path& path, bool regularFile, bool symbolicLink);

// Small status files: one file per key in `directory`, whose whole content is the value.
// StatusFileSet creates the directory with its parents (throws filesystem_error when it
// cannot) and writes the value without a line end; a file that cannot be opened is skipped.
void StatusFileSet(const std::filesystem::path& directory, const std::string& key, const std::string& value);
// The file's first line, or "-" when it cannot be opened. Creates nothing.
std::string StatusFileGet(const std::filesystem::path& directory, const std::string& key);
}  // namespace MyUtils
