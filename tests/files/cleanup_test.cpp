/*
 * Tests the cleanup of backup files. GetDirectoryPath finds the platform folder above a program
 * folder. ClearOldBackupFile then walks that platform folder and removes backup files (names
 * ending in .BK or .BKP in these cases), except those whose names contain the version being
 * installed. The walk removes only regular files and links. It does not follow folder links.
 * Unreadable folders and failed stats are logged, and the walk carries on past them.
 */
#include "files/cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "files/program_dir.h"
#include "tests/files/support.h"

namespace kestrane::files {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;
using testing::WriteFile;

// GetDirectoryPath returns the path up to the nearest ancestor named `name`, or "" when there is
// none. The path's own last element is never a candidate. "/Ovandrelith/a/Ovandrelith/b/c" gives
// the inner Ovandrelith, not the outer one.
TEST(GetDirectoryPathTest, FindsTheNearestAncestorOfTheParent) {
  struct Case {
    std::string path, name, want;
  };
  const Case cases[] = {
      {"/opt/Ovandrelith/kestrane", "Ovandrelith", "/opt/Ovandrelith"},
      {"/opt/a/b/c", "a", "/opt/a"},
      {"/opt/a/b/c", "c", ""},  // the path's own last element is not tested
      {"/opt/x/y", "Ovandrelith", ""},
      {"/Ovandrelith/a/Ovandrelith/b/c", "Ovandrelith", "/Ovandrelith/a/Ovandrelith"},
      {"", "Ovandrelith", ""},
      {"kestrane", "Ovandrelith", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetDirectoryPath(c.path, c.name), c.want) << c.path;
}

// Members are built in declaration order, so tmp_ exists before the constructor derives platform_
// and program_ from it.
class CleanupTest : public ::testing::Test {
 protected:
  // An agent tree: <tmp>/Ovandrelith/kestrane is the program's folder.
  CleanupTest() : platform_(tmp_ / "Ovandrelith"), program_(platform_ + "/kestrane") {
    // Creates both the platform folder and the program folder inside it.
    fs::create_directories(program_);
  }

  // Writes a one-byte file under the platform folder, making parent folders as needed, and returns
  // its full path.
  std::string File(const std::string& relative) {
    const std::string path = platform_ + "/" + relative;
    WriteFile(path, "x");
    return path;
  }

  // Trace level, so that the cleanup's debug lines are captured too.
  LogCapture log_{kestrane::log::kTrace};
  TempDir tmp_;
  std::string platform_;
  std::string program_;  // the program's folder
};

TEST_F(CleanupTest, KeepsTheBackupsOfTheVersionInProgress) {
  const std::string old_backup = File("config/a.conf.1.3.0.BK");
  const std::string current = File("config/a.conf.1.4.2.BK");
  const std::string lookalike = File("config/deep/a.conf.11.4.2.BK");
  const std::string other = File("config/x.BKP");
  const std::string plain = File("config/a.conf");

  // The version is matched as text: backups whose names contain "1.4.2" stay.
  ASSERT_EQ(ClearOldBackupFile("tx", "1.4.2", program_).Text(), "");

  EXPECT_FALSE(fs::exists(old_backup));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(current));
  // "11.4.2" contains "1.4.2", and the file sits in a subfolder, so it is kept.
  EXPECT_TRUE(fs::exists(lookalike)) << "the test is whether the name contains the version text";
  EXPECT_TRUE(fs::exists(plain));
}

// An empty version keeps nothing: every backup in every subfolder goes, and only non-backup files
// remain.
TEST_F(CleanupTest, WithoutAVersionEveryBackupGoes) {
  const std::string a = File("a.conf.1.4.2.BK");
  const std::string b = File("deep/er/x.BKP");
  const std::string plain = File("deep/a.conf");

  ASSERT_EQ(ClearOldBackupFile("tx", "", program_).Text(), "");

  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(plain));
}

