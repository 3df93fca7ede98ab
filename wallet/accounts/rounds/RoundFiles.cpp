/*
 * Builds a round's two paths from its number and writes the round's text to the one asked for, in
 * an order that keeps a copy on disk while a round moves to the archive. The archive file is
 * written first, and the session file is removed only after that succeeded. If the archive write
 * fails, the session path gets the fallback text instead. Nothing here holds state or takes a
 * lock.
 */
#include "wallet/accounts/rounds/RoundFiles.h"

#include "ground/Logger.h"
#include "wallet/accounts/base/DurableFiles.h"
#include "wallet/records/WalletConstants.h"

#include <system_error>

namespace round_files
{
std::filesystem::path SessionFile(const std::filesystem::path& roundsFolder, uint64_t gid)
{
  return roundsFolder / GameroundFileName(gid);
}

std::filesystem::path ArchiveFile(const std::filesystem::path& roundsFolder, uint64_t gid)
{
  return roundsFolder / "Archive" / GameroundFileName(gid);
}

bool Write(const std::filesystem::path& roundsFolder, uint64_t gid, bool archive, const std::string& text,
           const std::string& fallback)
{
  const std::filesystem::path sessionPath = SessionFile(roundsFolder, gid);
  const std::filesystem::path target = archive ? ArchiveFile(roundsFolder, gid) : sessionPath;
  std::string error;
  // Without `archive` the target is the session file itself, so `fallback` is unused and a failure
  // ends with the two log lines.
  if (!durable::WriteFile(target, text, error)) {
    logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                      archive ? "Gameround %lu could not be archived - file %s could not be opened for writing!"
                              : "Gameround %lu could not be saved - file %s could not be opened for writing!",
                      static_cast<unsigned long>(gid), target.c_str());
    logs::Logger::Log(LogNano, logs::EVerbosity::Error, "Gameround %lu: %s", static_cast<unsigned long>(gid),
                      error.c_str());
    if (archive && !durable::WriteFile(sessionPath, fallback, error))
      logs::Logger::Log(LogNano, logs::EVerbosity::Error,
                        "Gameround %lu could not be saved - file %s could not be opened for writing!",
                        static_cast<unsigned long>(gid), sessionPath.c_str());
    // False even when the fallback was written: the archive file is what the caller asked for.
    return false;
  }
  std::error_code removeError;
  // `remove` also returns false for a file that was not there, which is no failure: a round can be
  // archived without ever having had a session file. Only a set error code is logged, and this
  // overload reports through it instead of throwing.
  if (archive && !std::filesystem::remove(sessionPath, removeError) && removeError)
    logs::Logger::Log(LogNano, logs::EVerbosity::Critical,
                      "Gameround %lu could not be removed (%s) - this is a big problem and will mess with server "
                      "logic!",
                      static_cast<unsigned long>(gid), removeError.message().c_str());
  return true;
}
}  // namespace round_files
