// A file written under a temporary name beside the file it will replace and moved into place
// only when it is whole, so that a reader, a crash or a full disk never meets half a file at the
// destination and a failed download leaves the file it would have replaced untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::download {

class StagedFile {
 public:
  // A new empty temporary file that will replace `destination`, whose folder must exist. A
  // destination reached through symbolic links is replaced where the last link points, and the
  // links stay; the temporary file lies in that folder, so that the rename is atomic.
  static Result<StagedFile> Create(const std::string& destination);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  // Appends `bytes`; an error names the destination for the reader of the log.
  Error Write(std::string_view bytes);

  // Puts the file in place: it takes over the permission bits and owner of the file it replaces
  // (a new file is readable by all, like any file the program creates), is flushed to disk and
  // renamed over the target; then the folder is flushed. A target that is not a regular file
  // is refused rather than replaced.
  Error Commit();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  StagedFile(int fd, std::string path, std::string destination, std::string target)
      : fd_(fd), path_(std::move(path)), destination_(std::move(destination)), target_(std::move(target)) {}
  void Discard();

  int fd_ = -1;
  std::string path_;         // the temporary file; empty once committed
  std::string destination_;  // as the caller named it, for messages
  std::string target_;       // the file that the rename replaces
  std::uint64_t size_ = 0;
};

}  // namespace kestrane::download
