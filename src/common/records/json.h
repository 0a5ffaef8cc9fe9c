// JSON decoding and encoding of records through their field tables.
//
// Decoding follows one rule set everywhere: a key matches a field's JSON key exactly first,
// then ignoring letter case; unknown keys are ignored; null leaves a field unchanged; lists are
// replaced whole; maps gain the decoded entries; a value of the wrong JSON type, or a number
// that does not fit the field, is a decode error that names the field.
//
// Types join decoding and encoding with free functions found by argument-dependent lookup:
//   Error JsonDecode(const nlohmann::json& j, T& out);
//   void JsonEncode(nlohmann::ordered_json& j, const T& value);
//
// This header pulls in nlohmann/json.hpp: include it from .cpp files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "common/text/text.h"

namespace kestrane::records {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace json_internal {

template <class T>
concept AdlDecode = requires(const Json& j, T& out) {
  { JsonDecode(j, out) } -> std::same_as<Error>;
};
template <class T>
concept AdlEncode = requires(OrderedJson& j, const T& v) { JsonEncode(j, v); };

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V>
struct IsStringMap<std::map<std::string, V>> : std::true_type {};
template <class V>
struct IsStringMap<std::unordered_map<std::string, V>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The JSON type name as decode errors show it.
const char* KindName(const Json& j);

Error TypeError(const Json& j, std::string_view type, std::string_view where);

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "float32" : "float64";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return sizeof(T) == 8 ? "int64" : "int";
  else if constexpr (std::is_integral_v<T>) return sizeof(T) == 8 ? "uint64" : "uint";
  else if constexpr (Record<T>) return RecordName<T>();
  else if constexpr (IsVector<T>::value) return "list";
  else if constexpr (IsStringMap<T>::value) return "map";
  else return "value";
}

Error DecodeTime(const Json& j, std::chrono::system_clock::time_point& out, std::string_view where);
void EncodeTime(OrderedJson& j, std::chrono::system_clock::time_point t);

}  // namespace json_internal

template <class T>
Error DecodeJson(const Json& j, T& out, std::string_view where = {});

template <class R>
  requires Record<R>
Error DecodeRecord(const Json& j, R& out, std::string_view where) {
  using namespace json_internal;
  if (!j.is_object()) return TypeError(j, RecordName<R>(), where);
  Error failure;
  for (auto it = j.begin(); it != j.end() && !failure; ++it) {
    const std::string& key = it.key();
    bool matched = false;
    // Exact key first; the case-insensitive pass runs only when no field has the exact key.
    ForEachField(out, [&](const auto& field, auto& value) {
      if (matched || failure || field.json != key) return;
      matched = true;
      failure = DecodeJson(it.value(), value, std::string(RecordName<R>()) + "." + key);
    });
    if (matched) continue;
    ForEachField(out, [&](const auto& field, auto& value) {
      if (matched || failure || !text::EqualFold(field.json, key)) return;
      matched = true;
      // A field whose exact key the object also holds takes that key's value, wherever the
      // variant sorts.
      if (j.contains(std::string(field.json))) return;
      failure = DecodeJson(it.value(), value, std::string(RecordName<R>()) + "." + key);
    });
  }
  return failure;
}

