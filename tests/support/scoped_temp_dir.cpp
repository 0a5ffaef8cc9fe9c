#include "tests/support/scoped_temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace kestrane::testing {

ScopedTempDir::ScopedTempDir() {
  std::string pattern = "/tmp/kestrane-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // A test may have taken the write permission away to provoke a failure.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScopedTempDir::File(std::string_view name) const { return (path_ / name).string(); }

}  // namespace kestrane::testing
