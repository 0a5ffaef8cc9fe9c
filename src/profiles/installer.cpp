/*
 * Runs the profile pass. It reads the manifest version's profile rows and orders them, then
 * patches the working copies of the packages' configuration files through the config holder. It
 * writes each changed copy back once and records every profile's outcome in its status row.
 * Outcomes collect in profileStatusMap: SortProfilesForEndpoint seeds it with profiles that cannot
 * be read, ApplyPatches and UpdatePackageConfigFiles set SUCCESS or FAILURE through
 * setProfileStatus, and updateProfileStatus writes the map in one transaction. The steps must run
 * in that order, because the writes use the copies the patches left marked NeedUpdate.
 */
#include "profiles/installer.h"

#include <array>
#include <filesystem>
#include <set>
#include <utility>

#include "common/clock/clock.h"
#include "common/errors/caught.h"
#include "common/errors/codes.h"
#include "common/jsonpatch/patch.h"
#include "common/log/log.h"
#include "files/file_ops.h"
#include "common/os/error.h"
#include "common/os/tree.h"
#include "files/path.h"
#include "store/core_files.h"
#include "store/retry.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"
#include "store/session.h"

namespace kestrane::profiles {
namespace {

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kFailure = "FAILURE";
// The package name used for any delta whose file isAgentCoreConfig accepts, whatever package the
// delta itself names.
constexpr std::string_view kAgentCorePackage = "platform-agent-core";
// Compared with the row's Operation: a reinstall skips deltas of packages not in the records, and
// an uninstall applies no patch.
constexpr std::string_view kReinstall = "reinstall";
constexpr std::string_view kUninstall = "uninstall";

// The file of an "uninstall" delta may be gone already: the failure to read it is no failure
// of the profile. The agent core's wording on another system is "system cannot find"; here a
// file that does not exist says so by its errno.
bool MissingFile(const Error& err) {
  if (err.Text().find("system cannot find") != std::string::npos) return true;
  return err.Text().find(os::ErrnoText(ENOENT)) != std::string::npos;
}

}  // namespace

// Only rows whose manifest_version matches are read. Rows with equal ModifiedTime keep the order
// they are read in, because the later sort is stable.
Result<ProfilesByID> GetProfileRecords(std::string_view manifestVersion, std::string_view context) {
  return store::ReadStatusRows<store::ProfileInstallationStatuses>(context, "", "manifest_version = ?",
                                                                   std::string(manifestVersion));
}

// Only leading slashes are stripped and the test is a plain prefix: "/config/agent.json" and
// "configuration.json" both count, "plugin/config.json" does not.
bool isAgentCoreConfig(std::string_view fileName) {
  while (!fileName.empty() && fileName.front() == '/') fileName.remove_prefix(1);
  return fileName.starts_with("config");
}

Error patchConfig(PackageConfig& copy, std::string_view patch, bool allowMissingPathOnRemove) {
  Result<jsonpatch::Patch> decoded = jsonpatch::DecodePatch(patch);
  if (!decoded.ok()) return Errorf("patchConfig: decoding patch  jsonPatch %s , err :%v", patch, decoded.error());
  // Only the first patch of a copy parses its text. Later patches of the same file, from this or
  // later profiles, find Patched set and patch the shared document, so their changes accumulate.
  if (!copy.Patched) {
    // The copy is dropped on failure, so its text can be taken rather than copied.
    Result<jsonpatch::Document> document = jsonpatch::Document::Read(std::exchange(copy.ConfigJson, {}));
    if (!document.ok()) return Errorf("patchConfig: applying patch %s  %v", patch, document.error());
    copy.Patched = std::make_shared<jsonpatch::Document>(std::move(*document));
  }
  jsonpatch::ApplyOptions options;
  options.allowMissingPathOnRemove = allowMissingPathOnRemove;
  if (Error err = copy.Patched->Apply(*decoded, options)) return Errorf("patchConfig: applying patch %s  %v", patch, err);
  return nullptr;
}

ProfileInstaller::ProfileInstaller(std::string manifestVersion, const settings::RunValues& run,
                                   const std::vector<store::PackageInstallationStatus>& records,
                                   files::FileSystem& fileSystem)
    : fileSystem_(fileSystem),
      packageRecordMap(std::make_shared<PackageRecordMap>()),
      config_(run.config),
      BaseDirLocation(run.agentRoot),
      ManifestVersion(std::move(manifestVersion)) {
  // Records are keyed by package name, so a later record of the same name replaces an earlier one.
  // The map is shared with the holder, so both see the same rows.
  for (const auto& record : records) (*packageRecordMap)[record.Name] = record;
  configHolder = std::make_unique<PackageConfigHolder>(packageRecordMap, BaseDirLocation,
                                                       run.config.MaxExtractedSizeInBytes, fileSystem_);
}

Error ProfileInstaller::ProcessProfile(std::string_view context) {
  log::Log& logger = log::Get();
  logger.Info(context, "Processing profiles started");
  try {
    Result<ProfilesByID> rows = GetProfileRecords(ManifestVersion, context);
    if (!rows.ok()) {
      logger.Error(context, "KSReadRecordsError", "unable to fetch profiles for the manifest_version : %v, error : %s",
                   ManifestVersion, rows.error());
      return rows.error();
    }
    // With no rows there are no statuses to write and no files to touch, so the pass ends before
    // the holder loads anything.
    if (rows->empty()) return nullptr;
    // Profiles that cannot be parsed are left out here and already have FAILURE in
    // profileStatusMap, which updateProfileStatus writes later.
    const ProfilesByID sorted = SortProfilesForEndpoint(*rows, profileStatusMap);
    logger.Debug(context, "sortedProfiles profile   data len %d", sorted.size());
    ApplyPatches(context, sorted);
    UpdatePackageConfigFiles(context);
    updateProfileStatus(context);
    logger.Info(context, "Processing profiles ended");
  } catch (...) {
    logger.Error(context, "KSProcessProfileError", "panic occured while proceesing profiles panic : %v, trace : %s",
                 errors::CaughtValue(), errors::CallStack());
  }
  return nullptr;
}

void ProfileInstaller::ApplyPatches(std::string_view context, const ProfilesByID& rows) {
  log::Log& logger = log::Get();
  logger.Debug(context, "apply profile pacth initiated for the profiles : %v", rows.size());
  for (const auto& row : rows) {
    logger.Debug(context, "processing profile Id :%v", row.ProfileID);
    if (Error err = applyProfilePatches(context, row)) {
      const Error message = Errorf("fail to patch profile profileId: %v, err: %v", row.ProfileID, err);
      logger.Error(context, "KSProfilePatchError", "%s", message);
      // A profile with any failed delta is FAILURE here even though its other deltas were stored
      // and will be written. The later write reports SUCCESS for it, which setProfileStatus
      // ignores.
      setProfileStatus(std::string(kFailure), message, {row.ProfileID});
      continue;
    }
    setProfileStatus(std::string(kSuccess), nullptr, {row.ProfileID});
    logger.Debug(context, "processing finsihed for profile Id :%v", row.ProfileID);
  }
}

Error ProfileInstaller::applyProfilePatches(std::string_view context, const store::ProfileInstallationStatuses& row) {
  log::Log& logger = log::Get();
  Result<Profile> profile = ParseProfile(row.ProfileDetails);
  if (!profile.ok()) return Errorf("profile unmarshaling failed err: %v", profile.error());
  const std::string profileID = profile->ID.String();
  // Holds the most recent delta error. The loop keeps going so every other delta is still applied,
  // and the profile fails when any one failed.
  Error last;
  for (const Delta& delta : profile->Deltas) {
    const std::string packageName = isAgentCoreConfig(delta.FileName) ? std::string(kAgentCorePackage) : delta.PackageName;
    logger.Debug(context, "applying patch %s of profile %v, operation %s", delta.Patch, profileID, row.Operation);
    // An empty patch is skipped. For a reinstall, a delta whose package is not among the version's
    // downloaded or installed packages is skipped without counting as a failure.
    if (delta.Patch.bytes.empty() || (row.Operation == kReinstall && !packageRecordMap->count(packageName))) {
      logger.Debug(context, "skipping patch %s, operation %s", delta.Patch, row.Operation);
      continue;
    }
    // Cut at a NUL byte the name would be another file than the one checked, so no file is
    // touched for it, not even the package's extraction.
    if (Error err = files::CheckPath(delta.FileName)) {
      logger.Error(context, "KSProfilePatchError",
                   "unable to get package config file for the package :%v, profileId: %s, delta fileName : %v error : %v",
                   packageName, profileID, delta.FileName, err);
      last = err;
      continue;
    }
    model::Operation touched;
    // Only the file's base name goes to markInProgressIfCoreFile, together with the configured
    // core file list.
    touched.Name = files::BaseName(delta.FileName);
    if (Error err = store::markInProgressIfCoreFile(context, touched, config_.CoreFileList)) {
      logger.Error(context, "KSProfilePatchError",
                   "unable to check is core file being updated pacakgeName: %v, profileId: %s, config fileName : %v "
                   "error : %v",
                   packageName, profileID, delta.FileName, err);
      last = err;
      continue;
    }
    // Get adds this profile to the copy's users before any patch runs. So when the final write
    // fails, this profile is marked FAILURE too, even if its own patch did not apply.
    auto [copy, err] = configHolder->Get(context, row.ProfileID, packageName, delta.FileName);
    // For an uninstall a missing file is not an error, and the loop goes on with the copy Get
    // returned.
    if (err && !(row.Operation == kUninstall && MissingFile(err))) {
      logger.Error(context, "KSProfilePatchError",
                   "unable to get package config file for the package :%v, profileId: %s, delta fileName : %v error : %v",
                   packageName, profileID, delta.FileName, err);
      last = err;
      continue;
    }
    // An uninstall applies no patch, but the copy is still marked and stored, so it is written
    // back at the end.
    if (row.Operation != kUninstall) {
      if (Error err = patchConfig(copy, delta.Patch.bytes, config_.AllowMissingPathOnRemove)) {
        logger.Error(context, "KSProfilePatchError", "unable to patch config  for the package name : %v, profileId: %s, error : %v",
                     copy.PackageName, profileID, err);
        last = err;
        continue;
      }
    }
    copy.NeedUpdate = true;
    // Copies share the Patched document, so the next profile's Get hands out the same document
    // with these changes in it.
    configHolder->Set(packageName, delta.FileName, std::move(copy));
  }
  return last;
}

void ProfileInstaller::setProfileStatus(const std::string& status, const Error& message,
                                        const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto it = profileStatusMap.find(id);
    // This returns rather than skips: ids after the one that already failed get no status from
    // this call. For example, ids {A, B} with A already failed leaves B as it was.
    if (it != profileStatusMap.end() && it->second.Status == kFailure && status == kSuccess) return;
    profileStatusMap[id] = ProfileStatus{id, status, message};
  }
}

