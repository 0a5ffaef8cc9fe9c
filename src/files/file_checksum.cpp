/*
 * Checks and computes file digests and reads file sizes. ValidateFileChecksum picks a checksum
 * service by type name and hands it to Validate. Validate uses the extraction's SHA-256 record
 * while the file is unchanged and otherwise streams the file through an OpenFile descriptor.
 * FileChecksum always streams an MD5 digest, and failures there are logged instead of returned.
 */
#include "files/file_checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/log/log.h"
#include "common/os/error.h"
#include "files/path.h"

namespace kestrane::files {
namespace {

// The three leading %s take the category, subcategory and code, followed by the path and the
// cause.
constexpr std::string_view kUnableToRead =
    "%s | %s | %s : UnableToReadFile : Error Occurred while reading the file : %s & Error : %v";

// An open file descriptor that closes itself.
class OpenFile {
 public:
  // Opens without blocking, so that a named pipe with no writer cannot hang the run, and
  // refuses anything that is not a regular file or a directory.
  explicit OpenFile(const std::string& path) : error_(CheckPath(path)) {
    // A path with a NUL byte is refused before any open, and fd_ stays -1.
    if (error_) return;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      error_ = os::NewPathError("open", path, errno);
      return;
    }
    struct stat info {};
    // The status comes from the open descriptor, so the type checked is that of the file actually
    // opened; only then are O_NONBLOCK cleared and sequential read-ahead advised.
    if (::fstat(fd_, &info) != 0) {
      error_ = os::NewPathError("stat", path, errno);
    } else if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
      // The descriptor stays open on this error and is closed by the destructor; callers look at
      // error() before using fd().
      error_ = Errorf("open %s: not a regular file", path);
    } else {
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
      ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
  }
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int fd() const { return fd_; }
  const Error& error() const { return error_; }

 private:
  Error error_;
  int fd_ = -1;
};

// What the digest of the file at `path` says about `expected`: from the extraction's record of
// the file while it holds one, otherwise from the file's bytes.
checksum::Validation Validate(const checksum::Service& service, const std::string& path, std::string_view expected,
                              const checksum::Type& type, const ExtractedDigests* extracted) {
  // The record is consulted only for SHA-256, and Find gives none when the file has changed since
  // it was written.
  const std::optional<std::string> digest =
      extracted != nullptr && type == checksum::kSHA256 ? extracted->Find(path) : std::nullopt;
  checksum::Validation validation;
  if (digest) {
    validation = service.Check(*digest, expected);
  } else {
    const OpenFile file(path);
    if (file.error()) {
      // Any failure to open or stat the file is reported as FileSystem / FileNotFound.
      return {false, errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound,
                                         "KSChecksumValidationError", kUnableToRead, path, file.error())};
    }
    checksum::FdReader reader(file.fd(), path);
    validation = service.Validate(reader, expected);
  }
  // Only a validation that carries an error is rewrapped as Download / ChecksumValidationFailed;
  // otherwise the service's result is returned as it is.
  if (validation.error) {
    return {false, errors::Categorized(errors::Category::kDownload, errors::SubCategory::kChecksumValidationFailed,
                                       "KSChecksumValidationError",
                                       "%s | %s | %s : Checksum cannot be verified or Failed to download the checksum with Error : %v",
                                       validation.error)};
  }
  return validation;
}

}  // namespace

checksum::Validation ValidateFileChecksum(const std::string& path, std::string_view expected,
                                          std::string_view type_name, const ExtractedDigests* extracted) {
  if (expected.empty()) return {true, nullptr};
  if (type_name.empty()) type_name = "MD5";
  const checksum::Type type = checksum::GetType(type_name);
  const checksum::Service* service = checksum::GetService(type);
  // When GetService has nothing for the type, the result fails with NoValidatorError for the name
  // as given, after the MD5 default.
  if (service == nullptr) return {false, checksum::NoValidatorError(type_name)};
  return Validate(*service, path, expected, type, extracted);
}

std::string FileChecksum(std::string_view transaction_id, const std::string& path) {
  const OpenFile file(path);
  if (file.error()) {
    log::Get().Error(transaction_id, "ErrReadingFile :: ", kUnableToRead, "FileSystem", "FileNotFound",
                     "KSChecksumValidationError", path, file.error());
    // Failures give an empty string instead of an error, so callers must treat empty as no
    // checksum.
    return "";
  }
  checksum::FdReader reader(file.fd(), path);
  // The digest is MD5 here whatever type a package names.
  Result<std::string> digest = checksum::GetService(checksum::kMD5)->Calculate(reader);
  if (!digest.ok()) {
    log::Get().Error(transaction_id, "ErrChecksumCalculate :: ",
                     "%s | %s | %s : Checksum cannot be calculated or Failed to download the checksum with Error : %v",
                     "Download", "ChecksumValidationFailed", "KSChecksumValidationError", digest.error());
    return "";
  }
  return *digest;
}

std::int64_t FileSize(std::string_view transaction_id, const std::string& path) {
  // The size is read following links, so a link reports its target's size; a NUL path or a failed
  // stat gives 0, which looks the same as an empty file.
  if (Error refused = CheckPath(path)) {
    log::Get().Error(transaction_id, "ErrFileInfo :: ", "Size cannot be calculated due to Error : %v", refused);
    return 0;
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    log::Get().Error(transaction_id, "ErrFileInfo :: ", "Size cannot be calculated due to Error : %v",
                     os::NewPathError("stat", path, errno));
    return 0;
  }
  return static_cast<std::int64_t>(status.st_size);
}

}  // namespace kestrane::files
