// The SHA-256 digests of the files an extraction wrote, taken from the bytes as they went to
// disk. A signed package names the digest of every file it reads, and each file is checked
// before it is used; with these, that check compares two digests instead of reading the file
// a second time.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

namespace kestrane::files {

class ExtractedDigests {
 public:
  // Notes that the file at `path` was written with the lower-case hexadecimal SHA-256 digest
  // `digest`; `written` is its status once written (fstat of the descriptor written through).
  void Record(const std::string& path, std::string digest, const struct stat& written);

  // The digest of the file at `path` as the extraction wrote it, when it is still that file:
  // the same regular file (not a link), with the same size and the same modification and
  // status-change times. Otherwise none, and the caller reads the file.
  std::optional<std::string> Find(const std::string& path) const;

 private:
  struct Written {
    std::string digest;
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
  };
  std::map<std::string, Written> files_;  // by cleaned path
};

}  // namespace kestrane::files
