// The journals of packages in progress (recovery/journal.h) as the package run uses them: a
// journal left by a run that did not finish is rolled back before anything else changes the
// tree, and each package installs with a journal of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "engine/processing.h"
#include "files/file_system.h"
#include "recovery/journal.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::run {

// Rolls back every journal in the journal folder of the run's agent root, whatever its package or
// manifest version: last change first, with the log lines and the failure folding of a
// rollback; a committed journal has nothing to undo, nor has one whose package row records a
// success (the row stands for a commit that a power loss took, recovery/journal.h). Then the package's extraction folders are
// removed (those that a finished package would have removed) and the journal goes. A journal
// whose rollback fails keeps what could not be undone, for the next run, and the failure is
// written to the package's status row ("RESTORE_FAILURE"), or logged when the row is gone.
// Unreadable and damaged journals are logged, never fatal. The rollback is `processing`'s.
void RecoverJournals(std::string_view context, const settings::RunValues& run, engine::ProcessingSteps& processing);

// The journal that the package of `record` installs with. A journal that a dead attempt of
// the package left is rolled back first, as RecoverJournals does; what that could not undo is
// carried over into the package's restore point (its rollback undoes it after the package's
// own changes, its success makes it moot). Otherwise a fresh journal is started. Fails when
// no journal can be written: a package is never installed without one. The rollback is
// `processing`'s, on `fileSystem`.
Result<std::unique_ptr<recovery::Journal>> OpenPackageJournal(files::FileSystem& fileSystem,
                                                              engine::ProcessingSteps& processing,
                                                              std::string_view context, const settings::RunValues& run,
                                                              const store::PackageInstallationStatus& record);

// Ends a package's journal: a settled one goes, any other stays for the next run.
void ClosePackageJournal(std::string_view context, recovery::Journal& journal);

}  // namespace kestrane::run
