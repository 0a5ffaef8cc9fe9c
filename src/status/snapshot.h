// What the status database says about one manifest version, read without changing anything:
// the endpoint's own view for the person who logs in to find out what was installed, what
// failed and why.
//
//   Result<status::Snapshot> snapshot = status::ReadSnapshot(clock, store::StatusDBPath(agentRoot), "");
//   if (snapshot.ok() && status::Failed(*snapshot)) ...
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "store/records.h"

namespace kestrane::status {

// A row as it was read: the record, and the cells that do not read as their field's type (a
// status stored as a number, a time that is no time, installation variables that are no JSON
// object), by the field's column name, with their stored text. A row is never refused for its content.
template <class R>
struct Row {
  R record{};
  std::map<std::string, std::string> unreadable;
};

struct Snapshot {
  std::string database;               // the file read
  std::vector<std::string> versions;  // every manifest version recorded, in the agent core's order
  // The manifest version shown: the one asked for, else the one a run would install now,
  // else the one recorded last; empty when the database holds none.
  std::string version;
  // Its installation row; none when only package or profile rows name the version.
  std::optional<Row<store::InstallationStatus>> manifest;
  std::vector<Row<store::PackageInstallationStatus>> packages;    // of `version`, in order
  std::vector<Row<store::ProfileInstallationStatuses>> profiles;  // of `version`, in order
  std::optional<Row<store::KestraneStatus>> runFlag;             // none without the program's row
};

// How long a read waits for a lock that the agent core or a run holds: the waits before each
// attempt, 1.5 s in all, so that an answer comes within two seconds however busy the database
// is.
inline constexpr std::array<clock::Duration, 10> kLockWaits = {
    std::chrono::milliseconds(0),   std::chrono::milliseconds(50),  std::chrono::milliseconds(100),
    std::chrono::milliseconds(150), std::chrono::milliseconds(200), std::chrono::milliseconds(200),
    std::chrono::milliseconds(200), std::chrono::milliseconds(200), std::chrono::milliseconds(200),
    std::chrono::milliseconds(200)};

// Reads the rows of manifest version `version` (empty: the version in progress as the
// installation run would choose it, else the one recorded last) from the status database file
// `database`, all in one read transaction. The file is opened read-only: no journal, no lock
// beyond the shared lock of the read, no write. A lock held by another connection is waited
// out through `clock` for kLockWaits. Errors: "no status database at <path>", "the status
// database <path> is locked by another program; gave up after 1.5s", "cannot read the status
// database <path>: <SQLite's reason>" (not a database, a table missing), "no manifest version
// "<v>" in the status database <path>".
Result<Snapshot> ReadSnapshot(clock::Clock& clock, const std::string& database, std::string_view version);

// Whether a package status or a profile status is a failure.
bool FailedPackageStatus(std::string_view status);
bool FailedProfileStatus(std::string_view status);

// Whether the shown version has a failed package or profile.
bool Failed(const Snapshot& snapshot);

}  // namespace kestrane::status
