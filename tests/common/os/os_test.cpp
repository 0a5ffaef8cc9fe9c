/*
 * Exercises the system-call layer. Errors built from an errno read as lowercase "operation path:
 * reason" text and keep the errno for ErrnoOf. Fd writes every byte and reports a vanished reader
 * by name. The directory helpers create parents, list names in byte order and delete trees without
 * following symbolic links.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>

#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/os/tree.h"
#include "tests/support/check_error.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::os {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::ScopedTempDir;
using testing::WriteFile;

// Every failure of the system reads the same way, whichever call failed: status rows once
// held both "Permission denied" and "permission denied".
TEST(OsErrorTest, FailuresAreWordedOneWay) {
  const struct {
    Error error;
    std::string text;
  } cases[] = {
      {NewPathError("open", "/etc/x.json", ENOENT), "open /etc/x.json: no such file or directory"},
      {NewPathError("write", "/x", EACCES), "write /x: permission denied"},
      {NewSyscallError("pipe", EMFILE), "pipe: too many open files"},
      {NewSyscallError("write", EPIPE), "write: broken pipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.Text(), c.text);
  EXPECT_EQ(ErrnoOf(NewPathError("open", "/x", ENOSPC)), ENOSPC);
  EXPECT_EQ(ErrnoOf(Errorf("open /x: no space left on device")), 0) << "only a real system failure has an errno";
}

TEST(OsFdTest, WriteAllReportsAReaderThatHasGone) {
  // SIGPIPE is ignored around the write so that the closed reader shows up as EPIPE from write
  // instead of ending the test process; the old action is put back right after the write.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  Result<PipeEnds> pipe = MakePipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error().Text();
  pipe->read.Close();
  // The second argument names the target and appears in the error text as "write the installer".
  const Error err = pipe->write.WriteAll("bytes", "the installer");
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(err.Text(), "write the installer: broken pipe");
  EXPECT_EQ(ErrnoOf(err), EPIPE);
}

TEST(OsFdTest, WriteAllWritesEverythingAndACheckedCloseReportsTheFile) {
  ScopedTempDir dir;
  const std::string path = dir / "out";
  Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  const std::string big(5 << 20, 'x');  // more than one write may take
  // 5 << 20 is 5,242,880 bytes, so WriteAll may have to loop over partial writes until all of it
  // is out.
  ASSERT_NO_ERROR(file.WriteAll(big, path));
  // CloseChecked closes the descriptor and reports any failure against the path; afterwards the Fd
  // reads as invalid.
  ASSERT_NO_ERROR(file.CloseChecked(path));
  EXPECT_EQ(ReadFile(path), big);
  EXPECT_FALSE(file.valid());
}

TEST(OsTreeTest, MakeDirectoriesMakesParentsAndRefusesAFileInTheWay) {
  ScopedTempDir dir;
  ASSERT_NO_ERROR(MakeDirectories(dir / "a/b/c", 0755));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  EXPECT_NO_ERROR(MakeDirectories(dir / "a/b", 0755));  // an existing folder is fine
  WriteFile(dir / "file", "x");
  // The error names the component that exists but is not a folder, whether it is the target itself
  // or sits in the middle of the path.
  EXPECT_EQ(MakeDirectories(dir / "file", 0755).Text(), "mkdir " + (dir / "file") + ": not a directory");
  EXPECT_EQ(MakeDirectories(dir / "file/below", 0755).Text(), "mkdir " + (dir / "file") + ": not a directory");
}

TEST(OsTreeTest, ListDirectoryGivesNamesInByteOrder) {
  ScopedTempDir dir;
  // Uppercase "B" (0x42) sorts before lowercase "a" (0x61), and "." (0x2E) sorts before both, so
  // the expected order is plain byte comparison with no case folding; the folder "sub" is listed
  // too.
  for (const char* name : {"b", "a", "B", ".hidden"}) WriteFile(dir / name, "");
  fs::create_directory(dir / "sub");
  Result<std::vector<std::string>> names = ListDirectory(dir.Path().string());
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a", "b", "sub"}));
  // A missing path and a regular file both fail at the open step, worded like the errors above.
  EXPECT_EQ(ListDirectory(dir / "none").error().Text(), "open " + (dir / "none") + ": no such file or directory");
  EXPECT_EQ(ListDirectory(dir / "a").error().Text(), "open " + (dir / "a") + ": not a directory");
}

// A link inside the tree, to a folder or a file outside it, is removed and what it points at
// stays, at any depth.
TEST(OsTreeTest, RemoveTreeNeverFollowsALinkOut) {
  ScopedTempDir dir;
  fs::create_directories(dir / "outside/keep");
  WriteFile(dir / "outside/keep/file", "precious");
  fs::create_directories(dir / "tree/deep/er");
  WriteFile(dir / "tree/deep/er/file", "x");
  // Three links sit in the tree: a deep folder link leading out, a file link leading out, and a
  // dangling link whose target does not exist.
  fs::create_directory_symlink(dir / "outside", dir / "tree/deep/er/to-folder");
  fs::create_symlink(dir / "outside/keep/file", dir / "tree/to-file");
  fs::create_symlink(dir / "nowhere", dir / "tree/dangling");

  EXPECT_NO_ERROR(RemoveTree(dir / "tree"));
  // symlink_status is used so that a leftover link would still count as existing, since exists on
  // a plain path follows the link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(ReadFile(dir / "outside/keep/file"), "precious");

  EXPECT_NO_ERROR(RemoveTree(dir / "tree"));  // a tree that is not there is no failure
  fs::create_directory_symlink(dir / "outside", dir / "link");
  EXPECT_NO_ERROR(RemoveTree(dir / "link"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep/file")) << "a link given as the tree itself goes alone";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link")));
}

}  // namespace
}  // namespace kestrane::os
