#include "files/program_dir.h"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "files/path.h"
#include "settings/service_init.h"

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
  for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
    if (*element == name) return candidate;
    candidate = JoinPath(candidate, "..");
  }
  return "";
}

std::string ExecutableDirectory() {
  // The program's directory as the agent core started it: a link to the program elsewhere
  // still counts as the program in the agent tree.
  const std::string& started = settings::ServiceInitFactory::GetServiceInit().GetExecutablePath();
  if (!started.empty()) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(started, ec);
    if (!ec) return CleanPath(absolute.string());
  }
  std::string target(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return "";
  target.resize(static_cast<std::size_t>(length));
  return DirName(target);
}

}  // namespace kestrane::files
