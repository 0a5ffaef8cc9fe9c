// Installer logs of vendor packages: the bounded read of a log file, the attributes of the
// manifest, and the log text riding on the package's next status write.
#include "engine/installer_logs.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/engine/processing_fixture.h"

namespace kestrane::engine {
namespace {

using kestrane::testing::ReadFile;
using kestrane::testing::WriteFile;

using ::testing::HasSubstr;
using ::testing::Not;

// The fixture comes from ProcessingTest and adds only a log path under tmp_ and a writer of
// patterned logs.
class InstallerLogsTest : public testing::ProcessingTest {
 protected:
  // A log of `size` bytes: "0123456789" repeated.
  std::string WriteLog(std::size_t size) {
    std::string text;
    // Byte i is the digit i % 10, so any stretch of the log has each byte one more than the byte
    // before it, mod 10; the growth test relies on this.
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('0' + i % 10);
    WriteFile(log_, text);
    return text;
  }
  const std::string log_ = tmp_.File("vendor/install.log");
};

TEST_F(InstallerLogsTest, ReadRawFileKeepsTheHeadOrTailWithinTheMaximum) {
  const std::string text = WriteLog(10000);
  // With a maximum of 1024 on a 10000-byte log, the tail read keeps bytes 8976 to 9999.
  EXPECT_EQ(*ReadRawFile("tx", log_, 1024, true), text.substr(10000 - 1024));
  // The head read keeps bytes 0 to 1023.
  EXPECT_EQ(*ReadRawFile("tx", log_, 1024, false), text.substr(0, 1024));
  // A maximum larger than the file returns the whole file, not an error.
  EXPECT_EQ(*ReadRawFile("tx", log_, 20000, true), text);
  // A zero or negative maximum, down to INT64_MIN, yields an empty string and still succeeds,
  // since the result is dereferenced.
  for (std::int64_t none : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) EXPECT_EQ(*ReadRawFile("tx", log_, none, true), "");
}

// However large the log and its "logMaxSize", at most kInstallerLogLimit bytes are read, from
// the end asked for.
TEST_F(InstallerLogsTest, ReadRawFileReadsAtMostTheLimit) {
  // The size is 256 MiB.
  const std::int64_t size = 256 << 20;  // sparse: the test writes only its ends
  WriteFile(log_, "HEAD");
  // Resizing to size - 4 after the 4-byte "HEAD" and then appending "TAIL" makes the file exactly
  // `size` bytes long, with a hole in between.
  std::filesystem::resize_file(log_, static_cast<std::uintmax_t>(size - 4));
  std::ofstream(log_, std::ios::app) << "TAIL";
  for (bool fromTail : {true, false}) {
    // A maximum of 2^40 is far above both the file and the limit, so a result exactly
    // kInstallerLogLimit bytes long shows that the limit, not logMaxSize, capped the read.
    Result<std::string> text = ReadRawFile("tx", log_, std::int64_t{1} << 40, fromTail);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    ASSERT_EQ(text->size(), kInstallerLogLimit);
    EXPECT_EQ(fromTail ? text->substr(text->size() - 4) : text->substr(0, 4), fromTail ? "TAIL" : "HEAD");
  }
}

TEST_F(InstallerLogsTest, ReadRawFileFailuresAreLoggedAndReturned) {
  // A missing path fails at open, and the log names the opening step.
  Result<std::string> missing = ReadRawFile("tx", tmp_.File("nope.log"), 100, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(Logs(), HasSubstr("KSGetContentReadAllError Error while opening file at " + tmp_.File("nope.log")));
  // This path fails after the open, and the log names the reading step; the two messages tell the
  // two failures apart.
  Result<std::string> folder = ReadRawFile("tx", tmp_.File("Ovandrelith"), 100, true);
  ASSERT_FALSE(folder.ok());
  EXPECT_THAT(Logs(), HasSubstr("KSGetContentReadAllError Error while reading the file at " + tmp_.File("Ovandrelith")));
  // A named pipe without a writer reads as empty instead of waiting.
  ASSERT_EQ(::mkfifo(tmp_.File("fifo").c_str(), 0600), 0);
  // Dereferencing requires success: the empty result is a successful read.
  EXPECT_EQ(*ReadRawFile("tx", tmp_.File("fifo"), 100, true), "");
}

// An installer that still writes its log while it is read: every read takes what the file held
// when it was looked at, never more than the maximum, and never fails for the growth.
TEST_F(InstallerLogsTest, ALogThatGrowsWhileReadIsReadAsItStood) {
  WriteLog(100);
  std::atomic<bool> done{false};
  // The writer appends whole "0123456789" blocks and flushes each one; the first 100 bytes end in
  // '9', so the file keeps one unbroken pattern.
  std::thread writer([&] {
    std::ofstream out(log_, std::ios::binary | std::ios::app);
    while (!done) out << "0123456789" << std::flush;
  });
  for (int i = 0; i < 200; ++i) {
    // Even iterations read from the tail and odd ones from the head.
    const bool fromTail = i % 2 == 0;
    Result<std::string> text = ReadRawFile("tx", log_, 1024, fromTail);
    ASSERT_TRUE(text.ok()) << text.error().Text();
    ASSERT_LE(text->size(), 1024u);
    // One stretch of the file as written: each byte follows its neighbour in the pattern.
    if (!fromTail) {
      // A head read starts at byte 0, which is '0'; a tail read can start on any digit, so only
      // its continuity is checked.
      ASSERT_EQ(text->front(), '0');
    }
    for (std::size_t k = 1; k < text->size(); ++k) {
      // A byte out of sequence would mean the read mixed pieces from different moments or sizes of
      // the file.
      ASSERT_EQ((*text)[k], '0' + ((*text)[k - 1] - '0' + 1) % 10) << i;
    }
  }
  // done must be set before join, or the writer loops forever and join never returns.
  done = true;
  writer.join();
}

TEST_F(InstallerLogsTest, AttributesComeFromTheFirstExecuteWithALogFile) {
  WriteManifest(testing::Manifest(
      R"({"type": "File", "action": "Execute", "name": "a"},
         {"type": "File", "action": "Execute", "name": "b", "logFile": "/b.log", "logMaxSize": 9, "logReadFromTail": true},
         {"type": "File", "action": "Execute", "name": "c", "logFile": "/c.log"})",
      R"("uninstallOperations": [{"type": "File", "action": "Execute", "name": "u", "logFile": "/u.log"}], )"));
  // Operation "a" has no logFile and is passed over, and "b" is the first Execute with one, so its
  // path, maximum and tail flag win over "c" and the uninstall operation "u".
  Result<VendorLogManifest> attributes = getLogAttributes("tx", packageDir_ + "/manifest.json");
  ASSERT_TRUE(attributes.ok()) << attributes.error().Text();
  EXPECT_EQ(attributes->PackageLogFilePath, "/b.log");
  EXPECT_EQ(attributes->PackageLogMaxSize, 9);
  EXPECT_TRUE(attributes->LogReadFromTail);

  WriteManifest(testing::Manifest(R"({"type": "File", "action": "Execute", "name": "a"})"));
  // With no Execute that names a logFile, the result is this exact error text.
  EXPECT_EQ(getLogAttributes("tx", packageDir_ + "/manifest.json").error().Text(), "no attribute found for log files");

  EXPECT_FALSE(getLogAttributes("tx", packageDir_ + "/missing.json").ok());
  // An unreadable manifest is logged with its path, and the error is returned too.
  EXPECT_THAT(Logs(), HasSubstr("ErrorReadingManifest Not able to read vendor manifest.Skipping logs reading part for "
                                "at manifest " + packageDir_ + "/missing.json and error "));
}

TEST_F(InstallerLogsTest, AVendorInstallerLogRidesOnTheFailureWrite) {
  // Only the "package-vendor" type collects installer logs, as the next test shows.
  record_.Type = "package-vendor";
  const std::string text = WriteLog(500);
  WriteManifest(testing::Manifest(R"({"type": "Scripted", "name": "installer", "action": "Execute", "logFile": ")" +
                                  log_ + R"(", "logMaxSize": 100, "logReadFromTail": true})"));
  // The scripted installer fails with an error, which drives the package to a failure write.
  Script("installer", [] { return operators::Outcome{false, Errorf("exit status 3")}; });

