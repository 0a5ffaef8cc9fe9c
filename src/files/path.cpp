/*
 * Refuses any path holding a NUL byte, and resolves a path that passes to the file the system
 * reaches through os::FinalTarget.
 */
#include "files/path.h"

#include "common/os/replace.h"

namespace kestrane::files {

Error CheckPath(std::string_view path) {
  // A null Error means the path passed the check.
  if (path.find('\0') == std::string_view::npos) return nullptr;
  return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational, "KSInvalidPathError",
                             "%s | %s | %s : Refusing the path %q, it holds a NUL byte", path);
}

Result<std::string> ResolvePath(const std::string& path) {
  if (Error err = CheckPath(path)) return err;
  return os::FinalTarget(path);
}

}  // namespace kestrane::files
