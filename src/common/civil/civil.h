// Calendar dates and times of day, for the five time texts the program reads and writes (the
// status database's, the JSON records', the log line's, the rotated log file's and the
// formatter's): splitting a time into its UTC fields, reading fields digit by digit, checking
// them against the calendar and turning them back into a time the clock can hold.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrane::civil {

using Time = std::chrono::system_clock::time_point;

// A time in UTC, field by field.
struct Fields {
  int year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanos = 0;  // 0 to 999,999,999
};

Fields Split(Time time);
// The same for whole seconds since 1970, which may lie a little beyond what a time holds.
Fields SplitSeconds(std::int64_t seconds);

// The clock counts nanoseconds in 64 bits, about 292 years either side of 1970: whether a count
// of seconds since 1970 (plus any fraction) fits.
bool Representable(std::int64_t seconds);

// Which field is outside the calendar ("month", "day", "hour", "minute", "second"), checked in
// that order, or empty when the date and time exist. Fields are never normalised: a mistyped
// date is refused instead of becoming another one.
std::string_view FieldOutOfRange(int year, int month, int day, int hour, int minute, int second);

// The seconds since 1970 of fields that FieldOutOfRange accepts, at the UTC offset given.
std::int64_t EpochSeconds(int year, int month, int day, int hour, int minute, int second, int offsetSeconds = 0);

// Appends `value` in decimal, left-padded with zeros to at least `width` digits (at most 20).
void AppendPadded(std::string& out, std::uint64_t value, int width);

// Appends the date and time of day of `f` to the second, "2026-12-14 04:25:34" with the
// separators given: between the date's fields, between date and time, between the time's.
void AppendDateTime(std::string& out, const Fields& f, char dateSeparator, char between, char timeSeparator);

// Appends "." and the `digits` decimal digits of `value` without their trailing zeros; nothing
// when `value` is 0 ("1.5ms", "04:05.25Z", "04:05Z").
void AppendFraction(std::string& out, std::uint64_t value, int digits);

// A cursor over a time text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool Done() const { return pos_ == text_.size(); }
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool Accept(char c);
  // Exactly `count` decimal digits.
  bool Digits(int count, int& out);
  // One or more digits read as a fraction of a second; digits past the ninth are dropped.
  bool Fraction(std::int64_t& nanos);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace kestrane::civil
