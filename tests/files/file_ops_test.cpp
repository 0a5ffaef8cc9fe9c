/*
 * Checks the file utilities against real files in a per-test temporary folder, asserting both the
 * returned error text and what ends up on disk. Each test runs with the fixture's umask of 022 and
 * a trace-level log capture, so the messages the utilities log can be searched afterwards. Error
 * texts are compared whole, so any change to a category, error name or wording in the utilities
 * must be made here too.
 */
#include "files/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/files/support.h"

namespace kestrane::files {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class FileOpsTest : public ::testing::Test {
 protected:
  // Fixes the umask so the asserted modes don't depend on the environment running the tests; with
  // 022, group and others never get write bits on anything newly created.
  void SetUp() override { ::umask(022); }
  // Trace level, so the informational lines RemoveFile and RenameFile write can be found in
  // log_.Text().
  LogCapture log_{kestrane::log::kTrace};
  TempDir tmp_;
};

// A new destination takes the source's bits (0750), while an existing one keeps its own (0600) and
// is truncated to the five copied bytes.
TEST_F(FileOpsTest, CopyCreatesWithTheSourceBitsAndTruncatesAnExistingDestination) {
  const std::string source = tmp_ / "source.sh";
  WriteFile(source, "short");
  ::chmod(source.c_str(), 0750);

  const std::string fresh = tmp_ / "fresh.sh";
  ASSERT_EQ(CopyFile("tx", source, fresh).Text(), "");
  EXPECT_EQ(ReadFile(fresh), "short");
  EXPECT_EQ(ModeOf(fresh), 0750);

  const std::string existing = tmp_ / "existing.sh";
  // Longer than the source, so leftover bytes would show if the copy did not truncate.
  WriteFile(existing, "a much longer text that must not survive");
  ::chmod(existing.c_str(), 0600);
  ASSERT_EQ(CopyFile("tx", source, existing).Text(), "");
  EXPECT_EQ(ReadFile(existing), "short");
  EXPECT_EQ(ModeOf(existing), 0600) << "an existing destination keeps its bits";
}

TEST_F(FileOpsTest, CopyOfLargeSpecialAndSelfFiles) {
  // 5 << 20 is 5242880 bytes of a pattern that varies within and across 4096-byte blocks, so a
  // dropped, repeated or reordered block changes the result.
  std::string big(5 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  WriteFile(tmp_ / "big", big);
  ASSERT_EQ(CopyFile("tx", tmp_ / "big", tmp_ / "big.copy").Text(), "");
  EXPECT_EQ(ReadFile(tmp_ / "big.copy"), big);

  // A kernel file reports size 0 but has contents.
  ASSERT_EQ(CopyFile("tx", "/proc/self/status", tmp_ / "status").Text(), "");
  EXPECT_NE(ReadFile(tmp_ / "status").find("Pid:"), std::string::npos);

  // Copying a file onto itself (or a hard link of it) must not truncate it.
  WriteFile(tmp_ / "self", "keep me");
  // A hard link shares the inode, so copying onto it is the self-copy case under another name.
  ASSERT_EQ(::link((tmp_ / "self").c_str(), (tmp_ / "hardlink").c_str()), 0);
  EXPECT_EQ(CopyFile("tx", tmp_ / "self", tmp_ / "self").Text(), "");
  EXPECT_EQ(CopyFile("tx", tmp_ / "self", tmp_ / "hardlink").Text(), "");
  EXPECT_EQ(ReadFile(tmp_ / "self"), "keep me");

  // A named pipe that nobody writes to must not hang the copy.
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  // The FIFO has no writer; the copy must still finish, giving success and an empty destination.
  EXPECT_EQ(CopyFile("tx", tmp_ / "fifo", tmp_ / "fifo.copy").Text(), "");
  EXPECT_EQ(ReadFile(tmp_ / "fifo.copy"), "");
}

// Each failure reads "categories | error name : message, Error : cause", where the cause keeps the
// system's wording with the operation and path.
TEST_F(FileOpsTest, CopyFailuresCarryTheirCategories) {
  const std::string missing = tmp_ / "missing";
  EXPECT_EQ(CopyFile("tx", missing, tmp_ / "to").Text(),
            "FileSystem | FileNotFound | KSFileCopyError : Unable to open source file " + missing +
                ", Error : open " + missing + ": no such file or directory");

  WriteFile(tmp_ / "from", "x");
  const std::string nowhere = tmp_ / "no/dir/to";
  EXPECT_EQ(CopyFile("tx", tmp_ / "from", nowhere).Text(),
            "FileSystem | FileNotFound | KSFileCopyError : Unable to open destination file " + nowhere +
                ", Error : open " + nowhere + ": no such file or directory");

  const std::string folder = tmp_ / "folder";
  fs::create_directory(folder);
  // A directory opens but fails at its first read with EISDIR; that read failure is reported under
  // Diskfull, names both paths, and has two spaces before "to".
  EXPECT_EQ(CopyFile("tx", folder, tmp_ / "to").Text(),
            "FileSystem | Diskfull | KSFileCopyError : Unable to copy file. Source : " + folder +
                "  to Destination : " + (tmp_ / "to") + ", Error : read " + folder + ": is a directory");
}

// The link inside the tree leads to a folder outside it; removal must delete the link itself, not
// descend through it, so outside/precious survives.
TEST_F(FileOpsTest, RemoveTakesTheWholeTreeAndNeverFollowsLinks) {
  WriteFile(tmp_ / "outside/precious", "x");
  WriteFile(tmp_ / "tree/a/b/c.txt", "x");
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "tree/a/link");
  fs::create_symlink(tmp_ / "gone", tmp_ / "dangling");

  EXPECT_EQ(RemoveFile("tx", tmp_ / "tree").Text(), "");
  EXPECT_EQ(RemoveFile("tx", tmp_ / "dangling").Text(), "");

  EXPECT_FALSE(fs::exists(tmp_ / "tree"));
  EXPECT_FALSE(fs::is_symlink(tmp_ / "dangling"));
  EXPECT_EQ(ReadFile(tmp_ / "outside/precious"), "x");
  EXPECT_NE(log_.Text().find("Removing " + (tmp_ / "tree") + " File"), std::string::npos);
}

// A missing path is not an error: the result is empty and only the log records KSFileDeleteError,
// with two spaces before its colon.
TEST_F(FileOpsTest, RemovingAMissingPathIsLoggedAndSucceeds) {
  const std::string missing = tmp_ / "missing";
  EXPECT_EQ(RemoveFile("tx", missing).Text(), "");
  EXPECT_NE(log_.Text().find("KSFileDeleteError  : file " + missing + " does not exist"), std::string::npos)
      << log_.Text();
}

TEST_F(FileOpsTest, RenameLogsAndReportsTheCause) {
  WriteFile(tmp_ / "old", "x");
  EXPECT_EQ(RenameFile("tx", tmp_ / "old", tmp_ / "new").Text(), "");
  EXPECT_EQ(ReadFile(tmp_ / "new"), "x");
  EXPECT_NE(log_.Text().find("Renaming File " + (tmp_ / "old") + " to " + (tmp_ / "new") + " File"),
            std::string::npos);

  // "old" is already gone, so the bare system error comes back, with no category prefix, unlike
  // CopyFile's.
  EXPECT_EQ(RenameFile("tx", tmp_ / "old", tmp_ / "again").Text(),
            "rename " + (tmp_ / "old") + " " + (tmp_ / "again") + ": no such file or directory");
}

TEST_F(FileOpsTest, ExistenceAndType) {
  WriteFile(tmp_ / "file", "x");
  fs::create_directory(tmp_ / "dir");
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(tmp_ / "dir", tmp_ / "dirlink");
  fs::create_symlink(tmp_ / "gone", tmp_ / "dangling");

  struct Case {
    std::string name;
    bool exists;
    std::string type;  // "!" for an error
  };
  // A FIFO has an empty type, a link to a folder is followed to DIRECTORY, and "file/below" counts
  // as existing although its stat fails.
  const Case cases[] = {{"file", true, "REGULAR"},   {"dir", true, "DIRECTORY"},    {"fifo", true, ""},
                        {"dirlink", true, "DIRECTORY"}, {"dangling", false, "!"},   {"missing", false, "!"},
                        {"file/below", true, "!"}};
  for (const Case& c : cases) {
    const std::string path = tmp_ / c.name;
    EXPECT_EQ(FileExists(path), c.exists) << c.name;
    Result<FileType> type = GetFileType(path);
    if (c.type == "!") {
      EXPECT_FALSE(type.ok()) << c.name;
      EXPECT_TRUE(type.error().Text().starts_with("KSCheckFileTypeError : stat " + path + ": ")) << type.error().Text();
    } else {
      ASSERT_TRUE(type.ok()) << c.name;
      EXPECT_EQ(*type, c.type) << c.name;
    }
  }
}

TEST_F(FileOpsTest, APathBelowAnUnreadableFolderCountsAsExisting) {
  ::chmod(tmp_.Path().c_str(), 0755);
  fs::create_directory(tmp_ / "locked");
  ::chmod((tmp_ / "locked").c_str(), 0);
  const std::string path = tmp_ / "locked/missing";
  // As root, permission bits would not apply, so the check runs in an unprivileged child; the
  // lambda returns 0 for true.
  EXPECT_EQ(testing::RunUnprivileged([&](std::string&) { return FileExists(path) ? 0 : 1; }), 0);
}

TEST_F(FileOpsTest, CreateDirectoryMakesEveryMissingParent) {
  const std::string deep = tmp_ / "a/b/c";
  EXPECT_EQ(CreateDirectory(deep).Text(), "");
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ModeOf(deep), 0755);
  EXPECT_EQ(CreateDirectory(deep).Text(), "") << "an existing directory is fine";

  WriteFile(tmp_ / "file", "x");
  // Both calls name the path of the regular file that blocks them, whether it is the target or a
  // parent.
  EXPECT_EQ(CreateDirectory(tmp_ / "file").Text(), "mkdir " + (tmp_ / "file") + ": not a directory");
  EXPECT_EQ(CreateDirectory(tmp_ / "file/sub").Text(), "mkdir " + (tmp_ / "file") + ": not a directory");
}

}  // namespace
}  // namespace kestrane::files
