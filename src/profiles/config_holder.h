// The working copies of package configuration files during a profile pass: the first profile
// that touches a file loads it (from the package archive of the manifest version being
// installed, or from the installed file), later profiles patch the same copy, and the changed
// copies are written back once at the end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "files/file_system.h"
#include "store/records.h"

namespace kestrane::jsonpatch {
class Document;
}  // namespace kestrane::jsonpatch

namespace kestrane::profiles {

// One working copy.
struct PackageConfig {
  std::string ConfigFilePath;        // the delta's fileName as given
  std::string PackageName;           // the name it was looked up by
  std::string PackageExtractedPath;  // the extraction it came from; empty when read from the installation
  std::string ConfigJson;            // the text as read, until the first patch takes it over
  // The document the first patch read from ConfigJson, patched by every later one: a file that
  // many profiles patch is parsed once and written once, and the copies handed out share it.
  std::shared_ptr<jsonpatch::Document> Patched;
  bool NeedUpdate = false;              // to be written back
  std::vector<std::string> ProfileIDs;  // the profiles that used it, in order of first use
  bool IsExtractedFromZip = false;

  // The text to write back: the patched document indented by four blanks, or ConfigJson as
  // read when no patch was applied. Fails when the patched text would be larger than the
  // program reads back (json::kMaxFileSize).
  Result<std::string> Json() const;
};

// Package name to the package's status row, for the packages of the manifest version whose
// status is "DOWNLOAD_SUCCESS" or "INSTALL_SUCCESS".
using PackageRecordMap = std::map<std::string, store::PackageInstallationStatus>;

// What the profile installer needs of the holder.
class ConfigHolder {
 public:
  virtual ~ConfigHolder() = default;
  // The working copy of `fileName` of `packageName`, with `profileID` among its users. A copy
  // that does not exist yet is loaded and stored. On failure the copy is empty and nothing is
  // stored, so a later profile tries again.
  virtual std::pair<PackageConfig, Error> Get(std::string_view context, const std::string& profileID,
                                              const std::string& packageName, const std::string& fileName) = 0;
  // Stores `config` as the copy of `fileName` of `packageName`, replacing any earlier one.
  virtual void Set(const std::string& packageName, const std::string& fileName, PackageConfig config) = 0;
  // The copies marked NeedUpdate, in the order of their keys.
  virtual std::vector<PackageConfig> GetUpdatedConfig() const = 0;
};

class PackageConfigHolder final : public ConfigHolder {
 public:
  // `baseDir` is the agent platform directory ("../" from the program's folder). Only files
  // below it, or below an extraction folder, are ever read, from `fileSystem` (which must
  // outlive the holder). A package archive is extracted within `maxExtractedSize` (files::Unzip).
  PackageConfigHolder(std::shared_ptr<const PackageRecordMap> records, std::string baseDir,
                      std::int64_t maxExtractedSize, files::FileSystem& fileSystem)
      : fileSystem_(fileSystem),
        packageRecordMap(std::move(records)),
        BaseDirLocation(std::move(baseDir)),
        maxExtractedSize_(maxExtractedSize) {}

  std::pair<PackageConfig, Error> Get(std::string_view context, const std::string& profileID,
                                      const std::string& packageName, const std::string& fileName) override;
  void Set(const std::string& packageName, const std::string& fileName, PackageConfig config) override;
  std::vector<PackageConfig> GetUpdatedConfig() const override;

 private:
  struct Loaded {
    std::string json;
    std::string extractedDir;
  };
  Result<Loaded> getConfigJsonFromPackage(std::string_view context, const std::string& packageName,
                                          const std::string& fileName);
  Result<Loaded> getConfigFromPackageZip(std::string_view context, const std::string& packageName,
                                         const store::PackageInstallationStatus& record, const std::string& fileName);

  files::FileSystem& fileSystem_;
  std::map<std::string, PackageConfig> packageConfigMap;
  std::shared_ptr<const PackageRecordMap> packageRecordMap;
  std::string BaseDirLocation;
  std::int64_t maxExtractedSize_;
};

// The key of a package's file: the package name and the file's whole path (cleaned, without
// leading "/"), both in lower case, joined by ":". Two files of one name in different folders
// are two copies; "/plugin/a/cfg.json" and "plugin/a/cfg.json" name one file and share a key.
std::string generatePackageConfigKey(std::string_view packageName, std::string_view fileName);

// Without leading "/" and then without one leading "plugin/": "/plugin/x/y.json" gives
// "x/y.json".
std::string trimPluginPrefixFromFilePath(std::string_view path);

// Appends `id` unless `list` holds it already.
void addProfileIdIfNotPresent(std::vector<std::string>& list, const std::string& id);

// `relative` joined to `base`, its links resolved (files::ResolvePath), when the file it
// reaches lies below the folder `base` reaches; otherwise "<relative> leads outside <base>".
// Keeps a profile from reading or writing anything outside the agent tree, through a symbolic
// link inside it included. The path returned is the one checked: read and write that.
Result<std::string> JoinWithin(const std::string& base, std::string_view relative);

// The bytes of the file at `path` on `fileSystem`, or "error reading configs from file: %s with
// error: %s".
Result<std::string> ReadConfigFile(files::FileSystem& fileSystem, const std::string& path);

// Replaces the file's contents through the crash-safe writer; a new file gets mode 0766 less
// the umask.
Error WriteConfigFile(files::FileSystem& fileSystem, const std::string& path, std::string_view bytes);

}  // namespace kestrane::profiles
