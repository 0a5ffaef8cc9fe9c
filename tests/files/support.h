// Test helpers for file work: a temporary folder, log capture, archives built with libzip.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/log/log.h"

namespace kestrane::testing {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  // `base` empty: the system's temporary folder.
  explicit TempDir(const std::string& base = "") {
    const std::filesystem::path parent = base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base);
    std::string pattern = (parent / "kestrane-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // Folders a test made unreadable must be opened again to be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Sends the process logger's lines (every level) to a buffer for the life of the object.
class LogCapture {
 public:
  LogCapture() : buffer_(std::make_shared<log::BufferWriter>()) {
    log::Config config;
    config.LogLevel = log::kTrace;
    config.Destination = log::kDiscard;
    log::Update(config).second.Ignore();
    log::Get().SetWriter(buffer_);
  }
  std::string Text() const { return buffer_->Text(); }

 private:
  std::shared_ptr<log::BufferWriter> buffer_;
};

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
