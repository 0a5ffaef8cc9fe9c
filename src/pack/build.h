// Building a package archive from a folder: lint first, then the "fileHash" of every operation
// that names a file of the package set to the file's SHA-256, then a reproducible archive.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/errors/error.h"
#include "pack/archive.h"
#include "pack/lint.h"

namespace kestrane::pack {

struct BuildOutcome {
  LintReport lint;                     // without "fileHash" findings: build settles those
  bool written = false;                // false when the lint found errors
  int files = 0;                       // entries of the archive
  std::vector<std::string> refreshed;  // "operations[0]": operations whose fileHash changed
};

// Builds `output` from the package folder `dir`. The folder itself is never changed: the
// refreshed manifest goes only into the archive. Regular files (and links to them) are
// archived with their permission bits, a link under its own name; empty folders are not kept.
// Fails, writing nothing, when the folder or its manifest cannot be read or holds something
// that cannot travel in a package (a FIFO, a socket, a device, a dangling link, a link to a
// folder, a link that leads outside the folder). An `output` inside `dir` is left out of the
// archive. With a `signingKey` (a private key file), the archive carries "manifest.json.sig"
// for the manifest it holds, in place of any the folder has; a manifest that cannot be signed
// (a file it reads without a SHA-256 digest, as a name from a template leaves it) is an error
// of the lint and nothing is written.
Result<BuildOutcome> BuildPackage(const std::string& dir, const std::string& output, const std::string& signingKey = "");

// The archive entries of the package folder `dir`: its regular files (links to regular files
// included) with their permission bits, leaving out the file `excluded` when given. Fails on
// what build refuses.
Result<std::vector<ArchiveEntry>> PackageFiles(const std::string& dir, const struct stat* excluded);

}  // namespace kestrane::pack
