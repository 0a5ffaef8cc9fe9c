/*
 * Reads a zip archive's central directory straight from the file to list each entry's name,
 * compressed size and local header offset, then checks that no entries' data overlap.
 * FindDirectory finds the end record, or the zip64 one that a locator points to; ReadZipLayout
 * walks the headers through a Cursor window, with ApplyZip64 filling in saturated 32-bit fields.
 */
#include "files/zip_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "common/os/error.h"
#include "common/os/fd.h"

namespace kestrane::files {
namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xffff;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Size = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint64_t kLocalHeaderSize = 30;

// A little-endian number of `bytes` bytes at `at`.
std::uint64_t Number(std::string_view data, std::size_t at, int bytes) {
  std::uint64_t value = 0;
  // Builds the value from the highest byte down: the bytes 01 02 with `bytes` 2 give 0x0201.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
  return value;
}

Error CutShort() { return NewError("the archive's central directory is cut short"); }

Result<std::string> ReadAt(int fd, std::uint64_t offset, std::size_t size) {
  std::string out;
  // A failure carrying an errno passes through; any other failed read is reported as the directory
  // being cut short.
  if (Error err = os::ReadFullAt(fd, offset, size, out)) return os::ErrnoOf(err) != 0 ? err : CutShort();
  return out;
}

// Reads the central directory front to back through a window, so that its size never decides
// how much memory the check takes.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), next_(offset), left_(size) {}

  // The next `size` bytes of the directory.
  Result<std::string_view> Take(std::size_t size) {
    // Refills only when fewer than `size` unread bytes remain: the consumed prefix is dropped and
    // the window grows to 1 MiB, or to `size` if larger, never past the directory's end. With 10
    // bytes unread, `size` 46 and 30 left, 40 < 46 fails as cut short.
    if (window_.size() - used_ < size) {
      window_.erase(0, used_);
      used_ = 0;
      const std::uint64_t more = std::min<std::uint64_t>(left_, std::max(kWindow, size) - window_.size());
      if (window_.size() + more < size) return CutShort();
      Result<std::string> read = ReadAt(fd_, next_, static_cast<std::size_t>(more));
      if (!read.ok()) return read.error();
      window_ += *read;
      next_ += more;
      left_ -= more;
    }
    // The view points into window_, so it must be used before the next Take, which may erase or
    // reallocate that string.
    const std::string_view taken = std::string_view(window_).substr(used_, size);
    used_ += size;
    return taken;
  }

 private:
  static constexpr std::size_t kWindow = std::size_t{1} << 20;
  int fd_;
  std::uint64_t next_, left_;
  std::string window_;
  std::size_t used_ = 0;
};

struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

// The central directory as the end record (or its zip64 form) gives it: the last end record in
// the file's final 64 KiB whose directory lies before it.
Result<Directory> FindDirectory(int fd, std::uint64_t fileSize) {
  // The end record plus the longest possible comment, 65,557 bytes, or the whole file when it is
  // shorter.
  const std::size_t tailSize = static_cast<std::size_t>(std::min<std::uint64_t>(fileSize, kEndSize + kMaxComment));
  const std::uint64_t tailStart = fileSize - tailSize;
  Result<std::string> tail = ReadAt(fd, tailStart, tailSize);
  if (!tail.ok()) return tail.error();
  // Tries each offset where a 22-byte record fits, last first, so the record nearest the end wins;
  // a tail under 22 bytes runs no iteration.
  for (std::size_t at = tailSize >= kEndSize ? tailSize - kEndSize + 1 : 0; at-- > 0;) {
    if (Number(*tail, at, 4) != kEndSignature) continue;
    const std::uint64_t end = tailStart + at;
    Directory directory{Number(*tail, at + 10, 2), Number(*tail, at + 12, 4), Number(*tail, at + 16, 4)};
    if (end >= kEnd64LocatorSize) {
      Result<std::string> locator = ReadAt(fd, end - kEnd64LocatorSize, kEnd64LocatorSize);
      if (locator.ok() && Number(*locator, 0, 4) == kEnd64LocatorSignature) {
        Result<std::string> end64 = ReadAt(fd, Number(*locator, 8, 8), kEnd64Size);
        if (!end64.ok()) return end64.error();
        // Once a readable locator is found, a missing zip64 record fails the search rather than
        // falling back to an earlier end record.
        if (Number(*end64, 0, 4) != kEnd64Signature) return NewError("the archive's zip64 end record is missing");
        directory = {Number(*end64, 32, 8), Number(*end64, 40, 8), Number(*end64, 48, 8)};
      }
    }
    // The directory must end at or before the end record, tested by subtraction so that offset
    // plus size cannot overflow; otherwise an earlier candidate is tried.
    if (directory.offset <= end && directory.size <= end - directory.offset) return directory;
  }
  return NewError("the archive has no end of central directory record");
}

