#pragma once

// The rounds' files in the rounds folder (storage-dir/"Gamerounds"): the file of a session's
// round in progress, named by the round's number (GameroundFileName), and once the round has
// ended its archive file of the same name in "Archive". Each is replaced whole
// (DurableFiles.h).

#include <cstdint>
#include <filesystem>
#include <string>

namespace round_files
{
std::filesystem::path SessionFile(const std::filesystem::path& roundsFolder, uint64_t gid);
std::filesystem::path ArchiveFile(const std::filesystem::path& roundsFolder, uint64_t gid);

// Writes the round's session file with `text`; archiving, writes its archive file with `text`
// and then removes the session file (the removal is not flushed: a session file that comes
// back after a crash names an archived round, and start-up removes it). When the archive
// cannot be written, the session file is rewritten with `fallback` instead, which start-up
// archives. Failures are logged. True when the file asked for was written.
bool Write(const std::filesystem::path& roundsFolder, uint64_t gid, bool archive, const std::string& text,
           const std::string& fallback);
}  // namespace round_files
