/*
 * Loads, caches and hands out packages' configuration files for profiles. On a miss in
 * packageConfigMap, Get reads the file either from the package's archive, unzipped once into the
 * folder derived from its recorded installer path, or from the installed tree under
 * BaseDirLocation, then stores the result under a key built from package and file name. JoinWithin
 * keeps every such read inside its folder. GetUpdatedConfig collects entries marked NeedUpdate,
 * and WriteConfigFile writes a file atomically.
 */
#include "profiles/config_holder.h"

#include <algorithm>
#include <filesystem>

#include "common/json/json.h"
#include "common/jsonpatch/patch.h"
#include "common/log/log.h"
#include "common/os/tree.h"
#include "common/text/text.h"
#include "files/atomic_write.h"
#include "files/file_ops.h"
#include "files/path.h"
#include "files/read_file.h"
#include "files/unzip.h"

namespace kestrane::profiles {
namespace {

// The mode passed to WriteFileAtomically for the files it writes.
constexpr mode_t kCreateMode = 0766;

std::string Absolute(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // If no absolute form can be made, the path as given is cleaned instead, so the comparison in
  // JoinWithin still runs.
  return files::CleanPath(error ? path : absolute.string());
}

}  // namespace

Result<std::string> PackageConfig::Json() const {
  // A patched document takes precedence and is serialized with a four-space indent; otherwise the
  // text as read is returned.
  if (Patched) return Patched->Serialize("    ");
  return ConfigJson;
}

std::string generatePackageConfigKey(std::string_view packageName, std::string_view fileName) {
  while (!fileName.empty() && fileName.front() == '/') fileName.remove_prefix(1);
  // Both parts are lower-cased and the leading slashes dropped, so differently written names share
  // one entry: ("MyPkg", "/Etc/App.json") gives "mypkg:etc/app.json".
  return text::ToLower(packageName) + ":" + text::ToLower(files::CleanPath(fileName));
}

std::string trimPluginPrefixFromFilePath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Only one lower-case "plugin/" prefix is removed: "/plugin/a.json" gives "a.json", while
  // "Plugin/a.json" keeps its prefix.
  if (path.starts_with("plugin/")) path.remove_prefix(7);
  return std::string(path);
}

void addProfileIdIfNotPresent(std::vector<std::string>& list, const std::string& id) {
  // Keeps the list in order and free of duplicates.
  if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
}

Result<std::string> JoinWithin(const std::string& base, std::string_view relative) {
  Result<std::string> root = files::ResolvePath(base);
  if (!root.ok()) return root.error();
  Result<std::string> target = files::ResolvePath(files::JoinPath(base, relative));
  if (!target.ok()) return target.error();
  const std::string absoluteRoot = Absolute(*root);
  const std::string absoluteTarget = Absolute(*target);
  // Both sides are compared in absolute, cleaned form; a path that resolves to the base itself is
  // refused as well as anything outside it, e.g. "../x".
  if (absoluteTarget == absoluteRoot || !files::IsWithin(absoluteRoot, absoluteTarget))
    return Errorf("%s leads outside %s", relative, base);
  // Returns the resolved target, not its absolute form.
  return target;
}

Result<std::string> ReadConfigFile(files::FileSystem& fileSystem, const std::string& path) {
  // Reads are capped at json::kMaxFileSize.
  Result<std::string> bytes = fileSystem.ReadWholeFile(path, json::kMaxFileSize);
  if (!bytes.ok()) return Errorf("error reading configs from file: %s with error: %s", path, bytes.error());
  return bytes;
}

Error WriteConfigFile(files::FileSystem& fileSystem, const std::string& path, std::string_view bytes) {
  return fileSystem.WriteFileAtomically(path, bytes, kCreateMode);
}

