/*
 * LocalFileSystem forwards each virtual operation to the free function of the same name in files
 * or os, adding no checks, logging or state of its own, so its behaviour is exactly that of the
 * function it calls.
 */
#include "files/file_system.h"

#include "common/os/space.h"
#include "files/atomic_write.h"
#include "files/read_file.h"

namespace kestrane::files {

Error LocalFileSystem::CopyFile(std::string_view context, const std::string& source, const std::string& destination) {
  // The files:: qualification is needed: an unqualified CopyFile here would name this member and
  // recurse.
  return files::CopyFile(context, source, destination);
}

Error LocalFileSystem::RemoveFile(std::string_view context, const std::string& path) {
  return files::RemoveFile(context, path);
}

Error LocalFileSystem::RenameFile(std::string_view context, const std::string& from, const std::string& to) {
  return files::RenameFile(context, from, to);
}

bool LocalFileSystem::FileExists(const std::string& path) { return files::FileExists(path); }

Error LocalFileSystem::CreateDirectory(const std::string& path) { return files::CreateDirectory(path); }

Result<FileType> LocalFileSystem::GetFileType(const std::string& path) { return files::GetFileType(path); }

// FreeSpace takes an open descriptor rather than a path, so the caller must keep the file or
// folder open while asking.
Result<std::uint64_t> LocalFileSystem::FreeSpace(int fd) { return os::FreeSpace(fd); }

Result<std::string> LocalFileSystem::ReadWholeFile(const std::string& path, std::size_t limit) {
  return files::ReadWholeFile(path, limit);
}

Error LocalFileSystem::WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) {
  return files::WriteFileAtomically(path, bytes, createMode);
}

}  // namespace kestrane::files
