/*
 * Keeps one journal file per package name in a folder under the agent root and rolls back what an
 * unfinished run left behind. RecoverJournals walks that folder. OpenPackageJournal first recovers
 * a leftover journal of the same package, then either continues it when something is still owed or
 * starts a fresh one; ClosePackageJournal removes a settled journal. Recover undoes the records
 * unless the package committed, removes the extraction folders the journal names, and then either
 * drops the journal or marks the row and keeps only what is still owed.
 */
#include "run/journals.h"

#include <sys/stat.h>

#include "common/crash/crash_point.h"
#include "common/log/log.h"
#include "common/os/tree.h"
#include "engine/processing.h"
#include "files/file_system.h"
#include "files/path.h"
#include "model/manifest.h"
#include "run/install.h"
#include "store/session.h"

namespace kestrane::run {
namespace {

constexpr std::string_view kJournalExtension = ".journal";

bool Present(const std::string& path) {
  struct stat status {};
  // Uses lstat, so a symbolic link counts as present even when its target is gone.
  return ::lstat(path.c_str(), &status) == 0;
}

// The status row of a journal's package.
Result<std::vector<store::PackageInstallationStatus>> RowOf(std::string_view context,
                                                           const recovery::JournalHeader& header) {
  return store::ReadStatusRows<store::PackageInstallationStatus>(context, "rowid", "manifest_version = ? AND name = ?",
                                                                 header.manifestVersion, header.name);
}

// Whether the package's row records its success. The row is written after the commit, and
// SQLite makes it durable, so it stands for a commit record that a power loss took from the
// journal (a commit is flushed only when backup copies are deleted after it).
bool Succeeded(std::string_view context, const recovery::JournalHeader& header) {
  Result<std::vector<store::PackageInstallationStatus>> rows = RowOf(context, header);
  // An unreadable or missing row counts as not succeeded, so the rollback goes ahead.
  if (!rows.ok() || rows->empty()) return false;
  const std::string& status = rows->front().Status.Text();
  return status == store::kInstallSuccess || status == store::kUninstallSuccess;
}

// Writes a rollback that left something owed to the package's status row.
void RecordFailure(std::string_view context, const recovery::JournalHeader& header, const Error& failure) {
  Result<std::vector<store::PackageInstallationStatus>> rows = RowOf(context, header);
  // With no row to mark, the failure is kept only in the log and in the journal that stays.
  if (!rows.ok() || rows->empty()) {
    log::Get().Error(context, "KSJournalError",
                     "%s : The rollback of package %s (manifest version %s) failed, and its status row cannot be "
                     "written: %v",
                     "KSJournalError", header.name, header.manifestVersion,
                     rows.ok() ? Errorf("the package has no status row") : rows.error());
    return;
  }
  // The row takes the restore-failure status, one that the next run's selection of packages to
  // install picks up again.
  SetPackageStatus(context, rows->front(), Errorf("%s : %+v", "KSFinalizeRestoreError", failure),
                   store::kRestoreFailure);
}

// Removes an extraction folder that a finished package would have removed.
void RemoveExtraction(files::FileSystem& fileSystem, std::string_view context, const std::string& dir,
                      const std::string& agentRoot) {
  // This is the same test a finished package uses, so recovery removes no folder that
  // InstallPackage would have kept. A folder that is already gone is skipped.
  if (!RemovedAfterwards(dir, agentRoot) || !Present(dir)) return;
  log::Get().Info(context, "Removing the extraction folder %s of a run that did not finish", dir);
  if (Error err = fileSystem.RemoveFile(context, dir)) {
    log::Get().Error(context, "KSFailedToDeleteUnzipFolderError", "Failed to delete unzip folder %s, Error: %v", dir,
                     err);
  }
}

// Rolls back the journal at `path`. Returns the journal when it stays, holding what is still
// owed, or null when it went.
Result<std::unique_ptr<recovery::Journal>> Recover(files::FileSystem& fileSystem, engine::ProcessingSteps& processing,
                                                   std::string_view context, const settings::RunValues& run,
                                                   const std::string& path) {
  Result<recovery::JournalContents> read = recovery::ReadJournal(context, path);
  if (!read.ok()) {
    return Errorf("%s : Unable to read the journal %s : Error : %v", "KSJournalError", path, read.error());
  }
  const recovery::JournalContents& contents = *read;
  const recovery::JournalHeader& header = contents.header;
  // Without a header the row check cannot run, so the records are undone whatever the package's
  // row says.
  if (!contents.hasHeader) {
    log::Get().Error(context, "KSJournalError",
                     "%s : Journal %s names no package; what it records is undone all the same", "KSJournalError",
                     path);
  }
  log::Get().Info(context, "Rolling back the journal %s of package %s, manifest version %s, left by a run that did "
                  "not finish", path, header.name, header.manifestVersion);

  recovery::Records owed;
  Error failure;
  // Either a commit record or a success row means the changes stand; otherwise every record is
  // handed to Restore.
  if (contents.committed || (contents.hasHeader && Succeeded(context, header))) {
    log::Get().Info(context, "Journal %s: the package's changes stand, nothing to undo", path);
  } else {
    // Restore is given only the package name and manifest version from the header; owed collects
    // the records it could not undo.
    model::PackageManifest manifest;
    manifest.Name = header.name;
    store::PackageInstallationStatus status;
    status.Name = header.name;
    status.ManifestVersion = header.manifestVersion;
    failure =
        processing.Restore(fileSystem, processing.Operators(), context, run, manifest, "", status, contents.records,
                           &owed);
  }
  KESTRANE_CRASH_POINT("journal: rolled back");
  // Extraction folders are removed whether or not the rollback succeeded.
  for (const std::string& dir : contents.extracted) RemoveExtraction(fileSystem, context, dir, run.agentRoot);

  Result<std::unique_ptr<recovery::Journal>> journal = recovery::Journal::Continue(path, contents);
  // If the journal cannot be continued, its file stays on disk and the error goes back to the
  // caller.
  if (!journal.ok()) return journal.error();
  if (!failure) {
    // After a successful rollback the journal is removed. If removal fails, the journal is
    // returned as one that stays.
    if (Error err = (*journal)->Remove()) {
      log::Get().Error(context, "KSJournalError", "%s : Unable to remove the journal %s : Error : %v", "KSJournalError",
                       path, err);
      return journal;
    }
    // A null journal tells the caller that the file is gone.
    return std::unique_ptr<recovery::Journal>();
  }
  RecordFailure(context, header, failure);
  // The journal is rewritten to hold only the owed records. A failed rewrite is only logged, and
  // the journal is still returned.
  if (Error err = (*journal)->Rewrite(owed)) {
    log::Get().Error(context, "KSJournalError", "%s : Unable to rewrite the journal %s : Error : %v", "KSJournalError",
                     path, err);
  }
  log::Get().Info(context, "The journal %s stays for the next run", path);
  return journal;
}

}  // namespace

void RecoverJournals(std::string_view context, const settings::RunValues& run, engine::ProcessingSteps& processing) {
  const std::string folder = recovery::JournalFolderOf(run.agentRoot);
  if (!Present(folder)) return;
  Result<std::vector<std::string>> names = os::ListDirectory(folder);
  if (!names.ok()) {
    log::Get().Error(context, "KSJournalError", "%s : Unable to list the journals : Error : %v", "KSJournalError",
                     names.error());
    return;
  }
  files::LocalFileSystem fileSystem;
  for (const std::string& name : *names) {
    const std::string path = files::JoinPath(folder, name);
    if (!name.ends_with(kJournalExtension)) {
      // Nothing but journals lives here: this is a journal's rewrite that was cut short.
      log::Get().Info(context, "Removing %s, left in the journal folder", path);
      // A failed removal is ignored; the same file is met again on the next recovery.
      fileSystem.RemoveFile(context, path).Ignore();
      continue;
    }
    Result<std::unique_ptr<recovery::Journal>> left = Recover(fileSystem, processing, context, run, path);
    // Each journal is handled on its own: a failure is logged and the walk goes on. A journal that
    // stays is recovered again by OpenPackageJournal when its package next installs.
    if (!left.ok()) log::Get().Error(context, "KSJournalError", "%v", left.error());
  }
}

Result<std::unique_ptr<recovery::Journal>> OpenPackageJournal(files::FileSystem& fileSystem,
                                                              engine::ProcessingSteps& processing,
                                                              std::string_view context, const settings::RunValues& run,
                                                              const store::PackageInstallationStatus& record) {
  const std::string path =
      files::JoinPath(recovery::JournalFolderOf(run.agentRoot), recovery::JournalFileName(record.Name));
  if (Present(path)) {
    // A leftover journal of this package is rolled back before the new install starts. A failure
    // to read it stops the package.
    Result<std::unique_ptr<recovery::Journal>> left = Recover(fileSystem, processing, context, run, path);
    if (!left.ok()) return left.error();
    // A journal that still owes something is returned instead of a fresh one, so starting over
    // loses nothing that is owed.
    if (*left != nullptr) {
      log::Get().Info(context, "Package %s goes on with the journal %s: what its rollback could not undo is undone "
                      "with the package's own changes", record.Name, path);
      return left;
    }
  }
  Result<std::unique_ptr<recovery::Journal>> started =
      recovery::Journal::Start(path, {record.Name, record.ManifestVersion});
  if (!started.ok()) {
    return Errorf("%s : Unable to start the journal %s : Error : %v", "KSJournalError", path, started.error());
  }
  return started;
}

void ClosePackageJournal(std::string_view context, recovery::Journal& journal) {
  // An unsettled journal is kept so that the next run rolls back what it records.
  if (!journal.Settled()) {
    log::Get().Info(context, "The journal %s stays for the next run", journal.path());
    return;
  }
  // A failure to remove a settled journal is only logged.
  if (Error err = journal.Remove()) {
    log::Get().Error(context, "KSJournalError", "%s : Unable to remove the journal %s : Error : %v", "KSJournalError",
                     journal.path(), err);
  }
}

}  // namespace kestrane::run
