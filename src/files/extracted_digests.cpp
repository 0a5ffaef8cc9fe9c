#include "files/extracted_digests.h"

#include "files/path.h"

namespace kestrane::files {
namespace {

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

void ExtractedDigests::Record(const std::string& path, std::string digest, const struct stat& written) {
  files_[CleanPath(path)] = {std::move(digest), written.st_dev, written.st_ino, written.st_size, written.st_mtim,
                             written.st_ctim};
}

std::optional<std::string> ExtractedDigests::Find(const std::string& path) const {
  const auto found = files_.find(CleanPath(path));
  if (found == files_.end()) return std::nullopt;
  // The status-change time moves with every write, truncation or rename onto the path, and no
  // one but the kernel sets it: a file changed since the extraction does not pass for it.
  struct stat now {};
  const Written& then = found->second;
  if (::lstat(path.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != then.device ||
      now.st_ino != then.inode || now.st_size != then.size || !SameTime(now.st_mtim, then.modified) ||
      !SameTime(now.st_ctim, then.changed)) {
    return std::nullopt;
  }
  return then.digest;
}

}  // namespace kestrane::files
