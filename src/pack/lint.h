// Linting a package: what the installer would make of its manifest and files, found before the
// package reaches an endpoint. The manifest is read with the installer's own reader and the
// files are checked with its own checksum helpers and configuration readers, so the lint and
// the installer cannot disagree.
#pragma once

#include <string>
#include <vector>

#include "common/errors/error.h"
#include "model/manifest.h"

namespace kestrane::engine {
struct TrustedKeys;
}

namespace kestrane::pack {

enum class Severity { kError, kWarning };

// What a check found at one place of the manifest.
struct Finding {
  Severity severity = Severity::kError;
  std::string check;  // which check found it ("unknown-key", "file-hash", ...), for machines
  std::string list;   // "operations", "uninstallOperations", "backup", or empty for the manifest
  int index = -1;     // the element of `list`, counted from 0; -1 for none
  std::string key;    // the key within the element (or the manifest), "webFunction.Name" nested
  std::string message;

  // "operations[2].action", "backup[0]", "minimumAgentVersion".
  std::string Where() const;
};

struct LintReport {
  std::vector<Finding> findings;  // in manifest order

  int Count(Severity severity) const;
  // One line per finding: "operations[2].action: error: ..."
  std::string Text() const;
  // {"errors": n, "warnings": n, "findings": [{"severity", "check", "list", "index", "key",
  // "where", "message"}, ...]} on one line.
  std::string ToJson() const;
};

struct LintOptions {
  // Off for build, which hashes every file itself and refreshes "fileHash".
  bool checkFileHashes = true;
  // Off for build, which signs when asked to.
  bool checkSignature = true;
  // The keys to check the signature with; without them only its form is checked.
  const engine::TrustedKeys* keys = nullptr;
};

// Lints the package in the folder `dir` (its "manifest.json" and the files it names). Fails
// only when the folder holds what build refuses to pack (PackageFiles) or the manifest cannot
// be read at all: missing, not JSON, or of a shape the installer's reader refuses.
Result<LintReport> LintPackage(const std::string& dir, const LintOptions& options = {});

}  // namespace kestrane::pack
