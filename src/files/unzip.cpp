#include "files/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>


#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <vector>

#include "common/checksum/checksum.h"
#include "common/checksum/digest_worker.h"
#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "files/directory_walker.h"
#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/os/space.h"
#include "files/path.h"
#include "files/zip_layout.h"
#include "settings/config.h"

namespace kestrane::files {
namespace {

// The buffers of an extraction are sized for large entries but left as they come from the
// allocator, not zero-filled: a page is touched only when data passes through it. Zero-filled,
// they would cost every run 768 KB, and once the allocator keeps them in its heap after the
// first package, that memory stays resident for the rest of the run.
constexpr std::size_t kCopyChunk = 512 * 1024;
constexpr mode_t kDefaultFileMode = 0666;

// Windows archivers record MS-DOS attributes instead of Unix modes.
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosDirectory = 0x10;

Error DirectoryError(const std::string& path, const Error& cause) {
  return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "KSCreateDirError",
                             "%s | %s |%s : failed to create the directory %s;error %v", path, cause);
}

// What the archive records about one entry.
struct EntryInfo {
  std::string name;
  bool directory = false;
  mode_t mode = kDefaultFileMode;
};

EntryInfo DescribeEntry(zip_t* archive, zip_uint64_t index, const char* name) {
  EntryInfo info;
  info.name = name;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0) {
    // The archivers of macOS record Unix modes as well.
    if (system == ZIP_OPSYS_UNIX || system == ZIP_OPSYS_OS_X) {
      const mode_t unix_mode = attributes >> 16;
      // A package must not plant set-user-ID or set-group-ID programs: the program runs as root.
      if ((unix_mode & 0777) != 0) info.mode = unix_mode & 01777;
      info.directory = S_ISDIR(unix_mode);
    } else if (system == ZIP_OPSYS_DOS || system == ZIP_OPSYS_WINDOWS_NTFS || system == ZIP_OPSYS_VFAT) {
      if (attributes & kDosReadOnly) info.mode = 0444;
      info.directory = (attributes & kDosDirectory) != 0;
    }
  }
  if (!info.name.empty() && info.name.back() == '/') info.directory = true;
  return info;
}

// `target` (cleaned, at or below the cleaned `root`) relative to `root`. Joining with "." leaves
// no "./" in front, so nothing is cut off then.
std::string RelativeTo(const std::string& root, const std::string& target) {
  if (target == root) return "";
  if (root == ".") return target;
  return target.substr(root == "/" ? 1 : root.size() + 1);
}

void LogCloseFailure(std::string_view context, const Error& cause) {
  log::Get().Error(context, cause.Text(), "%s : Error in closing file %v", "KSFileCloseError", cause);
}

// An open archive entry, closed (and a failed close logged) when it goes.
class EntryHandle {
 public:
  EntryHandle(std::string_view context, zip_file_t* file, std::string name)
      : context_(context), file_(file), name_(std::move(name)) {}
  ~EntryHandle() {
    if (file_ == nullptr) return;
    if (const int code = zip_fclose(file_); code != 0) {
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      LogCloseFailure(context_, Errorf("close %s: %s", name_, zip_error_strerror(&error)));
      zip_error_fini(&error);
    }
  }
  EntryHandle(const EntryHandle&) = delete;
  EntryHandle& operator=(const EntryHandle&) = delete;

  zip_file_t* get() const { return file_; }

 private:
  std::string_view context_;
  zip_file_t* file_;
  std::string name_;
};

// Streams the entry's bytes into `out`, and stops an entry that inflates past the size it
// declares: the free space was checked against the declared sizes. With a digest, each piece
// is hashed on the worker while the next is read into the other half of the buffer.
Error CopyEntry(zip_file_t* entry, std::uint64_t declared, int out, const std::string& target,
                std::span<char> buffer, checksum::Digest* digest, checksum::DigestWorker* worker) {
  const std::size_t half = buffer.size() / 2;
  const std::span<char> pieces[] = {buffer.first(half), buffer.subspan(half)};
  for (std::uint64_t written = 0, turn = 0;; turn ^= 1) {
    const std::span<char> piece = digest == nullptr ? buffer : pieces[turn];
    const zip_int64_t got = zip_fread(entry, piece.data(), piece.size());
    if (got == 0) return nullptr;
    if (got < 0) return Errorf("read %s: %s", target, zip_file_strerror(entry));
    written += static_cast<std::uint64_t>(got);
    if (written > declared) return Errorf("read %s: the entry inflates past its declared size of %d bytes", target, declared);
    const std::string_view bytes(piece.data(), static_cast<std::size_t>(got));
    if (Error err = os::WriteAll(out, bytes, target)) return err;
    if (digest == nullptr) continue;
    if (Error err = worker->Feed(*digest, bytes)) return Errorf("hash %s: %v", target, err);
  }
}

