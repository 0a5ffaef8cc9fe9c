// A file written under a temporary name in its destination folder and moved into place only
// when it is whole, so that a reader, a crash or a full disk never meets half a file at the
// destination and a failed download leaves the file it would have replaced untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::download {

class StagedFile {
 public:
  // A new empty temporary file in `folder` (which must exist), readable by all like a file
  // the program creates.
  static Result<StagedFile> Create(const std::string& folder);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~StagedFile();

  // Appends `bytes`; the error names `destination` for the reader of the log.
  Error Write(std::string_view bytes, const std::string& destination);

  // Flushes the file to disk, renames it to `destination` (same folder) and flushes the folder.
  Error Commit(const std::string& destination);

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::uint64_t size() const { return size_; }

 private:
  StagedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Discard();

  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
};

}  // namespace kestrane::download
