/*
 * Tests RotatingFileWriter, which opens its file on the first Write and creates the directory if
 * needed. Before a write would push the file past maxBytes, it renames the file to a copy stamped
 * with the current UTC time to the millisecond. Stamped copies can be gzipped and pruned by count
 * and by age. The fixture overrides clock::Now with now_, so tests fix the stamps by moving now_
 * between writes. RotatedName and CleanUpRotated are also called directly.
 */
#include "common/log/rotating_writer.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/seam.h"
#include "log_test_support.h"

namespace kestrane::log {
namespace {

using namespace std::chrono_literals;
using testing::Gunzip;
using testing::ListDir;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using ::testing::ElementsAre;

// 2026-12-14 04:25:34.123 UTC.
constexpr clock::Time kStart{1797222334123ms};

// A writer on "<tmp>/logs/app.log" with a clock the test moves by hand.
class RotatingWriterTest : public ::testing::Test {
 protected:
  // The lambda reads now_ on every call, so advancing now_ changes later stamps. now_ is declared
  // before clock_ and is set before the override can be used.
  RotatingWriterTest() : clock_(clock::Now, [this] { return now_; }) {}

  RotationOptions options(std::int64_t maxBytes, int maxBackups = 0, bool compress = false) const {
    // The empty braces leave maxAge at its default.
    return RotationOptions{fileName_, maxBytes, maxBackups, {}, compress};
  }

