// Reading and writing the configuration documents that the merge works on.
//
// Pulls in nlohmann/json.hpp through merge.h: include it from .cpp files only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "operators/config/merge.h"

namespace kestrane::operators {

// Decodes the JSON object in the file at `path` (cleaned) into `map`. Fails, leaving `map` as
// it was, when the file cannot be read (missing, a directory, over the JSON layer's size
// limit), holds no JSON value, is not valid JSON (invalid UTF-8, nesting over 512 levels, a key
// that an object holds twice) or holds another kind of value than an object. Text after the
// first value is not read; a pipe reads as empty rather than blocking.
Error parseJSONFileImpl(const std::string& path, JSONMap& map);
inline std::function<decltype(parseJSONFileImpl)> ParseJSONFile = parseJSONFileImpl;

// Replaces the file at `path` with `map` in the configuration form: one tab of indent per
// level, keys sorted, "<", ">" and "&" as \u003c, \u003e and \u0026, a line feed at the end.
// The write is crash-safe (files::WriteFileAtomically): on failure the file is unchanged.
Error writeJSONFileImpl(const std::string& path, const JSONMap& map);
inline std::function<decltype(writeJSONFileImpl)> WriteJSONFile = writeJSONFileImpl;

// The text writeJSONFileImpl writes for `map`.
std::string ConfigFileText(const JSONMap& map);

struct ConfigMaps {
  JSONMap target;
  JSONMap delta;
};

// Parses the target file, then the delta file, each into a fresh object. A failure names the
// file: "KSConfigOperationError : Config operation Parse File for <path> Failed. Error:- ...".
Result<ConfigMaps> parseConfigFilesImpl(const std::string& deltaPath, const std::string& targetPath);
inline std::function<decltype(parseConfigFilesImpl)> ParseConfigFiles = parseConfigFilesImpl;

// The body of both modes' MergeMaps: parse both files, merge, write the target back. The
// merge's own error comes back unchanged; a failed write is "KSConfigOperationError : Config
// operation Write File for <path> Failed. Error:- ...".
// What MergeConfigFiles writes to the target, as text; writes nothing. Fails as it does.
Result<std::string> MergedConfigText(const std::string& deltaPath, const std::string& targetPath,
                                     const IMergeMode& mode, std::string_view modeName);

Error MergeConfigFiles(const std::string& deltaPath, const std::string& targetPath, const IMergeMode& mode,
                       std::string_view modeName);

}  // namespace kestrane::operators
