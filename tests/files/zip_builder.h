// Zip archives built entry by entry with libzip, for extraction tests.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

namespace kestrane::testing {

// Builds a zip archive entry by entry with libzip.
class ZipBuilder {
 public:
  // Adds a file entry; mode 0 leaves libzip's default attributes.
  ZipBuilder& File(const std::string& name, const std::string& content, mode_t mode = 0644,
                   bool deflate = true) {
    entries_.push_back({name, content, mode, deflate, false});
    return *this;
  }
  ZipBuilder& Directory(const std::string& name, mode_t mode = 0755) {
    entries_.push_back({name, "", mode, false, true});
    return *this;
  }
  // A symbolic link entry as `zip -y` stores it: the target text with the link mode.
  ZipBuilder& Symlink(const std::string& name, const std::string& target) {
    entries_.push_back({name, target, S_IFLNK | 0777, false, false});
    return *this;
  }

  // Writes the archive to `path`; false when libzip refused something.
  bool Write(const std::string& path) const {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) return false;
    for (const Entry& entry : entries_) {
      zip_int64_t index;
      if (entry.directory) {
        index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
      } else {
        zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
        index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (index < 0) zip_source_free(source);
      }
      if (index < 0) {
        zip_discard(archive);
        return false;
      }
      const auto at = static_cast<zip_uint64_t>(index);
      if (!entry.directory) zip_set_file_compression(archive, at, entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
      if (entry.mode != 0) {
        const mode_t type = (entry.mode & S_IFMT) ? (entry.mode & S_IFMT) : (entry.directory ? S_IFDIR : S_IFREG);
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(type | (entry.mode & 07777)) << 16);
      }
    }
    return zip_close(archive) == 0;
  }

 private:
  struct Entry {
    std::string name;
    std::string content;
    mode_t mode;
    bool deflate;
    bool directory;
  };
  std::vector<Entry> entries_;
};

}  // namespace kestrane::testing
