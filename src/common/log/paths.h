// Lexical path helpers for the logger's own file names.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::log {

// The shortest lexically equivalent path: repeated separators, "." elements and "x/.." pairs
// removed; "." for an empty result.
std::string CleanPath(std::string_view path);

// The last element of `path` after removing trailing separators; "." for an empty path, "/"
// for a path of separators only.
std::string BaseName(std::string_view path);

// All but the last element of `path`, cleaned; "." when there is no directory part.
std::string DirName(std::string_view path);

// `dir` and `name` joined by one separator and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace kestrane::log
