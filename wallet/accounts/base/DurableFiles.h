#pragma once

// Small files that must survive a crash whole: session, archive, history and token files.
//
// A file is written to a temporary file in the same folder, flushed to the disk and renamed
// over its name, and then the folder itself is flushed (writers in one folder at the same
// time share its flushes: each waits for one that started after its rename), so that after a
// crash at any instant the name holds either the old contents or the new ones, never a part
// of them, and a rename or removal that was reported done stays done. Temporary files end in TemporaryFileSuffix;
// a crash can leave one behind, which no reader takes for a real file (the readers look at
// other extensions) and which start-up removes.

#include <filesystem>
#include <string>

namespace durable
{
inline constexpr char TemporaryFileSuffix[] = ".tmp";

// Replaces (or creates) the file with the text. False with the reason when any step failed;
// the previous file is then untouched and no temporary file is left.
bool WriteFile(const std::filesystem::path& target, const std::string& text, std::string& error);

// Removes the file (a missing one counts as removed) and flushes its folder. False with the
// reason when the removal failed.
bool RemoveFile(const std::filesystem::path& target, std::string& error);

// Flushes the folder's entries (a rename or removal inside it) to the disk.
bool SyncFolder(const std::filesystem::path& folder, std::string& error);

// Removes the temporary files that writes cut short left in the folder and in the folders
// inside it down to `depth` levels (0: the folder alone), skipping `skipped` (the
// transaction store's folder, whose files belong to RocksDB). Returns how many it removed.
unsigned RemoveStrayTemporaryFiles(const std::filesystem::path& folder, unsigned depth,
                                   const std::filesystem::path& skipped = {});
}  // namespace durable