  // Run still reports no error: the installer's failure is recorded as the package status, not
  // returned.
  EXPECT_NO_ERROR(Run());

  ASSERT_FALSE(writes_.empty());
  EXPECT_EQ(writes_[0].status, "FAILURE");
  // logMaxSize 100 read from the tail of the 500-byte log keeps bytes 400 to 499, and they ride on
  // the first write, the FAILURE status.
  EXPECT_EQ(writes_[0].installerLogs, text.substr(400));
  // The attributes are logged in field-named form before the log is read.
  EXPECT_THAT(Logs(), HasSubstr("Logs attribute from manifest file are {PackageLogFilePath:" + log_ +
                                " PackageLogMaxSize:100 LogReadFromTail:true}"));
  EXPECT_THAT(Logs(), HasSubstr("Setting logs content to package installation status table for file " + log_));
}

TEST_F(InstallerLogsTest, OnlyVendorExecutesCollectLogs) {
  WriteLog(50);
  const std::string operations = R"({"type": "Scripted", "name": "installer", "action": "Execute", "logFile": ")" +
                                 log_ + R"(", "logMaxSize": 100})";
  WriteManifest(testing::Manifest(operations));
  Script("installer", [] { return operators::Outcome{false, Errorf("exit status 3")}; });
  EXPECT_NO_ERROR(Run());  // a platform package
  // A package of the fixture's default type leaves the column at "<NULL>" and never even reads the
  // log attributes.
  EXPECT_EQ(Read().installerLogs, "<NULL>");
  EXPECT_THAT(Logs(), Not(HasSubstr("Logs attribute")));

  record_.Type = "package-vendor";
  WriteManifest(testing::Manifest(R"({"type": "Scripted", "name": "installer", "action": "Execute"})"));
  EXPECT_NO_ERROR(Run());
  // A vendor package whose Execute names no logFile also leaves "<NULL>", and the failed lookup is
  // logged.
  EXPECT_EQ(Read().installerLogs, "<NULL>");
  EXPECT_THAT(Logs(), HasSubstr("ErrorReadingManifest Not able to read vendor manifest.Skipping logs reading part for "
                                "at manifest " + packageDir_ + "/manifest.json and error no attribute found for log files"));
}

TEST_F(InstallerLogsTest, AnUnreadableLogIsSkipped) {
  record_.Type = "package-vendor";
  WriteManifest(testing::Manifest(R"({"type": "Scripted", "name": "installer", "action": "Execute", "logFile": ")" +
                                  tmp_.File("absent.log") + R"(", "logMaxSize": 100})"));
  Script("installer", [] { return operators::Outcome{}; });
  EXPECT_NO_ERROR(Run());
  // A default Outcome is a success, and a log that cannot be read changes nothing but a skip
  // message.
  EXPECT_EQ(Read().status, "INSTALL_SUCCESS");
  EXPECT_THAT(Logs(), HasSubstr("KSGetContentReadAllError Skip setting logs to package Installation status.Error "
                                "received from reading file at " + tmp_.File("absent.log")));
}

}  // namespace
}  // namespace kestrane::engine