  clock::Time now_ = kStart;
  ScopedOverride<std::function<clock::Time()>> clock_;
  TempDir dir_;
  const std::string logs_ = dir_ / "logs";
  const std::string fileName_ = logs_ + "/app.log";
};

TEST(RotatedName, InsertsTheUtcStampBeforeTheExtension) {
  // The stamp goes before the last extension only, as app.tar.log shows. A name with no extension
  // gets none added.
  EXPECT_EQ(RotatedName("/var/log/app.log", kStart), "/var/log/app-2026-12-14T04-25-34.123.log");
  EXPECT_EQ(RotatedName("/var/log/app", kStart), "/var/log/app-2026-12-14T04-25-34.123");
  EXPECT_EQ(RotatedName("app.tar.log", kStart + 5ms), "app.tar-2026-12-14T04-25-34.128.log");
}

TEST_F(RotatingWriterTest, CreatesDirectoryAndFileWithTheirModes) {
  // A fixed umask of 022 keeps the expected modes independent of the environment: 0744 for the
  // directory and 0644 for the file.
  const mode_t saved = ::umask(022);
  RotatingFileWriter writer(options(100));
  EXPECT_FALSE(writer.Write("one\n"));
  ::umask(saved);
  struct stat info {};
  ASSERT_EQ(::stat(logs_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0744u);
  ASSERT_EQ(::stat(fileName_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFile) {
  ::mkdir(logs_.c_str(), 0755);
  WriteFile(fileName_, "earlier\n");
  RotatingFileWriter writer(options(100));
  EXPECT_FALSE(writer.Write("later\n"));
  EXPECT_EQ(ReadFile(fileName_), "earlier\nlater\n");
  EXPECT_THAT(ListDir(logs_), ElementsAre("app.log"));
}

TEST_F(RotatingWriterTest, RotatesBeforeAWriteWouldPassTheLimit) {
  RotatingFileWriter writer(options(10));
  EXPECT_FALSE(writer.Write("12345"));
  // 5 + 5 = 10 reaches the limit without passing it. The next 3 bytes would make 13, so the file
  // is rotated first, stamped with the clock as advanced to 35.123.
  EXPECT_FALSE(writer.Write("67890"));  // exactly the limit: no rotation yet
  now_ += 1s;
  EXPECT_FALSE(writer.Write("abc"));
  ASSERT_FALSE(writer.Close());
  EXPECT_THAT(ListDir(logs_), ElementsAre("app-2026-12-14T04-25-35.123.log", "app.log"));
  EXPECT_EQ(ReadFile(logs_ + "/app-2026-12-14T04-25-35.123.log"), "1234567890");
  EXPECT_EQ(ReadFile(fileName_), "abc");
}

TEST_F(RotatingWriterTest, ExistingFileThatWouldOverflowIsRotatedFirst) {
  ::mkdir(logs_.c_str(), 0755);
  // Bytes already in the file count at open: 8 + 3 = 11 is more than 10, so the earlier content is
  // rotated out before "abc" is written.
  WriteFile(fileName_, "12345678");
  RotatingFileWriter writer(options(10));
  EXPECT_FALSE(writer.Write("abc"));
  ASSERT_FALSE(writer.Close());
  EXPECT_EQ(ReadFile(logs_ + "/app-2026-12-14T04-25-34.123.log"), "12345678");
  EXPECT_EQ(ReadFile(fileName_), "abc");
}

TEST_F(RotatingWriterTest, RotationsInTheSameMillisecondKeepEveryCopy) {
  // Each 4-byte chunk fills the file, so each later write rotates. The clock never moves, yet the
  // stamps step .123, .124, .125 so no copy replaces another. Four writes make three rotations.
  RotatingFileWriter writer(options(4));
  for (const char* chunk : {"aaaa", "bbbb", "cccc", "dddd"}) EXPECT_FALSE(writer.Write(chunk));
  ASSERT_FALSE(writer.Close());
  EXPECT_THAT(ListDir(logs_),
              ElementsAre("app-2026-12-14T04-25-34.123.log", "app-2026-12-14T04-25-34.124.log",
                          "app-2026-12-14T04-25-34.125.log", "app.log"));
  EXPECT_EQ(ReadFile(logs_ + "/app-2026-12-14T04-25-34.125.log"), "cccc");
}

TEST_F(RotatingWriterTest, OversizedWriteIsRefusedAndNothingIsWritten) {
  RotatingFileWriter writer(options(10));
  EXPECT_FALSE(writer.Write("12345"));
  // 20 bytes cannot fit even in an empty file, so the write is refused without rotating and the 5
  // bytes already written stay.
  const Error err = writer.Write("this is far too long");
  EXPECT_EQ(Sprintf("%v", err), "write length 20 exceeds maximum file size 10");
  ASSERT_FALSE(writer.Close());
  EXPECT_THAT(ListDir(logs_), ElementsAre("app.log"));
  EXPECT_EQ(ReadFile(fileName_), "12345");
}

TEST_F(RotatingWriterTest, CompressedCopyHoldsTheRotatedBytes) {
  std::string first;
  for (int i = 0; i < 100; ++i) first += "line " + std::to_string(i) + " of the first file\n";
  // The limit equals the size of the first text, so that text fits exactly and "next\n" forces one
  // rotation into a .gz copy.
  RotatingFileWriter writer(options(static_cast<std::int64_t>(first.size()), 3, true));
  EXPECT_FALSE(writer.Write(first));
  EXPECT_FALSE(writer.Write("next\n"));
  ASSERT_FALSE(writer.Close());
  EXPECT_THAT(ListDir(logs_), ElementsAre("app-2026-12-14T04-25-34.123.log.gz", "app.log"));
  EXPECT_EQ(Gunzip(logs_ + "/app-2026-12-14T04-25-34.123.log.gz"), first);
  struct stat info {};
  ASSERT_EQ(::stat((logs_ + "/app-2026-12-14T04-25-34.123.log.gz").c_str(), &info), 0);
  EXPECT_LT(info.st_size, static_cast<off_t>(first.size()));
}

TEST_F(RotatingWriterTest, KeepsOnlyTheNewestBackups) {
  // Each write after the first comes 1 s later and rotates the previous chunk, making copies at
  // 35, 36, 37 and 38. With 2 backups, only 37 (cccc) and 38 (dddd) survive.
  RotatingFileWriter writer(options(4, 2, true));
  for (const char* chunk : {"aaaa", "bbbb", "cccc", "dddd", "eeee"}) {
    EXPECT_FALSE(writer.Write(chunk));
    now_ += 1s;
  }
  ASSERT_FALSE(writer.Close());
  EXPECT_THAT(ListDir(logs_), ElementsAre("app-2026-12-14T04-25-37.123.log.gz",
                                          "app-2026-12-14T04-25-38.123.log.gz", "app.log"));
  EXPECT_EQ(Gunzip(logs_ + "/app-2026-12-14T04-25-38.123.log.gz"), "dddd");
  EXPECT_EQ(ReadFile(fileName_), "eeee");
}

TEST_F(RotatingWriterTest, DeletesCopiesOlderThanTheMaximumAge) {
  ::mkdir(logs_.c_str(), 0755);
  // Ages are measured from kStart.
  const std::vector<std::string> copies = {
      "app-2026-11-01T00-00-00.000.log.gz",  // older than 30 days
      "app-2026-11-20T00-00-00.000.log",     // within 30 days, compressed by the pass
      "app-2025-12-14T04-25-34.123.log",     // a year old
      "app-0001-01-01T00-00-00.000.log",     // far in the past
      "app-2026-12-14T24-00-00.000.log",     // no such time: not a rotated copy
      "app-notastamp.log",                   // not a rotated copy
      "app-2026-11-01T00-00-00.000.txt",     // another extension
      "other-2026-11-01T00-00-00.000.log",   // another log
  };
  for (const std::string& name : copies) WriteFile(logs_ + "/" + name, name);
  RotationOptions settings = options(100, 5, true);
  settings.maxAge = 30 * 24h;
  RotatingFileWriter writer(settings);
  // Of the names above, only the two unreadable dates and the 30-day-old copies are removed. The
  // 11-20 copy is compressed, and names that do not match the file's stamped pattern are left
  // alone.
  EXPECT_FALSE(writer.Write("start\n"));  // the first open runs a pass over earlier copies
  ASSERT_FALSE(writer.Close());
  EXPECT_THAT(ListDir(logs_),
              ElementsAre("app-2026-11-01T00-00-00.000.txt", "app-2026-11-20T00-00-00.000.log.gz",
                          "app-2026-12-14T24-00-00.000.log",
                          "app-notastamp.log", "app.log", "other-2026-11-01T00-00-00.000.log"));
  // The copy's content is its own name, as written above, now read back through gzip.
  EXPECT_EQ(Gunzip(logs_ + "/app-2026-11-20T00-00-00.000.log.gz"), "app-2026-11-20T00-00-00.000.log");
}

TEST_F(RotatingWriterTest, InterruptedCompressionIsRedoneAndCountedOnce) {
  ::mkdir(logs_.c_str(), 0755);
  // A plain copy next to a .gz of the same name marks the .gz as unfinished. It is recompressed
  // from the whole copy and counts as one copy toward the 2 backups, so nothing is pruned.
  WriteFile(logs_ + "/app-2026-12-14T01-00-00.000.log", "whole copy");
  WriteFile(logs_ + "/app-2026-12-14T01-00-00.000.log.gz", "partial");
  WriteFile(logs_ + "/app-2026-12-14T00-00-00.000.log.gz", "");
  // The cleanup pass runs here with kStart as the current time and no writer involved.
  CleanUpRotated(options(100, 2, true), kStart);
  EXPECT_THAT(ListDir(logs_),
              ElementsAre("app-2026-12-14T00-00-00.000.log.gz", "app-2026-12-14T01-00-00.000.log.gz"));
  EXPECT_EQ(Gunzip(logs_ + "/app-2026-12-14T01-00-00.000.log.gz"), "whole copy");
}

TEST_F(RotatingWriterTest, ReopensAfterClose) {
  RotatingFileWriter writer(options(100));
  EXPECT_FALSE(writer.Write("a\n"));
  ASSERT_FALSE(writer.Close());
  // Writing after Close reopens the file and appends to what was written before.
  EXPECT_FALSE(writer.Write("b\n"));
  ASSERT_FALSE(writer.Close());
  EXPECT_EQ(ReadFile(fileName_), "a\nb\n");
}

TEST_F(RotatingWriterTest, BlockedDirectoryIsAnErrorNotACrash) {
  WriteFile(logs_, "a file where the folder should be");
  RotatingFileWriter writer(options(100));
  ::testing::internal::CaptureStderr();
  // Every write fails, but stderr gets a single complaint naming the file and the failed mkdir.
  EXPECT_TRUE(writer.Write("lost\n"));
  EXPECT_TRUE(writer.Write("lost\n"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "cannot open log file " + fileName_ + ": can't make directories for new logfile: mkdir " + logs_ +
                ": not a directory\n");
  // Closing a writer that never opened a file reports success.
  EXPECT_TRUE(writer.Close().ok());
}

TEST_F(RotatingWriterTest, DirectoryInPlaceOfTheFileIsLeftAlone) {
  ::mkdir(logs_.c_str(), 0755);
  ::mkdir(fileName_.c_str(), 0755);
  RotatingFileWriter writer(options(100));
  ::testing::internal::CaptureStderr();
  // A directory at the file's path makes the write fail, and the directory is neither renamed nor
  // removed.
  EXPECT_TRUE(writer.Write("lost\n"));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(writer.Close());
  EXPECT_THAT(ListDir(logs_), ElementsAre("app.log"));
}

TEST_F(RotatingWriterTest, ConcurrentWritesAcrossRotations) {
  // 4 threads × 300 lines × 18 bytes is 21600 bytes, against a 2000-byte limit. Timestamps collide
  // within the same millisecond. The line total checked below needs every copy, so with 0 backups
  // none is pruned.
  RotatingFileWriter writer(options(2000, 0, true));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < 300; ++i) writer.Write(Sprintf("thread %d line %03d\n", t, i)).Ignore();
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(writer.Close());
  std::string all;
  for (const std::string& name : ListDir(logs_)) {
    const std::string path = logs_ + "/" + name;
    const std::string text = name.ends_with(".gz") ? Gunzip(path) : ReadFile(path);
    EXPECT_LE(text.size(), 2000u) << name;
    // Rotation happens only between whole writes, so every file stays within the limit and ends at
    // a line break.
    EXPECT_TRUE(text.ends_with("\n")) << name;  // lines are never split across files
    all += text;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1200);
  // %03d makes every line the same 18 bytes, so the total size checks that no byte was lost or
  // duplicated.
  EXPECT_EQ(all.size(), 1200u * std::string("thread 0 line 000\n").size());
}

}  // namespace
}  // namespace kestrane::log