// Decodes `j` into `out`; `where` names the field for error messages.
template <class T>
Error DecodeJson(const Json& j, T& out, std::string_view where) {
  using namespace json_internal;
  if (j.is_null()) return nullptr;  // null leaves the value as it is
  if constexpr (AdlDecode<T>) {
    return JsonDecode(j, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, OrderedJson>) {
    out = OrderedJson(j);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return TypeError(j, "bool", where);
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Errorf("json: cannot unmarshal number %d into %s of type %s", v, where, TypeName<T>());
      out = static_cast<T>(v);
    } else if (j.is_number_integer()) {
      const auto v = j.get<std::int64_t>();
      if (v < 0 && (std::is_unsigned_v<T> || v < static_cast<std::int64_t>(std::numeric_limits<T>::min())))
        return Errorf("json: cannot unmarshal number %d into %s of type %s", v, where, TypeName<T>());
      if (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Errorf("json: cannot unmarshal number %d into %s of type %s", v, where, TypeName<T>());
      out = static_cast<T>(v);
    } else {
      return TypeError(j, TypeName<T>(), where);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return TypeError(j, TypeName<T>(), where);
    const double v = j.get<double>();
    // Converting a double that a narrower type cannot hold is undefined behaviour.
    if (v < static_cast<double>(std::numeric_limits<T>::lowest()) ||
        v > static_cast<double>(std::numeric_limits<T>::max()))
      return Errorf("json: cannot unmarshal number %v into %s of type %s", v, where, TypeName<T>());
    out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return TypeError(j, "string", where);
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    return DecodeTime(j, out, where);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value = out ? *out : typename T::value_type{};
    if (Error err = DecodeJson(j, value, where)) return err;
    out = std::move(value);
  } else if constexpr (Record<T>) {
    return DecodeRecord(j, out, where);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return TypeError(j, "list", where);
    T fresh;
    fresh.reserve(j.size());
    for (const auto& element : j) {
      typename T::value_type value{};
      if (Error err = DecodeJson(element, value, where)) return err;
      fresh.push_back(std::move(value));
    }
    out = std::move(fresh);
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return TypeError(j, "map", where);
    for (auto it = j.begin(); it != j.end(); ++it) {
      typename T::mapped_type value{};
      if (Error err = DecodeJson(it.value(), value, where)) return err;
      out[it.key()] = std::move(value);
    }
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
  return nullptr;
}

// Encodes a value; records become objects with their keys in field order.
template <class T>
void EncodeJson(OrderedJson& j, const T& v) {
  using namespace json_internal;
  if constexpr (AdlEncode<T>) {
    JsonEncode(j, v);
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, OrderedJson>) {
    j = OrderedJson(v);
  } else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>) {
    EncodeTime(j, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) EncodeJson(j, *v);
    else j = nullptr;
  } else if constexpr (Record<T>) {
    j = OrderedJson::object();
    ForEachField(v, [&](const auto& field, const auto& value) {
      EncodeJson(j[std::string(field.json)], value);
    });
  } else if constexpr (IsVector<T>::value) {
    j = OrderedJson::array();
    for (const auto& element : v) {
      OrderedJson e;
      EncodeJson(e, element);
      j.push_back(std::move(e));
    }
  } else if constexpr (IsStringMap<T>::value) {
    j = OrderedJson::object();
    std::map<std::string, const typename T::mapped_type*> sorted;
    for (const auto& [k, value] : v) sorted[k] = &value;
    for (const auto& [k, value] : sorted) EncodeJson(j[k], *value);
  } else {
    j = v;
  }
}

template <class T>
OrderedJson ToJson(const T& v) {
  OrderedJson j;
  EncodeJson(j, v);
  return j;
}

struct ParseOptions {
  // A key that an object holds twice is an error ("json: duplicate key \"a\""), for documents
  // that are written back and must not lose a member silently. Otherwise the last one counts.
  bool rejectDuplicateKeys = false;
  // The text holds a secret (a proxy password, say): a syntax error names the byte where it
  // was found, never the text read there, which the parser would otherwise quote.
  bool hideText = false;
};

// Parses the first JSON value of `text`. Deeply nested input (over 512 levels) is refused, not
// recursed into; so is invalid UTF-8.
Result<Json> ParseFirstValue(std::string_view text, const ParseOptions& options = {});

// Reads the first JSON value of `text` as ParseFirstValue does, failing with the same errors,
// but builds nothing: for readers that keep the text itself and need only know it is sound.
Error CheckFirstValue(std::string_view text, const ParseOptions& options = {});

// Parses `text` (only the first JSON value; the rest is not read) and decodes it into `out`.
// Invalid UTF-8 in strings is an error of the parse, never a crash.
template <class T>
Error DecodeJsonText(std::string_view text, T& out, const ParseOptions& options = {}) {
  Result<Json> parsed = ParseFirstValue(text, options);
  if (!parsed.ok()) return parsed.error();
  return DecodeJson(*parsed, out);
}

}  // namespace kestrane::records
