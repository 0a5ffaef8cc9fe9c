/*
 * Writes a zip whose bytes depend only on the entries. WriteReproducibleZip sorts the entries by
 * name and opens the output with libzip. AddEntry then gives each entry a fixed time, fixed
 * compression and its Unix mode, so the times of the files on disk never enter the archive. Any
 * failure discards the open archive.
 */
#include "pack/archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>

namespace kestrane::pack {
namespace {

// 1980-01-01 00:00:00, the earliest time a zip entry holds, in MS-DOS form.
constexpr zip_uint16_t kDosTime = 0;
// An MS-DOS date packs the years since 1980 in bits 9 and up, the month in bits 5 to 8 and the day
// below them: year 0, month 1 and day 1 give 0x21.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

std::string ZipError(zip_t* archive) { return zip_strerror(archive); }

Error AddEntry(zip_t* archive, const ArchiveEntry& entry) {
  // libzip reads its sources only when the archive closes, and this buffer is not handed over for
  // freeing (last argument 0), so `content` must outlive zip_close; the caller's entries vector
  // does.
  zip_source_t* source = entry.content
                             ? zip_source_buffer(archive, entry.content->data(), entry.content->size(), 0)
                             : zip_source_file(archive, entry.source.c_str(), 0, -1);
  if (source == nullptr) return Errorf("cannot read %s: %s", entry.source, ZipError(archive));
  const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return Errorf("cannot add %s: %s", entry.name, ZipError(archive));
  }
  const auto at = static_cast<zip_uint64_t>(index);
  // The upper 16 bits of the external attributes carry the Unix st_mode: mode 0644 becomes 0100644
  // << 16.
  const zip_uint32_t attributes = static_cast<zip_uint32_t>(S_IFREG | (entry.mode & 0777)) << 16;
  if (zip_file_set_dostime(archive, at, kDosTime, kDosDate, 0) != 0 ||
      zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 9) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, attributes) != 0) {
    return Errorf("cannot describe %s: %s", entry.name, ZipError(archive));
  }
  return nullptr;
}

}  // namespace

Error WriteReproducibleZip(std::vector<ArchiveEntry> entries, const std::string& output) {
  std::sort(entries.begin(), entries.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) { return a.name < b.name; });
  int code = 0;
  // libzip writes to a temporary file beside `output` and renames it over `output` on close.
  zip_t* archive = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    Error err = Errorf("cannot write %s: %s", output, zip_error_strerror(&error));
    zip_error_fini(&error);
    return err;
  }
  for (const ArchiveEntry& entry : entries) {
    if (Error err = AddEntry(archive, entry)) {
      zip_discard(archive);
      return err;
    }
  }
  if (zip_close(archive) != 0) {
    Error err = Errorf("cannot write %s: %s", output, ZipError(archive));
    zip_discard(archive);
    return err;
  }
  return nullptr;
}

}  // namespace kestrane::pack
