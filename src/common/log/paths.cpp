/*
 * Lexical path helpers that only rearrange text and never touch the file system. JoinPath and
 * DirName both return their result through CleanPath, so their output is always normalized.
 */
#include "common/log/paths.h"

#include <vector>

namespace kestrane::log {

// Splits the path on "/" and keeps a stack of elements: "." and empty elements are skipped, and
// ".." pops the previous element. For example "a//b/./../c" becomes "a/c". A leading ".." is kept
// on a relative path ("../../a" stays as it is) and dropped on a rooted one ("/../x" gives "/x").
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string DirName(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The trailing separator is kept before cleaning, so "/agent" gives "/" rather than an empty
  // string.
  return CleanPath(path.substr(0, slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return CleanPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

}  // namespace kestrane::log
