#include "recovery/restore_point.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <set>
#include <utility>

#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "files/file_ops.h"
#include "common/os/error.h"
#include "common/os/fd.h"
#include "common/os/tree.h"
#include "files/path.h"

namespace kestrane::recovery {
namespace {

// Appended to a backup copy's name while it is being written.
constexpr const char* kPartialCopy = ".part";

// The folder's identity, so that "../db/x" and "/opt/agent/db/x" are seen as one place.
std::optional<std::pair<dev_t, ino_t>> FolderIdentity(const std::string& path) {
  struct stat status {};
  if (::stat(files::DirName(path).c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

// Whether the file name `name` is `own` or one of its companions.
bool CompanionName(const std::string& name, const std::string& own) {
  if (name == own || name.starts_with(own + "-")) return true;
  const std::size_t dot = own.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string stem = own.substr(0, dot);
  const std::string extension = own.substr(dot);
  return name.starts_with(stem + "-") && (name.ends_with(extension) || name.ends_with(extension + ".gz"));
}

// One backup walk. It remembers the directories it is inside of, so that a symbolic link that
// leads back to one of them is not followed round and round, and the copies already recorded,
// so that entries which overlap (a folder and a folder inside it, two links to one folder)
// record each copy once: a second record would fail to move back and spoil a good rollback.
class BackupWalk {
 public:
  explicit BackupWalk(std::string_view context) : context_(context) {
    for (const BackupFile& record : Backups) recorded_.insert(IdentityOf(record.NewName));
  }

  Error Path(const std::string& path) {
    if (!files::backupSuffix.empty() && path.ends_with(files::backupSuffix + kPartialCopy)) {
      // A copy that an earlier attempt did not finish: it holds nothing worth keeping, the file
      // it was copied from is copied again in its turn, and that copy may already have taken
      // its name.
      log::Get().Info(context_, "Skipping %s: an unfinished backup copy", path);
      return nullptr;
    }
    Result<files::FileType> type = files::GetFileType(path);
    if (!type.ok()) {
      return Errorf("%s | %s | %s: Provided %s is not file or directory : Error : %+v", "FileSystem",
                    "FileNotFound", "KSBackupFileTypeError", path, type.error());
    }
    if (*type == files::kRegular) return File(path);
    if (*type == files::kDirectory) return Directory(path);
    return Errorf("%s | %s | %s: Unable to perform backup opration on %s : Error : %+v", "Internal",
                  "Operational", "KSBackupError", path, NewError("neither a regular file nor a directory"));
  }

  Error Directory(const std::string& dir) {
    struct stat status {};
    const bool known = ::stat(dir.c_str(), &status) == 0;
    const Identity identity{status.st_dev, status.st_ino};
    if (known && std::find(inside_.begin(), inside_.end(), identity) != inside_.end()) {
      log::Get().Debug(context_, "Directory %s leads back into a directory being backed up, not walked again", dir);
      return nullptr;
    }
    Result<std::vector<std::string>> names = os::ListDirectory(dir);
    if (!names.ok()) {
      return Errorf("%s | %s | %s: failed to read directory %s; error %v", "FileSystem", "AccessDenied",
                    "KSBackupReadDirError", dir, names.error());
    }
    if (known) inside_.push_back(identity);
    Error first;
    for (const std::string& name : *names) {
      first = Path(files::JoinPath(dir, name));
      if (first) break;
    }
    if (known) inside_.pop_back();
    return first;
  }

  Error File(const std::string& file) {
    const std::string& suffix = files::backupSuffix;
    log::Get().Info(context_, "File %s ", file);
    const std::string saved = !suffix.empty() && file.ends_with(suffix) ? file.substr(0, file.size() - suffix.size())
                                                                       : file;
    if (IsOwnFile(saved)) {
      log::Get().Info(context_, "Skipping %s: the program's own files are never backed up", file);
      return nullptr;
    }
    const std::string copy = file + suffix;
    if (files::FileExists(copy)) {
      // A copy left by an earlier, interrupted attempt of the same manifest version holds the
      // file as it was before that attempt: it is the one to move back.
      log::Get().Info(context_, "File %s already exists, dont copy", copy);
      Record({file, copy});
      return nullptr;
    }
    if (!suffix.empty() && file.ends_with(suffix)) {
      // A copy left by an earlier attempt of the same manifest version, met while walking.
      log::Get().Info(context_, "This is a backup file %s, don't create another copy", file);
      Record({file.substr(0, file.size() - suffix.size()), file});
      return nullptr;
    }
    log::Get().Info(context_, "File copy from %s to %s", file, copy);
    if (Error err = CopyWhole(file, copy)) {
      return Errorf("%s: failed File copy from %s to %s; error %v", "KSCopyBackupFileError", file, copy, err);
    }
    Record({file, copy});
    made_.push_back(copy);
    return nullptr;
  }

  // Copies `file` to `copy` so that `copy` is either whole or absent, whenever the program is
  // cut short: a later attempt trusts a copy it finds to hold the file as it was, and a
  // rollback moves it over the file. The bytes go to a partial copy that is flushed to disk and
  // then renamed into place.
  Error CopyWhole(const std::string& file, const std::string& copy) {
    const std::string partial = copy + kPartialCopy;
    Error err = files::CopyFile(context_, file, partial);
    if (!err) err = Flush(partial);
    if (!err && ::rename(partial.c_str(), copy.c_str()) != 0) err = os::NewPathError("rename", copy, errno);
    if (err) ::unlink(partial.c_str());
    return err;
  }

  static Error Flush(const std::string& path) {
    os::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return os::NewPathError("open", path, errno);
    if (::fsync(fd.get()) != 0) return os::NewPathError("fsync", path, errno);
    return nullptr;
  }

  // Removes the copies this walk made, and their records, after a failure: a restore point
  // that cannot be whole is not kept, and its copies must not fill the disk. Copies left by
  // earlier attempts stay, they hold the originals.
  void Discard() {
    for (const std::string& copy : made_) {
      if (Error err = files::RemoveFile(context_, copy)) {
        log::Get().Error(context_, "KSBackupError", "%s : Unable to remove the backup copy %s : Error : %v",
                         "KSBackupError", copy, err);
      }
      std::erase_if(Backups, [&](const BackupFile& record) { return record.NewName == copy; });
    }
    made_.clear();
  }

 private:
  using Identity = std::pair<dev_t, ino_t>;

  // The copy's file, not its spelling, decides: two links to one folder name one copy twice.
  static Identity IdentityOf(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? Identity{status.st_dev, status.st_ino} : Identity{};
  }

  void Record(BackupFile record) {
    const Identity identity = IdentityOf(record.NewName);
    if (identity != Identity{} && !recorded_.insert(identity).second) return;
    Backups.push_back(std::move(record));
  }

  std::string_view context_;
  std::vector<Identity> inside_;
  std::set<Identity> recorded_;
  std::vector<std::string> made_;  // copies this walk created
};

}  // namespace

bool IsOwnFile(const std::string& path) {
  const std::string name = files::BaseName(path);
  std::optional<std::pair<dev_t, ino_t>> folder;
  for (const std::string& own : OwnFiles) {
    if (!CompanionName(name, files::BaseName(own))) continue;
    if (!folder) folder = FolderIdentity(path);
    if (folder && folder == FolderIdentity(own)) return true;
  }
  return false;
}

void ResetRestorePoint() {
  Backups.clear();
  Renames.clear();
  NewFiles.clear();
  Services.clear();
}

Error processPath(std::string_view context, const std::string& /*base*/, const std::string& path) {
  return BackupWalk(context).Path(path);
}

Error processDirectory(std::string_view context, const std::string& /*base*/, const std::string& path) {
  return BackupWalk(context).Directory(path);
}

Error processFileOpration(std::string_view context, const std::string& /*base*/, const std::string& path) {
  return BackupWalk(context).File(path);
}

Error createRestorePointImpl(std::string_view context, const std::string& base,
                             const std::vector<std::string>& entries) {
  BackupWalk walk(context);
  for (const std::string& entry : entries) {
    const std::string path = files::JoinPath(base, entry);
    if (Error err = files::CheckPath(path)) {
      walk.Discard();
      return err;
    }
    if (!files::FileExists(path)) {
      log::Get().Info(context, "%s Path %s does not exist", "KSBackupFileTypeError", path);
      continue;
    }
    if (Error err = walk.Path(path)) {
      walk.Discard();
      return err;
    }
  }
  return nullptr;
}

Error destroyRestorePointImpl(std::string_view context, const model::PackageManifest&) {
  log::Get().Info(context, "Delete restore point");
  Error stored;
  for (const BackupFile& record : Backups) {
    log::Get().Info(context, "Restore: Delete file %s", record.NewName);
    KESTRANE_CRASH_POINT("restore point: before a backup copy is deleted");
    Error err = files::RemoveFile(context, record.NewName);
    if (!err) continue;
    if (!stored) {
      stored = err;
    } else {
      stored = Errorf("%s : %+v \n\n Unable to destroy restore point for %v : Error : %v",
                      "KSDestroyRestorePointError", stored, record, err);
    }
    log::Get().Error(context, "KSDestroyRestorePointError", "%s : Unable to destroy restore point for %v : Error : %v",
                     "KSDestroyRestorePointError", record, err);
  }
  return stored;
}

}  // namespace kestrane::recovery
