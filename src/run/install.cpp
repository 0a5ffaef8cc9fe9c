/*
 * Installs packages one at a time. It checks the archive path, opens the package's journal and
 * records the extraction folder in it, extracts the archive, checks the manifest and the
 * signature, and hands the folder to the manifest service that the processing steps make. Steps
 * arranged on a ClosingSteps run in reverse order when InstallPackage returns: first the
 * extraction folder is removed, then the journal is closed. Most failures before manifest
 * processing write the package's status row and abandon the journal. InstallPackages drives a
 * group through this path.
 */
#include "run/install.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>

#include "common/crash/crash_point.h"
#include "common/clock/clock.h"
#include "common/errors/codes.h"
#include "common/log/log.h"
#include "files/file_ops.h"
#include "common/os/error.h"
#include "files/path.h"
#include "files/program_dir.h"
#include "files/unzip.h"
#include "engine/package_signature.h"
#include "engine/processing.h"
#include "run/closing.h"
#include "run/journals.h"
#include "common/plugin/protocol.h"
#include "store/retry.h"
#include "store/session.h"
#include "store/sqlite_service.h"

namespace kestrane::run {
namespace {

// Extraction folders below the agent platform directory are the program's to remove.
constexpr std::string_view kPlatformMarker = "OVANDRELITH";

std::string Absolute(const std::string& path) {
  // When the path cannot be made absolute, the path as given is used instead; either way the
  // result is cleaned.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return files::CleanPath(ec ? path : absolute.string());
}

// The platform folder that `dir` (absolute, cleaned) lies in: its path up to the first element
// that names the platform, letter case ignored; empty when no element does.
std::string PlatformFolderOf(const std::string& dir) {
  // The search runs on an upper-cased copy but cuts the original, so the folder keeps its letter
  // case. For "/opt/ovandrelith/pkg/a" the marker is at index 5 and the next slash at 16, giving
  // "/opt/ovandrelith".
  std::string upper = dir;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const std::size_t marker = upper.find(kPlatformMarker);
  if (marker == std::string::npos) return "";
  // With no slash after the marker, find gives npos and substr returns the whole path, so
  // "/opt/Ovandrelith" is its own platform folder.
  return dir.substr(0, dir.find('/', marker));
}

// The package ends before manifest processing changed anything.
void abandon(std::string_view context, recovery::Journal& journal) {
  // A failure to settle the journal is only logged; what the caller returns is the package's own
  // error.
  if (Error err = journal.Abandon()) {
    log::Get().Error(context, "KSJournalError", "%s : Unable to settle the journal %s : Error : %v", "KSJournalError",
                     journal.path(), err);
  }
}

// Records a failure of this step in the package's row.
void recordFailure(std::string_view context, const store::PackageInstallationStatus& record, const Error& failure) {
  // Any operation other than uninstall, including a reinstall or restore, is recorded as an
  // install failure.
  const std::string_view status =
      record.Operation == engine::kUninstall ? store::kUninstallFailure : store::kInstallFailure;
  SetPackageStatus(context, record, failure, status);
}

}  // namespace

bool RemovedAfterwards(const std::string& dir, const std::string& agentRoot) {
  const std::string absolute = Absolute(dir);
  const std::string platform = PlatformFolderOf(absolute);
  // For "/opt/ovandrelith/pkg/a" the platform folder "/opt/ovandrelith" differs from the path, so
  // the agent-root test decides. "/opt/ovandrelith" itself always fails the second test and is
  // kept.
  return !platform.empty() && absolute != platform && !files::IsWithin(absolute, Absolute(agentRoot));
}

Error InstallPackage(std::string_view context, const settings::RunValues& run, engine::ProcessingSteps& processing,
                     const store::PackageInstallationStatus& record) {
  log::Log& logger = log::Get();
  const std::string& agentRoot = run.agentRoot;
  logger.Info(context, "Processing package: %s", record.InstallerPath);
  // This is reported as an extraction failure. No journal exists yet, so only the row is written.
  if (Error err = files::CheckPath(record.InstallerPath)) {
    Error failure = Errorf("%s : failed to unzip %s; error %+v", "KSFailedToUnzipError", record.InstallerPath, err);
    recordFailure(context, record, failure);
    return failure;
  }
  const files::PackageDirectory package = files::packageDirectoryOf(record.InstallerPath);
  files::LocalFileSystem fileSystem;
  // "/dl/.zip" has no package name: its files would land among the other downloads, where no
  // clean-up may reach them.
  if (files::IsWithin(files::CleanPath(package.dir), files::DirName(record.InstallerPath))) {
    Error failure = Errorf("%s : failed to unzip %s; error the package folder %s would be the folder that holds "
                           "the archive",
                           "KSFailedToUnzipError", record.InstallerPath, package.dir);
    recordFailure(context, record, failure);
    return failure;
  }

  // The journal names the extraction folder before it exists, so that the next run removes
  // what a run killed during the extraction left.
  Result<std::unique_ptr<recovery::Journal>> opened = OpenPackageJournal(fileSystem, processing, context, run, record);
  // The folder is recorded before extraction rather than after, which lets recovery remove a
  // half-written folder. If opening or recording fails, the package stops before anything is
  // extracted.
  Error journaled = opened.ok() ? (*opened)->Extracted(package.dir) : opened.error();
  if (journaled) {
    recordFailure(context, record, journaled);
    return journaled;
  }
  recovery::Journal& journal = **opened;
  // Declared after fileSystem and after the journal's owner, so it is destroyed first and its
  // steps still find both alive.
  ClosingSteps cleanup(std::string(context), "KSFailedToDeleteUnzipFolderError");
  // Arranged first so that it runs last: the folder is removed before the journal goes, and a run
  // killed in between still finds the folder named in its journal.
  cleanup.Arrange([context, &journal] { ClosePackageJournal(context, journal); });

  // A signed package's files are hashed as they are written: its operations check each file
  // against its signed digest, and need not read it again for that.
  files::ExtractedDigests digests;
  // Either these digests or null go to both the extraction and the manifest service, so both agree
  // on whether hashing took place.
  const bool hashing = engine::HashesWhileExtracting(run.config.PackageSignature.Policy, record.InstallerPath);
  // The configured size limit bounds what extraction may write.
  if (Error err = files::Unzip(fileSystem, context, record.InstallerPath, package.dir,
                               run.config.MaxExtractedSizeInBytes, hashing ? &digests : nullptr)) {
    Error failure = Errorf("%s : failed to unzip %s; error %+v", "KSFailedToUnzipError", record.InstallerPath, err);
    recordFailure(context, record, failure);
    // The arranged close still runs when the function returns, after the journal has been
    // abandoned here.
    abandon(context, journal);
    return failure;
  }

  KESTRANE_CRASH_POINT("package: extracted");
  // Removal is arranged only once extraction has succeeded. It captures the folder by value and
  // runs however manifest processing ends.
  if (RemovedAfterwards(package.dir, agentRoot)) {
    cleanup.Arrange([&logger, &fileSystem, context, dir = package.dir] {
      if (Error err = fileSystem.RemoveFile(context, dir)) {
        logger.Error(context, "KSFailedToDeleteUnzipFolderError", "Failed to delete unzip folder %s, Error: %v", dir,
                     err);
      }
    });
  }

  const std::string manifestPath = files::JoinPath(package.dir, kManifestFileName);
  struct stat info {};
  if (::stat(manifestPath.c_str(), &info) != 0) {
    // errno is read straight after the failing stat, before another call could change it.
    const Error cause = os::NewPathError("stat", manifestPath, errno);
    Error failure = errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kFileNotFound,
                                        "KSManifestFileNotFoundError",
                                        "%s | %s |%s : %s file not found under %s : Error : %v for ext: %s",
                                        kManifestFileName, package.dir, cause, package.ext);
    recordFailure(context, record, failure);
    abandon(context, journal);
    return failure;
  }

