/*
 * Reads the columns of a SQLite result row and converts them to and from field types. A Column
 * holds a statement and an index and asks the sqlite3_column_* functions about the current row, so
 * it is only meaningful while the statement stays on that row. ToValue turns a field into a Value
 * to bind. ScanColumn reads a column into a field, choosing its path by the column's storage
 * class. Timestamps are written as UTC text by FormatTimestamp and read back by ParseTimestamp,
 * which ScanColumn uses for text columns; integer columns read as Unix seconds or milliseconds.
 */
#include "store/columns.h"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include "common/civil/civil.h"

namespace kestrane::store {

std::string_view Column::Name() const {
  const char* name = sqlite3_column_name(statement_, index_);
  // A null name from SQLite gives an empty view rather than a view built from a null pointer.
  return name ? std::string_view(name) : std::string_view();
}

Kind Column::kind() const {
  // Any type code other than the four listed, SQLITE_NULL included, reads as kNull.
  switch (sqlite3_column_type(statement_, index_)) {
    case SQLITE_INTEGER: return Kind::kInteger;
    case SQLITE_FLOAT: return Kind::kFloat;
    case SQLITE_TEXT: return Kind::kText;
    case SQLITE_BLOB: return Kind::kBlob;
    default: return Kind::kNull;
  }
}

std::int64_t Column::Integer() const { return sqlite3_column_int64(statement_, index_); }

double Column::Float() const { return sqlite3_column_double(statement_, index_); }

std::string_view Column::Text() const {
  // The pointer first, then the size: that order keeps the pointer valid.
  const auto* data = kind() == Kind::kBlob ? static_cast<const char*>(sqlite3_column_blob(statement_, index_))
                                           : reinterpret_cast<const char*>(sqlite3_column_text(statement_, index_));
  // Taken after the pointer, the size is the byte count of the form the pointer was converted to.
  const int size = sqlite3_column_bytes(statement_, index_);
  // A NULL column gives a null pointer; that, an empty text and an empty blob all read as an empty
  // view.
  if (data == nullptr || size <= 0) return {};
  return std::string_view(data, static_cast<size_t>(size));
}

// --- timestamps ---------------------------------------------------------------------------

std::string FormatTimestamp(clock::Time time) {
  const civil::Fields f = civil::Split(time);
  std::string out;
  civil::AppendDateTime(out, f, '-', ' ', ':');
  // Width 9 keeps the fraction at nanosecond precision.
  civil::AppendFraction(out, static_cast<std::uint64_t>(f.nanos), 9);
  // The fields come from clock::Time directly, so the offset written is always zero.
  out += "+00:00";
  return out;
}

Result<clock::Time> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  // Built once up front and returned by every failing check below.
  const Error invalid = Errorf("cannot read %q as a timestamp", text);
  civil::Scanner in(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  std::int64_t nanos = 0;
  int offsetSeconds = 0;
  // The date is required; a bare "2024-03-05" skips the time block and reads as midnight UTC.
  if (!in.Digits(4, y) || !in.Accept('-') || !in.Digits(2, mo) || !in.Accept('-') || !in.Digits(2, d)) return invalid;
  if (!in.Done()) {
    if (!in.Accept(' ') && !in.Accept('T')) return invalid;
    if (!in.Digits(2, h) || !in.Accept(':') || !in.Digits(2, mi)) return invalid;
    // Seconds are optional, and a fraction is only read after seconds, so "12:30.5" fails at Done.
    if (in.Accept(':')) {
      if (!in.Digits(2, s)) return invalid;
      if (in.Accept('.') && !in.Fraction(nanos)) return invalid;
    }
    // A consumed 'Z' means UTC, as does text with no zone at all; only a sign starts an offset.
    if (!in.Accept('Z') && (in.Peek('+') || in.Peek('-'))) {
      // The comma expression consumes the '+' and yields 1.
      const int sign = in.Accept('-') ? -1 : (in.Accept('+'), 1);
      int zh = 0, zm = 0;
      if (!in.Digits(2, zh) || !in.Accept(':') || !in.Digits(2, zm) || zh > 23 || zm > 59) return invalid;
      // For example, "-05:30" gives -(5*3600 + 30*60) = -19800.
      offsetSeconds = sign * (zh * 3600 + zm * 60);
    }
    if (!in.Done()) return invalid;
  }
  // A non-empty result names a field out of range, such as month 13.
  if (!civil::FieldOutOfRange(y, mo, d, h, mi, s).empty()) return invalid;
  const std::int64_t seconds = civil::EpochSeconds(y, mo, d, h, mi, s, offsetSeconds);
  // An instant clock::Time cannot hold reads as the zero time without an error.
  if (!civil::Representable(seconds)) return clock::Time{};
  return clock::Time{} + duration_cast<clock::Duration>(std::chrono::seconds(seconds)) + nanoseconds(nanos);
}

// --- plain field types --------------------------------------------------------------------

Value ToValue(const std::string& value) { return value; }
Value ToValue(bool value) { return std::int64_t{value ? 1 : 0}; }
Value ToValue(clock::Time value) { return FormatTimestamp(value); }

Error ScanColumn(const Column& column, std::string& out) {
  // Any storage class is accepted: NULL gives "", numbers give SQLite's text form, so this never
  // fails.
  out.assign(column.Text());
  return nullptr;
}

Error ScanColumn(const Column& column, std::int64_t& out) {
  switch (column.kind()) {
    case Kind::kNull: out = 0; return nullptr;
    case Kind::kInteger: out = column.Integer(); return nullptr;
    // Floats are refused, even whole ones such as 3.0.
    case Kind::kFloat: break;
    case Kind::kText:
    case Kind::kBlob: {
      const std::string_view text = column.Text();
      const char* first = text.data();
      const char* last = text.data() + text.size();
      // from_chars takes no leading '+', so it is skipped here; "+42" reads as 42, and "+" alone
      // leaves nothing and fails.
      if (first != last && *first == '+') ++first;
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(first, last, value);
      // The whole text must be consumed and non-empty: "12 " and "" fail, and a value beyond 64
      // bits fails through ec.
      if (ec == std::errc() && end == last && first != last) {
        out = value;
        return nullptr;
      }
      break;
    }
  }
  return Errorf("cannot read %q as an integer", column.Text());
}

Error ScanColumn(const Column& column, bool& out) {
  switch (column.kind()) {
    case Kind::kNull: out = false; return nullptr;
    // Any non-zero integer is true, -1 included.
    case Kind::kInteger: out = column.Integer() != 0; return nullptr;
    case Kind::kFloat: break;
    case Kind::kText:
    case Kind::kBlob: {
      // Only exact matches count; "yes", " true" and "TRUE " all fail.
      static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::array<std::string_view, 6> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
      const std::string_view text = column.Text();
      // The comma expression sets out and then returns a null error.
      for (auto t : kTrue) if (text == t) return out = true, nullptr;
      for (auto f : kFalse) if (text == f) return out = false, nullptr;
      break;
    }
  }
  return Errorf("cannot read %q as a boolean", column.Text());
}

Error ScanColumn(const Column& column, clock::Time& out) {
  switch (column.kind()) {
    case Kind::kNull: out = clock::Time{}; return nullptr;
    case Kind::kInteger: {
      // Unix seconds, or milliseconds when too large to be seconds.
      const std::int64_t value = column.Integer();
      // 1'000'000'000'000 separates the two: 1700000000000 is read as milliseconds (1700000000 s),
      // while 1700000000 is read as seconds.
      const bool millis = value > 1'000'000'000'000 || value < -1'000'000'000'000;
      const std::int64_t seconds = millis ? value / 1000 : value;
      // Out-of-range instants become the zero time, and the read still succeeds.
      if (!civil::Representable(seconds)) {
        out = clock::Time{};
      } else {
        out = clock::Time{} + (millis ? clock::Duration(std::chrono::milliseconds(value))
                                      : clock::Duration(std::chrono::seconds(value)));
      }
      return nullptr;
    }
    case Kind::kText: {
      Result<clock::Time> parsed = ParseTimestamp(column.Text());
      if (!parsed.ok()) return parsed.error();
      out = *parsed;
      return nullptr;
    }
    // Blobs and floats are refused.
    default: return Errorf("cannot read %q as a timestamp", column.Text());
  }
}

}  // namespace kestrane::store
