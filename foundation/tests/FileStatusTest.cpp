/*
 * Checks the file and folder status helpers and the one-value-per-file store against a real file
 * system. Each test runs in a fresh temporary folder that the fixture makes before the test body
 * and deletes afterwards, so the tests share nothing on disk. The cases cover plain files,
 * folders, links, dangling links and a link to itself, then the write and read-back of status
 * values and the two ways in which a write can fail.
 */
#include "foundation/FileStatus.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{
namespace fs = std::filesystem;

class TempDir : public ::testing::Test
{
 protected:
  void SetUp() override
  {
    std::string pattern = (fs::temp_directory_path() / "ekvar-fs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of pattern, and
    // dir can be set only after the call. A failure here is fatal and the test body does not run.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override
  {
    std::error_code ec;
    // The error_code form keeps a failed clean-up from throwing. Links are removed themselves and
    // not followed, so the self-link of the tests does no harm here.
    fs::remove_all(dir, ec);
  }
  void Write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  fs::path dir;
};

using FileExistsTest = TempDir;
using StatusFileTest = TempDir;

TEST_F(FileExistsTest, FlagTable)
{
  Write(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // Resolving a link to itself fails with a "too many links" error instead of "not found", so it
  // takes another path than the dangling link.
  fs::create_symlink(dir / "loop", dir / "loop");

  struct Case
  {
    const char* name;
    bool none, regular, link, both;  // results for the flags (false,false) ... (true,true)
  };
  // With both flags set, either property is enough: "file" is no link and "link-to-folder" no
  // regular file, yet both give true in the last column.
  const Case cases[] = {
    {"file", true, true, false, true},        {"folder", true, false, false, false},
    {"link-to-file", true, true, true, true}, {"link-to-folder", true, false, true, true},
    {"dangling", false, false, false, false}, {"loop", false, false, false, false},
    {"missing", false, false, false, false},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / c.name;
    EXPECT_EQ(MyUtils::FileExists(path, false, false), c.none) << c.name;
    EXPECT_EQ(MyUtils::FileExists(path, true, false), c.regular) << c.name;
    EXPECT_EQ(MyUtils::FileExists(path, false, true), c.link) << c.name;
    EXPECT_EQ(MyUtils::FileExists(path, true, true), c.both) << c.name;
  }
}

TEST_F(FileExistsTest, FolderExists)
{
  Write(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(MyUtils::FolderExists(dir / "folder"));
  EXPECT_TRUE(MyUtils::FolderExists(dir / "link-to-folder"));
  EXPECT_FALSE(MyUtils::FolderExists(dir / "file"));
  EXPECT_FALSE(MyUtils::FolderExists(dir / "missing"));
  EXPECT_FALSE(MyUtils::FolderExists(dir / "dangling"));
  // A status that cannot be read for another reason than absence is raised.
  fs::create_symlink(dir / "loop", dir / "loop");
  EXPECT_THROW(MyUtils::FolderExists(dir / "loop"), fs::filesystem_error);
}

TEST_F(StatusFileTest, SetCreatesFoldersAndWritesValueWithoutLineEnd)
{
  const fs::path folder = dir / "a" / "b";
  MyUtils::StatusFileSet(folder, "state", "running");
  // Reads the raw bytes, because StatusFileGet returns the first line only and would hide a
  // trailing line end.
  std::ifstream in(folder / "state", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "running");
  EXPECT_EQ(MyUtils::StatusFileGet(folder, "state"), "running");

  // A shorter value replaces the whole content.
  MyUtils::StatusFileSet(folder, "state", "up");
  // Without truncation the file would still hold 7 bytes, "upnning".
  EXPECT_EQ(fs::file_size(folder / "state"), 2u);
  EXPECT_EQ(MyUtils::StatusFileGet(folder, "state"), "up");
  MyUtils::StatusFileSet(folder, "state", "");
  // An empty value reads back as empty text, which stays distinct from the "-" of a missing file.
  EXPECT_EQ(MyUtils::StatusFileGet(folder, "state"), "");
}

TEST_F(StatusFileTest, GetGivesFirstLineOrDash)
{
  Write(dir / "two", "first\nsecond\n");
  EXPECT_EQ(MyUtils::StatusFileGet(dir, "two"), "first");
  EXPECT_EQ(MyUtils::StatusFileGet(dir, "missing"), "-");
  EXPECT_EQ(MyUtils::StatusFileGet(dir / "no-folder", "missing"), "-");
  EXPECT_FALSE(fs::exists(dir / "no-folder"));  // reading creates nothing
}

TEST_F(StatusFileTest, SetRaisesWhenTheFolderCannotBeMade)
{
  Write(dir / "file", "x");
  EXPECT_THROW(MyUtils::StatusFileSet(dir / "file" / "sub", "k", "v"), fs::filesystem_error);
  // A key that cannot be opened for writing (a folder is in the way) is skipped quietly.
  fs::create_directory(dir / "taken");
  EXPECT_NO_THROW(MyUtils::StatusFileSet(dir, "taken", "v"));
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}
}  // namespace
