#include "common/download/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os/error.h"
#include "common/os/fd.h"

namespace kestrane::download {
namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<StagedFile> StagedFile::Create(const std::string& folder) {
  std::string pattern = folder + "/.download-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return os::NewPathError("open", pattern, errno);
  // mkostemp makes the file private; a downloaded file is created like any other.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  return StagedFile(fd, std::move(pattern));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {
  other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::exchange(other.path_, std::string());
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

Error StagedFile::Write(std::string_view bytes, const std::string& destination) {
  if (Error err = os::WriteAll(fd_, bytes, destination)) return err;
  size_ += bytes.size();
  return nullptr;
}

Error StagedFile::Commit(const std::string& destination) {
  if (::fsync(fd_) != 0) return os::NewPathError("sync", destination, errno);
  if (::rename(path_.c_str(), destination.c_str()) != 0) return os::NewPathError("rename", destination, errno);
  path_.clear();
  ::close(std::exchange(fd_, -1));
  // The rename itself survives a crash only once the folder is on disk.
  const int folder = ::open(FolderOf(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return nullptr;
}

}  // namespace kestrane::download
