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
  return NotAvailable(Sprintf("%s | %s | %s : File action %s is not available in this build", "Internal",
                              "Operational", "KSFileOperationError", action));
}

}  // namespace

AddResult addActionImpl(std::string_view transactionID, const std::string& agentRoot,
                        const model::Operation& operation, const std::string& manifestPath) {
  const std::string installDir = files::JoinPath(agentRoot, operation.InstallationPath);
  const std::string destination = files::JoinPath(installDir, operation.Name);
  const bool existed = files::FileExists(destination);
  const auto [dirPart, lastElement] = SplitPath(operation.Name);
  const std::string source = files::JoinPath(manifestPath, operation.Name);

  const std::string directory = files::JoinPath(installDir, dirPart);
  if (Error err = files::CreateDirectory(directory)) {
    return {"", Errorf("%s | %s | Failed to create directory %s; error %+v", "FileSystem", "Diskfull", directory, err)};
  }
  if (!lastElement.empty()) {
    if (Error err = files::CopyFile(transactionID, source, destination)) {
      return {"", Errorf("%s | %s | Failed to copy file from %s to %s : Error : %+v", "FileSystem", "Diskfull",
                         source, destination, err)};
    }
  }
  return {existed ? std::string() : destination, nullptr};
}

RenameResult renameActionImpl(std::string_view transactionID, const std::string& agentRoot,
                              const model::Operation& operation, const std::string& /*manifestPath*/) {
  const std::string installDir = files::JoinPath(agentRoot, operation.InstallationPath);
  RenameResult result{files::JoinPath(installDir, operation.Name), files::JoinPath(installDir, operation.NewFileName),
                      nullptr};
  result.err = files::RenameFile(transactionID, result.source, result.destination);
  return result;
}

Error downloadActionUnavailable(std::string_view, const std::string&, const model::Operation& operation,
                                const std::string&) {
  return Unavailable(operation.Action);
}

}  // namespace kestrane::operators
