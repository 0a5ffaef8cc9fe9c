/*
 * Checks the exact text of a log line. A line holds a UTC timestamp with microseconds, host,
 * service, context, the caller's file and line, a padded level label and the message. The fixture
 * stops the clock through a ScopedOverride and sends a trace-level logger into a BufferWriter.
 * Expected text can then be built from a fixed prefix plus the source line that each call sits on.
 * Separate cases cover the line-feed rule, missing or surplus format arguments, and callers passed
 * in explicitly through SourceLocation.
 */
#include "common/log/line.h"

#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/log/process_info.h"
#include "common/seam.h"

namespace kestrane::log {
namespace {

using namespace std::chrono_literals;

// 2026-12-14 04:25:34.000042 UTC.
constexpr clock::Time kFixedTime{1797222334000042us};

TEST(Line, TimeInUtcWithMicroseconds) {
  struct Case {
    clock::Time time;
    std::string want;
  };
  // 42 µs plus 999950 µs is 999992 µs, so the second case stays in second 34. One microsecond
  // before the epoch rounds down into 1969 with .999999. The year 2200 is not a leap year, so
  // February 29 rolls over to March 1.
  for (const Case& c : {Case{kFixedTime, "2026/12/14 04:25:34.000042"},
                        Case{kFixedTime + 999950us, "2026/12/14 04:25:34.999992"},
                        Case{kFixedTime + 1s, "2026/12/14 04:25:35.000042"},  // the cached second moves on
                        Case{clock::Time{}, "1970/01/01 00:00:00.000000"},
                        Case{clock::Time{-1us}, "1969/12/31 23:59:59.999999"},
                        Case{clock::Time{std::chrono::sys_days{std::chrono::year{2200} / 2 / 29}},
                             "2200/03/01 00:00:00.000000"}}) {
    std::string out;
    AppendTime(out, c.time);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Line, CallerFileKeepsDirectoryAndName) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  for (const Case& c : {Case{"a/b/c/d.cpp", "c/d.cpp"}, Case{"/work/src/run/driver.cpp", "run/driver.cpp"},
                        Case{"d.cpp", "d.cpp"}, Case{"c/d.cpp", "c/d.cpp"}, Case{"/c/d.cpp", "/c/d.cpp"},
                        Case{"//d.cpp", "//d.cpp"}, Case{"", "????"}}) {
    EXPECT_EQ(ShortFileName(c.path), c.want) << c.path;
  }
}

// A logger named `name` writing at `level` into a buffer, with the clock stopped at kFixedTime.
class LineTest : public ::testing::Test {
 protected:
  // The clock override is declared first, so it is built before anything runs. It returns
  // kFixedTime for as long as the fixture lives. ResetForTest empties the registry so that the
  // name "line-test" is free to be created in every test.
  LineTest() : clock_(clock::Now, [] { return kFixedTime; }) {
    ResetForTest();
    Config config;
    config.Name = "line-test";
    config.ServiceName = "platform-kestrane";
    config.LogLevel = kTrace;
    // Create returns a logger together with an error. Only the logger is kept, since the name is
    // fresh after the reset.
    logger_ = Create(config).first;
    logger_->SetWriter(buffer_);
    // Time, host and service name are each followed by one space. HostName gets "-" to use when no
    // host name can be read.
    prefix_ = "2026/12/14 04:25:34.000042 " + HostName("-") + " platform-kestrane ";
  }
  // The logger is reset again on the way out, so the next test does not find this one under the
  // same name.
  ~LineTest() override { ResetForTest(); }

  std::string text() const { return buffer_->Text(); }

