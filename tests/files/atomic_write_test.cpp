#include "files/atomic_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/os/error.h"
#include "tests/files/support.h"
#include "tests/support/file_size_limit.h"

namespace kestrane::files {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The names in `folder`, so that a test sees a temporary file left behind.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  TempDir tmp_;
};

TEST_F(AtomicWriteTest, NewFileGetsTheCreateModeLessTheUmask) {
  const std::string target = tmp_ / "new.json";
  ASSERT_EQ(WriteFileAtomically(target, "{}\n", 0666).Text(), "");
  EXPECT_EQ(ReadFile(target), "{}\n");
  EXPECT_EQ(ModeOf(target), 0644);
  EXPECT_EQ(Names(tmp_.Path()), std::vector<std::string>{"new.json"});

  ASSERT_EQ(WriteFileAtomically(tmp_ / "private.json", "", 0600).Text(), "");
  EXPECT_EQ(ModeOf(tmp_ / "private.json"), 0600);
  EXPECT_EQ(ReadFile(tmp_ / "private.json"), "");
}

TEST_F(AtomicWriteTest, ReplacesAnExistingFileWholeKeepingItsBitsAndOwner) {
  const std::string target = tmp_ / "cfg.json";
  WriteFile(target, "the old contents, longer than the new ones");
  ::chmod(target.c_str(), 0604);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  }
  // A reader that opened the file before the write keeps seeing the old file whole.
  const int reader = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);

  ::umask(077);  // the target's bits are kept exactly, whatever the umask
  ASSERT_EQ(WriteFileAtomically(target, "new", 0600).Text(), "");

  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(ModeOf(target), 0604);
  struct stat status {};
  ASSERT_EQ(::stat(target.c_str(), &status), 0);
  if (root) {
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
  }
  char old[64] = {};
  EXPECT_GT(::read(reader, old, sizeof old - 1), 0);
  EXPECT_STREQ(old, "the old contents, longer than the new ones");
  ::close(reader);
  EXPECT_EQ(Names(tmp_.Path()), std::vector<std::string>{"cfg.json"});
}

TEST_F(AtomicWriteTest, WritesThroughSymbolicLinksAndKeepsThem) {
  fs::create_directories(tmp_.Path() / "real");
  fs::create_directories(tmp_.Path() / "links");
  WriteFile(tmp_ / "real/cfg.json", "old");
  ::chmod((tmp_ / "real/cfg.json").c_str(), 0640);
  // A relative link to a relative link: each counts from its own folder.
  fs::create_symlink("../real/cfg.json", tmp_.Path() / "links/first");
  fs::create_symlink("first", tmp_.Path() / "links/cfg.json");

  ASSERT_EQ(WriteFileAtomically(tmp_ / "links/cfg.json", "new", 0666).Text(), "");
  EXPECT_TRUE(fs::is_symlink(tmp_.Path() / "links/cfg.json"));
  EXPECT_TRUE(fs::is_symlink(tmp_.Path() / "links/first"));
  EXPECT_EQ(ReadFile(tmp_ / "real/cfg.json"), "new");
  EXPECT_EQ(ModeOf(tmp_ / "real/cfg.json"), 0640);
  EXPECT_EQ(Names(tmp_.Path() / "real"), std::vector<std::string>{"cfg.json"});

  // A dangling link is written through: its target comes into being.
  fs::create_symlink(tmp_.Path() / "real/later.json", tmp_.Path() / "links/later");
  ASSERT_EQ(WriteFileAtomically(tmp_ / "links/later", "made", 0644).Text(), "");
  EXPECT_EQ(ReadFile(tmp_ / "real/later.json"), "made");
  EXPECT_TRUE(fs::is_symlink(tmp_.Path() / "links/later"));

  fs::create_symlink("loop", tmp_.Path() / "loop");
  EXPECT_EQ(WriteFileAtomically(tmp_ / "loop", "x", 0644).Text(),
            "open " + (tmp_ / "loop") + ": too many levels of symbolic links");
}

// A link whose text climbs with ".." counts from where its folder really is: with a linked
// folder above it, that is not where a lexical reading of the path puts it.
TEST_F(AtomicWriteTest, WritesTheFileThatAReaderOfThePathReads) {
  fs::create_directories(tmp_.Path() / "elsewhere/deep");
  fs::create_directories(tmp_.Path() / "agent");
  WriteFile(tmp_ / "elsewhere/real.json", "old");
  fs::create_symlink(tmp_.Path() / "elsewhere/deep", tmp_.Path() / "agent/config");
  fs::create_symlink("../real.json", tmp_.Path() / "elsewhere/deep/cfg.json");
  const std::string path = tmp_ / "agent/config/cfg.json";
  ASSERT_EQ(ReadFile(path), "old");

  ASSERT_EQ(WriteFileAtomically(path, "new", 0644).Text(), "");
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ReadFile(tmp_ / "elsewhere/real.json"), "new");
  EXPECT_FALSE(fs::exists(tmp_.Path() / "agent/real.json")) << "the lexical reading of the link";
  EXPECT_TRUE(fs::is_symlink(tmp_.Path() / "elsewhere/deep/cfg.json"));

  // ".." after a linked folder climbs from the folder the link leads to.
  ASSERT_EQ(WriteFileAtomically(tmp_ / "agent/config/../made.json", "made", 0644).Text(), "");
  EXPECT_EQ(ReadFile(tmp_ / "elsewhere/made.json"), "made");
  EXPECT_FALSE(fs::exists(tmp_.Path() / "agent/made.json"));
}

