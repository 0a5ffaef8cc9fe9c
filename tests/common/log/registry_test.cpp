/*
 * Tests the logger registry: Create, Update, Get and GetViaName, which hand out named Log objects.
 * Each logger filters by level and writes to a file, a standard stream, nothing, or a writer set
 * later. Unknown names get the shared discarding logger. Default file and service names come from
 * the program path, and the host name is looked up through a seam that tests can override. The
 * fixture calls ResetForTest before and after each test and puts the program path back afterwards,
 * because both are state shared by the whole process.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "common/log/log.h"
#include "common/log/process_info.h"
#include "common/log/rotating_writer.h"
#include "common/seam.h"
#include "log_test_support.h"

namespace kestrane::log {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Counts how often it is printed: shows whether a filtered call formatted its arguments.
struct Counted {
  // This is a pointer, so every copy of a Counted handed to the formatter adds to the same counter
  // in the test.
  int* printed;
  // The formatter calls this for %v only when it actually builds the line.
  void FormatTo(std::string& out, const FormatSpec&) const {
    ++*printed;
    out += "counted";
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() { ResetForTest(); }
  ~RegistryTest() override {
    ResetForTest();
    // savedArgv0_ rebuilds the path from InvocationPath and ProcessName, read when the fixture was
    // built and before any test called SetProgramPath.
    SetProgramPath(savedArgv0_);
  }

  // A config named `name` whose lines go nowhere until the test sets a writer.
  static Config Quiet(std::string name, LogLevel level = {}) {
    Config config;
    config.Name = std::move(name);
    config.LogLevel = level;
    // With kDiscard, no file or stream is opened until a test installs its own writer.
    config.Destination = kDiscard;
    return config;
  }

  // Calls every logging operation once and returns the number of lines written.
  static int LinesWritten(Log& logger) {
    // Every call installs a new buffer, so the count covers only the six calls below.
    auto buffer = std::make_shared<BufferWriter>();
    logger.SetWriter(buffer);
    logger.Fatal("c", "KSCode", "fatal");
    logger.Error("c", "KSCode", "error");
    logger.Warn("c", "warn");
    logger.Info("c", "info");
    logger.Debug("c", "debug");
    logger.Trace("c", "trace");
    const std::string text = buffer->Text();
    // None of the six messages ends in a newline, so each written line adds exactly one.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  const std::string savedArgv0_ = InvocationPath() + "/" + ProcessName();
  TempDir dir_;
};

TEST_F(RegistryTest, LevelFilter) {
  struct Case {
    LogLevel level;
    int lines;
  };
  int n = 0;
  // Each level lets through itself and every less detailed level. For example, kWarn lets through
  // Fatal, Error and Warn, which makes 3 lines. LogLevel{} behaves like kInfo.
  for (const Case& c : {Case{kOff, 0}, Case{kFatal, 1}, Case{kError, 2}, Case{kWarn, 3}, Case{kInfo, 4},
                        Case{LogLevel{}, 4}, Case{kDebug, 5}, Case{kTrace, 6}}) {
    // Every case needs a new name, because Create on a name already taken returns the earlier
    // logger.
    auto [logger, err] = Create(Quiet("filter-" + std::to_string(n++), c.level));
    ASSERT_FALSE(err);
    EXPECT_EQ(LinesWritten(*logger), c.lines) << c.level.value;
    // GetLogLevel reports the resolved level, so LogLevel{} reads back as kInfo.
    EXPECT_EQ(logger->GetLogLevel(), EffectiveLevel(c.level));
  }
}

TEST_F(RegistryTest, FilteredCallsFormatNothing) {
  Log* logger = Create(Quiet("quiet", kWarn)).first;
  logger->SetWriter(std::make_shared<BufferWriter>());
  int printed = 0;
  // Filtered calls return before formatting, so FormatTo never runs and the counter stays at 0.
  logger->Info("c", "%v", Counted{&printed});
  logger->Debug("c", "%v", Counted{&printed});
  EXPECT_EQ(printed, 0);
  logger->Warn("c", "%v", Counted{&printed});
  EXPECT_EQ(printed, 1);
  EXPECT_FALSE(logger->Enabled(kInfo));
  EXPECT_TRUE(logger->Enabled(kWarn));
}

TEST_F(RegistryTest, DiscardingLoggerFormatsNothingButKeepsItsLevel) {
  // The discarding logger never formats its arguments, even for Error, yet still reports kInfo as
  // its level.
  Log& discard = GetViaName(kDiscardLoggerName);
  int printed = 0;
  discard.Error("c", "KSCode", "%v", Counted{&printed});
  EXPECT_EQ(printed, 0);
  EXPECT_EQ(discard.GetLogLevel(), kInfo);
}

TEST_F(RegistryTest, CreateTwiceReturnsTheFirstLogger) {
  Config first = Quiet("twice", kDebug);
  first.FileName = dir_ / "first.log";
  auto [logger, err] = Create(first);
  ASSERT_FALSE(err);
  Config second = Quiet("twice", kTrace);
  second.FileName = dir_ / "second.log";
  auto [again, again_err] = Create(second);
  // The second Create returns the first logger unchanged, with an error that names the second
  // config's file. The kDebug level from the first config stays.
  EXPECT_EQ(again, logger);
  EXPECT_EQ(Sprintf("%v", again_err), "LoggerAlreadyInitialized for name :: twice and File :: " + (dir_ / "second.log"));
  EXPECT_EQ(logger->GetLogLevel(), kDebug);
}

TEST_F(RegistryTest, UpdateChangesTheLoggerInPlace) {
  Log* logger = Create(Quiet("updated", kError)).first;
  Config changed = Quiet("updated", kDebug);
  changed.Destination = kFile;
  changed.FileName = dir_ / "sub/updated.log";
  changed.ServiceName = "svc";
  // Update on an existing name reconfigures the same object in place: level, destination, file and
  // service name all change. The missing sub directory is created on the first write.
  auto [same, err] = Update(changed);
  ASSERT_FALSE(err);
  EXPECT_EQ(same, logger);
  EXPECT_EQ(logger->GetLogLevel(), kDebug);
  logger->Debug("tx", "after update");
  // Closing flushes the file before it is read back.
  logger->GetWriter()->Close().Ignore();
  EXPECT_NE(ReadFile(dir_ / "sub/updated.log").find(" svc tx "), std::string::npos);
  EXPECT_NE(ReadFile(dir_ / "sub/updated.log").find(": DEBUG  after update\n"), std::string::npos);

  // Update on a name that was never created acts like Create and reports no error.
  auto [fresh, fresh_err] = Update(Quiet("never-created"));
  EXPECT_FALSE(fresh_err);
  EXPECT_EQ(&GetViaName("never-created"), fresh);
}

TEST_F(RegistryTest, DestinationOutsideTheTableWritesToTheFile) {
  Config config = Quiet("order-zero");
  // A default-constructed Destination is treated like kFile.
  config.Destination = Destination{};
  config.FileName = dir_ / "order-zero.log";
  Log* logger = Create(config).first;
  logger->Info("c", "to the file");
  logger->GetWriter()->Close().Ignore();
  EXPECT_NE(ReadFile(config.FileName).find(": INFO   to the file\n"), std::string::npos);

  Config odd = Quiet("odd");
  odd.Destination = Destination{2, "\"FILE\""};  // order and text disagree: nothing matches
  Log* quiet = Create(odd).first;
  // Enabled also depends on the destination, so a logger with nowhere to write is disabled even
  // for kFatal.
  EXPECT_FALSE(quiet->Enabled(kFatal));
}

TEST_F(RegistryTest, StandardStreams) {
  Config out = Quiet("stdout");
  out.Destination = kStdout;
  Config err = Quiet("stderr");
  err.Destination = kStderr;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both captures start before these lines are written, so the text from each stream can be
  // checked separately.
  Create(out).first->Info("c", "on stdout");
  Create(err).first->Info("c", "on stderr");
  const std::string printedOut = ::testing::internal::GetCapturedStdout();
  const std::string printedErr = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printedOut.find(": INFO   on stdout\n"), std::string::npos) << printedOut;
  EXPECT_NE(printedErr.find(": INFO   on stderr\n"), std::string::npos) << printedErr;
}

TEST_F(RegistryTest, SetWriterClosesTheFileAndRedirects) {
  Config config = Quiet("redirected");
  config.Destination = kFile;
  config.FileName = dir_ / "redirected.log";
  Log* logger = Create(config).first;
  logger->Info("c", "first");
  auto buffer = std::make_shared<BufferWriter>();
  // SetWriter closes the file the logger had open, and from here on lines go only to the buffer.
  logger->SetWriter(buffer);
  logger->Info("c", "second");
  EXPECT_NE(buffer->Text().find("second"), std::string::npos);
  EXPECT_EQ(ReadFile(config.FileName).find("second"), std::string::npos);
  EXPECT_FALSE(logger->GetWriter()->Close());  // the handed-in writer is never closed
  // The logger keeps writing to the buffer even after Close was called on it.
  logger->Info("c", "third");
  EXPECT_NE(buffer->Text().find("third"), std::string::npos);
}

TEST_F(RegistryTest, ProcessLoggerIsCreatedOnFirstUse) {
  // Get builds the process logger on first use. It is named after the program's base name and
  // writes <program>.log in the program's directory, so both "" and "agent" find it.
  SetProgramPath(dir_ / "bin/agent");
  Log& logger = Get();
  EXPECT_EQ(&GetViaName(""), &logger);
  EXPECT_EQ(&GetViaName("agent"), &logger);
  EXPECT_EQ(logger.GetLogLevel(), kInfo);
  logger.Info("main", "started");
  logger.GetWriter()->Close().Ignore();
  const std::string text = ReadFile(dir_ / "bin/agent.log");
  EXPECT_NE(text.find(" agent main "), std::string::npos) << text;  // service name: the process name
}

TEST_F(RegistryTest, UnknownNameGivesTheDiscardingLogger) {
  ::testing::internal::CaptureStderr();
  // An unknown name prints one complaint on stderr and returns the shared discarding logger, not a
  // new one.
  Log& logger = GetViaName("nobody");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "logger with Name: nobody does not exist\n");
  EXPECT_EQ(&logger, &GetViaName(kDiscardLoggerName));
}

TEST_F(RegistryTest, DefaultFileNames) {
  SetProgramPath("/opt/bin/agent");
  EXPECT_EQ(ProcessName(), "agent");
  EXPECT_EQ(InvocationPath(), "/opt/bin");
  // The file name is the program directory, then the process name, then "-", then the logger name
  // with its spaces removed, then ".log". A logger name that is empty or equal to the process name
  // adds no suffix.
  EXPECT_EQ(DefaultFileName("my service"), "/opt/bin/agent-myservice.log");
  EXPECT_EQ(DefaultFileName(""), "/opt/bin/agent.log");
  EXPECT_EQ(DefaultFileName("agent"), "/opt/bin/agent.log");
  SetProgramPath("agent");
  // A bare program name gives "." as the directory, yet the file name has no "./" prefix.
  // "./bin//agent" reduces to "bin/agent.log".
  EXPECT_EQ(InvocationPath(), ".");
  EXPECT_EQ(DefaultFileName("x"), "agent-x.log");
  SetProgramPath("./bin//agent");
  EXPECT_EQ(DefaultFileName(""), "bin/agent.log");

  SetProgramPath("/opt/bin/agent");
  Config config;
  EXPECT_EQ(std::as_const(config).fileName(), "/opt/bin/agent.log");
  EXPECT_TRUE(config.FileName.empty());  // a const record is left as it is
  EXPECT_EQ(config.fileName(), "/opt/bin/agent.log");
  // The service name defaults to the process name.
  EXPECT_EQ(config.serviceName(), "agent");
  EXPECT_EQ(config.Name, "agent");  // the defaults are stored into the record
  EXPECT_EQ(config.FileName, "/opt/bin/agent.log");
}

TEST_F(RegistryTest, HostNameIsCachedOrFallsBack) {
  const std::string host = HostName("-");
  EXPECT_FALSE(host.empty());
  // The first result is cached, so a later call ignores its fallback argument.
  EXPECT_EQ(HostName("other"), host);
}

TEST_F(RegistryTest, UnreadableHostNameGivesTheFillerForTheLoggersLife) {
  Config config = Quiet("hostless");
  config.Filler = "no-host";
  {
    // The failing lookup is in force only while Create runs. The logger keeps the filler as its
    // host name after the override ends.
    ScopedOverride lookUp(LookUpHostName, [] { return std::optional<std::string>(); });
    Create(config).first->SetWriter(std::make_shared<BufferWriter>());
  }
  auto buffer = std::make_shared<BufferWriter>();
  Log& logger = GetViaName("hostless");
  logger.SetWriter(buffer);
  logger.Info("c", "line");
  // The filler sits where the host goes, and the service name defaults to the process name.
  EXPECT_NE(buffer->Text().find(" no-host " + ProcessName() + " c "), std::string::npos) << buffer->Text();

  ScopedOverride lookUp(LookUpHostName, [] { return std::optional<std::string>(); });
  // While the lookup fails, HostName returns the fallback it was given.
  EXPECT_EQ(HostName("fallback"), "fallback");
  Config dashed = Quiet("dashed");  // no filler: "-"
  Create(dashed).first->SetWriter(buffer);
  GetViaName("dashed").Info("c", "dashed");
  EXPECT_NE(buffer->Text().find(" - " + ProcessName() + " c "), std::string::npos) << buffer->Text();
}

TEST_F(RegistryTest, UncreatableDirectoryLosesLinesWithoutHarm) {
  TempDir dir;
  // A regular file stands where the log's parent directory must be created, so opening the log
  // fails.
  testing::WriteFile(dir / "file", "not a directory");
  Config config = Quiet("blocked");
  config.Destination = kFile;
  config.FileName = dir / "file/sub/blocked.log";
  Log* logger = Create(config).first;
  ::testing::internal::CaptureStderr();
  logger->Info("c", "lost");
  logger->Info("c", "lost again");
  const std::string complaint = ::testing::internal::GetCapturedStderr();
  // Both writes fail, but the complaint is printed only on the first one.
  EXPECT_EQ(std::count(complaint.begin(), complaint.end(), '\n'), 1) << complaint;  // said once
  EXPECT_NE(complaint.find("cannot open log file"), std::string::npos) << complaint;
}

TEST_F(RegistryTest, LineLargerThanTheFileIsDropped) {
  // The options are file, 200-byte limit, 2 backups, a default maxAge, and compression. The
  // 300-character line plus its prefix is larger than the whole file limit, so it is refused.
  auto writer = std::make_shared<RotatingFileWriter>(RotationOptions{dir_ / "small.log", 200, 2, {}, true});
  Log* logger = Create(Quiet("small")).first;
  logger->SetWriter(writer);
  logger->Info("c", "%s", std::string(300, 'x'));
  logger->Info("c", "fits");
  writer->Close().Ignore();
  const std::string text = ReadFile(dir_ / "small.log");
  EXPECT_EQ(text.find("xxx"), std::string::npos);
  EXPECT_NE(text.find("fits"), std::string::npos);
}

TEST_F(RegistryTest, ArgumentThatLogsWhilePrinted) {
  Log* logger = Create(Quiet("nested", kInfo)).first;
  auto buffer = std::make_shared<BufferWriter>();
  logger->SetWriter(buffer);
  struct Chatty {
    Log* logger;
    void FormatTo(std::string& out, const FormatSpec&) const {
      logger->Info("inner", "printing");
      out += "chatty";
    }
  };
  // The argument logs through the same logger while it is being formatted. Both lines must come
  // out, so formatting must not hold anything the inner call needs.
  logger->Info("outer", "value %v", Chatty{logger});
  const std::string text = buffer->Text();
  EXPECT_NE(text.find(" inner log/registry_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find(": INFO   value chatty\n"), std::string::npos) << text;
}

TEST_F(RegistryTest, ArgumentThatThrowsLosesOnlyItsLine) {
  Log* logger = Create(Quiet("throwing", kInfo)).first;
  auto buffer = std::make_shared<BufferWriter>();
  logger->SetWriter(buffer);
  struct Throwing {
    void FormatTo(std::string&, const FormatSpec&) const { throw std::runtime_error("no"); }
  };
  // An exception thrown while formatting drops only that line, and the next call still writes.
  logger->Info("c", "value %v", Throwing{});
  logger->Info("c", "after");
  EXPECT_EQ(buffer->Text().find("value"), std::string::npos);
  EXPECT_NE(buffer->Text().find(": INFO   after\n"), std::string::npos);
}

TEST_F(RegistryTest, ExtremeLimitsAreHarmless) {
  Config config = Quiet("extreme");
  config.Destination = kFile;
  config.FileName = dir_ / "extreme.log";
  // Limits at the int maximum and a negative backup count must still let the line be written.
  config.MaxAge = 2147483647;
  config.MaxSize = 2147483647;
  config.MaxBackups = -3;
  Log* logger = Create(config).first;
  logger->Info("c", "written");
  logger->GetWriter()->Close().Ignore();
  EXPECT_NE(ReadFile(config.FileName).find("written"), std::string::npos);
}

TEST_F(RegistryTest, ConcurrentLinesStayWhole) {
  Log* logger = Create(Quiet("threads", kInfo)).first;
  auto buffer = std::make_shared<BufferWriter>();
  logger->SetWriter(buffer);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([logger, t] {
      // 4 threads times 500 lines gives the 2000 lines counted below.
      for (int i = 0; i < 500; ++i) logger->Info("ctx", "thread %d line %d end", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::istringstream lines(buffer->Text());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    ASSERT_TRUE(line.ends_with(" end") && line.find(": INFO   thread ") != std::string::npos) << line;
  EXPECT_EQ(count, 2000);
}

}  // namespace
}  // namespace kestrane::log
