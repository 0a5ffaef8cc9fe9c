// The restore point of a package: backup copies of the files its manifest names, and what its
// operations did that no copy can hold (paths they created, renames, service actions).
//
// One restore point per package, owned by its manifest processing, which hands it to the
// operators with the package's status record; the restore of a failed package reads it, and a
// successful package destroys it (which deletes the backup copies). With a journal, every
// record reaches the journal before the change it guards, so that a run cut short is rolled
// back by the next one (journal.h).
//
//   recovery::RestorePoint point(fileSystem, journal);
//   if (Error err = point.Create(context, "../", manifest.Backup, ".1.4.2.BK")) ...
//   if (Error err = point.AddingPath(destination)) ...   // then create it
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "files/file_system.h"
#include "recovery/journal.h"
#include "recovery/records.h"

namespace kestrane::recovery {

// The program's own live files: the status database, the log file and the lock file. A backup
// never copies them and a rollback never moves a copy back over them, since a stale copy would
// roll status rows back and lose log lines. Start-up fills the list before any package runs.
// Besides each file, its companions in the same folder are covered: "<name>-..." (database
// journals) and "<stem>-...<extension>[.gz]" (rotated logs).
inline std::vector<std::string> OwnFiles;

// Whether `path` is one of OwnFiles or a companion of one (see there).
bool IsOwnFile(const std::string& path);

class RestorePoint {
 public:
  // Each takes the file system that the copies are made and removed on, which must outlive it.
  //
  // A restore point held in memory only.
  explicit RestorePoint(files::FileSystem& fileSystem) : fileSystem_(fileSystem) {}

  // A restore point that writes every record to `journal` (which must outlive it), and that
  // starts with what the journal carried over from a dead attempt of the package: that is
  // owed too, and is undone after this attempt's records. A null journal keeps it in memory.
  RestorePoint(files::FileSystem& fileSystem, Journal* journal);

  // A restore point holding `records`, in memory only.
  RestorePoint(files::FileSystem& fileSystem, Records records) : fileSystem_(fileSystem), records_(std::move(records)) {}

  RestorePoint(const RestorePoint&) = delete;
  RestorePoint& operator=(const RestorePoint&) = delete;

  // Saves every path of `entries` (relative to `base`; directories are walked) as a copy beside
  // it under `backupSuffix` (the run's), and records each, each copy once however the entries overlap.
  // A copy left beside a file by an earlier attempt of the same manifest version is recorded as
  // that file's copy and not made again. A missing entry is logged and skipped. The first
  // failure to read a type, list a directory or copy a file ends the call with that failure,
  // after the copies this call made (and their records) are removed again. With a journal, the
  // copies and their records are on disk when the call succeeds.
  Error Create(std::string_view context, const std::string& base, const std::vector<std::string>& entries,
               const std::string& backupSuffix);

  // Records, before an operation makes them, a path it creates, a rename and a service action.
  // `path` may not exist yet, and what is recorded is the highest of its folders that does not
  // exist (a rollback deletes it with everything in it); nothing is recorded for a path that
  // exists or lies inside a path recorded before. A rename is undone when `undo` says so or
  // its destination lies inside a recorded path. An error means the journal could not take the
  // record: the change must not be made.
  Error AddingPath(const std::string& path);
  Error Renaming(const std::string& from, const std::string& to, bool undo);
  Error ActingOnService(const std::string& name, const std::string& action);

  // The package's changes stand: commits the journal, then deletes the backup copies (a copy
  // that is already gone counts as deleted). Every copy is attempted; the failures come back
  // folded into one error.
  Error Destroy(std::string_view context);

  // The package's changes stand, and its backup copies stay (a failure that asks for no
  // rollback). Commits the journal.
  Error Commit(std::string_view context);

  // After a rollback: `owed` is what it could not undo. With nothing owed the journal may go;
  // otherwise it is rewritten to hold only `owed` and kept for the next run.
  Error Settle(std::string_view context, const Records& owed);

  // The package stopped before its first operation: nothing of this attempt is owed, only
  // what the journal carried over.
  Error Abandon(std::string_view context);

  const Records& records() const { return records_; }
  const std::vector<BackupFile>& Backups() const { return records_.backups; }
  const std::vector<Change>& Changes() const { return records_.changes; }
  const std::vector<BackupServices>& Services() const { return records_.services; }

 private:
  friend class BackupWalk;

  files::FileSystem& fileSystem_;
  Records records_;
  Journal* journal_ = nullptr;
};

}  // namespace kestrane::recovery
