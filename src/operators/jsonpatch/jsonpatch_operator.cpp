#include "operators/jsonpatch/jsonpatch_operator.h"

#include "common/errors/caught.h"
#include "common/json/json.h"
#include "common/jsonpatch/patch.h"
#include "common/log/log.h"
#include "files/atomic_write.h"
#include "files/path.h"
#include "files/read_file.h"
#include "operators/config/config_checksum.h"

namespace kestrane::operators {
namespace {

// A target that has to be created (it vanished after it was read) gets these bits, less the
// umask; an existing target keeps its own.
constexpr mode_t kCreateMode = 0766;

Result<std::string> ReadOne(const std::string& path) {
  Result<std::string> bytes = files::ReadWholeFile(path, json::kMaxFileSize);
  if (!bytes.ok()) return Errorf("error reading file: %s with error: %s", path, bytes.error());
  return bytes;
}

}  // namespace

Result<PatchFiles> readFiles(const std::string& patchPath, const std::string& targetPath) {
  Result<std::string> target = ReadOne(targetPath);
  if (!target.ok()) return target.error();
  Result<std::string> patch = ReadOne(patchPath);
  if (!patch.ok()) return patch.error();
  return PatchFiles{std::move(*patch), std::move(*target)};
}

Outcome JSONPatchOperator::Process(std::string_view transactionID, const settings::RunValues& run) {
  try {
    log::Get().Info(transactionID, "Starting processing jsonPatch operator: %+v", *this);
    if (Error invalid = CheckConfigChecksum(*this)) return {true, invalid};
    Error err = handleOperation(run.agentRoot, run.config.AllowMissingPathOnRemove);
    if (!err) return {};
    if (Operation.RestoreOnFailure) {
      return {true, Errorf("%s : Config operation failed. Error:- %v Operation: %+v", "KSConfigOperationError", err,
                           *this)};
    }
    log::Get().Error(transactionID, "KSConfigOperationError", "%s : Config operation failed. Error:- %v Operation: %+v",
                     "KSConfigOperationError", err, *this);
    return {};
  } catch (...) {
    // Nothing here is meant to throw; should something (memory running out) do so anyway, the
    // operation fails as any failed patch does, with the stack for whoever reads the log.
    const std::string value = errors::CaughtValue();
    log::Get().Error(transactionID, "KSConfigOperationError", "%s : Recovered Error : %v - Stack Trace : %v",
                     "KSConfigOperationError", value, errors::CallStack());
    return {Operation.RestoreOnFailure, Errorf("%s : Config operation failed. Error:- %v Operation: %+v",
                                               "KSConfigOperationError", value, *this)};
  }
}

Error JSONPatchOperator::handleOperation(const std::string& agentRoot, bool allowMissingPathOnRemove) {
  return patchJSON(files::JoinPath(ManifestPath, Operation.Name), files::JoinPath(agentRoot, Operation.InstallationPath),
                   allowMissingPathOnRemove);
}

Result<std::string> PatchedJSON(const std::string& patchPath, const std::string& targetPath, bool allowMissing) {
  Result<PatchFiles> contents = readFiles(patchPath, targetPath);
  if (!contents.ok()) return contents.error();
  Result<jsonpatch::Patch> patch = jsonpatch::DecodePatch(contents->patch);
  if (!patch.ok()) return Errorf("error while decoding patch JSON: %s with error: %s", patchPath, patch.error());
  Result<std::string> patched = jsonpatch::ApplyIndentAllowRemove(*patch, contents->target, "    ", allowMissing);
  if (!patched.ok()) return Errorf("error while applying patch: %+v with error: %s", *patch, patched.error());
  return patched;
}

Error JSONPatchOperator::patchJSON(const std::string& patchPath, const std::string& targetPath,
                                   bool allowMissingPathOnRemove) {
  // Read and written at one resolved place: links followed anew for the write might lead
  // elsewhere by then.
  Result<std::string> target = files::ResolvePath(targetPath);
  if (!target.ok()) return Errorf("error reading file: %s with error: %s", targetPath, target.error());
  Result<std::string> patched = PatchedJSON(patchPath, *target, allowMissingPathOnRemove);
  if (!patched.ok()) return patched.error();
  if (Error err = files::WriteFileAtomically(*target, *patched, kCreateMode))
    return Errorf("error while writing modified JSON to file: %s with error: %s", *target, err);
  return nullptr;
}

}  // namespace kestrane::operators
