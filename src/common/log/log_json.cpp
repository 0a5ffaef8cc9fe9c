// JSON forms of levels and destinations, instantiated for the two nlohmann JSON types.
#include <nlohmann/json.hpp>

#include "common/log/levels.h"

namespace kestrane::log {
namespace {

// The raw JSON token of a string value, quotes included. Only strings can match a level or
// destination text, so any other value gets a token that matches nothing.
template <class Json>
std::string RawToken(const Json& j) {
  if (!j.is_string()) return {};
  std::string token = "\"";
  token += j.template get_ref<const std::string&>();
  token += '"';
  return token;
}

}  // namespace

template <class Json>
Error JsonDecode(const Json& j, LogLevel& out) {
  out = ParseLogLevel(RawToken(j));
  return nullptr;
}

template <class Json>
void JsonEncode(Json& j, const LogLevel& level) {
  j = ToString(level);
}

template <class Json>
Error JsonDecode(const Json& j, Destination& out) {
  out = ParseDestination(RawToken(j));
  return nullptr;
}

template <class Json>
void JsonEncode(Json& j, const Destination& destination) {
  j = ToString(destination);
}

template Error JsonDecode(const nlohmann::json&, LogLevel&);
template Error JsonDecode(const nlohmann::ordered_json&, LogLevel&);
template void JsonEncode(nlohmann::json&, const LogLevel&);
template void JsonEncode(nlohmann::ordered_json&, const LogLevel&);
template Error JsonDecode(const nlohmann::json&, Destination&);
template Error JsonDecode(const nlohmann::ordered_json&, Destination&);
template void JsonEncode(nlohmann::json&, const Destination&);
template void JsonEncode(nlohmann::ordered_json&, const Destination&);

}  // namespace kestrane::log
