// The file system as the program sees it: the steps that a test (or a dry run) may replace one
// at a time. The program entry makes one LocalFileSystem for the whole run and hands it down;
// a test derives from FileSystemWrapper and overrides only the step it needs ("disk full on the
// third copy").
//
//   class FullOnThirdCopy : public files::FileSystemWrapper {
//    public:
//     using FileSystemWrapper::FileSystemWrapper;
//     Error CopyFile(std::string_view context, const std::string& from, const std::string& to) override {
//       if (++copies_ == 3) return Errorf("no space left on device");
//       return FileSystemWrapper::CopyFile(context, from, to);
//     }
//    private:
//     int copies_ = 0;
//   };
//
// Implementations need not be safe for concurrent use: the program processes packages on one
// thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "files/file_ops.h"

namespace kestrane::files {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The operations of file_ops.h; each has the contract written there.
  virtual Error CopyFile(std::string_view context, const std::string& source, const std::string& destination) = 0;
  virtual Error RemoveFile(std::string_view context, const std::string& path) = 0;
  virtual Error RenameFile(std::string_view context, const std::string& from, const std::string& to) = 0;
  virtual bool FileExists(const std::string& path) = 0;
  virtual Error CreateDirectory(const std::string& path) = 0;
  virtual Result<FileType> GetFileType(const std::string& path) = 0;

  // The bytes free for this program on the file system of the open file or folder `fd`.
  virtual Result<std::uint64_t> FreeSpace(int fd) = 0;

  // The whole contents of a file, and its crash-safe replacement: read_file.h and
  // atomic_write.h have the contracts.
  virtual Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) = 0;
  virtual Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) = 0;
};

// The operating system's file system.
class LocalFileSystem final : public FileSystem {
 public:
  Error CopyFile(std::string_view context, const std::string& source, const std::string& destination) override;
  Error RemoveFile(std::string_view context, const std::string& path) override;
  Error RenameFile(std::string_view context, const std::string& from, const std::string& to) override;
  bool FileExists(const std::string& path) override;
  Error CreateDirectory(const std::string& path) override;
  Result<FileType> GetFileType(const std::string& path) override;
  Result<std::uint64_t> FreeSpace(int fd) override;
  Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) override;
  Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) override;
};

// Forwards every call to `target`, which must outlive it.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  Error CopyFile(std::string_view context, const std::string& source, const std::string& destination) override {
    return target_.CopyFile(context, source, destination);
  }
  Error RemoveFile(std::string_view context, const std::string& path) override {
    return target_.RemoveFile(context, path);
  }
  Error RenameFile(std::string_view context, const std::string& from, const std::string& to) override {
    return target_.RenameFile(context, from, to);
  }
  bool FileExists(const std::string& path) override { return target_.FileExists(path); }
  Error CreateDirectory(const std::string& path) override { return target_.CreateDirectory(path); }
  Result<FileType> GetFileType(const std::string& path) override { return target_.GetFileType(path); }
  Result<std::uint64_t> FreeSpace(int fd) override { return target_.FreeSpace(fd); }
  Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) override {
    return target_.ReadWholeFile(path, limit);
  }
  Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) override {
    return target_.WriteFileAtomically(path, bytes, createMode);
  }

 private:
  FileSystem& target_;
};

}  // namespace kestrane::files
