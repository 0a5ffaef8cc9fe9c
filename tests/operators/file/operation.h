// A File operation as a manifest lists it, for the tests of the File operator.
#pragma once

#include <string>
#include <utility>

#include "model/manifest.h"

namespace kestrane::testing {

inline model::Operation FileOperation(std::string action, std::string name, std::string installationPath = "") {
  model::Operation op;
  op.Type = "File";
  op.Action = std::move(action);
  op.Name = std::move(name);
  op.InstallationPath = std::move(installationPath);
  return op;
}

}  // namespace kestrane::testing
