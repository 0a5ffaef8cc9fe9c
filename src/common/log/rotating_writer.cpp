/*
 * Writes log lines to one file and rotates it by size. Before a write that would push the file
 * past maxBytes, the file is renamed to "<stem>-<stamp><ext>" and a fresh file is opened. Each
 * rotation, and the first open, starts a cleanup pass on a background thread. That pass deletes
 * copies beyond maxBackups or older than maxAge and gzips the rest. Write and Close take mu_.
 * Cleanup state sits under a separate cleanupMu_, so a running pass never holds up a write, and
 * Close joins the cleanup thread.
 */
#include "common/log/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "common/log/line.h"
#include "common/civil/civil.h"
#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/os/tree.h"
#include "common/path/path.h"

namespace kestrane::log {

using path::JoinPath;
using path::DirName;
using path::BaseName;
using civil::AppendPadded;

namespace {

constexpr std::string_view kCompressSuffix = ".gz";
constexpr size_t kStampLength = 23;  // 2006-01-02T15-04-05.000

// Splits a file name into the part before its extension and the extension (from the last dot).
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name) {
  // For "app.log" this gives {"app", ".log"}, and for "app" it gives {"app", ""}.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

void AppendStamp(std::string& out, clock::Time time) {
  const civil::Fields f = civil::Split(time);
  civil::AppendDateTime(out, f, '-', 'T', '-');
  out += '.';
  // Nanoseconds are divided down to milliseconds and padded to three digits, so 7,000,000 ns is
  // written as "007".
  AppendPadded(out, static_cast<std::uint64_t>(f.nanos / 1000000), 3);
}

// Rotation times in milliseconds: any four-digit year fits, whatever a file name claims.
using Millis = std::chrono::sys_time<std::chrono::milliseconds>;

// Reads "2006-01-02T15-04-05.000" back; false when `text` is anything else.
bool ParseStamp(std::string_view text, Millis& out) {
  using namespace std::chrono;
  if (text.size() != kStampLength) return false;
  // Each 'd' position must hold a digit and every other position must match exactly. This rejects
  // any name whose middle part is not a stamp before any number is read.
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (size_t i = 0; i < kStampLength; ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  const auto number = [&](size_t at, size_t length) {
    int value = 0;
    for (size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                            day{static_cast<unsigned>(number(8, 2))}};
  // date.ok() rejects impossible days such as February 30. Hours, minutes and seconds are
  // range-checked by hand, because the shape check only guarantees digits.
  if (!date.ok() || number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59) return false;
  out = Millis(sys_days{date}) + hours{number(11, 2)} + minutes{number(14, 2)} + seconds{number(17, 2)} +
        milliseconds{number(20, 3)};
  return true;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// True for a regular file or a link to one.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct RotatedCopy {
  std::string path;
  std::string stem;  // the path without ".gz"
  Millis time;
  bool compressed;
};

// The rotated copies of `fileName`, newest first.
std::vector<RotatedCopy> ListRotated(const std::string& fileName) {
  const std::string dir = DirName(fileName);
  const std::string base = BaseName(fileName);
  const auto [prefix, ext] = SplitExtension(base);
  // For "/var/log/app.log" the lead is "app-", so both "app-<stamp>.log" and "app-<stamp>.log.gz"
  // are candidates.
  const std::string lead = std::string(prefix) + "-";
  std::vector<RotatedCopy> copies;
  Result<std::vector<std::string>> names = os::ListDirectory(dir);
  if (!names.ok()) return copies;
  for (const std::string& entry : *names) {
    std::string_view name = entry;
    if (!name.starts_with(lead)) continue;
    const bool compressed = name.ends_with(kCompressSuffix);
    std::string_view rest = name.substr(lead.size());
    // ".gz" is stripped before the extension test, so a compressed copy matches the same extension
    // as a plain one.
    if (compressed) rest.remove_suffix(kCompressSuffix.size());
    if (!rest.ends_with(ext)) continue;
    rest.remove_suffix(ext.size());
    RotatedCopy copy;
    if (!ParseStamp(rest, copy.time)) continue;
    copy.path = JoinPath(dir, name);
    copy.stem = compressed ? copy.path.substr(0, copy.path.size() - kCompressSuffix.size()) : copy.path;
    copy.compressed = compressed;
    struct stat info {};
    // lstat is used, so a symbolic link is never listed, and therefore never deleted or
    // compressed, even if it points at a regular file.
    if (::lstat(copy.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    copies.push_back(std::move(copy));
  }
  std::sort(copies.begin(), copies.end(), [](const RotatedCopy& a, const RotatedCopy& b) {
    // Ties on time are broken by path, so the order is deterministic. A plain copy sorts just
    // before its ".gz".
    if (a.time != b.time) return a.time > b.time;
    return a.path < b.path;
  });
  return copies;
}

// Compresses `source` into `source.gz` and removes `source`; on failure removes the partial
// ".gz" and keeps `source`, so that a later pass tries again.
Error Compress(const std::string& source) {
  const std::string target = source + std::string(kCompressSuffix);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errorf("failed to open log file: %s", os::ErrnoText(errno));
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return Errorf("failed to open compressed log file: %s", os::ErrnoText(errno));
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(target.c_str());
    return Errorf("failed to start compression of %s", source);
  }
  std::vector<char> chunk(256 * 1024);
  Error failure;
  for (;;) {
    const ssize_t n = ::read(in, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = Errorf("failed to read log file: %s", os::ErrnoText(errno));
      break;
    }
    if (n == 0) break;
    // gzwrite returns the number of uncompressed bytes consumed, so any shorter count means the
    // chunk was not fully taken.
    if (::gzwrite(gz, chunk.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      failure = Errorf("failed to compress log file %s", source);
      break;
    }
  }
  ::close(in);
  // gzclose flushes the compressor and closes out. Its failure is recorded only when nothing
  // failed earlier, so the first error is the one returned.
  if (::gzclose(gz) != Z_OK && !failure) failure = Errorf("failed to finish compressed log file %s", target);
  if (failure) {
    ::unlink(target.c_str());
    return failure;
  }
  // The source is removed only once its ".gz" is complete, so a crash at any earlier point leaves
  // the plain copy intact.
  if (::unlink(source.c_str()) != 0) return Errorf("failed to remove log file: %s", os::ErrnoText(errno));
  return nullptr;
}

void removeExpiredRotated(const RotationOptions& options, clock::Time now) {
  std::vector<RotatedCopy> copies = ListRotated(options.fileName);
  std::vector<RotatedCopy> kept;
  std::set<std::string> counted;
  const Millis oldest = std::chrono::floor<std::chrono::milliseconds>(now) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(options.maxAge);
  for (RotatedCopy& copy : copies) {
    // Copies are counted by stem, so a plain copy and its ".gz" count as one backup. With
    // maxBackups 2 and stems A, B, C in newest-first order, every copy of C is removed.
    counted.insert(copy.stem);
    const bool tooMany = options.maxBackups > 0 && counted.size() > static_cast<size_t>(options.maxBackups);
    // A maxAge of zero or less disables the age limit, just as a maxBackups of zero or less
    // disables the count limit.
    const bool tooOld = options.maxAge > clock::Duration::zero() && copy.time < oldest;
    if (tooMany || tooOld) ::unlink(copy.path.c_str());
    else kept.push_back(std::move(copy));
  }
  if (!options.compress) return;
  for (const RotatedCopy& copy : kept) {
    // A copy whose ".gz" also exists was being compressed when the process ended: redo it.
    if (!copy.compressed) Compress(copy.path).Ignore();
  }
}

}  // namespace

// Builds the sibling name used by rotation: "/var/log/app.log" becomes "/var/log/app-<stamp>.log".
std::string RotatedName(std::string_view fileName, clock::Time time) {
  const std::string base = BaseName(fileName);
  const auto [prefix, ext] = SplitExtension(base);
  std::string name(prefix);
  name += '-';
  AppendStamp(name, time);
  name += ext;
  return JoinPath(DirName(fileName), name);
}

// Any exception from listing or compressing is swallowed, because this runs on the cleanup thread
// or inside a write.
void CleanUpRotated(const RotationOptions& options, clock::Time now) {
  try {
    removeExpiredRotated(options, now);
  } catch (...) {
    // Out of memory while listing: the next pass tries again.
  }
}

RotatingFileWriter::RotatingFileWriter(RotationOptions options) : options_(std::move(options)) {}

RotatingFileWriter::~RotatingFileWriter() { Close().Ignore(); }

Error RotatingFileWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  const auto length = static_cast<std::int64_t>(bytes.size());
  // A line longer than maxBytes could never fit in any file, so it is refused rather than causing
  // a rotation on every write.
  if (length > options_.maxBytes)
    return Errorf("write length %d exceeds maximum file size %d", length, options_.maxBytes);
  if (fd_ < 0) {
    if (Error err = openExistingOrNew(length)) {
      // Lines are lost from here on; say so once where an operator may see it.
      if (!reportedOpenFailure_) {
        reportedOpenFailure_ = true;
        std::fprintf(stderr, "%s\n", Sprintf("cannot open log file %s: %v", options_.fileName, err).c_str());
      }
      return err;
    }
  } else if (size_ + length > options_.maxBytes) {
    if (Error err = rotate()) return err;
  }
  Error err = os::WriteAll(fd_, bytes);
  // The size counter grows only when every byte was written.
  if (!err) size_ += length;
  return err;
}

Error RotatingFileWriter::Close() {
  std::lock_guard lock(mu_);
  closeFile();
  // Cleanup is joined after the file is closed, so no pass is left running on this object. The
  // destructor relies on this through Close.
  waitCleanup();
  return nullptr;
}

void RotatingFileWriter::closeFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_ = 0;
}

Error RotatingFileWriter::openExistingOrNew(std::int64_t writeLength) {
  struct stat info {};
  const bool exists = ::stat(options_.fileName.c_str(), &info) == 0;
  // An existing file too full for the first line is rotated aside straight away, and rotate()
  // starts its own cleanup.
  if (exists && info.st_size + writeLength > options_.maxBytes) return rotate();
  startCleanup();  // copies left by an earlier run may be due for compression or deletion
  if (!exists) return openNew();
  const int fd = ::open(options_.fileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // When the existing file cannot be opened for appending, openNew renames it aside if it is a
  // regular file and creates a fresh one.
  if (fd < 0) return openNew();
  fd_ = fd;
  size_ = info.st_size;
  return nullptr;
}

Error RotatingFileWriter::openNew() {
  if (Error err = os::MakeDirectories(DirName(options_.fileName), 0744))
    return Errorf("can't make directories for new logfile: %v", err);
  if (Exists(options_.fileName)) {
    if (!IsRegularFile(options_.fileName))
      return Errorf("can't open new logfile: %s is not a regular file", options_.fileName);
    // A rotated copy never replaces an earlier one, even when two rotations share a millisecond.
    clock::Time stamp = clock::Now();
    std::string rotated = RotatedName(options_.fileName, stamp);
    // The stamp is bumped one millisecond at a time until neither the copy nor its ".gz" exists.
    while (Exists(rotated) || Exists(rotated + std::string(kCompressSuffix))) {
      stamp += std::chrono::milliseconds(1);
      rotated = RotatedName(options_.fileName, stamp);
    }
    if (::rename(options_.fileName.c_str(), rotated.c_str()) != 0)
      return Errorf("can't rename log file: %s", os::ErrnoText(errno));
  }
  // O_TRUNC only matters for a file that appeared after the rename. O_APPEND keeps every write at
  // the end.
  const int fd = ::open(options_.fileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("can't open new logfile: %s", os::ErrnoText(errno));
  fd_ = fd;
  size_ = 0;
  return nullptr;
}

Error RotatingFileWriter::rotate() {
  // The descriptor is closed before openNew renames the file, and size_ is reset along with it.
  closeFile();
  if (Error err = openNew()) return err;
  startCleanup();
  return nullptr;
}

// A pass asked for while one runs is folded into one more pass by the running thread, so a
// write never waits for compression.
void RotatingFileWriter::startCleanup() {
  // With no count limit, no age limit and no compression a pass would do nothing, so no thread is
  // started.
  if (options_.maxBackups <= 0 && options_.maxAge <= clock::Duration::zero() && !options_.compress) return;
  const clock::Time now = clock::Now();
  std::lock_guard lock(cleanupMu_);
  if (cleanupRunning_) {
    // Only the latest request time is kept, so any number of requests made during a pass collapse
    // into one more pass.
    cleanupRequest_ = now;
    return;
  }
  // A finished thread must be joined before cleanup_ is assigned again, because assigning to a
  // joinable std::thread terminates the program.
  if (cleanup_.joinable()) cleanup_.join();  // finished: it cleared cleanupRunning_
  cleanupRunning_ = true;
  try {
    // Thread creation can throw std::system_error.
    cleanup_ = std::thread(&RotatingFileWriter::runCleanups, this, now);
  } catch (...) {
    cleanupRunning_ = false;
    CleanUpRotated(options_, now);  // no thread to be had: do it here
  }
}

// Repeats passes until no request arrived during the last one. cleanupRunning_ is cleared under
// the same lock a requester checks, so no request is missed.
void RotatingFileWriter::runCleanups(clock::Time now) {
  for (;;) {
    CleanUpRotated(options_, now);
    std::lock_guard lock(cleanupMu_);
    if (!cleanupRequest_) {
      cleanupRunning_ = false;
      return;
    }
    now = *cleanupRequest_;
    cleanupRequest_.reset();
  }
}

void RotatingFileWriter::waitCleanup() {
  // The thread is moved out under cleanupMu_ but joined outside it, because runCleanups must take
  // cleanupMu_ to finish. Joining while holding that lock would deadlock.
  std::thread running;
  {
    std::lock_guard lock(cleanupMu_);
    running = std::move(cleanup_);
  }
  if (running.joinable()) running.join();
}

}  // namespace kestrane::log