// One extraction: the open archive, the destination and the state shared by its entries.
class Extraction {
 public:
  Extraction(std::string_view context, zip_t* archive, std::string destination, int destination_fd,
             ExtractedDigests* digests)
      : context_(context),
        archive_(archive),
        destination_(std::move(destination)),
        root_(CleanPath(destination_)),
        walker_(destination_fd, root_),
        buffer_(std::make_unique_for_overwrite<char[]>(kCopyChunk)),
        digests_(digests),
        worker_(digests == nullptr ? nullptr : std::make_unique<checksum::DigestWorker>()) {}

  Error Entry(zip_uint64_t index) {
    const char* raw_name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    const EntryHandle entry(context_, raw_name == nullptr ? nullptr : zip_fopen_index(archive_, index, 0),
                            raw_name == nullptr ? "" : raw_name);
    if (entry.get() == nullptr) {
      return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound, "KSFileOpenError",
                                 "%s | %s |%s : failed to open the file %s;error %v",
                                 raw_name == nullptr ? "" : raw_name, zip_strerror(archive_));
    }
    const EntryInfo info = DescribeEntry(archive_, index, raw_name);
    const std::string target = JoinPath(destination_, info.name);
    if (!IsWithin(root_, target) || (!info.directory && target == root_)) {
      return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kAccessDenied, "KSUnzipError",
                                 "%s | %s |%s : illegal file path %s;error the entry leads outside the destination %s",
                                 info.name, destination_);
    }
    const std::string relative = RelativeTo(root_, target);
    if (info.directory) {
      Result<int> directory = walker_.Open(relative);
      return directory.ok() ? nullptr : DirectoryError(target, directory.error());
    }
    const std::size_t slash = relative.rfind('/');
    const std::string parent_relative = slash == std::string::npos ? "" : relative.substr(0, slash);
    Result<int> parent = walker_.Open(parent_relative);
    if (!parent.ok()) return DirectoryError(DirName(target), parent.error());
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound, "KSFileOpenError",
                                 "%s | %s |%s : failed to open the file %s;error %v", info.name, zip_strerror(archive_));
    }
    return WriteFile(entry.get(), stat.size, *parent, relative.substr(slash + 1), target, info.mode);
  }

 private:
  Error WriteFile(zip_file_t* entry, std::uint64_t declared, int parent, const std::string& name,
                  const std::string& target, mode_t mode) {
    // O_NOFOLLOW: a link already standing at the target is refused, not written through.
    const int out = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) {
      const Error cause = errno == ELOOP ? LinkRefused(target) : os::NewPathError("open", target, errno);
      return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound, "KSCreateDirError",
                                 "%s | %s |%s : failed to create the file %s;error %v", target, cause);
    }
    KESTRANE_CRASH_POINT("unzip: entry created");
    Error result = Copy(entry, declared, out, target);
    if (::close(out) != 0) LogCloseFailure(context_, os::NewPathError("close", target, errno));
    KESTRANE_CRASH_POINT("unzip: entry written");
    // A damaged or cut-short entry must not pass for the real file.
    if (result) ::unlinkat(parent, name.c_str(), 0);
    return result;
  }

  // Copies the entry into `out` and, when digests are taken, records the digest of what was
  // written with the file's status after the last write.
  Error Copy(zip_file_t* entry, std::uint64_t declared, int out, const std::string& target) {
    std::unique_ptr<checksum::Digest> digest;
    if (digests_ != nullptr) digest = checksum::GetService(checksum::kSHA256)->NewDigest();
    Error cause = CopyEntry(entry, declared, out, target, {buffer_.get(), kCopyChunk}, digest.get(), worker_.get());
    if (digest != nullptr) {
      // The worker may still hold a piece of the buffer; it must let go before anything else.
      Error hashed = worker_->Drain();
      if (!cause && hashed) cause = Errorf("hash %s: %v", target, hashed);
      if (!cause) cause = Record(*digest, out, target);
    }
    if (!cause) return nullptr;
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "KSFileCopyError",
                               "%s | %s |%s : Error copying %v", cause);
  }

  Error Record(checksum::Digest& digest, int out, const std::string& target) {
    Result<std::string> hex = digest.Finish();
    if (!hex.ok()) return Errorf("hash %s: %v", target, hex.error());
    struct stat written {};
    if (::fstat(out, &written) != 0) return os::NewPathError("stat", target, errno);
    digests_->Record(target, std::move(*hex), written);
    return nullptr;
  }

  std::string_view context_;
  zip_t* archive_;
  std::string destination_;
  std::string root_;
  DirectoryWalker walker_;
  std::unique_ptr<char[]> buffer_;  // kCopyChunk bytes, not zero-filled
  ExtractedDigests* digests_;        // null: no digests are taken
  std::unique_ptr<checksum::DigestWorker> worker_;
};