void ProfileInstaller::UpdatePackageConfigFiles(std::string_view context) {
  log::Log& logger = log::Get();
  std::map<std::string, std::string> extractions;  // package name to its extraction folder
  // GetUpdatedConfig lists copies in key order, so files are written in that order, each once.
  for (const PackageConfig& copy : configHolder->GetUpdatedConfig()) {
    // Extractions are remembered per package and removed only after every copy is written, because
    // several copies of one package can come from the same folder.
    if (copy.IsExtractedFromZip) extractions[copy.PackageName] = copy.PackageExtractedPath;
    Result<std::string> target = JoinWithin(BaseDirLocation, copy.ConfigFilePath);
    Error failure = target.ok() ? nullptr : target.error();
    // When JoinWithin rejects the path, the plain joined path is built only for the messages.
    // Because failure is set, no directory is created and nothing is written.
    const std::string path = target.ok() ? *target : files::JoinPath(BaseDirLocation, copy.ConfigFilePath);
    const std::string dir = files::DirName(path);
    if (!failure && !fileSystem_.FileExists(dir)) {
      // A directory that cannot be created fails every profile that used the copy, categorized as
      // a full disk.
      if (Error err = fileSystem_.CreateDirectory(dir)) {
        const Error message = errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "",
                                                  "%s | %s | Failed to create directory %s; error %+v", dir, err);
        logger.Error(context, "KSProfilePatchError", "%s", message);
        setProfileStatus(std::string(kFailure), message, copy.ProfileIDs);
        continue;
      }
    }
    if (!failure) {
      Result<std::string> json = copy.Json();
      // Json() fails when the patched text is too large. That failure and a failed write take the
      // same path below.
      failure = json.ok() ? WriteConfigFile(fileSystem_, path, *json) : json.error();
    }
    if (failure) {
      logger.Error(context, "KSProfilePatchError", "unable to write modified JSON to file: %s with error: %s", path, failure);
      setProfileStatus(std::string(kFailure),
                       Errorf("error while writing modified JSON to file: %s with error: %s", path, failure),
                       copy.ProfileIDs);
      continue;
    }
    // Profiles that already have FAILURE keep it. SUCCESS is recorded for users up to the first
    // one that has already failed.
    setProfileStatus(std::string(kSuccess), nullptr, copy.ProfileIDs);
  }
  // Removal failures are only logged and change no profile's status.
  for (const auto& [package, dir] : extractions) {
    if (Error err = os::RemoveTree(dir))
      logger.Error(context, "KSFailedToDeleteUnzipFolderError", "unable to delete %s: %v", dir, err);
  }
}

