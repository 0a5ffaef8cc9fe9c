#include "files/path.h"

namespace kestrane::files {

Error CheckPath(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return nullptr;
  return Errorf("%s | %s | %s : Refusing the path %q, it holds a NUL byte", "Internal", "Operational",
                "KSInvalidPathError", path);
}

}  // namespace kestrane::files
