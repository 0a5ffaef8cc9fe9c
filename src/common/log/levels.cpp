/*
 * Maps log levels and destinations to and from their JSON texts by scanning fixed tables. Text
 * that matches no entry parses as INFO or FILE. A destination absent from the table prints as
 * FILE, and an unset level prints as INFO.
 */
#include "common/log/levels.h"

#include <array>
#include <cctype>

#include "common/text/text.h"

namespace kestrane::log {
namespace {

// Parsing tries the entries in this order and takes the first match.
constexpr std::array kLevels{kOff, kFatal, kError, kWarn, kInfo, kDebug, kTrace};
constexpr std::array kDestinations{kFile, kStdout, kStderr, kDiscard};

// The JSON text without its quotes: "INFO" for "\"INFO\"".
std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    return value.substr(1, value.size() - 2);
  return value;
}

// Only `token` is upper-cased, so `upper` must already be upper case. Because parsing passes the
// quoted value, "\"info\"" matches kInfo but a bare info does not.
bool EqualsUpper(std::string_view token, std::string_view upper) {
  if (token.size() != upper.size()) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(token[i])) != upper[i]) return false;
  }
  return true;
}

}  // namespace

void LogLevel::FormatTo(std::string& out, const FormatSpec&) const {
  // An unset level has an empty name, so EffectiveLevel turns it into INFO.
  out += Unquoted(EffectiveLevel(*this).value);
}

void Destination::FormatTo(std::string& out, const FormatSpec&) const {
  for (const Destination& known : kDestinations) {
    // The comparison covers both order and value, so an order paired with the wrong text prints as
    // FILE.
    if (known == *this) {
      out += Unquoted(value);
      return;
    }
  }
  out += Unquoted(kFile.value);
}

LogLevel ParseLogLevel(std::string_view token) {
  token = text::TrimSpace(token);
  for (const LogLevel& level : kLevels) {
    if (EqualsUpper(token, level.value)) return level;
  }
  return kInfo;
}

Destination ParseDestination(std::string_view token) {
  token = text::TrimSpace(token);
  for (const Destination& destination : kDestinations) {
    if (EqualsUpper(token, destination.value)) return destination;
  }
  return kFile;
}

}  // namespace kestrane::log
