#include "common/log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log/file_io.h"
#include "common/log/paths.h"

namespace kestrane::log {

RotatingFileWriter::RotatingFileWriter(RotationOptions options) : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() { closeFile(); }

Error RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::int64_t>(bytes.size());
  if (length > options_.maxBytes)
    return Errorf("write length %d exceeds maximum file size %d", length, options_.maxBytes);
  if (fd_ < 0) {
    if (Error err = openExistingOrNew(length)) return err;
  } else if (size_ + length > options_.maxBytes) {
    if (Error err = rotate()) return err;
  }
  Error err = WriteAll(fd_, bytes);
  if (!err) size_ += length;
  return err;
}

Error RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  closeFile();
  return nullptr;
}

void RotatingFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Error RotatingFileWriter::openExistingOrNew(std::int64_t writeLength) {
  struct stat info {};
  if (::stat(options_.fileName.c_str(), &info) != 0) return openNew();
  if (info.st_size + writeLength > options_.maxBytes) return rotate();
  const int fd = ::open(options_.fileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = info.st_size;
  return nullptr;
}

Error RotatingFileWriter::openNew() {
  const std::string dir = DirName(options_.fileName);
  if (Error err = MakeDirectories(dir, 0744)) return err;
  const int fd = ::open(options_.fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("can't open new logfile: %s", std::strerror(errno));
  fd_ = fd;
  size_ = 0;
  return nullptr;
}

Error RotatingFileWriter::rotate() {
  closeFile();
  return openNew();
}

}  // namespace kestrane::log