// The most that the entries of one archive may declare, from the configured limit.
std::uint64_t ExtractLimit(std::int64_t limit) {
  return limit > 0 ? static_cast<std::uint64_t>(limit) : static_cast<std::uint64_t>(settings::kDefaultMaxExtractedSize);
}

// Refuses an archive whose entries, as their sizes are declared, exceed the configured limit or
// would not fit in the free space of the destination's file system with the reserve kept: a
// small archive can declare gigabytes, and a full disk takes the agent down with it.
Error CheckSpace(FileSystem& fileSystem, zip_t* archive, int destination_fd, const std::string& destination,
                 std::int64_t maxExtractedSize) {
  std::uint64_t needed = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE)) {
      needed = stat.size > UINT64_MAX - needed ? UINT64_MAX : needed + stat.size;
    }
  }
  if (const std::uint64_t limit = ExtractLimit(maxExtractedSize); needed > limit) {
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "KSUnzipError",
                               "%s | %s |%s : the archive needs %d bytes in %s;error more than the %d bytes a package may hold",
                               needed, destination, limit);
  }
  const Result<std::uint64_t> free = fileSystem.FreeSpace(destination_fd);
  if (!free.ok()) return DirectoryError(destination, free.error());
  if (needed <= *free && *free - needed >= os::kSpaceReserve) return nullptr;
  return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "KSUnzipError",
                             "%s | %s |%s : the archive needs %d bytes in %s;error only %d bytes are free, and %d must stay free",
                             needed, destination, *free, os::kSpaceReserve);
}

}  // namespace

Error processUnzip(FileSystem& fileSystem, std::string_view context, zip_t* archive, const std::string& destination,
                   std::int64_t maxExtractedSize, ExtractedDigests* digests) {
  const int destination_fd = ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (destination_fd < 0) return DirectoryError(destination, os::NewPathError("open", destination, errno));
  if (Error err = CheckSpace(fileSystem, archive, destination_fd, destination, maxExtractedSize)) {
    ::close(destination_fd);
    return err;
  }
  Error result;
  {
    Extraction extraction(context, archive, destination, destination_fd, digests);
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t index = 0; index < count && !result; ++index) {
      result = extraction.Entry(static_cast<zip_uint64_t>(index));
    }
  }
  ::close(destination_fd);
  return result;
}

namespace {

// The archive is read through a stdio stream with a large buffer: libzip reads compressed data
// in small pieces and seeks between them, and the buffer turns those into few system calls.
// Not zero-filled either (see kCopyChunk).
constexpr std::size_t kArchiveBuffer = 256 * 1024;

// Whether libzip sees the entries that `layout` found, in the same order and with the same
// compressed sizes, and whether these lie apart: the ranges checked must be those extracted.
Error CheckLayout(zip_t* archive, const std::vector<ZipEntryPlace>& layout) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0 || static_cast<std::uint64_t>(count) != layout.size()) {
    return NewError("the archive's central directory reads two ways");
  }
  for (std::size_t index = 0; index < layout.size(); ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0 ||
        stat.comp_size != layout[index].compressedSize) {
      return NewError("the archive's central directory reads two ways");
    }
  }
  return CheckEntriesApart(layout);
}

