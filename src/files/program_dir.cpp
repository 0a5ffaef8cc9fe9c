/*
 * Finds the nearest ancestor directory with a given name by string work alone, adding ".." once
 * for each element it passes.
 */
#include "files/program_dir.h"

#include <vector>

#include "files/path.h"

namespace kestrane::files {

std::string GetDirectoryPath(std::string_view path, std::string_view name) {
  if (path.empty()) return "";
  const std::string parent = DirName(path);
  std::vector<std::string_view> elements;
  std::string_view rest = parent;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    elements.push_back(rest.substr(0, slash));
  }
  elements.push_back(rest);
  std::string candidate = parent;
  // For path "/a/b/c/f" and name "b": the elements are "", "a", "b", "c"; "c" misses, so ".." is
  // joined once, then "b" matches and that candidate is returned.
  for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
    if (*element == name) return candidate;
    candidate = JoinPath(candidate, "..");
  }
  return "";
}

}  // namespace kestrane::files