TEST_F(AtomicWriteTest, AFailedWriteLeavesTheTargetAndNoTemporary) {
  const std::string target = tmp_ / "cfg.json";
  WriteFile(target, "{\"keep\": true}\n");
  Error err;
  {
    // Half the bytes land, then the disk is full.
    testing::FileSizeLimit full(2048);
    err = WriteFileAtomically(target, std::string(4096, 'x'), 0644);
  }
  EXPECT_EQ(err.Text(), "write " + target + ": file too large");
  EXPECT_EQ(os::ErrnoOf(err), EFBIG);
  EXPECT_EQ(ReadFile(target), "{\"keep\": true}\n");
  EXPECT_EQ(Names(tmp_.Path()), std::vector<std::string>{"cfg.json"});
}

// A program killed between writing the temporary file and renaming it leaves the file behind;
// the next whole write of the same target takes it away, and nothing else.
TEST_F(AtomicWriteTest, AWholeWriteRemovesTheTemporaryFilesThatKilledWritesLeft) {
  const std::string target = tmp_ / "cfg.json";
  WriteFile(target, "{}\n");
  for (const char* name : {".cfg.json.tmp-0123456789abcdef", ".cfg.json.tmp-fedcba9876543210",
                           ".cfg.json.tmp-mine", ".other.json.tmp-0123456789abcdef", "cfg.json.tmp-0123456789abcdef"})
    WriteFile(tmp_ / name, "{\"half");

  ASSERT_FALSE(WriteFileAtomically(target, "{\"whole\": true}\n", 0644));
  EXPECT_EQ(ReadFile(target), "{\"whole\": true}\n");
  EXPECT_EQ(Names(tmp_.Path()), (std::vector<std::string>{".cfg.json.tmp-mine", ".other.json.tmp-0123456789abcdef",
                                                          "cfg.json", "cfg.json.tmp-0123456789abcdef"}));
}

TEST_F(AtomicWriteTest, RefusesTargetsThatAreNotRegularFiles) {
  fs::create_directories(tmp_.Path() / "dir");
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(WriteFileAtomically(tmp_ / "dir", "x", 0644).Text(), "write " + (tmp_ / "dir") + ": not a regular file");
  EXPECT_EQ(WriteFileAtomically(tmp_ / "fifo", "x", 0644).Text(), "write " + (tmp_ / "fifo") + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(tmp_.Path() / "fifo"));
  EXPECT_EQ(WriteFileAtomically(tmp_ / "missing/cfg.json", "x", 0644).Text(),
            "open " + (tmp_ / "missing/cfg.json") + ": no such file or directory");
  EXPECT_EQ(Names(tmp_.Path()), (std::vector<std::string>{"dir", "fifo"}));
}

TEST_F(AtomicWriteTest, AFolderWithoutWriteRightsLeavesTheTargetAlone) {
  WriteFile(tmp_ / "cfg.json", "old");
  ::chmod((tmp_ / "cfg.json").c_str(), 0666);
  ::chmod(tmp_.Path().c_str(), 0755);
  std::string report;
  const int code = testing::RunUnprivileged(
      [&](std::string& text) {
        text = WriteFileAtomically(tmp_ / "cfg.json", "new", 0644).Text();
        return 0;
      },
      &report);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(report, "open " + (tmp_ / "cfg.json") + ": permission denied");
  EXPECT_EQ(ReadFile(tmp_ / "cfg.json"), "old");
}

// A real full file system: a small tmpfs, which only root may mount.
TEST_F(AtomicWriteTest, AFullFileSystemLeavesTheOldFileWhole) {
  const std::string mount = tmp_ / "small";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount};

  const std::string target = mount + "/cfg.json";
  const std::string old(40 * 1024, 'o');
  ASSERT_EQ(WriteFileAtomically(target, old, 0644).Text(), "");
  // Old and new cannot both fit, so the new file cannot be written whole.
  const Error err = WriteFileAtomically(target, std::string(40 * 1024, 'n'), 0644);
  EXPECT_EQ(err.Text(), "write " + target + ": no space left on device");
  EXPECT_EQ(ReadFile(target), old);
  EXPECT_EQ(Names(mount), std::vector<std::string>{"cfg.json"});
  // With the room back, the write goes through.
  ASSERT_EQ(WriteFileAtomically(target, "small", 0644).Text(), "");
  EXPECT_EQ(ReadFile(target), "small");
}

}  // namespace
}  // namespace kestrane::files
