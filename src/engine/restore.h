// The restore of a failed package: undoes, from the restore point, what its operations did.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "model/manifest.h"
#include "store/records.h"

namespace kestrane::engine {

// Rolls the package back from the restore point, in the reverse of how things were done: the
// renames are undone (last first), the new files are deleted, the backup copies are moved back
// over the saved files, and the recorded services get the reverse action (last recorded
// first). Every record is attempted whatever fails
// before it; the failures come back folded into one error (see combineErrors), none means
// everything was undone. `base` is the installation base the operations used, `manifestPath`
// the package directory, `status` the package's record as it stood at the failure. The lists
// of the restore point are left as they are.
Error restoreImpl(std::string_view context, const std::string& base, const model::PackageManifest& manifest,
                  const std::string& manifestPath, const store::PackageInstallationStatus& status);
inline std::function<decltype(restoreImpl)> Restore = restoreImpl;

// The steps of Restore, each returning one error per record that failed.
std::vector<Error> restoreServices(std::string_view context, const std::string& base,
                                   const model::PackageManifest& manifest, const std::string& manifestPath,
                                   const store::PackageInstallationStatus& status);
std::vector<Error> removeNewFiles(std::string_view context);
std::vector<Error> restoreBackups(std::string_view context);
std::vector<Error> undoRenames(std::string_view context);

// Folds `errors`, in order, into `kept`: the first error stands as it is; each further one
// makes "KSRestoreError: <kept %+v> \n\n <error %+v>".
Error combineErrors(const std::vector<Error>& errors, Error kept);

}  // namespace kestrane::engine
