/*
 * Creates a uniquely named folder with mkdtemp below a parent, or /tmp when the parent is empty.
 * On destruction it gives the owner access again to the folder and to the subfolders the walk
 * reaches, then removes the whole tree, ignoring every error so the destructor never throws.
 */
#include "tests/support/scoped_temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrane::testing {

ScopedTempDir::ScopedTempDir(const std::string& parent) {
  // For parent "/work" the pattern is "/work/kestrane-test-XXXXXX". mkdtemp replaces the six X
  // characters in place, which is why the buffer behind pattern.data() must be writable.
  std::string pattern = (parent.empty() ? std::string("/tmp") : parent) + "/kestrane-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // Tests take permissions away to provoke failures; folders must be opened again to be removed.
  ::chmod(path_.c_str(), 0700);
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinked folders are skipped, so chmod never reaches through a link to a target outside the
    // tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::File(std::string_view name) const { return (path_ / name).string(); }

}  // namespace kestrane::testing
