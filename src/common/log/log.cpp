#include "common/log/log.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "common/clock/clock.h"
#include "common/log/line.h"
#include "common/log/log_internal.h"
#include "common/log/process_info.h"
#include "common/log/rotating_writer.h"

namespace kestrane::log {
namespace {

constexpr int kDefaultMaxSizeMB = 20;
constexpr int kDefaultMaxAgeDays = 30;
constexpr int kDefaultMaxBackups = 5;
constexpr int kNothingWritten = -1;

constexpr int kMaxAgeDaysLimit = 36500;  // keeps "now minus the age" within the clock's range
constexpr size_t kKeptLineCapacity = 64 * 1024;

// Each thread assembles its lines in one reused buffer.
struct LineBuffer {
  std::string text;
  bool lent = false;
};
thread_local LineBuffer threadLine;

// Lends the thread's line buffer, or a buffer of its own to a line started while another is
// being assembled on the same thread (an argument whose printing logs).
class LineBufferLease {
 public:
  LineBufferLease() : reused_(!threadLine.lent) {
    threadLine.lent = true;
    text().clear();
  }
  ~LineBufferLease() {
    if (!reused_) return;
    if (threadLine.text.capacity() > kKeptLineCapacity) std::string().swap(threadLine.text);
    threadLine.lent = false;
  }
  LineBufferLease(const LineBufferLease&) = delete;
  LineBufferLease& operator=(const LineBufferLease&) = delete;

  std::string& text() { return reused_ ? threadLine.text : own_; }

 private:
  const bool reused_;
  std::string own_;
};

class LoggerImpl final : public Log {
 public:
  LoggerImpl(Config config, std::string host) : config_(std::move(config)), host_(std::move(host)) {
    std::lock_guard lock(mu_);
    setOutput();
  }

  ~LoggerImpl() override {
    if (writer_) writer_->Close().Ignore();
  }

  // Takes new settings and a new writer; the host name stays.
  // REQUIRES: no other thread logs through this logger meanwhile.
  void reconfigure(Config config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
    setOutput();
  }

  LogLevel GetLogLevel() const override {
    std::lock_guard lock(mu_);
    return EffectiveLevel(config_.LogLevel);
  }

  std::shared_ptr<WriteCloser> GetWriter() const override {
    std::lock_guard lock(mu_);
    return writer_;
  }

  void SetWriter(std::shared_ptr<Writer> writer) override {
    std::lock_guard lock(mu_);
    if (writer_) writer_->Close().Ignore();
    writer_ = NopCloser(std::move(writer));
    threshold_.store(EffectiveLevel(config_.LogLevel).order, std::memory_order_relaxed);
  }

 private:
  void output(const LogLevel& level, std::string_view context, const SourceLocation& caller,
              std::string_view code, std::string_view format,
              std::span<const format_internal::Arg> args) override {
    try {
      LineBufferLease lease;
      std::string& line = lease.text();
      AppendLineHeader(line, clock::Now(), host_, config_.ServiceName, context, caller, level);
      const size_t header = line.size();
      // An error line always has its code and a blank, also when the code is empty.
      if (!code.empty() || level == kError || level == kFatal) {
        line += code;  // as it stands: a code is never read as a format
        line += ' ';
      }
      format_internal::FormatInto(line, format, args);
      if (line.size() == header || line.back() != '\n') line += '\n';
      std::lock_guard lock(mu_);
      if (writer_) writer_->Write(line).Ignore();  // logging never fails its caller
    } catch (...) {
      // Out of memory, or an argument whose printing threw: the line is lost, the caller goes on.
    }
  }

