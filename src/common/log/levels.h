// Log levels and destinations: small constant values with a fixed JSON text each.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/format/format.h"

namespace kestrane::log {

// A log level. `order` ranks levels for filtering, `name` is the six-character label printed in
// every line, `value` is the JSON text (quotes included). A level whose `name` is empty was never
// set and counts as INFO wherever a level is read.
struct LogLevel {
  int order = 0;
  std::string_view name;
  std::string_view value;

  // "INFO", "DEBUG", ...; an unset level prints as INFO.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
  friend constexpr bool operator==(const LogLevel&, const LogLevel&) = default;
};

inline constexpr LogLevel kOff{0, "OFF   ", "\"OFF\""};
inline constexpr LogLevel kFatal{10, "FATAL ", "\"FATAL\""};
inline constexpr LogLevel kError{20, "ERROR ", "\"ERROR\""};
inline constexpr LogLevel kWarn{30, "WARN  ", "\"WARN\""};
inline constexpr LogLevel kInfo{40, "INFO  ", "\"INFO\""};
inline constexpr LogLevel kDebug{50, "DEBUG ", "\"DEBUG\""};
inline constexpr LogLevel kTrace{60, "TRACE ", "\"TRACE\""};

// The level in force: `level` itself, or INFO when it was never set.
constexpr const LogLevel& EffectiveLevel(const LogLevel& level) {
  return level.name.empty() ? kInfo : level;
}

// Where a logger's lines go. `value` is the JSON text (quotes included).
struct Destination {
  int order = 0;
  std::string_view value;

  // "FILE", "STDOUT", ...; a destination outside the table prints as FILE.
  void FormatTo(std::string& out, const FormatSpec& spec) const;
  friend constexpr bool operator==(const Destination&, const Destination&) = default;
};

inline constexpr Destination kFile{1, "\"FILE\""};
inline constexpr Destination kStdout{2, "\"STDOUT\""};
inline constexpr Destination kStderr{3, "\"STDERR\""};
inline constexpr Destination kDiscard{4, "\"DISCARD\""};

// The level or destination whose JSON text equals `token` after trimming surrounding white space
// and upper-casing; INFO (FILE) for anything else. Never fails.
LogLevel ParseLogLevel(std::string_view token);
Destination ParseDestination(std::string_view token);

// JSON hooks found by records/json.h through argument-dependent lookup. They are templates over
// the JSON type so that this header needs no JSON include; log_json.cpp instantiates them for
// nlohmann::json and nlohmann::ordered_json. Reading never fails: anything that is not one of the
// JSON texts above (compared without regard to letter case) becomes INFO or FILE. Writing gives
// a JSON string holding the name ("INFO"); unset values are written as INFO and FILE.
template <class Json>
Error JsonDecode(const Json& j, LogLevel& out);
template <class Json>
void JsonEncode(Json& j, const LogLevel& level);
template <class Json>
Error JsonDecode(const Json& j, Destination& out);
template <class Json>
void JsonEncode(Json& j, const Destination& destination);

}  // namespace kestrane::log
