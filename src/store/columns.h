// Values as they cross into and out of SQLite: what a field binds to a placeholder, how a
// column of a result row reads into a field, and which field values count as "not set".
//
// A field type joins with three functions found by argument-dependent lookup:
//   Value ToValue(const T&);                  what Set writes
//   Error ScanColumn(const Column&, T&);      how a row reads
//   bool IsZero(const T&);                    fields that Set leaves alone (default: == T{})
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "common/clock/clock.h"
#include "common/errors/error.h"

struct sqlite3_stmt;

namespace kestrane::store {

// Bytes stored with SQLite's BLOB storage class.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

// SQLite's storage classes.
enum class Kind { kNull, kInteger, kFloat, kText, kBlob };

// One column of the current row of a statement. Valid until the statement steps again.
class Column {
 public:
  Column(sqlite3_stmt* statement, int index) : statement_(statement), index_(index) {}

  int Index() const { return index_; }
  std::string_view Name() const;
  Kind kind() const;
  std::int64_t Integer() const;
  double Float() const;
  // The value as text or bytes; numbers in SQLite's text form. Empty for NULL.
  std::string_view Text() const;

 private:
  sqlite3_stmt* statement_;
  int index_;
};

// Timestamps are written as "2006-01-02 15:04:05.999999999+00:00": trailing zeros of the
// fraction dropped, no fraction at all when it is zero.
std::string FormatTimestamp(clock::Time time);

// Reads "YYYY-MM-DD[ T]HH:MM[:SS[.fraction]][zone]" and a bare date; the zone is "Z" or
// "+HH:MM" / "-HH:MM", UTC when absent. Instants outside what clock::Time holds (before 1678
// or after 2261, such as the year-1 "zero time" other programs write) read as the zero time.
Result<clock::Time> ParseTimestamp(std::string_view text);

Value ToValue(const std::string& value);
Value ToValue(bool value);
Value ToValue(clock::Time value);
template <std::integral T>
  requires(!std::same_as<T, bool>)
Value ToValue(T value) {
  return static_cast<std::int64_t>(value);
}

// NULL reads as the empty value of each type.
Error ScanColumn(const Column& column, std::string& out);
Error ScanColumn(const Column& column, bool& out);
Error ScanColumn(const Column& column, clock::Time& out);
Error ScanColumn(const Column& column, std::int64_t& out);
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t>)
Error ScanColumn(const Column& column, T& out) {
  std::int64_t wide = 0;
  if (Error err = ScanColumn(column, wide)) return err;
  const bool below = wide < 0 && (std::is_unsigned_v<T> || wide < static_cast<std::int64_t>(std::numeric_limits<T>::min()));
  const bool above = wide > 0 && static_cast<std::uint64_t>(wide) > static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (below || above)
    return Errorf("value %d does not fit the field", wide);
  out = static_cast<T>(wide);
  return nullptr;
}

template <class T>
bool IsZero(const T& value) {
  return value == T{};
}

}  // namespace kestrane::store