  // Fills in the size defaults and picks the writer the destination names.
  // REQUIRES: mu_ held.
  void setOutput() {
    if (writer_) writer_->Close().Ignore();
    writer_.reset();
    config_.serviceName();
    if (config_.MaxSize < 1) config_.MaxSize = kDefaultMaxSizeMB;
    if (config_.MaxAge < 1) config_.MaxAge = kDefaultMaxAgeDays;
    if (config_.MaxBackups < 1) config_.MaxBackups = kDefaultMaxBackups;
    if (config_.Destination.order < 1 || config_.Destination.order > 4) config_.Destination = kFile;

    int threshold = EffectiveLevel(config_.LogLevel).order;
    if (config_.Destination == kStdout) {
      writer_ = NopCloser(StdoutWriter());
    } else if (config_.Destination == kStderr) {
      writer_ = NopCloser(StderrWriter());
    } else if (config_.Destination == kFile) {
      RotationOptions options;
      options.fileName = config_.fileName();
      options.maxBytes = static_cast<std::int64_t>(config_.MaxSize) * 1024 * 1024;
      options.maxBackups = config_.MaxBackups;
      options.maxAge = std::chrono::hours(24) * std::min(config_.MaxAge, kMaxAgeDaysLimit);
      options.compress = true;
      writer_ = std::make_shared<RotatingFileWriter>(std::move(options));
    } else {
      // Nothing would be written, so nothing needs formatting either.
      writer_ = NopCloser(DiscardWriter());
      threshold = kNothingWritten;
    }
    threshold_.store(threshold, std::memory_order_relaxed);
  }

  mutable std::mutex mu_;  // guards writer_ and config_ changes
  Config config_;
  const std::string host_;
  std::shared_ptr<WriteCloser> writer_;
};

// The registry. Never destroyed, so that loggers stay usable while static objects are torn down.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<LoggerImpl>, std::less<>> loggers;
};

std::unique_ptr<LoggerImpl> NewLogger(Config config) {
  if (config.Filler.empty()) config.Filler = "-";
  std::string host = HostName(config.Filler);
  return std::make_unique<LoggerImpl>(std::move(config), std::move(host));
}

void AddDiscardLogger(Registry& registry) {
  Config config;
  config.Name = kDiscardLoggerName;
  config.Destination = kDiscard;
  registry.loggers.emplace(config.Name, NewLogger(config));
}

Registry& TheRegistry() {
  static Registry* registry = [] {
    auto* r = new Registry;
    AddDiscardLogger(*r);
    return r;
  }();
  return *registry;
}

// What Get() returns, once looked up. Registered loggers are never removed, so the pointer stays
// valid; it is dropped when the process name changes.
std::atomic<Log*> processLogger{nullptr};

// REQUIRES: registry.mu held and no logger registered under config.name().
Log* Register(Registry& registry, Config config) {
  const std::string name = config.name();
  auto [it, added] = registry.loggers.emplace(name, NewLogger(std::move(config)));
  return it->second.get();
}

}  // namespace

std::pair<Log*, kestrane::Error> Create(const Config& config) {
  Config copy = config;
  const std::string& name = copy.name();
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.loggers.find(name); it != registry.loggers.end()) {
    return {it->second.get(), Errorf("LoggerAlreadyInitialized for name :: %s and File :: %s", name,
                                     copy.fileName())};
  }
  return {Register(registry, std::move(copy)), nullptr};
}

std::pair<Log*, kestrane::Error> Update(const Config& config) {
  Config copy = config;
  const std::string name = copy.name();
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.loggers.find(name); it != registry.loggers.end()) {
    it->second->reconfigure(std::move(copy));
    return {it->second.get(), nullptr};
  }
  return {Register(registry, std::move(copy)), nullptr};
}

Log& GetViaName(std::string_view name) {
  const std::string process = ProcessName();
  if (name.empty()) name = process;
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.loggers.find(name); it != registry.loggers.end()) return *it->second;
  if (name == process) {
    Config config;
    config.Name = process;
    return *Register(registry, std::move(config));
  }
  std::fprintf(stderr, "%s\n", Sprintf("logger with Name: %s does not exist", name).c_str());
  return *registry.loggers.find(kDiscardLoggerName)->second;
}

Log& Get() {
  if (Log* cached = processLogger.load(std::memory_order_acquire)) return *cached;
  Log& logger = GetViaName({});
  processLogger.store(&logger, std::memory_order_release);
  return logger;
}

void ForgetProcessLogger() { processLogger.store(nullptr, std::memory_order_release); }

void ResetForTest() {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  ForgetProcessLogger();
  registry.loggers.clear();
  AddDiscardLogger(registry);
  ForgetHostName();
}

}  // namespace kestrane::log