// The program path has no Ovandrelith ancestor, so the cleanup stops with an error and removes
// nothing.
TEST_F(CleanupTest, NoPlatformFolderAboveTheProgram) {
  const std::string backup = File("a.conf.BK");
  EXPECT_EQ(ClearOldBackupFile("tx", "1.4.2", tmp_ / "opt/agent/kestrane").Text(),
            "Ovandrelith directory path is empty");
  EXPECT_TRUE(fs::exists(backup));
}

// A folder whose path does not contain the platform name is left alone.
TEST_F(CleanupTest, OnlyPathsThatNameThePlatformAreTouched) {
  WriteFile(tmp_ / "other/a.BK", "x");
  DeleteFileWithSpecificExtension("tx", tmp_ / "other", ".BK");
  EXPECT_TRUE(fs::exists(tmp_ / "other/a.BK"));
  DeleteFileWithSpecificExtension("tx", tmp_ / "missing", ".BK");  // nothing to do, nothing logged
  EXPECT_EQ(log_.Text(), "");
}

// Folder links are not followed, so the loop does not repeat the walk and files outside the tree
// survive. A link to a file is itself removed. A FIFO is kept, and a dangling link is logged.
TEST_F(CleanupTest, HostileTreeIsWalkedOnceAndNothingOutsideIsRemoved) {
  const std::string outside = tmp_ / "outside";
  WriteFile(outside + "/keep.BK", "x");
  fs::create_directories(platform_ + "/a");
  fs::create_directory_symlink(outside, platform_ + "/a/to-outside");
  fs::create_directory_symlink(platform_, platform_ + "/a/loop");
  fs::create_symlink(platform_ + "/gone", platform_ + "/a/dangling.BK");
  ASSERT_EQ(::mkfifo((platform_ + "/a/pipe.BK").c_str(), 0666), 0);
  const std::string linked_file = File("b/real.BK");
  fs::create_symlink(linked_file, platform_ + "/a/file-link.BK");
  const std::string after = File("z/after.BK");

  // Succeeds even though some entries fail along the way.
  ASSERT_EQ(ClearOldBackupFile("tx", "", program_).Text(), "");

  EXPECT_TRUE(fs::exists(outside + "/keep.BK"));
  EXPECT_FALSE(fs::exists(after)) << "the walk goes on after every problem";
  EXPECT_FALSE(fs::exists(linked_file));
  EXPECT_FALSE(fs::is_symlink(platform_ + "/a/file-link.BK")) << "a link to a file is removed, not its target's twin";
  EXPECT_TRUE(fs::exists(platform_ + "/a/pipe.BK")) << "only regular files are removed";
  const std::string text = log_.Text();
  EXPECT_NE(text.find("Unable find file type. Error : KSCheckFileTypeError : stat " + platform_ + "/a/dangling.BK"),
            std::string::npos)
      << text;
}

// The child process runs without privileges, so the mode-0 folder really cannot be read. 0755 on
// tmp_ lets the child reach the tree. 0777 on the folders lets it delete files inside them.
TEST_F(CleanupTest, UnreadableFoldersAreLoggedAndSkipped) {
  ::chmod(tmp_.Path().c_str(), 0755);
  const std::string hidden = File("locked/a.BK");
  const std::string visible = File("open/b.BK");
  for (const std::string& folder : {platform_, platform_ + "/open", platform_ + "/kestrane"}) ::chmod(folder.c_str(), 0777);
  ::chmod((platform_ + "/locked").c_str(), 0);

  std::string text;
  const int code = testing::RunUnprivileged(
      [&](std::string& report) {
        LogCapture log{kestrane::log::kTrace};
        // Returning 1 tells the parent that the cleanup failed as a whole; it should only log the
        // locked folder.
        if (!ClearOldBackupFile("tx", "", program_).ok()) return 1;
        report = log.Text();
        return 0;
      },
      &text);

  // Zero means the cleanup returned success despite the unreadable folder.
  ASSERT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(hidden));
  EXPECT_FALSE(fs::exists(visible));
  EXPECT_NE(text.find("Unable to read directory. Error : open " + platform_ + "/locked: permission denied"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kestrane::files
