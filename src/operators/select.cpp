/*
 * Builds the operator for one manifest operation by exact comparison of its type string, giving
 * each operator only the collaborators it uses. The caller owns the returned operator; the
 * references and pointers passed in stay borrowed.
 */
#include "operators/select.h"

#include "operators/config/config_operator.h"
#include "operators/file/file_operator.h"
#include "operators/jsonpatch/jsonpatch_operator.h"
#include "operators/service/service_operator.h"

namespace kestrane::operators {

// Ignores its arguments and returns a value-initialized Outcome, so an unknown operation type
// never fails and never asks for rollback.
Outcome DefaultOperator::Process(std::string_view, const settings::RunValues&) { return {}; }

std::unique_ptr<Operator> ProgramOperators::NewOperator(std::string_view manifestVersion,
                                                        std::string_view operationType, model::Operation operation,
                                                        std::string manifestPath,
                                                        store::PackageInstallationStatus* status,
                                                        recovery::RestorePoint* restorePoint,
                                                        const files::ExtractedDigests* digests) {
  // Only the File operator receives the restore point and the digests. Comparisons are
  // case-sensitive, so "file" falls through to the DefaultOperator.
  if (operationType == "File") {
    return std::make_unique<FileOperator>(std::move(operation), std::move(manifestPath), fileActions_, status,
                                          restorePoint, digests);
  }
  if (operationType == "Service") {
    return std::make_unique<ServiceOperator>(std::move(operation), std::move(manifestPath), services_, clock_);
  }
  if (operationType == "Configuration") {
    // Only the exact string "2.0" selects the JSON patch operator; "2", "2.00" or an empty version
    // get the merge-based ConfigOperator, which also receives the status record.
    if (manifestVersion == "2.0") {
      return std::make_unique<JSONPatchOperator>(std::move(operation), std::move(manifestPath));
    }
    return std::make_unique<ConfigOperator>(std::move(operation), std::move(manifestPath), status);
  }
  return std::make_unique<DefaultOperator>(std::move(operation), std::move(manifestPath), status);
}

}  // namespace kestrane::operators
