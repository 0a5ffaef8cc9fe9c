/*
 * Checks ReadWholeFile with an 8-byte limit: a file of exactly 8 bytes comes back whole, while a
 * missing file, a folder, a FIFO and a 9-byte file each fail with an "operation path: cause" text.
 * The limit is inclusive, since 8 bytes pass and 9 fail.
 */
#include "files/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/os/error.h"
#include "tests/files/support.h"

namespace kestrane::files {
namespace {

TEST(ReadWholeFileTest, ReadsARegularFileWithinTheLimit) {
  testing::TempDir dir;
  testing::WriteFile(dir / "a.json", "{\"a\": 1}");
  Result<std::string> bytes = ReadWholeFile(dir / "a.json", 8);
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_EQ(*bytes, "{\"a\": 1}");
}

TEST(ReadWholeFileTest, RefusesWhatItCannotOrMustNotRead) {
  testing::TempDir dir;
  const std::string missing = dir / "missing.json";
  const std::string folder = dir / "folder";
  const std::string fifo = dir / "fifo";
  const std::string large = dir / "large.json";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testing::WriteFile(large, "123456789");
  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {missing, "open " + missing + ": no such file or directory"},
           {folder, "read " + folder + ": is a directory"},
           {fifo, "read " + fifo + ": not a regular file"},  // returns at once, no writer needed
           {large, "read " + large + ": file is larger than 8 bytes"},
       }) {
    Result<std::string> bytes = ReadWholeFile(path, 8);
    ASSERT_FALSE(bytes.ok()) << path;
    EXPECT_EQ(bytes.error().Text(), message);
  }
  // The error still carries ENOENT for callers that test the errno rather than the text.
  EXPECT_EQ(os::ErrnoOf(ReadWholeFile(missing, 8).error()), ENOENT);
}

}  // namespace
}  // namespace kestrane::files
