#include "operators/file/actions.h"

#include "files/file_ops.h"
#include "files/path.h"
#include "operators/operator.h"

namespace kestrane::operators {
namespace {

// `path` split after its last separator: the directory part keeps the separator.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

Error Unavailable(std::string_view action) {
  return NotAvailable(errors::Categorized(errors::Category::kInternal, errors::SubCategory::kOperational,
                                          "KSFileOperationError",
                                          "%s | %s | %s : File action %s is not available in this build", action));
}

}  // namespace

std::string InstalledPath(const std::string& agentRoot, const model::Operation& operation, const std::string& name) {
  return files::JoinPath(files::JoinPath(agentRoot, operation.InstallationPath), name);
}

Error AddAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation,
                const std::string& manifestPath) {
  const auto [dirPart, lastElement] = SplitPath(operation.Name);
  const std::string directory = InstalledPath(agentRoot, operation, dirPart);
  if (Error err = files::CreateDirectory(directory)) {
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "",
                               "%s | %s | Failed to create directory %s; error %+v", directory, err);
  }
  if (lastElement.empty()) return nullptr;
  const std::string source = files::JoinPath(manifestPath, operation.Name);
  const std::string destination = InstalledPath(agentRoot, operation, operation.Name);
  if (Error err = files::CopyFile(transactionID, source, destination)) {
    return errors::Categorized(errors::Category::kFileSystem, errors::SubCategory::kDiskFull, "",
                               "%s | %s | Failed to copy file from %s to %s : Error : %+v", source, destination, err);
  }
  return nullptr;
}

Error RenameAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation) {
  return files::RenameFile(transactionID, InstalledPath(agentRoot, operation, operation.Name),
                           InstalledPath(agentRoot, operation, operation.NewFileName));
}

Error downloadActionUnavailable(std::string_view, const settings::RunValues&, const model::Operation& operation) {
  return Unavailable(operation.Action);
}

}  // namespace kestrane::operators
