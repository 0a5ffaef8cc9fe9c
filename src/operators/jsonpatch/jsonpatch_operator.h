// The operator of Configuration operations in "2.0" manifests: applies the JSON patch that the
// package carries to a JSON configuration file of the endpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "model/manifest.h"
#include "operators/operator.h"
#include "store/records.h"

namespace kestrane::operators {

class JSONPatchOperator final : public Operator {
 public:
  JSONPatchOperator(model::Operation operation, std::string manifestPath)
      : Operation(std::move(operation)), ManifestPath(std::move(manifestPath)) {}

  // Checks the patch file's checksum ("name" under the package directory; a failure asks for
  // rollback), then patches the target ("installationPath" under the run's agent root). A failed patch
  // asks for rollback exactly when the operation's "restoreOnFailure" says so, for vendor and
  // platform packages alike; otherwise it is logged at ERROR and the operation succeeds.
  // The operation's "action" is not consulted. Never throws.
  Outcome Process(std::string_view transactionID, const settings::RunValues& run) override;

  // Patches agentRoot/installationPath with ManifestPath/name (patchJSON).
  Error handleOperation(const std::string& agentRoot, bool allowMissingPathOnRemove);

  // Reads both files, applies the patch (four blanks of indent, "remove" of a missing path
  // tolerated when `allowMissingPathOnRemove`, the configuration's) and writes the result
  // through the crash-safe writer. The target's links are resolved once, and the file read is
  // the file written. The target is written only when the whole patch applied, so a failing
  // patch, and one whose result would be too large to read back, leaves it as it was.
  Error patchJSON(const std::string& patchPath, const std::string& targetPath, bool allowMissingPathOnRemove);

  model::Operation Operation;
  std::string ManifestPath;  // the package directory
};

constexpr auto FieldTable(const JSONPatchOperator*) {
  using records::Field;
  return records::Table("JSONPatchOperator", Field{"Operation", "Operation", &JSONPatchOperator::Operation},
                        Field{"ManifestPath", "ManifestPath", &JSONPatchOperator::ManifestPath});
}

struct PatchFiles {
  std::string patch;
  std::string target;
};

// The contents of the target, then of the patch, so that a missing target is reported first.
// A failure reads "error reading file: <path> with error: <cause>".
Result<PatchFiles> readFiles(const std::string& patchPath, const std::string& targetPath);

// What patchJSON writes to the target: the patch at `patchPath` applied to the target's text
// (four blanks of indent, "remove" of a missing path tolerated with `allowMissing`), or the
// error the operator reports. Reads both files and writes nothing.
Result<std::string> PatchedJSON(const std::string& patchPath, const std::string& targetPath, bool allowMissing);

}  // namespace kestrane::operators
