// Reading and writing the configuration documents that the merge works on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "operators/config/merge.h"

namespace kestrane::operators {

// A JSON object as the merge holds it: a lazy tree, and the texts its raw parts point into
// (the file it was read from, and the delta's once delta values are merged in).
struct JSONMap {
  // Reads `text` as a configuration object: one JSON value, blanks around it allowed. Fails
  // when there is none, when it is not valid JSON (invalid UTF-8, nesting over 512 levels, a
  // key that an object holds twice), when anything follows it, or when it is another kind of
  // value than an object: the file is written back from what is read, and must lose nothing.
  // The map keeps the text.
  static Result<JSONMap> Parse(std::string text);

  PartialDoc& doc() { return **root.intoDoc(); }

  LazyNode root{"{}"};  // an object
  std::vector<std::shared_ptr<const std::string>> texts;
};

// Decodes the JSON object in the file at `path` (cleaned) into `map` (see JSONMap::Parse).
// Fails, leaving `map` as it was, when the file cannot be read (missing, a directory, over
// the JSON layer's size limit) or does not parse. A pipe reads as empty rather than blocking.
Error ParseJSONFile(const std::string& path, JSONMap& map);

// Replaces the file at `path` with `map` in the configuration form: one tab of indent per
// level, keys sorted, "<", ">" and "&" as \u003c, \u003e and \u0026, a line feed at the end.
// Every scalar is written as a JSON library would write the value it reads from the text:
// integers that 64 bits hold exactly, other numbers through a double (jsonpatch::ScalarForm).
// The write is crash-safe (files::WriteFileAtomically): on failure the file is unchanged.
// Takes the map, so that the texts it holds are freed as soon as the new text is made.
Error WriteJSONFile(const std::string& path, JSONMap map);

// The text WriteJSONFile writes for `map`.
std::string ConfigFileText(const JSONMap& map);

struct ConfigMaps {
  JSONMap target;
  JSONMap delta;
};

// Parses the target file, then the delta file, each into a fresh object. A failure names the
// file: "KSConfigOperationError : Config operation Parse File for <path> Failed. Error:- ...".
Result<ConfigMaps> ParseConfigFiles(const std::string& deltaPath, const std::string& targetPath);

// What MergeConfigFiles writes to the target, as text; writes nothing. Fails as it does.
Result<std::string> MergedConfigText(const std::string& deltaPath, const std::string& targetPath,
                                     const IMergeMode& mode, std::string_view modeName);

// The body of both modes' MergeMaps: parse both files, merge, write the target back. The
// target's links are resolved once (files::ResolvePath), and the file read is the file
// written. The merge's own error comes back unchanged; a failed write is
// "KSConfigOperationError : Config operation Write File for <path> Failed. Error:- ...".
Error MergeConfigFiles(const std::string& deltaPath, const std::string& targetPath, const IMergeMode& mode,
                       std::string_view modeName);

}  // namespace kestrane::operators
