// The profile pass of a "v2" manifest version: applies the configuration profiles of the
// version to the configuration files of its packages and records each profile's outcome.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "profiles/config_holder.h"
#include "profiles/order.h"
#include "settings/run_values.h"
#include "store/records.h"
#include "store/sqlite_service.h"

namespace kestrane::profiles {

class ProfileInstaller {
 public:
  // `records` are the packages of `manifestVersion` whose files the profiles may come from;
  // `run` holds the run's values: its agent root is the agent platform directory, and its
  // configuration says how patches and extractions behave. The files are read and written on
  // `fileSystem`, which must outlive the installer.
  ProfileInstaller(std::string manifestVersion, const settings::RunValues& run,
                   const std::vector<store::PackageInstallationStatus>& records, files::FileSystem& fileSystem);

  // Reads the version's profile rows, orders them, applies every delta to the working copies,
  // writes each changed file once, removes the extractions it made, and writes every profile's
  // "SUCCESS" or "FAILURE" with its error codes to its row. Only a failure to read the rows is
  // returned; anything thrown inside is logged ("KSProcessProfileError") and ends the pass
  // without an error.
  Error ProcessProfile(std::string_view context);

  // The steps of ProcessProfile, in its order.
  void ApplyPatches(std::string_view context, const ProfilesByID& rows);
  Error applyProfilePatches(std::string_view context, const store::ProfileInstallationStatuses& row);
  void UpdatePackageConfigFiles(std::string_view context);
  void updateProfileStatus(std::string_view context);

  // Records `status` and `message` for each identifier in order, but stops at the first one
  // that already failed when the new status is a success: a failure is never overwritten by a
  // success.
  void setProfileStatus(const std::string& status, const Error& message, const std::vector<std::string>& ids);

  const ProfileStatusMap& Statuses() const { return profileStatusMap; }

 private:
  void updateProfileInstallationStatusRecords(std::string_view context, store::Service& service,
                                             const ProfileStatus& status);

  files::FileSystem& fileSystem_;
  std::shared_ptr<PackageRecordMap> packageRecordMap;
  ProfileStatusMap profileStatusMap;
  settings::Config config_;
  std::string BaseDirLocation;
  std::string ManifestVersion;
  std::unique_ptr<ConfigHolder> configHolder;
};

// Applies `patch` to the copy (its text read on the first patch, the same document patched by
// every later one), "remove" of a missing path tolerated when `allowMissingPathOnRemove` (the
// configuration's AllowMissingPathOnRemove). A patch that fails changes nothing. Errors:
// "patchConfig: decoding patch  jsonPatch <patch> , err :<cause>" and
// "patchConfig: applying patch <patch>  <cause>".
Error patchConfig(PackageConfig& copy, std::string_view patch, bool allowMissingPathOnRemove);

// Whether a delta's file is one of the agent core's: its name, leading "/" removed, starts
// with "config".
bool isAgentCoreConfig(std::string_view fileName);

// Every profile row of the manifest version. Errors: "%s : Connection to sqlite failed. %v"
// and "%s : Could not get packages to install. Err: %v" with "KSReadRecordsError".
Result<ProfilesByID> GetProfileRecords(std::string_view manifestVersion, std::string_view context);

}  // namespace kestrane::profiles
