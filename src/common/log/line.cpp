/*
 * Writes the fixed start of each log line: local date and time to the microsecond, then host,
 * service, context, the caller's short file name and line, and the six-character level label. The
 * date-and-second text is cached per thread and rebuilt only when the second changes.
 */
#include "common/log/line.h"

#include <chrono>

#include "common/civil/civil.h"

namespace kestrane::log {

using civil::AppendPadded;

namespace {

// "2026/12/14 04:25:34." for one second since the epoch.
struct SecondsText {
  // No real second equals INT64_MIN, so the first call always formats.
  std::int64_t second = INT64_MIN;
  std::string text;
};

void FormatSeconds(SecondsText& cache, std::int64_t second) {
  const civil::Fields f = civil::SplitSeconds(second);
  std::string& t = cache.text;
  t.clear();
  civil::AppendDateTime(t, f, '/', ' ', ':');
  t += '.';
  cache.second = second;
}

}  // namespace

void AppendTime(std::string& out, clock::Time time) {
  thread_local SecondsText cache;
  const std::int64_t micros =
      std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  // This rounds toward minus infinity. For micros = -1 it gives second -1, and the fraction
  // written below is 999999.
  const std::int64_t second = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
  if (second != cache.second) FormatSeconds(cache, second);
  out += cache.text;
  AppendPadded(out, static_cast<std::uint64_t>(micros - second * 1000000), 6);
}

std::string_view ShortFileName(std::string_view path) {
  if (path.empty()) return "????";
  int slashes = 0;
  // The loop stops before index 0, so a leading slash is never counted. "/src/common/log/line.cpp"
  // gives "log/line.cpp", and a path with fewer slashes is returned whole.
  for (size_t i = path.size() - 1; i > 0; --i) {
    if (path[i] == '/' && ++slashes == 2) return path.substr(i + 1);
  }
  return path;
}

void AppendLineHeader(std::string& out, clock::Time time, std::string_view host,
                      std::string_view service, std::string_view context,
                      const SourceLocation& caller, const LogLevel& level) {
  AppendTime(out, time);
  out += ' ';
  out += host;
  out += ' ';
  out += service;
  out += ' ';
  out += context;
  out += ' ';
  const char* file = caller.file_name();
  out += ShortFileName(file != nullptr ? std::string_view(file) : std::string_view());
  out += ':';
  AppendPadded(out, caller.line(), 0);
  out += ':';
  out += ' ';
  out += EffectiveLevel(level).name;
  out += ' ';
}

}  // namespace kestrane::log
