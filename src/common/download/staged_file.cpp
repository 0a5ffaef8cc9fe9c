#include "common/download/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/os/replace.h"
#include "common/path/path.h"

namespace kestrane::download {

Result<StagedFile> StagedFile::Create(const std::string& destination) {
  Result<std::string> target = os::FinalTarget(destination);
  if (!target.ok()) return target.error();
  std::string pattern = path::JoinPath(path::DirName(*target), ".download-XXXXXX");
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return os::NewPathError("open", pattern, errno);
  // mkostemp makes the file private; a new downloaded file is created like any other.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return StagedFile(fd, std::move(pattern), destination, std::move(target).value());
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::exchange(other.path_, std::string())),
      destination_(std::move(other.destination_)),
      target_(std::move(other.target_)),
      size_(other.size_) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, std::string());
    destination_ = std::move(other.destination_);
    target_ = std::move(other.target_);
    size_ = other.size_;
  }
  return *this;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
  fd_ = -1;
  path_.clear();
}

Error StagedFile::Write(std::string_view bytes) {
  if (Error err = os::WriteAll(fd_, bytes, destination_)) return err;
  size_ += bytes.size();
  return nullptr;
}

Error StagedFile::Commit() {
  struct stat existing {};
  if (::stat(target_.c_str(), &existing) == 0) {
    // Renaming over a directory fails anyway; over a pipe or a device it would silently put a
    // plain file in its place.
    if (!S_ISREG(existing.st_mode)) return Errorf("write %s: not a regular file", destination_);
    // An executable stays executable, and a file stays its owner's.
    if (Error err = os::TakeOverAttributes(fd_, existing, destination_)) return err;
  } else if (errno != ENOENT) {
    return os::NewPathError("stat", destination_, errno);
  }
  if (::fsync(fd_) != 0) return os::NewPathError("sync", destination_, errno);
  if (::rename(path_.c_str(), target_.c_str()) != 0) return os::NewPathError("rename", destination_, errno);
  path_.clear();
  ::close(std::exchange(fd_, -1));
  // The rename itself survives a crash only once the folder is on disk; the file is in place
  // whatever that says.
  os::FlushFolder(path::DirName(target_)).Ignore();
  return nullptr;
}

}  // namespace kestrane::download
