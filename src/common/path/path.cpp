/*
 * Normalises slash-separated paths as plain text, without touching the file system. CleanPath
 * splits on '/' and rebuilds a normal form. JoinPath and DirName build on CleanPath, while
 * BaseName and IsWithin read the text directly. IsWithin relies on both arguments having already
 * come through CleanPath.
 */
#include "common/path/path.h"

#include <vector>

namespace kestrane::path {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  std::size_t leading_dots = 0;  // ".." elements a relative path cannot resolve
  std::size_t pos = 0;
  // The loop also runs at pos == size, so a trailing '/' yields one last empty element, which is
  // skipped like "//".
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // On a rooted path a ".." with nothing before it is dropped: "/../a" gives "/a". On a
      // relative path it is counted and kept: "../../a" stays "../../a".
      if (!kept.empty()) kept.pop_back();
      else if (!rooted) ++leading_dots;
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < leading_dots; ++i) {
    // A separator goes in except at the very start and right after the root "/".
    if (!out.empty() && out.back() != '/') out += '/';
    out += "..";
  }
  for (const std::string_view element : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += element;
  }
  // Elements that all cancel, as in "a/..", leave "", which is reported as ".".
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Both sides empty gives the empty string, not ".".
  if (a.empty()) return b.empty() ? std::string() : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" cleans to "/" rather than to an empty string.
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsWithin(std::string_view root, std::string_view inner) {
  if (inner == root) return true;
  if (root == "/") return inner.starts_with('/');
  if (root == ".") return inner != ".." && !inner.starts_with("../") && !inner.starts_with('/');
  // The separator check stops "/ab" from counting as inside "/a".
  return inner.size() > root.size() && inner.starts_with(root) && inner[root.size()] == '/';
}

}  // namespace kestrane::path
