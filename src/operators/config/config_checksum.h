// The "fileHash" check that both Configuration operators make of the file their operation
// names, before they change anything.
#pragma once

#include "common/errors/error.h"
#include "files/file_checksum.h"
#include "files/path.h"

namespace kestrane::operators {

// An error when the file `op.Operation.Name` in `op.ManifestPath` cannot be checked or does not
// match its "fileHash"; `op` is shown as the operator prints itself.
template <class ConfigurationOperator>
Error CheckConfigChecksum(const ConfigurationOperator& op) {
  const checksum::Validation check = files::ValidateFileChecksum(files::JoinPath(op.ManifestPath, op.Operation.Name),
                                                                 op.Operation.FileHash, op.Operation.FileHashType);
  if (check.error) {
    return Errorf("%s : Error while validating Checksum for operation: %+v, Error : %v",
                  "KSConfigOperationChecksumError", op, check.error);
  }
  if (!check.valid) {
    return Errorf("%s : Checksum invalid for config operation: %+v", "KSConfigOperationChecksumError", op);
  }
  return nullptr;
}

}  // namespace kestrane::operators
