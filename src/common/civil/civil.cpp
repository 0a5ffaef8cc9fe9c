/*
 * Converts between clock times and UTC calendar fields, and writes and reads the digits of time
 * texts. Split and SplitSeconds round toward the past so that times before 1970 fall on the right
 * day, then let the standard calendar name that day. EpochSeconds turns fields that
 * FieldOutOfRange accepts back into seconds.
 */
#include "common/civil/civil.h"

#include <algorithm>

namespace kestrane::civil {

Fields Split(Time time) {
  // In integers: near the earliest instant a time holds, whole seconds rounded down do not fit
  // back into nanoseconds.
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  std::int64_t seconds = ns / 1'000'000'000, nanos = ns % 1'000'000'000;
  // C++ division truncates toward zero, and this turns it into flooring: ns = -1 first gives
  // seconds 0 and nanos -1, then seconds -1 and nanos 999,999,999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  Fields f = SplitSeconds(seconds);
  f.nanos = nanos;
  return f;
}

Fields SplitSeconds(std::int64_t seconds) {
  using namespace std::chrono;
  std::int64_t day = seconds / 86400, inDay = seconds % 86400;
  // The same flooring for days: seconds = -1 gives day -1 with 86,399 seconds in it, which is
  // 1969-12-31 23:59:59.
  if (inDay < 0) {
    inDay += 86400;
    --day;
  }
  const year_month_day date{sys_days{days{day}}};
  return Fields{static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()),
                static_cast<int>(inDay / 3600),
                static_cast<int>(inDay / 60 % 60),
                static_cast<int>(inDay % 60),
                0};
}

bool Representable(std::int64_t seconds) {
  // One second short of the clock's limit, so that a fraction still fits.
  constexpr std::int64_t kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count() - 1;
  // The limit is 9,223,372,035 s, so that count plus 999,999,999 ns still stays below
  // nanoseconds::max(), about 9,223,372,036.85 s.
  return seconds >= -kLimit && seconds <= kLimit;
}

std::string_view FieldOutOfRange(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  if (month < 1 || month > 12) return "month";
  // The day is tested against 1 while it is still an int, so a negative day is refused before the
  // cast to unsigned; ok() then checks it against the month and leap years, so 2023-02-29 gives
  // "day" and 2024-02-29 passes.
  if (day < 1 || !year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                 std::chrono::day(static_cast<unsigned>(day))}
                      .ok())
    return "day";
  if (hour < 0 || hour > 23) return "hour";
  if (minute < 0 || minute > 59) return "minute";
  if (second < 0 || second > 59) return "second";
  return {};
}

std::int64_t EpochSeconds(int year, int month, int day, int hour, int minute, int second, int offsetSeconds) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // The day count is widened to 64 bits before the multiply. For example, 1970-01-02 01:00:00 at
  // offset 3600 gives 86,400 + 3,600 - 3,600 = 86,400.
  return static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 +
         second - offsetSeconds;
}

void AppendPadded(std::string& out, std::uint64_t value, int width) {
  // One append: the log writes a time in front of every line.
  char scratch[20];
  // Digits are written backwards from the end of the buffer, and 20 places hold the largest 64-bit
  // value.
  int at = sizeof(scratch);
  do {
    scratch[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (at > 0 && static_cast<int>(sizeof(scratch)) - at < width) scratch[--at] = '0';
  out.append(scratch + at, sizeof(scratch) - at);
}

void AppendDateTime(std::string& out, const Fields& f, char dateSeparator, char between, char timeSeparator) {
  // A negative year prints as 0000.
  AppendPadded(out, static_cast<std::uint64_t>(std::max(0, f.year)), 4);
  out += dateSeparator;
  AppendPadded(out, f.month, 2);
  out += dateSeparator;
  AppendPadded(out, f.day, 2);
  out += between;
  AppendPadded(out, static_cast<std::uint64_t>(f.hour), 2);
  out += timeSeparator;
  AppendPadded(out, static_cast<std::uint64_t>(f.minute), 2);
  out += timeSeparator;
  AppendPadded(out, static_cast<std::uint64_t>(f.second), 2);
}

void AppendFraction(std::string& out, std::uint64_t value, int digits) {
  char buffer[20];
  bool any = false;
  int n = 0;
  // Digits are taken from the low end, and zeros are dropped until the first nonzero digit. So
  // 250,000,000 at 9 digits prints ".25", and 5 prints ".000000005".
  for (int i = 0; i < digits; ++i) {
    const int d = static_cast<int>(value % 10);
    value /= 10;
    if (d != 0 || any) {
      buffer[n++] = static_cast<char>('0' + d);
      any = true;
    }
  }
  if (!any) return;
  out += '.';
  while (n > 0) out += buffer[--n];
}

bool Scanner::Accept(char c) {
  if (!Peek(c)) return false;
  ++pos_;
  return true;
}

bool Scanner::Digits(int count, int& out) {
  // On failure neither `out` nor the position changes.
  if (text_.size() - pos_ < static_cast<size_t>(count)) return false;
  int value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text_[pos_ + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  pos_ += count;
  return true;
}

bool Scanner::Fraction(std::int64_t& nanos) {
  int digits = 0;
  std::int64_t value = 0;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
    // Digits past the ninth are read over but not added. Fewer than nine are scaled up below, so
    // "25" becomes 250,000,000 ns.
    if (digits < 9) value = value * 10 + (text_[pos_] - '0');
    ++digits;
    ++pos_;
  }
  if (digits == 0) return false;
  for (int d = std::min(digits, 9); d < 9; ++d) value *= 10;
  nanos = value;
  return true;
}

}  // namespace kestrane::civil
