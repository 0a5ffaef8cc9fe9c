// Lexical path handling: joining and cleaning without touching the file system.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::path {

// The shortest path equivalent to `path` by lexical processing alone: repeated separators
// become one, "." elements go, ".." removes the element before it (a ".." at the start of an
// absolute path is dropped), and a trailing separator goes. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// `a` and `b` joined with one separator and cleaned; an empty side is left out.
std::string JoinPath(std::string_view a, std::string_view b);

// Everything but the last element, cleaned: "/a/b" gives "/a", "b" gives ".", "/" gives "/".
std::string DirName(std::string_view path);

// The last element after trailing separators are removed: "/a/b/" gives "b", "" gives ".".
std::string BaseName(std::string_view path);

// True when the cleaned path `inner` is `root` itself or lies below it (both already cleaned).
bool IsWithin(std::string_view root, std::string_view inner);

}  // namespace kestrane::path
