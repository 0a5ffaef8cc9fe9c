// A snapshot of the status database in the three forms an administrator asks for: the table
// of one screen, one package in full, and one JSON document for scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "status/snapshot.h"

namespace kestrane::status {

// Whether a run is in progress now, as far as one could tell without delaying it.
struct RunCheck {
  std::optional<bool> running;  // none: unknown
  std::string unknownBecause;
};

// The manifest version and whether it is in progress, the run and the run flag, a line per
// package (name, type, version, operation, status, error code, sub error code, time) and per
// profile (id, package, status, time). Failed rows start with "!"; texts are escaped to one
// line and long ones cut.
std::string TableText(const Snapshot& snapshot, const RunCheck& run);

// The header of TableText, then the package in full.
std::string PackageText(const Snapshot& snapshot, const RunCheck& run, const Row<store::PackageInstallationStatus>& package);

// One package in full, a "key: value" line each, indented by two blanks: its status and codes,
// then what it holds (the full error text, the installation variables as JSON with the values
// of secret-looking keys shown as "***", the installer logs), each only when there is some.
std::string PackageDetail(const Row<store::PackageInstallationStatus>& package);

// The same as one JSON document, of the shape the README describes; with `package`, only that
// package in "packages".
std::string JsonText(const Snapshot& snapshot, const RunCheck& run, std::string_view package = {});

// Whether an installation variable named `key` may hold a secret: its name holds "password",
// "passwd", "pwd", "passphrase", "secret", "token", "key", "credential" or "auth" in any case.
bool SecretKey(std::string_view key);

}  // namespace kestrane::status