std::pair<PackageConfig, Error> PackageConfigHolder::Get(std::string_view context, const std::string& profileID,
                                                         const std::string& packageName, const std::string& fileName) {
  log::Log& logger = log::Get();
  logger.Debug(context, "Get: profileID %v. packageName %v", profileID, packageName);
  const std::string key = generatePackageConfigKey(packageName, fileName);
  if (auto it = packageConfigMap.find(key); it != packageConfigMap.end()) {
    logger.Debug(context, "got package config from packageconfig map for packageName %v", packageName);
    // A cache hit returns a copy, with `profileID` added to the copy's list if absent.
    PackageConfig copy = it->second;
    addProfileIdIfNotPresent(copy.ProfileIDs, profileID);
    return {std::move(copy), nullptr};
  }
  Result<Loaded> loaded = getConfigJsonFromPackage(context, packageName, fileName);
  if (!loaded.ok()) return {PackageConfig{}, loaded.error()};
  PackageConfig config;
  config.ConfigFilePath = fileName;
  config.PackageName = packageName;
  config.PackageExtractedPath = loaded->extractedDir;
  config.ConfigJson = std::move(loaded->json);
  config.ProfileIDs = {profileID};
  // A read from the installed tree leaves the extracted path empty, which is what tells the two
  // sources apart.
  config.IsExtractedFromZip = !config.PackageExtractedPath.empty();
  // Stored before returning, so the next Get for the same key in any letter case hits the map.
  Set(packageName, fileName, config);
  return {std::move(config), nullptr};
}

void PackageConfigHolder::Set(const std::string& packageName, const std::string& fileName, PackageConfig config) {
  packageConfigMap[generatePackageConfigKey(packageName, fileName)] = std::move(config);
}

std::vector<PackageConfig> PackageConfigHolder::GetUpdatedConfig() const {
  std::vector<PackageConfig> updated;
  for (const auto& [key, config] : packageConfigMap) {
    // Returns copies, so changing them does not change the stored entries.
    if (config.NeedUpdate) updated.push_back(config);
  }
  return updated;
}

Result<PackageConfigHolder::Loaded> PackageConfigHolder::getConfigJsonFromPackage(std::string_view context,
                                                                                 const std::string& packageName,
                                                                                 const std::string& fileName) {
  // A package with a record is read from its archive; any other comes from the installed tree,
  // where `fileName` keeps any plugin/ prefix.
  if (auto it = packageRecordMap->find(packageName); it != packageRecordMap->end()) {
    log::Get().Debug(context, "fetching package config: %v from package zip package: %v", fileName, packageName);
    return getConfigFromPackageZip(context, packageName, it->second, fileName);
  }
  log::Get().Debug(context, "fetching package config: %v from installed package: %v", fileName, packageName);
  Result<std::string> path = JoinWithin(BaseDirLocation, fileName);
  if (!path.ok()) return Errorf("error reading configs from file: %s with error: %s", fileName, path.error());
  Result<std::string> json = ReadConfigFile(fileSystem_, *path);
  if (!json.ok()) return json.error();
  return Loaded{std::move(*json), ""};
}

Result<PackageConfigHolder::Loaded> PackageConfigHolder::getConfigFromPackageZip(
    std::string_view context, const std::string& packageName, const store::PackageInstallationStatus& record,
    const std::string& fileName) {
  if (record.InstallerPath.empty())
    return Errorf("failed to get package download path from db, packageName: %s, empty installation path", packageName);
  const std::string extractedDir = files::packageDirectoryOf(record.InstallerPath).dir;
  // A folder that cannot be looked at (a link to itself, a name too long) counts as there: the
  // read below then fails for this delta alone.
  if (!fileSystem_.FileExists(extractedDir)) {
    // An existing folder is reused, so an archive is unzipped once, bounded by maxExtractedSize_.
    if (Error err = files::Unzip(fileSystem_, context, record.InstallerPath, extractedDir, maxExtractedSize_)) {
      // A half-made extraction would be taken for a whole one by the next profile.
      os::RemoveTree(extractedDir).Ignore();
      return Errorf("%s : failed to unzip %s; error %+v", "KSFailedToUnzipError", record.InstallerPath, err);
    }
  }
  // Inside the extracted archive the plugin/ prefix is dropped before the join.
  Result<std::string> path = JoinWithin(extractedDir, trimPluginPrefixFromFilePath(fileName));
  if (!path.ok()) return Errorf("error reading configs from file: %s with error: %s", fileName, path.error());
  Result<std::string> json = ReadConfigFile(fileSystem_, *path);
  if (!json.ok()) return Errorf("error reading configs from file: %s with error: %s", *path, json.error());
  return Loaded{std::move(*json), extractedDir};
}

}  // namespace kestrane::profiles
