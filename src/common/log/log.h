// The logger: a process-wide registry of named loggers, each writing one text line per event
//
//   2026/12/14 04:25:34.123456 host platform-kestrane <context> run/driver.cpp:42: INFO   message
//
// to a rotating file, standard output, standard error or nowhere. Call sites stay plain:
//
//   log::Get().Info(txID, "copied %s to %s", from, to);
//   log::Get().Error(txID, "KSFileCopyError", ": unable to copy %s, Error : %v", from, err);
//
// The caller's file and line come from the call site (SourceLocation). A call below the
// logger's level returns before anything is formatted.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/error.h"
#include "common/format/format.h"
#include "common/log/config.h"
#include "common/log/levels.h"
#include "common/log/source_location.h"
#include "common/log/writer.h"

namespace kestrane::log {

// A format string together with the place it was written: the location defaults to the call
// site of whatever takes a FormatAt parameter.
struct FormatAt {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& format, SourceLocation caller = SourceLocation::current())
      : text(format), caller(caller) {}

  std::string_view text;
  SourceLocation caller;
};

// What every module logs through. Lines are written whole, with one call to the writer, so lines
// from several threads never interleave. Logging never fails from the caller's point of view.
class Log {
 public:
  virtual ~Log() = default;

  // One line at the given level; the message is Sprintf(format, args...). The WithLevel forms
  // report `caller` instead of the call site: a routine that logs on behalf of its own caller
  // takes a SourceLocation defaulted to current() and passes it on.
  template <class... A>
  void Debug(std::string_view context, FormatAt format, const A&... args) {
    emit(kDebug, context, format.caller, {}, format.text, args...);
  }
  template <class... A>
  void DebugWithLevel(std::string_view context, SourceLocation caller, FormatAt format,
                      const A&... args) {
    emit(kDebug, context, caller, {}, format.text, args...);
  }
  // Error and Fatal put the error code and one blank in front of the message. Fatal only writes
  // a line; ending the program is the caller's decision.
  template <class... A>
  void Error(std::string_view context, std::string_view code, FormatAt format, const A&... args) {
    emit(kError, context, format.caller, code, format.text, args...);
  }
  template <class... A>
  void ErrorWithLevel(std::string_view context, SourceLocation caller, std::string_view code,
                      FormatAt format, const A&... args) {
    emit(kError, context, caller, code, format.text, args...);
  }
  template <class... A>
  void Fatal(std::string_view context, std::string_view code, FormatAt format, const A&... args) {
    emit(kFatal, context, format.caller, code, format.text, args...);
  }
  template <class... A>
  void FatalWithLevel(std::string_view context, SourceLocation caller, std::string_view code,
                      FormatAt format, const A&... args) {
    emit(kFatal, context, caller, code, format.text, args...);
  }
  template <class... A>
  void Info(std::string_view context, FormatAt format, const A&... args) {
    emit(kInfo, context, format.caller, {}, format.text, args...);
  }
  template <class... A>
  void InfoWithLevel(std::string_view context, SourceLocation caller, FormatAt format,
                     const A&... args) {
    emit(kInfo, context, caller, {}, format.text, args...);
  }
  template <class... A>
  void Trace(std::string_view context, FormatAt format, const A&... args) {
    emit(kTrace, context, format.caller, {}, format.text, args...);
  }
  template <class... A>
  void TraceWithLevel(std::string_view context, SourceLocation caller, FormatAt format,
                      const A&... args) {
    emit(kTrace, context, caller, {}, format.text, args...);
  }
  template <class... A>
  void Warn(std::string_view context, FormatAt format, const A&... args) {
    emit(kWarn, context, format.caller, {}, format.text, args...);
  }
  template <class... A>
  void WarnWithLevel(std::string_view context, SourceLocation caller, FormatAt format,
                     const A&... args) {
    emit(kWarn, context, caller, {}, format.text, args...);
  }

  // True when a line at `level` would be written: lets a caller skip costly preparation.
  bool Enabled(const LogLevel& level) const {
    return level.order <= threshold_.load(std::memory_order_relaxed);
  }

  // The configured level; INFO when it was never set.
  virtual LogLevel GetLogLevel() const = 0;

  // The writer lines currently go to.
  virtual std::shared_ptr<WriteCloser> GetWriter() const = 0;

  // Closes the current writer and sends every later line to `writer` (never closed by the
  // logger). Safe while other threads log.
  virtual void SetWriter(std::shared_ptr<Writer> writer) = 0;

 protected:
  // The order of the highest level written; below every level when nothing would be written.
  std::atomic<int> threshold_{kInfo.order};

 private:
  template <class... A>
  void emit(const LogLevel& level, std::string_view context, const SourceLocation& caller,
            std::string_view code, std::string_view format, const A&... args) {
    if (!Enabled(level)) return;
    const std::array<format_internal::Arg, sizeof...(A)> list{format_internal::MakeArg(args)...};
    output(level, context, caller, code, format, list);
  }

  // Builds the line and hands it to the writer.
  virtual void output(const LogLevel& level, std::string_view context,
                      const SourceLocation& caller, std::string_view code,
                      std::string_view format, std::span<const format_internal::Arg> args) = 0;
};

// The name of the logger every process starts with; it writes nowhere.
inline constexpr std::string_view kDiscardLoggerName = "Discard-Logger";

// Registers a logger under config.name() and selects its writer. When that name is taken,
// returns the registered logger with the error "LoggerAlreadyInitialized for name :: <name> and
// File :: <file>" and changes nothing. The logger lives until the process ends.
std::pair<Log*, kestrane::Error> Create(const Config& config);

// Gives the logger registered under config.name() the new settings and a new writer (the old
// one is closed); the host name stays. Creates the logger when the name is not registered.
// REQUIRES: no other thread logs through that logger meanwhile (start-up calls it before any
// other task runs).
std::pair<Log*, kestrane::Error> Update(const Config& config);

// The logger registered under `name` (empty: the process name). The process name's logger is
// created with default settings on first use. Any other unknown name is a programming error:
// it is reported on standard error and the discarding logger is returned, so logging goes on.
Log& GetViaName(std::string_view name);

// The logger of the process name; GetViaName("") without the lookup cost after the first call.
Log& Get();

// Tests only: drops every logger, leaving only "Discard-Logger", and forgets the cached host
// name. References to dropped loggers dangle.
void ResetForTest();

}  // namespace kestrane::log