// A pass may update hundreds of rows: they share one connection and one transaction, so the
// database is opened once and flushed to disk once, and the agent core sees all of the pass's
// results or none. A row that cannot be read or updated is logged and the others go on; a
// transaction that cannot start or commit (a lock held past every retry) writes nothing.
void ProfileInstaller::updateProfileStatus(std::string_view context) {
  // With nothing to record, the database is not opened.
  if (profileStatusMap.empty()) return;
  Error err = store::WithStatusDB(context, [&](store::Service& service) -> Error {
    // If the transaction is retried, every row update inside it runs again.
    return store::Retry([&] {
      return service.InTransaction([&]() -> Error {
        // Row errors are logged inside the update and not returned, so the transaction commits the
        // rows that did update.
        for (const auto& [id, status] : profileStatusMap) updateProfileInstallationStatusRecords(context, service, status);
        return nullptr;
      });
    });
  });
  if (err) log::Get().Error(context, "KSReadRecordsError", "unable to write the profile statuses: %v", err);
}

// Several manifest versions may hold a row of one profile: the row of the version being
// installed is the one updated.
void ProfileInstaller::updateProfileInstallationStatusRecords(std::string_view context, store::Service& service,
                                                           const ProfileStatus& status) {
  log::Log& logger = log::Get();
  ProfilesByID rows;
  Error read = store::SQLGetWhereOrderByWithMultipleArgs(service, 1, "", &rows, "profile_id = ? AND manifest_version = ?",
                                                         status.ProfileID, ManifestVersion);
  // A read that returns no row is treated like a failed read, so a profile without a row for this
  // version is only logged.
  if (!read && rows.empty()) read = NewError("record not found");
  if (read) {
    logger.Error(context, "KSReadRecordsError", "Unable to read profileStatus data , profile_id : %v, err : %v ",
                 status.ProfileID, read);
    return;
  }
  // The key takes the manifest version and profile id from the row that was read.
  const store::ProfileInstallationStatuses& row = rows.front();
  const errors::ErrorDetails details = errors::GetStatusErrorDetails(status.ErrorMessage, status.Status);
  // Every status column is written, empty ones included, so that a success clears the codes
  // of an earlier failure (the pass runs twice in a run).
  using store::ToValue;
  const std::array<store::Service::Assignment, 5> set = {{{"status", ToValue(status.Status)},
                                                          {"error_code", ToValue(details.errorCode)},
                                                          {"sub_error_code", ToValue(details.subErrorCode)},
                                                          {"stack_trace", ToValue(details.message)},
                                                          {"timestamp_utc", ToValue(clock::Now())}}};
  const std::array<store::Service::Assignment, 2> key = {
      {{"manifest_version", ToValue(row.ManifestVersion)}, {"profile_id", ToValue(row.ProfileID)}}};
  // Each update is retried on its own, inside the retried transaction.
  if (Error write = store::Retry([&] { return service.Update("profile_installation_statuses", set, key); }))
    logger.Error(context, "KSReadRecordsError", "profile status update failed for %+v, err : %v", row, write);
}

}  // namespace kestrane::profiles