// The zip64 forms of the sizes and the offset that the 32-bit fields leave to the extra field.
void ApplyZip64(std::string_view extra, std::uint64_t uncompressed32, ZipEntryPlace& entry) {
  // Each block is a 2-byte id, a 2-byte size and its data; data claiming more than remains is cut
  // short, and the walk stops when fewer than 4 bytes are left.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint64_t id = Number(extra, at, 2);
    const std::size_t size = static_cast<std::size_t>(Number(extra, at + 2, 2));
    const std::string_view data = extra.substr(at + 4, std::min(size, extra.size() - at - 4));
    at += 4 + size;
    if (id != kZip64Extra) continue;
    std::size_t field = 0;
    // A zip64 value exists only for a field saturated at 0xffffffff, in the order uncompressed,
    // compressed, offset: with the uncompressed size and offset saturated, the offset comes from
    // data bytes 8 to 15. A value whose bytes are missing stays saturated.
    const auto next = [&](std::uint64_t& value) {
      if (value != 0xffffffff) return;
      if (field + 8 <= data.size()) value = Number(data, field, 8);
      field += 8;
    };
    next(uncompressed32);
    next(entry.compressedSize);
    next(entry.offset);
    return;
  }
}

}  // namespace

Result<std::vector<ZipEntryPlace>> ReadZipLayout(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return os::NewSyscallError("stat", errno);
  Result<Directory> directory = FindDirectory(fd, static_cast<std::uint64_t>(status.st_size));
  if (!directory.ok()) return directory.error();
  Cursor cursor(fd, directory->offset, directory->size);
  std::vector<ZipEntryPlace> entries;
  // Reads exactly as many headers as the end record counts; a directory too short for that count
  // fails in Take as cut short.
  for (std::uint64_t i = 0; i < directory->entries; ++i) {
    Result<std::string_view> header = cursor.Take(kCentralSize);
    if (!header.ok()) return header.error();
    if (Number(*header, 0, 4) != kCentralSignature) return NewError("the archive's central directory is damaged");
    ZipEntryPlace entry;
    entry.compressedSize = Number(*header, 20, 4);
    const std::uint64_t uncompressed = Number(*header, 24, 4);
    const std::size_t nameSize = static_cast<std::size_t>(Number(*header, 28, 2));
    const std::size_t extraSize = static_cast<std::size_t>(Number(*header, 30, 2));
    const std::size_t commentSize = static_cast<std::size_t>(Number(*header, 32, 2));
    entry.offset = Number(*header, 42, 4);
    Result<std::string_view> rest = cursor.Take(nameSize + extraSize + commentSize);
    if (!rest.ok()) return rest.error();
    // Copied, since the view into the window dies at the next Take.
    entry.name = std::string(rest->substr(0, nameSize));
    ApplyZip64(rest->substr(nameSize, extraSize), uncompressed, entry);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Error CheckEntriesApart(const std::vector<ZipEntryPlace>& entries) {
  std::vector<const ZipEntryPlace*> byOffset;
  for (const ZipEntryPlace& entry : entries) byOffset.push_back(&entry);
  std::sort(byOffset.begin(), byOffset.end(), [](const ZipEntryPlace* a, const ZipEntryPlace* b) { return a->offset < b->offset; });
  for (std::size_t i = 1; i < byOffset.size(); ++i) {
    const ZipEntryPlace& before = *byOffset[i - 1];
    // Each entry spans at least its 30-byte fixed local header plus its compressed data: an entry
    // at 0 with 100 compressed bytes ends at 130, so a neighbour at 120 is refused and one at 130
    // passes.
    const std::uint64_t data = kLocalHeaderSize + before.compressedSize;
    const std::uint64_t end = before.offset > UINT64_MAX - data ? UINT64_MAX : before.offset + data;
    if (end > byOffset[i]->offset) {
      return Errorf("the entries %q and %q share bytes of the archive", before.name, byOffset[i]->name);
    }
  }
  return nullptr;
}

}  // namespace kestrane::files
