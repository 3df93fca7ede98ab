#include "wallet/accounts/rounds/RoundFiles.h"

#include "framework/tests/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{
std::string Read(const std::filesystem::path& file)
{
  std::ifstream in(file, std::ios::binary);
  if (!in) return "<none>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
}  // namespace

// What each write leaves on the disk, the unhappy cases included: an archive that cannot be
// written leaves the round's end in its session file, so that start-up archives it.
TEST(RoundFiles, EachWriteLeavesTheRoundOnTheDisk)
{
  struct FCase
  {
    const char* name;
    bool archive;
    bool archiveFolderIsAFile;  // no archive file can be made
    bool roundsFolderMissing;   // no file at all can be made
    bool written;
    const char* sessionFile;
    const char* archiveFile;
  };
  const FCase cases[] = {
    {"a session file replaces the old one", false, false, false, true, "new", "<none>"},
    {"archiving moves the round to the archive", true, false, false, true, "<none>", "new"},
    {"an archive that cannot be written leaves the end in the session file", true, true, false, false, "fallback",
     "<none>"},
    {"nothing can be written", true, false, true, false, "<none>", "<none>"},
  };
  for (const FCase& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::TempDir dir;
    const std::filesystem::path rounds = dir.Path() / "Gamerounds";
    if (!c.roundsFolderMissing) {
      std::filesystem::create_directories(rounds);
      if (c.archiveFolderIsAFile)
        std::ofstream(rounds / "Archive") << "in the way";
      else
        std::filesystem::create_directories(rounds / "Archive");
      std::ofstream(round_files::SessionFile(rounds, 7)) << "old";
    }
    EXPECT_EQ(round_files::Write(rounds, 7, c.archive, "new", c.archive ? "fallback" : ""), c.written);
    EXPECT_EQ(Read(round_files::SessionFile(rounds, 7)), c.sessionFile);
    EXPECT_EQ(Read(round_files::ArchiveFile(rounds, 7)), c.archiveFile);
  }
}