  // Nothing of a package whose signature the policy refuses may run or reach the agent tree.
  if (Result<engine::Trust> trust = engine::VerifyPackageSignature(context, record.InstallerPath, package.dir, run);
      !trust.ok()) {
    // A refused signature marks the row invalid rather than as an install or uninstall failure,
    // and no manifest service is made.
    SetPackageStatus(context, record, trust.error(), store::kInvalid);
    abandon(context, journal);
    return trust.error();
  }

  std::unique_ptr<engine::Service> service =
      processing.GetManifestService(std::string(kManifestFileName), package.dir, record, &journal, fileSystem,
                                    hashing ? &digests : nullptr);
  if (!service) {
    // Without a service the journal is abandoned and the error is returned; no status row is
    // written on this path.
    abandon(context, journal);
    return Errorf("%s : no manifest service for %s", "KSPackageInstallError", package.dir);
  }
  // From here the journal depends on manifest processing: the arranged close removes it only if
  // processing settled it.
  return service->Process(context, run);
}

Error InstallPackages(const std::vector<store::PackageInstallationStatus>& records, std::string_view context,
                      const settings::RunValues& run, engine::ProcessingSteps& processing) {
  log::Log& logger = log::Get();
  for (const store::PackageInstallationStatus& record : records) {
    logger.Info(context, "Installing package new installer %+v", plugin::PluginInfo{record.Name, record.Type});
    Error err = InstallPackage(context, run, processing, record);
    if (!err) continue;
    // Only the end-of-run error, matched by its text, leaves the loop. Any other failure is logged
    // and the next record follows.
    if (err.Text() == engine::kErrQuitInstallation) {
      logger.Error(context, engine::kErrQuitInstallation, "%v : Stopping KS", record.Name);
      return err;
    }
    logger.Error(context, "KSPackageInstallError", "%v : Package installation failed, Error: %v", record.Name, err);
  }
  // A null Error means the group ran without an end-of-run request, even if some packages failed.
  return nullptr;
}

void SetPackageStatus(std::string_view context, const store::PackageInstallationStatus& record,
                      const Error& message, std::string_view status) {
  // Works on a copy, so the caller's record is left as it was passed.
  store::PackageInstallationStatus row = record;
  // A failure at any step of the write is logged with the message's own text as its code; none of
  // these failures reaches the caller.
  store::WriteStatusRow(row, message, status, [&](store::StatusWriteStep step, const Error& err) {
    switch (step) {
      case store::StatusWriteStep::kOpen:
        log::Get().Error(context, message.Text(), "Failed to connect to sqlite to update package status, Err: %v", err);
        return;
      case store::StatusWriteStep::kWrite:
        log::Get().Error(context, message.Text(), "Failed to update package status in sqlite, Err: %v", err);
        return;
      case store::StatusWriteStep::kClose:
        log::Get().Error(context, message.Text(), "Failed to close DB connection, Err: %v", err);
        return;
    }
  });
}

}  // namespace kestrane::run
