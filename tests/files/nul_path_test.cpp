// Paths with a NUL byte: the system would read them only up to the NUL and act on another file
// than the one checked and logged, so every file utility refuses them before touching anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "files/atomic_write.h"
#include "files/file_checksum.h"
#include "files/file_ops.h"
#include "files/unzip.h"
#include "settings/config.h"
#include "tests/files/support.h"
#include "tests/files/zip_builder.h"

namespace kestrane::files {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(NulPathTest, EveryFileUtilityRefusesThePathAndLeavesTheFileCutAtTheNulAlone) {
  testing::LogCapture log{kestrane::log::kTrace};
  testing::TempDir tmp;
  const std::string victim = tmp / "victim";
  testing::WriteFile(victim + "/keep.txt", "keep");
  const std::string plain = tmp / "plain.txt";
  testing::WriteFile(plain, "plain");
  const std::string archive = tmp / "package.zip";
  ASSERT_TRUE(testing::ZipBuilder().File("a.txt", "a").Write(archive));
  // Cut at the NUL, each of these names the victim folder or a file that must not appear.
  const std::string cut = victim + "\0/not-this"s;
  const std::string fresh = (tmp / "fresh") + "\0/x"s;
  LocalFileSystem local;

  struct Case {
    const char* operation;
    std::function<Error()> run;
  } cases[] = {
      {"RemoveFile", [&] { return RemoveFile("tx", cut); }},
      {"RemoveFile of a lone NUL", [&] { return RemoveFile("tx", victim + "/\0"s); }},
      {"RenameFile from", [&] { return RenameFile("tx", cut, tmp / "moved"); }},
      {"RenameFile to", [&] { return RenameFile("tx", plain, cut); }},
      {"CopyFile from", [&] { return CopyFile("tx", (tmp / "plain.txt") + "\0.x"s, tmp / "copy"); }},
      {"CopyFile to", [&] { return CopyFile("tx", plain, fresh); }},
      {"CreateDirectory", [&] { return CreateDirectory(fresh); }},
      {"GetFileType", [&] { return GetFileType(cut).error(); }},
      {"Unzip archive",
       [&] { return Unzip(local, "tx", archive + "\0.x"s, tmp / "out", settings::kDefaultMaxExtractedSize); }},
      {"Unzip destination", [&] { return Unzip(local, "tx", archive, fresh, settings::kDefaultMaxExtractedSize); }},
      {"WriteFileAtomically", [&] { return WriteFileAtomically(fresh, "x", 0644); }},
      {"ValidateFileChecksum", [&] { return ValidateFileChecksum(plain + "\0.x"s, "00", "MD5").error; }},
  };
  for (const Case& c : cases) {
    EXPECT_NE(c.run().Text().find("KSInvalidPathError : Refusing the path"), std::string::npos) << c.operation;
  }
  EXPECT_EQ(testing::ReadFile(victim + "/keep.txt"), "keep");
  EXPECT_EQ(testing::ReadFile(plain), "plain");
  for (const char* absent : {"fresh", "moved", "copy", "out"}) EXPECT_FALSE(fs::exists(tmp / absent)) << absent;

  EXPECT_FALSE(FileExists(cut)) << "no file can have such a name";
  EXPECT_EQ(FileSize("tx", plain + "\0.x"s), 0);
  EXPECT_EQ(FileChecksum("tx", plain + "\0.x"s), "");
}

}  // namespace
}  // namespace kestrane::files
