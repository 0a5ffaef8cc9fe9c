// The configuration trace over a real configuration folder.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "common/log/log.h"
#include "engine/processing.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane::engine {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ConfigLogsTest : public ::testing::Test {
 protected:

  std::string Logs() const { return logs_.Text(); }

  testing::ScopedTempDir tmp_;
  // root_ is only a path: nothing creates it, so the listing test builds root_/config itself and
  // the missing-folder test relies on it being absent.
  const std::string root_ = tmp_.File("root");
  testing::LogCapture logs_;
};

TEST_F(ConfigLogsTest, ListsEveryEntryInNameOrderWithSizeAndChecksum) {
  std::filesystem::create_directories(root_ + "/config/sub");
  std::ofstream(root_ + "/config/b.json") << "hello\n";
  // An empty file must still be listed, with Size 0 and a checksum.
  std::ofstream(root_ + "/config/a.json") << "";
  // A pipe in the folder must not block the trace.
  ASSERT_EQ(::mkfifo((root_ + "/config/c.pipe").c_str(), 0600), 0);

  // The first argument is the label that prefixes every line, and "tx-1" is the transaction id
  // that appears in the log.
  PrintConfigLogs("After finalize", "tx-1", root_);

  const std::string logs = Logs();
  const std::string dir = root_ + "/config/";
  // The expected checksums are fixed hex strings for the exact bytes written: "" for a.json and
  // "hello\n" (6 bytes) for b.json.
  const size_t a = logs.find("After finalize :: Filepath : " + dir + "a.json :: Size : 0 :: Checksum : "
                             "d41d8cd98f00b204e9800998ecf8427e");
  const size_t b = logs.find("After finalize :: Filepath : " + dir + "b.json :: Size : 6 :: Checksum : "
                             "b1946ac92492d2347c6235b4d2611184");
  // For the pipe, the line ends right after "Checksum : ", so no checksum is taken and the read
  // does not wait for a writer.
  const size_t c = logs.find("After finalize :: Filepath : " + dir + "c.pipe :: Size : 0 :: Checksum : \n");
  // For the subfolder, only the text up to "Size : " is matched, because a directory's size
  // depends on the file system.
  const size_t sub = logs.find("After finalize :: Filepath : " + dir + "sub :: Size : ");
  ASSERT_NE(a, std::string::npos) << logs;
  ASSERT_NE(b, std::string::npos) << logs;
  ASSERT_NE(c, std::string::npos) << logs;
  ASSERT_NE(sub, std::string::npos) << logs;
  // Comparing the offsets requires the order a.json, b.json, c.pipe, sub, which is byte order of
  // the names and not creation order (b.json is written before a.json).
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, sub);
  EXPECT_THAT(logs, HasSubstr(" tx-1 "));
}

TEST_F(ConfigLogsTest, MissingFolderIsReportedAndNothingListed) {
  PrintConfigLogs("Before Backup Perform", "tx-1", root_);

  // A missing config folder gives two lines: the existence check and the failed read, the second
  // with its category prefix and the OS error text.
  EXPECT_THAT(Logs(), HasSubstr("KSPrintConfigLogsError Path " + root_ + "/config does not exist"));
  EXPECT_THAT(Logs(), HasSubstr("FileSystem | AccessDenied | KSPrintConfigLogsError: failed to read directory " +
                                root_ + "/config; error open " + root_ + "/config: no such file or directory"));
  // No "Filepath" line means the listing stops after the failed read.
  EXPECT_THAT(Logs(), Not(HasSubstr("Filepath")));
}

}  // namespace
}  // namespace kestrane::engine
