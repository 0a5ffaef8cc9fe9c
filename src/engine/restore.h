// The restore of a failed package: undoes, from its restore point, what its operations did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "files/file_system.h"
#include "model/manifest.h"
#include "operators/select.h"
#include "recovery/records.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::engine {

// Rolls the package back from `records`, in the reverse of how things were done: the changes
// last first (a rename is moved back, a created path deleted with everything in it), then the
// backup copies are moved back over the saved files (last first), then the recorded services
// get the reverse action (last first), so that they start on the restored files. Every record
// is attempted whatever fails before it; the failures come back folded into one error (see
// combineErrors), none means everything was undone, and each record whose undo failed is added
// to `owed` (may be null).
//
// Every step can run twice, or after a change that never happened, to the same end: a rename
// whose destination is gone, or whose source is there again, is left alone; a path that is not
// there is not deleted; a backup copy that is not there is not moved. So a rollback cut short,
// or one of a journal whose last change was never made, can simply run again.
//
// A rename is undone when its operation asked for that, and whatever it asked when its
// destination lies inside a created path: deleting that path would take the renamed file with
// it. `run` holds the run's values the operations used, `manifestPath` the package
// directory, `status` the package's record as it stood at the failure. The files are moved and
// deleted on `fileSystem`, and the services reversed by the Service operators of `operators`.
Error Restore(files::FileSystem& fileSystem, operators::OperatorFactory& operators, std::string_view context,
              const settings::RunValues& run, const model::PackageManifest& manifest, const std::string& manifestPath,
              const store::PackageInstallationStatus& status, const recovery::Records& records,
              recovery::Records* owed);

// The steps of Restore, each returning one error per record that failed and adding that record
// to `owed`.
std::vector<Error> undoChanges(files::FileSystem& fileSystem, std::string_view context,
                               const std::vector<recovery::Change>& changes, std::vector<recovery::Change>& owed);
std::vector<Error> restoreBackups(files::FileSystem& fileSystem, std::string_view context,
                                  const std::vector<recovery::BackupFile>& backups,
                                  std::vector<recovery::BackupFile>& owed);
std::vector<Error> restoreServices(operators::OperatorFactory& operators, std::string_view context,
                                   const settings::RunValues& run,
                                   const model::PackageManifest& manifest, const std::string& manifestPath,
                                   const store::PackageInstallationStatus& status,
                                   const std::vector<recovery::BackupServices>& services,
                                   std::vector<recovery::BackupServices>& owed);

// Folds `errors`, in order, into `kept`: the first error stands as it is; each further one
// makes "KSRestoreError: <kept %+v> \n\n <error %+v>".
Error combineErrors(const std::vector<Error>& errors, Error kept);

}  // namespace kestrane::engine
