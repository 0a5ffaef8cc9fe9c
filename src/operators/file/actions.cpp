/*
 * Carries out the File operator's actions on disk and at the network seam. Add first creates the
 * directory part of the operation's Name under the installation path, then copies the file from
 * the manifest directory. Rename moves a file within that installation path. ProgramFileActions
 * hands Execute and Download to RunInstaller and DownloadAction, passing its own launcher and
 * clock.
 */
#include "operators/file/actions.h"

#include "files/file_ops.h"
#include "files/path.h"
#include "operators/file/download_action.h"
#include "operators/file/execute.h"

namespace kestrane::operators {
namespace {

// `path` split after its last separator: the directory part keeps the separator.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  // For example, "conf/app.json" gives {"conf/", "app.json"} and "conf/" gives {"conf/", ""}.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

}  // namespace

// InstallationPath sits between the root and `name`, so every action's paths share one base.
std::string InstalledPath(const std::string& agentRoot, const model::Operation& operation, const std::string& name) {
  return files::JoinPath(files::JoinPath(agentRoot, operation.InstallationPath), name);
}

Error AddAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation,
                const std::string& manifestPath) {
  const auto [dirPart, lastElement] = SplitPath(operation.Name);
  // An empty dirPart makes this the installation path itself, which is still created.
  const std::string directory = InstalledPath(agentRoot, operation, dirPart);
  if (Error err = files::CreateDirectory(directory)) {
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "",
                               "%s | %s | Failed to create directory %s; error %+v", directory, err);
  }
  // A Name ending in '/' leaves no last element: only the directory was wanted, so nothing is
  // copied.
  if (lastElement.empty()) return nullptr;
  // The source uses the full Name, directory part included, so the manifest tree mirrors the
  // installed layout.
  const std::string source = files::JoinPath(manifestPath, operation.Name);
  const std::string destination = InstalledPath(agentRoot, operation, operation.Name);
  if (Error err = files::CopyFile(transactionID, source, destination)) {
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "",
                               "%s | %s | Failed to copy file from %s to %s : Error : %+v", source, destination, err);
  }
  return nullptr;
}

Error RenameAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation) {
  // NewFileName is taken relative to the same installation path as Name.
  return files::RenameFile(transactionID, InstalledPath(agentRoot, operation, operation.Name),
                           InstalledPath(agentRoot, operation, operation.NewFileName));
}

Error ProgramFileActions::Execute(std::string_view transactionID, const model::Operation& operation,
                                  const std::string& manifestPath, store::PackageInstallationStatus* status,
                                  std::int64_t timeoutSeconds) {
  return RunInstaller(launcher_, clock_, transactionID, operation, manifestPath, status, timeoutSeconds);
}

Error ProgramFileActions::Download(std::string_view transactionID, const settings::RunValues& run,
                                   const model::Operation& operation) {
  return DownloadAction(transactionID, run, operation);
}

}  // namespace kestrane::operators
