// The reading templates of the JSON file layer. Pulls in nlohmann/json.hpp: include it from
// .cpp files only.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/errors/exception.h"
#include "common/json/json.h"
#include "common/records/json.h"

namespace kestrane::json {
namespace json_internal {

// Shared tail of ReadFile and ReadString: check the target, parse the first value, then either
// move it into a nlohmann::json target or decode it into a record.
template <class T>
Error DecodeBytes(std::string_view bytes, T* target, bool hideText) {
  if (target == nullptr) return errors::New(std::string(kNotAPointerOrNil));
  nlohmann::json value;
  // A text without a value or with a syntax error returns here, before the target is touched.
  if (Error err = ParseStream(bytes, value, hideText)) return err;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    *target = std::move(value);
  } else if (Error err = records::DecodeJson(value, *target)) {
    return DeserializeFailure(std::move(err));
  }
  return nullptr;
}

}  // namespace json_internal

template <class T>
Error DeserializerJSON::ReadFile(T* target, const std::string& path) const {
  if (path.empty()) return errors::New(std::string(kEmptyFilePath));
  Result<std::string> bytes = json_internal::ReadFileBytes(path);
  // The read failure already holds its coded error, so it is passed on unchanged.
  if (!bytes.ok()) return bytes.error();
  return json_internal::DecodeBytes(*bytes, target, hideText);
}

template <class T>
Error DeserializerJSON::ReadString(T* target, std::string_view text) const {
  if (text.empty()) return errors::New(std::string(kBlankString));
  return json_internal::DecodeBytes(text, target, hideText);
}

}  // namespace kestrane::json
