// The configuration trace: what the agent's configuration folder holds at four points of a
// package, so that the log shows what the package changed there.
#include <algorithm>
#include <vector>

#include "common/log/log.h"
#include "files/file_checksum.h"
#include "files/file_ops.h"
#include "common/os/tree.h"
#include "files/path.h"
#include "engine/processing.h"

namespace kestrane::engine {
namespace {

// The MD5 of a file (empty, after a log line, for a folder). A pipe, socket or device is not
// opened at all: reading one would block the run or never end.
std::string checksumOf(std::string_view transactionID, const std::string& path) {
  const Result<files::FileType> type = files::GetFileType(path);
  if (type.ok() && type->empty()) return "";
  return files::FileChecksum(transactionID, path);
}

}  // namespace

void PrintConfigLogs(std::string_view label, std::string_view transactionID, const std::string& agentRoot) {
  const std::string dir = files::JoinPath(agentRoot, "/config");
  if (!files::FileExists(dir)) {
    log::Get().Info(transactionID, "%s Path %s does not exist", "KSPrintConfigLogsError", dir);
  }
  Result<std::vector<std::string>> names = os::ListDirectory(dir);
  if (!names.ok()) {
    log::Get().Info(transactionID, "%s | %s | %s: failed to read directory %s; error %v", "FileSystem",
                    "AccessDenied", "KSPrintConfigLogsError", dir, names.error());
    return;
  }
  for (const std::string& name : *names) {
    const std::string path = files::JoinPath(dir, name);
    log::Get().Info(transactionID, "%s :: Filepath : %s :: Size : %d :: Checksum : %s", label, path,
                    files::FileSize(transactionID, path), checksumOf(transactionID, path));
  }
}

}  // namespace kestrane::engine