// Opens the archive read-only and checks where its entries lie. `buffer` must outlive the
// archive handle.
Result<zip_t*> OpenArchive(const std::string& path, std::unique_ptr<char[]>& buffer) {
  // O_NONBLOCK only for the open: a named pipe without a writer must not hang the run (with
  // the platform service stopped). Only a regular file is an archive.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return os::NewPathError("open", path, errno);
  struct stat status {};
  Error refused;
  if (::fstat(fd, &status) != 0) {
    refused = os::NewPathError("stat", path, errno);
  } else if (!S_ISREG(status.st_mode)) {
    refused = Errorf("open %s: not a regular file", path);
  }
  if (refused) {
    ::close(fd);
    return refused;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  Result<std::vector<ZipEntryPlace>> layout = ReadZipLayout(fd);
  if (!layout.ok()) {
    ::close(fd);
    return Errorf("open %s: %v", path, layout.error());
  }
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) {
    const Error err = os::NewPathError("open", path, errno);
    ::close(fd);
    return err;
  }
  buffer = std::make_unique_for_overwrite<char[]>(kArchiveBuffer);
  std::setvbuf(file, buffer.get(), _IOFBF, kArchiveBuffer);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(file, 0, -1, &error);  // owns `file` from here
  zip_t* archive = nullptr;
  if (source == nullptr) {
    std::fclose(file);
  } else if ((archive = zip_open_from_source(source, ZIP_RDONLY, &error)) == nullptr) {
    zip_source_free(source);
  }
  Result<zip_t*> result = archive;
  if (archive == nullptr) {
    result = Errorf("open %s: %s", path, zip_error_strerror(&error));
  } else if (Error refused = CheckLayout(archive, *layout)) {
    zip_discard(archive);
    result = Errorf("open %s: %v", path, refused);
  }
  zip_error_fini(&error);
  return result;
}

}  // namespace

Error Unzip(FileSystem& fileSystem, std::string_view context, const std::string& archive,
            const std::string& destination, std::int64_t maxExtractedSize, ExtractedDigests* digests) {
  if (Error err = CheckPath(archive)) return err;
  if (Error err = CheckPath(destination)) return err;
  std::unique_ptr<char[]> buffer;
  Result<zip_t*> opened = OpenArchive(archive, buffer);
  if (!opened.ok()) {
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound, "KSUnzipError",
                               "%s | %s |%s : failed to open zip file %s;error %v", archive, opened.error());
  }
  zip_t* handle = *opened;
  Error result;
  struct stat status {};
  if (::stat(destination.c_str(), &status) != 0 && errno == ENOENT && ::mkdir(destination.c_str(), 0777) != 0) {
    result = DirectoryError(destination, os::NewPathError("mkdir", destination, errno));
  }
  if (!result) result = processUnzip(fileSystem, context, handle, destination, maxExtractedSize, digests);
  if (zip_close(handle) != 0) {
    Error cause = Errorf("close %s: %s", archive, zip_strerror(handle));
    log::Get().Error(context, cause.Text(), "%s : Error in closing ZipOpenReader %v", "KSZipReaderCloseError", cause);
    zip_discard(handle);
  }
  return result;
}

Result<std::vector<std::string>> ArchiveEntryNames(const std::string& archive) {
  if (Error err = CheckPath(archive)) return err;
  std::unique_ptr<char[]> buffer;
  Result<zip_t*> opened = OpenArchive(archive, buffer);
  if (!opened.ok()) return opened.error();
  std::vector<std::string> names;
  const zip_int64_t count = zip_get_num_entries(*opened, 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const char* name = zip_get_name(*opened, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
    names.emplace_back(name == nullptr ? "" : name);
  }
  zip_discard(*opened);
  return names;
}

PackageDirectory packageDirectoryOf(std::string_view archive) {
  const size_t lastSlash = archive.rfind('/');
  const size_t lastDot = archive.rfind('.');
  if (lastDot == std::string_view::npos || (lastSlash != std::string_view::npos && lastDot < lastSlash)) {
    return {std::string(archive), ""};
  }
  return {std::string(archive.substr(0, lastDot)), std::string(archive.substr(lastDot))};
}

}  // namespace kestrane::files
