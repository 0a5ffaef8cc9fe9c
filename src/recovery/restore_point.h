// The restore point of the package being processed: backup copies of the files its manifest
// names, and what its operations did that no copy can hold (renames, new files, services).
//
// One process-wide restore point, touched only by the thread that processes packages one
// after another. Manifest processing empties it when a package starts; the restore of a failed
// package reads it, and a successful package destroys it (which deletes the backup copies).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/fields/fields.h"
#include "model/manifest.h"

namespace kestrane::recovery {

// In `Backups`: the saved file and its backup copy. In `Renames`: the path a file had before
// a rename and the path it was renamed to.
struct BackupFile {
  std::string OldName;
  std::string NewName;
};

constexpr auto FieldTable(const BackupFile*) {
  using records::Field;
  return records::Table("BackupFile", Field{"OldName", "OldName", &BackupFile::OldName},
                        Field{"NewName", "NewName", &BackupFile::NewName});
}

// A service action that a package performed: the service as the manifest named it and the
// action ("Stop", "Start" or whatever the operation said).
struct BackupServices {
  std::string Name;
  std::string Action;
};

constexpr auto FieldTable(const BackupServices*) {
  using records::Field;
  return records::Table("BackupServices", Field{"Name", "Name", &BackupServices::Name},
                        Field{"Action", "Action", &BackupServices::Action});
}

// The four lists of the restore point, each in the order of recording. Paths are stored as
// built: the installation base joined with the manifest's relative entries.
inline std::vector<BackupFile> Backups;         // filled by CreateRestorePoint
inline std::vector<BackupFile> Renames;         // filled by the File operator
inline std::vector<std::string> NewFiles;       // filled by the File operator
inline std::vector<BackupServices> Services;    // filled by manifest processing

// The program's own live files: the status database, the log file and the lock file. A backup
// never copies them and a rollback never moves a copy back over them, since a stale copy would
// roll status rows back and lose log lines. Start-up fills the list before any package runs.
// Besides each file, its companions in the same folder are covered: "<name>-..." (database
// journals) and "<stem>-...<extension>[.gz]" (rotated logs).
inline std::vector<std::string> OwnFiles;

// Whether `path` is one of OwnFiles or a companion of one (see there).
bool IsOwnFile(const std::string& path);

// Empties the four lists. Manifest processing calls it when a package starts, before
// CreateRestorePoint; nothing else empties them.
void ResetRestorePoint();

// Saves every path of `entries` (relative to `base`; directories are walked) as a copy beside
// it under the backup suffix, and records each in `Backups`, each copy once however the entries
// overlap. A copy left beside a file by an earlier attempt of the same manifest version is
// recorded as that file's copy and not made again. A missing entry is logged and skipped. The
// first failure to read a type, list a directory or copy a file ends the call with that
// failure, after the copies this call made (and their records) are removed again.
Error createRestorePointImpl(std::string_view context, const std::string& base,
                             const std::vector<std::string>& entries);
inline std::function<decltype(createRestorePointImpl)> CreateRestorePoint = createRestorePointImpl;

// Deletes the backup copies of `Backups` (a copy that is already gone counts as deleted).
// Every copy is attempted; the failures come back folded into one error. `manifest` is not
// used.
Error destroyRestorePointImpl(std::string_view context, const model::PackageManifest& manifest);
inline std::function<decltype(destroyRestorePointImpl)> DestroyRestorePoint = destroyRestorePointImpl;

// The steps of CreateRestorePoint on one existing path, already joined with `base` (which the
// steps do not need again). processPath dispatches on the type, following links: anything but
// a regular file or a directory (a pipe, a socket, a device) is an error and is never opened.
// processDirectory walks a directory in byte order of its entry names; it never enters a
// directory it is already inside of, so link loops end. processFileOpration copies one regular
// file, or records a backup copy met during a walk.
Error processPath(std::string_view context, const std::string& base, const std::string& path);
Error processDirectory(std::string_view context, const std::string& base, const std::string& path);
Error processFileOpration(std::string_view context, const std::string& base, const std::string& path);

}  // namespace kestrane::recovery
