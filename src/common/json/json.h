// The JSON file layer: reads JSON files and texts into records, writes values as indented
// JSON, and turns every failure into a coded error (errors::Exception) whose code names it.
//
// This header is light. Callers that read include common/json/json_file.h (from .cpp files
// only), which defines the reading templates.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors/codes.h"
#include "common/errors/error.h"

namespace kestrane::json {

// The error codes of this layer; each failure is an Exception with one of them.
inline constexpr std::string_view kEmptyFilePath = "JSONEmptyFilePath";
inline constexpr std::string_view kFileNotFound = "JSONFileNotFound";
inline constexpr std::string_view kFilePermissionDenied = "JSONFilePermissionDenied";
inline constexpr std::string_view kInvalidFilePathOrUnableToRead = "JSONInvalidFilePathOrUnableToRead";
inline constexpr std::string_view kBlankString = "JSONBlankString";
inline constexpr std::string_view kNotAPointerOrNil = "JSONNotAPointerOrNil";
inline constexpr std::string_view kInvalidStream = "JSONInvalidStream";
inline constexpr std::string_view kFailedToDeserialize = "JSONFailedToDeserialize";
inline constexpr std::string_view kFileCreateError = "ErrJSONFileCreateError";
inline constexpr std::string_view kFailedToSerialize = "ErrJSONFailedToSerialize";
inline constexpr std::string_view kFlushData = "ErrFlushData";

// Files larger than this are refused rather than read: every reader here keeps the whole
// document in memory, and a runaway file must not exhaust it.
inline constexpr std::size_t kMaxFileSize = std::size_t{64} << 20;

// Reads the first JSON value of a file or a text into a target: a record with a field table
// (decoded by the rules of common/records/json.h) or a nlohmann::json. Text after the first
// value is not read. A failed read leaves the target as far as decoding got. Stateless and
// safe to use from any thread.
class DeserializerJSON {
 public:
  // Fills *target from the file at `path`. Fails with JSONEmptyFilePath for an empty path;
  // JSONFileNotFound, JSONFilePermissionDenied or JSONInvalidFilePathOrUnableToRead (a
  // directory, an I/O error, a file over kMaxFileSize) when reading fails, wrapping the
  // file-system error; JSONNotAPointerOrNil for a null target; JSONInvalidStream when the
  // file holds no JSON value; JSONFailedToDeserialize, wrapping the decoder's error, when the
  // value does not parse or does not fit the target.
  template <class T>
  Error ReadFile(T* target, const std::string& path) const;

  // Fills *target from `text`. Fails with JSONBlankString for an empty text, otherwise as
  // ReadFile does after reading the file.
  template <class T>
  Error ReadString(T* target, std::string_view text) const;

  // The text holds a secret (the program configuration holds the proxy password): a syntax
  // error names where it was found, never the text read there.
  bool hideText = false;
};

// Writes values as JSON: three blanks of indent per level, "<", ">", "&", U+2028 and U+2029
// escaped as \u003c, \u003e, \u0026, \u2028, \u2029, a line feed at the end. Invalid UTF-8
// in strings is replaced by U+FFFD. Stateless and safe to use from any thread.
class SerializerJSON {
 public:
  // Writes `value` to `writer`. Fails with ErrJSONFailedToSerialize when encoding or the
  // stream fails.
  Error Write(std::ostream& writer, const nlohmann::ordered_json& value) const;

  // Creates `path` (or truncates it; mode 0666 before the umask) and writes `value` into it.
  // Fails with JSONEmptyFilePath for an empty path, ErrJSONFileCreateError wrapping the
  // file-system error when the file cannot be created, ErrJSONFailedToSerialize when writing
  // fails.
  Error WriteFile(const std::string& path, const nlohmann::ordered_json& value) const;

  // The bytes of `value` as Write produces them.
  Result<std::string> WriteByteStream(const nlohmann::ordered_json& value) const;
};

// Hands out the reader and the writer.
class FactoryJSONImpl {
 public:
  DeserializerJSON GetDeserializerJSON() const { return {}; }
  SerializerJSON GetSerializerJSON() const { return {}; }
};

// The (main, sub) error categories of a ReadFile failure: ("FileSystem", "AccessDenied") for
// JSONFilePermissionDenied, ("FileSystem", "FileNotFound") for JSONFileNotFound, otherwise
// ("Internal", "Operational").
std::pair<errors::Category, errors::SubCategory> DetermineJsonDeserializeErrors(const Error& error);

// `text` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD, as the
// programs that write and read these files do: one Latin-1 byte must not make a whole
// configuration unreadable. What is not JSON stays not JSON.
std::string ReplaceInvalidUTF8(std::string_view text);

namespace json_internal {

// The bytes of the file at `path` (non-empty), or the coded read failure.
Result<std::string> ReadFileBytes(const std::string& path);

// Parses the first JSON value of `bytes` into `out`; JSONInvalidStream when there is none,
// JSONFailedToDeserialize when it does not parse.
Error ParseStream(std::string_view bytes, nlohmann::json& out, bool hideText = false);

// A decoding failure as JSONFailedToDeserialize.
Error DeserializeFailure(Error cause);

}  // namespace json_internal
}  // namespace kestrane::json
