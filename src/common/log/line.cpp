#include "common/log/line.h"

#include <chrono>

namespace kestrane::log {

void AppendPadded(std::string& out, std::uint64_t value, int width) {
  char scratch[20];
  int at = sizeof(scratch);
  do {
    scratch[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (at > 0 && static_cast<int>(sizeof(scratch)) - at < width) scratch[--at] = '0';
  out.append(scratch + at, sizeof(scratch) - at);
}

namespace {

// "2026/12/14 04:25:34." for one second since the epoch.
struct SecondsText {
  std::int64_t second = INT64_MIN;
  std::string text;
};

void FormatSeconds(SecondsText& cache, std::int64_t second) {
  using namespace std::chrono;
  const std::int64_t day = second >= 0 ? second / 86400 : (second - 86399) / 86400;
  const std::int64_t inDay = second - day * 86400;
  const year_month_day date{sys_days{days{day}}};
  const int year = static_cast<int>(date.year());
  std::string& t = cache.text;
  t.clear();
  if (year < 0) t += '-';
  AppendPadded(t, static_cast<std::uint64_t>(year < 0 ? -year : year), 4);
  t += '/';
  AppendPadded(t, static_cast<unsigned>(date.month()), 2);
  t += '/';
  AppendPadded(t, static_cast<unsigned>(date.day()), 2);
  t += ' ';
  AppendPadded(t, static_cast<std::uint64_t>(inDay / 3600), 2);
  t += ':';
  AppendPadded(t, static_cast<std::uint64_t>(inDay / 60 % 60), 2);
  t += ':';
  AppendPadded(t, static_cast<std::uint64_t>(inDay % 60), 2);
  t += '.';
  cache.second = second;
}

}  // namespace

void AppendTime(std::string& out, clock::Time time) {
  thread_local SecondsText cache;
  const std::int64_t micros =
      std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count();
  const std::int64_t second = micros >= 0 ? micros / 1000000 : (micros - 999999) / 1000000;
  if (second != cache.second) FormatSeconds(cache, second);
  out += cache.text;
  AppendPadded(out, static_cast<std::uint64_t>(micros - second * 1000000), 6);
}

std::string_view ShortFileName(std::string_view path) {
  if (path.empty()) return "????";
  int slashes = 0;
  for (size_t i = path.size() - 1; i > 0; --i) {
    if (path[i] == '/' && ++slashes == 2) return path.substr(i + 1);
  }
  return path;
}

void AppendLineHeader(std::string& out, clock::Time time, std::string_view host,
                      std::string_view service, std::string_view context,
                      const std::source_location& caller, const LogLevel& level) {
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