  ScopedOverride<std::function<clock::Time()>> clock_;
  std::shared_ptr<BufferWriter> buffer_ = std::make_shared<BufferWriter>();
  Log* logger_ = nullptr;
  std::string prefix_;
};

TEST_F(LineTest, ExactLayoutOfEachLevel) {
  // The calls below sit on consecutive source lines, so each expected line number is this value
  // plus the call's position.
  const int line = __LINE__ + 1;
  logger_->Info("tx-7", "copied %s to %s", "a.txt", "b.txt");
  logger_->Warn("tx-7", "slow");
  logger_->Debug("tx-7", "%d files", 3);
  logger_->Trace("tx-7", "step");
  // Code and message are joined by one space. This message starts with its own space, so two
  // spaces appear before the colon.
  logger_->Error("tx-7", "KSFileDeleteError", " : file %s does not exist", "/opt/x");
  logger_->Fatal("tx-7", "KSFatalError", "stop");
  // An empty code still gets its separating space. After the 6-column "ERROR " label this gives
  // three spaces before "no code".
  logger_->Error("tx-7", "", "no code");
  const std::string at = " log/line_test.cpp:";
  EXPECT_EQ(text(), prefix_ + "tx-7" + at + std::to_string(line) + ": INFO   copied a.txt to b.txt\n" +
                        prefix_ + "tx-7" + at + std::to_string(line + 1) + ": WARN   slow\n" +
                        prefix_ + "tx-7" + at + std::to_string(line + 2) + ": DEBUG  3 files\n" +
                        prefix_ + "tx-7" + at + std::to_string(line + 3) + ": TRACE  step\n" +
                        prefix_ + "tx-7" + at + std::to_string(line + 4) +
                        ": ERROR  KSFileDeleteError  : file /opt/x does not exist\n" +
                        prefix_ + "tx-7" + at + std::to_string(line + 5) + ": FATAL  KSFatalError stop\n" +
                        prefix_ + "tx-7" + at + std::to_string(line + 6) + ": ERROR   no code\n");
}

TEST_F(LineTest, LineFeedRuleAndEmptyParts) {
  const int line = __LINE__ + 1;
  // A newline is added only when the message does not already end in one, and "two\n\n" keeps both
  // of its own. An empty context leaves two spaces between the service name and the file name.
  logger_->Info("", "ends here\n");
  logger_->Info("ctx", "");
  logger_->Info("ctx", "two\n\n");
  const std::string at = " log/line_test.cpp:";
  EXPECT_EQ(text(), prefix_ + at + std::to_string(line) + ": INFO   ends here\n" +
                        prefix_ + "ctx" + at + std::to_string(line + 1) + ": INFO   \n" +
                        prefix_ + "ctx" + at + std::to_string(line + 2) + ": INFO   two\n\n");
}

TEST_F(LineTest, MissingAndExtraArgumentsStillMakeALine) {
  // Missing arguments print as %!verb(MISSING) and a surplus one as %!(EXTRA value). The line is
  // written either way.
  logger_->Info("ctx", "%s and %d");
  logger_->Info("ctx", "none", 1);
  EXPECT_NE(text().find(": INFO   %!s(MISSING) and %!d(MISSING)\n"), std::string::npos) << text();
  EXPECT_NE(text().find(": INFO   none%!(EXTRA 1)\n"), std::string::npos) << text();
}

// Logs on behalf of its caller, the way a shared helper reports where it was called from.
void reportCopy(Log& logger, std::string_view path, log::SourceLocation caller = log::SourceLocation::current()) {
  // The WithLevel calls take the caller's SourceLocation from the default argument. Both lines
  // then report the test's own call site instead of this helper's lines.
  logger.InfoWithLevel("ctx", caller, "copied %s", path);
  logger.ErrorWithLevel("ctx", caller, "KSFileCopyError", ": failed %s", path);
}

TEST_F(LineTest, WithLevelReportsTheGivenCaller) {
  const int line = __LINE__ + 1;
  reportCopy(*logger_, "a.txt");
  const std::string at = " log/line_test.cpp:" + std::to_string(line) + ": ";
  EXPECT_EQ(text(), prefix_ + "ctx" + at + "INFO   copied a.txt\n" + prefix_ + "ctx" + at +
                        "ERROR  KSFileCopyError : failed a.txt\n");
}

TEST_F(LineTest, UnknownCallerReadsQuestionMarks) {
  logger_->InfoWithLevel("ctx", log::SourceLocation(), "lost");
  EXPECT_EQ(text(), prefix_ + "ctx ????:0: INFO   lost\n");
}

}  // namespace
}  // namespace kestrane::log
