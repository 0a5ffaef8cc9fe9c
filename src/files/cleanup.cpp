/*
 * Deletes backup files found below the platform directory of a program directory.
 * ClearOldBackupFile locates that directory, then deletes every regular file whose name contains
 * the backup extension, or, given a version, spares those whose name also contains it. Both paths
 * go through Sweep, which walks the tree recursively with one BackupSweep. Each problem on the way
 * is logged and the walk goes on; only a missing platform path comes back as an error.
 */
#include "files/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "files/file_ops.h"
#include "common/os/error.h"
#include "common/os/tree.h"
#include "files/path.h"
#include "files/program_dir.h"

namespace kestrane::files {
namespace {

constexpr std::string_view kPlatformDirectoryName = "Ovandrelith";
constexpr std::string_view kBackupExtension = ".BK";

// One clean-up walk: removes matching regular files below a root, logging every problem.
class BackupSweep {
 public:
  // Only views are kept, so the strings must outlive the object; Sweep uses it within one
  // expression.
  BackupSweep(std::string_view context, std::string_view extension, std::optional<std::string_view> keep)
      : context_(context), extension_(extension), keep_(keep) {}

  void Walk(const std::string& path, bool root) {
    Result<FileType> type = GetFileType(path);
    if (!type.ok()) {
      log::Get().Error(context_, type.error().Text(), "Unable find file type. Error : %v", type.error());
      return;
    }
    // Any other file type is left alone.
    if (*type == kDirectory) WalkDirectory(path, root);
    else if (*type == kRegular) VisitFile(path);
  }

 private:
  void WalkDirectory(const std::string& path, bool root) {
    // Below the root a link to a directory is not followed: it could lead out of the agent
    // tree or round in a loop.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? 0 : O_NOFOLLOW);
    // The root itself is opened following links, so a root given as a symbolic link is still
    // walked.
    os::Fd dir(::open(path.c_str(), flags));
    // With O_NOFOLLOW, ELOOP means the entry is a symbolic link, which is skipped without an
    // error.
    if (!dir.valid() && errno == ELOOP && !root) {
      log::Get().Debug(context_, "Not following link to directory %s", path);
      return;
    }
    if (!dir.valid()) return LogListingFailure(os::NewPathError("open", path, errno));
    struct stat status {};
    // Each directory is walked once per device and inode pair; when fstat fails the directory is
    // walked without being recorded.
    if (::fstat(dir.get(), &status) == 0 && !visited_.emplace(status.st_dev, status.st_ino).second) {
      return;  // reached again through a bind mount
    }
    Result<std::vector<std::string>> names = os::ListOpenDirectory(std::move(dir), path);
    if (!names.ok()) return LogListingFailure(names.error());
    for (const std::string& name : *names) Walk(JoinPath(path, name), false);
  }

  void LogListingFailure(const Error& cause) {
    log::Get().Error(context_, cause.Text(), "Unable to read directory. Error : %v", cause);
  }

  void VisitFile(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      Error cause = os::NewPathError("stat", path, errno);
      log::Get().Error(context_, cause.Text(), "Unable to check file info : File Name : %s : Error : %v", path, cause);
      return;
    }
    const std::string name = BaseName(path);
    // A substring test, not a suffix one: "app.BK.old" and "app.BKP" both match ".BK".
    if (name.find(extension_) == std::string::npos) return;
    // The whole path, not only the name, must contain the platform directory name.
    if (path.find(kPlatformDirectoryName) == std::string::npos) return;
    // With keep "v7", "app.v7.BK" stays and "app.v6.BK" goes.
    if (keep_ && name.find(*keep_) != std::string::npos) return;
    if (::unlink(path.c_str()) != 0) {
      log::Get().Error(context_, "KSFileDeleteError", "Unable to delete file: File Name : %s : Error : %v", path,
                       os::NewPathError("remove", path, errno));
    }
  }

  std::string_view context_;
  std::string_view extension_;
  std::optional<std::string_view> keep_;
  // Directories already walked, by device and inode.
  std::set<std::pair<dev_t, ino_t>> visited_;
};

void Sweep(std::string_view context, const std::string& directory, std::string_view extension,
           std::optional<std::string_view> keep) {
  // A missing directory is no error; there is nothing to sweep.
  if (!FileExists(directory)) return;
  BackupSweep(context, extension, keep).Walk(directory, true);
}

}  // namespace

void DeleteFileWithSpecificExtension(std::string_view context, const std::string& directory,
                                     std::string_view extension) {
  Sweep(context, directory, extension, std::nullopt);
}

void DeleteManifestVersionSpecificBackup(std::string_view context, const std::string& directory,
                                         std::string_view extension, std::string_view version) {
  Sweep(context, directory, extension, version);
}

Error ClearOldBackupFile(std::string_view context, std::string_view version, const std::string& programDirectory) {
  const std::string platform = GetDirectoryPath(programDirectory, kPlatformDirectoryName);
  // Only an empty platform path is reported; sweep problems are just logged.
  if (platform.empty()) return Errorf("Ovandrelith directory path is empty");
  // Without a version every backup below the platform directory is deleted.
  if (version.empty()) DeleteFileWithSpecificExtension(context, platform, kBackupExtension);
  else DeleteManifestVersionSpecificBackup(context, platform, kBackupExtension, version);
  return nullptr;
}

}  // namespace kestrane::files
