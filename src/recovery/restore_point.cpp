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
#include "common/os/replace.h"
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

}  // namespace

// One backup walk. It remembers the directories it is inside of, so that a symbolic link that
// leads back to one of them is not followed round and round, and the copies already recorded,
// so that entries which overlap (a folder and a folder inside it, two links to one folder)
// record each copy once: a second record would fail to move back and spoil a good rollback.
class BackupWalk {
 public:
  BackupWalk(std::string_view context, RestorePoint& point, const std::string& suffix)
      : context_(context), suffix_(suffix), point_(point) {
    for (const BackupFile& record : point_.records_.backups) recorded_.insert(IdentityOf(record.NewName));
    if (point_.journal_ != nullptr) journalFolder_ = IdentityOf(files::DirName(point_.journal_->path()));
  }

  Error Path(const std::string& path) {
    if (!suffix_.empty() && path.ends_with(suffix_ + kPartialCopy)) {
      // A copy that an earlier attempt did not finish: it holds nothing worth keeping, the file
      // it was copied from is copied again in its turn, and that copy may already have taken
      // its name.
      log::Get().Info(context_, "Skipping %s: an unfinished backup copy", path);
      return nullptr;
    }
    Result<files::FileType> type = point_.fileSystem_.GetFileType(path);
    if (!type.ok()) {
      return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound,
                                 "KSBackupFileTypeError",
                                 "%s | %s | %s: Provided %s is not file or directory : Error : %+v", path, type.error());
    }
    if (*type == files::kRegular) return File(path);
    if (*type == files::kDirectory) return Directory(path);
    return errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational, "KSBackupError",
                               "%s | %s | %s: Unable to perform backup opration on %s : Error : %+v", path,
                               NewError("neither a regular file nor a directory"));
  }

  Error Directory(const std::string& dir) {
    struct stat status {};
    const bool known = ::stat(dir.c_str(), &status) == 0;
    const Identity identity{status.st_dev, status.st_ino};
    if (known && std::find(inside_.begin(), inside_.end(), identity) != inside_.end()) {
      log::Get().Debug(context_, "Directory %s leads back into a directory being backed up, not walked again", dir);
      return nullptr;
    }
    if (known && identity == journalFolder_) {
      // A copy of a journal moved back over it would make it forget what it recorded since.
      log::Get().Info(context_, "Skipping %s: the program's journals are never backed up", dir);
      return nullptr;
    }
    Result<std::vector<std::string>> names = os::ListDirectory(dir);
    if (!names.ok()) {
      return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kAccessDenied,
                                 "KSBackupReadDirError", "%s | %s | %s: failed to read directory %s; error %v", dir,
                                 names.error());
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
    const std::string& suffix = suffix_;
    log::Get().Info(context_, "File %s ", file);
    const std::string saved = !suffix.empty() && file.ends_with(suffix) ? file.substr(0, file.size() - suffix.size())
                                                                       : file;
    if (IsOwnFile(saved)) {
      log::Get().Info(context_, "Skipping %s: the program's own files are never backed up", file);
      return nullptr;
    }
    const std::string copy = file + suffix;
    if (point_.fileSystem_.FileExists(copy)) {
      // A copy left by an earlier, interrupted attempt of the same manifest version holds the
      // file as it was before that attempt: it is the one to move back.
      log::Get().Info(context_, "File %s already exists, dont copy", copy);
      return Record({file, copy});
    }
    if (!suffix.empty() && file.ends_with(suffix)) {
      // A copy left by an earlier attempt of the same manifest version, met while walking.
      log::Get().Info(context_, "This is a backup file %s, don't create another copy", file);
      return Record({saved, file});
    }
    log::Get().Info(context_, "File copy from %s to %s", file, copy);
    // Journaled before the copy exists: a rollback after a kill in between finds no copy, and
    // no operation has touched the file yet.
    if (Error err = Note({file, copy})) return err;
    if (Error err = CopyWhole(file, copy)) {
      return Errorf("%s: failed File copy from %s to %s; error %v", "KSCopyBackupFileError", file, copy, err);
    }
    made_.push_back(copy);
    Keep({file, copy});
    return nullptr;
  }

  // Copies `file` to `copy` so that `copy` is either whole or absent, whenever the program is
  // cut short: a later attempt trusts a copy it finds to hold the file as it was, and a
  // rollback moves it over the file. The bytes go to a partial copy that is flushed to disk and
  // then renamed into place.
  Error CopyWhole(const std::string& file, const std::string& copy) {
    const std::string partial = copy + kPartialCopy;
    Error err = point_.fileSystem_.CopyFile(context_, file, partial);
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

  // With a journal: flushes the folders of the copies made, then the journal, so that every
  // copy and its record are on disk before an operation changes the file it saves.
  Error Seal() {
    if (point_.journal_ == nullptr || !noted_) return nullptr;
    std::set<std::string> folders;
    for (const std::string& copy : made_) folders.insert(files::DirName(copy));
    for (const std::string& folder : folders) {
      if (Error err = os::FlushFolder(folder)) return err;
    }
    return point_.journal_->Flush();
  }

  // Removes the copies this walk made, and their records, after a failure: a restore point
  // that cannot be whole is not kept, and its copies must not fill the disk. Copies left by
  // earlier attempts stay, they hold the originals.
  void Discard() {
    for (const std::string& copy : made_) {
      if (Error err = point_.fileSystem_.RemoveFile(context_, copy)) {
        log::Get().Error(context_, "KSBackupError", "%s : Unable to remove the backup copy %s : Error : %v",
                         "KSBackupError", copy, err);
      }
      std::erase_if(point_.records_.backups, [&](const BackupFile& record) { return record.NewName == copy; });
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

  Error Note(const BackupFile& record) {
    noted_ = true;
    return point_.journal_ != nullptr ? point_.journal_->Backup(record) : nullptr;
  }

  // Records an existing copy, once.
  Error Record(BackupFile record) {
    const Identity identity = IdentityOf(record.NewName);
    if (identity != Identity{} && recorded_.contains(identity)) return nullptr;
    if (Error err = Note(record)) return err;
    Keep(std::move(record));
    return nullptr;
  }

  void Keep(BackupFile record) {
    recorded_.insert(IdentityOf(record.NewName));
    point_.records_.backups.push_back(std::move(record));
  }

  std::string_view context_;
  const std::string& suffix_;
  RestorePoint& point_;
  Identity journalFolder_{};
  std::vector<Identity> inside_;
  std::set<Identity> recorded_;
  std::vector<std::string> made_;  // copies this walk created
  bool noted_ = false;             // whether the walk wrote to the journal
};

namespace {

// The highest folder of `path` (cleaned) that does not exist, `path` itself when its folder
// exists, or empty when `path` exists. Links are not followed: a dangling link exists.
std::string FirstMissing(const std::string& path) {
  std::string missing;
  struct stat status {};
  for (std::string at = files::CleanPath(path); ::lstat(at.c_str(), &status) != 0 && errno == ENOENT;) {
    missing = at;
    const std::string parent = files::DirName(at);
    if (parent == at) break;
    at = parent;
  }
  return missing;
}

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

RestorePoint::RestorePoint(files::FileSystem& fileSystem, Journal* journal)
    : fileSystem_(fileSystem), records_(journal != nullptr ? journal->Carried() : Records{}), journal_(journal) {}

Error RestorePoint::Create(std::string_view context, const std::string& base, const std::vector<std::string>& entries,
                           const std::string& backupSuffix) {
  BackupWalk walk(context, *this, backupSuffix);
  for (const std::string& entry : entries) {
    const std::string path = files::JoinPath(base, entry);
    Error err = files::CheckPath(path);
    if (!err && !fileSystem_.FileExists(path)) {
      log::Get().Info(context, "%s Path %s does not exist", "KSBackupFileTypeError", path);
      continue;
    }
    if (!err) err = walk.Path(path);
    if (err) {
      walk.Discard();
      return err;
    }
  }
  return walk.Seal();
}

Error RestorePoint::AddingPath(const std::string& path) {
  const std::string created = FirstMissing(path);
  if (created.empty()) return nullptr;
  for (const Change& change : records_.changes) {
    if (!change.IsRename() && files::IsWithin(change.Path, created)) return nullptr;
  }
  const Change change{created, "", true};
  if (journal_ != nullptr) {
    if (Error err = journal_->Changing(change)) return err;
  }
  records_.changes.push_back(change);
  return nullptr;
}

Error RestorePoint::Renaming(const std::string& from, const std::string& to, bool undo) {
  const Change change{files::CleanPath(from), files::CleanPath(to), undo};
  if (journal_ != nullptr) {
    if (Error err = journal_->Changing(change)) return err;
  }
  records_.changes.push_back(change);
  return nullptr;
}

Error RestorePoint::ActingOnService(const std::string& name, const std::string& action) {
  const BackupServices service{name, action};
  if (journal_ != nullptr) {
    if (Error err = journal_->ActingOn(service)) return err;
  }
  records_.services.push_back(service);
  return nullptr;
}

Error RestorePoint::Commit(std::string_view context) {
  if (journal_ == nullptr) return nullptr;
  Error err = journal_->Commit(!records_.backups.empty());
  if (!err) return nullptr;
  // A journal that cannot say the package stands must not outlive it: the next run would roll
  // the package back.
  log::Get().Error(context, "KSJournalError", "%s : Unable to commit the journal %s, removing it : Error : %v",
                   "KSJournalError", journal_->path(), err);
  if (Error removed = journal_->Remove()) {
    return Errorf("%s : Unable to commit or remove the journal %s : Error : %v", "KSJournalError",
                  journal_->path(), removed);
  }
  journal_->Settle();
  return nullptr;
}

Error RestorePoint::Destroy(std::string_view context) {
  log::Get().Info(context, "Delete restore point");
  // The copies are the only way back: they go only once the journal says nothing is to be
  // undone.
  if (Error err = Commit(context)) return err;
  Error stored;
  for (const BackupFile& record : records_.backups) {
    log::Get().Info(context, "Restore: Delete file %s", record.NewName);
    KESTRANE_CRASH_POINT("restore point: before a backup copy is deleted");
    Error err = fileSystem_.RemoveFile(context, record.NewName);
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

Error RestorePoint::Settle(std::string_view context, const Records& owed) {
  if (journal_ == nullptr) return nullptr;
  if (owed.empty()) {
    journal_->Settle();
    return nullptr;
  }
  log::Get().Info(context, "Keeping the journal %s for the next run: %d backup copies, %d changes and %d services "
                  "are still to be restored", journal_->path(), owed.backups.size(), owed.changes.size(),
                  owed.services.size());
  return journal_->Rewrite(owed);
}

Error RestorePoint::Abandon(std::string_view) { return journal_ != nullptr ? journal_->Abandon() : nullptr; }

}  // namespace kestrane::recovery
