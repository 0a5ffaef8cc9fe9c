#include "status/snapshot.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <span>
#include <type_traits>

#include "common/clock/retry.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"
#include "store/statement.h"

namespace kestrane::status {
namespace {

// Reads the field of `record` at `index` from `column`; false when the cell does not read as
// the field's type.
template <records::Record R>
bool ScanField(R& record, int index, const store::Column& column) {
  bool read = true;
  int field = 0;
  records::ForEachField(record, [&](const auto&, auto& value) {
    if (field++ != index) return;
    if constexpr (store::Scannable<std::remove_cvref_t<decltype(value)>>) {
      using store::ScanColumn;
      read = !ScanColumn(column, value);
    }
  });
  return read;
}

// The rows of R's table that satisfy `condition`, in the order the agent core wrote them.
// Columns the record does not know are passed over; cells that do not read are kept as text.
template <records::Record R>
Error ReadRows(store::Service& db, std::string_view condition, const std::string& argument, std::vector<Row<R>>& out) {
  const store::TableInfo& info = store::TableInfoOf<R>();
  const std::array<store::Argument, 1> arguments{store::MakeArgument(argument)};
  const std::span<const store::Argument> bound = condition.empty() ? std::span<const store::Argument>() : arguments;
  const store::Service::Select select{info.table, condition, "rowid", 0, bound};
  out.clear();
  return db.Query(select, [&](const store::Row& row) -> Error {
    Row<R> read;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      const store::Column column = row.Column(i);
      const int field = info.FieldOf(column.Name());
      if (field >= 0 && !ScanField(read.record, field, column))
        read.unreadable[info.columns[static_cast<std::size_t>(field)]] = std::string(column.Text());
    }
    out.push_back(std::move(read));
    return nullptr;
  });
}

// The version a plain look shows: the one a run would install now, else the last recorded.
std::string DefaultVersion(const std::vector<Row<store::InstallationStatus>>& rows) {
  std::vector<store::InstallationStatus> inProgress;
  for (const auto& row : rows) {
    if (row.record.Status == store::kInProgress) inProgress.push_back(row.record);
  }
  std::string version = store::ActiveManifest(inProgress, nullptr).Version;
  if (version.empty() && !rows.empty()) version = rows.back().record.Version;
  return version;
}

// One attempt: every read in one transaction, so that the rows belong to one moment.
Error ReadOnce(const std::string& database, std::string_view asked, Snapshot& snapshot) {
  // A zero busy time-out: a lock is waited out between attempts, through the clock.
  store::SqliteService db(std::make_shared<const store::Config>(store::Config{database}), std::chrono::milliseconds(0),
                          store::Access::kReadOnly);
  if (Error err = db.Init()) return err;
  Error err = db.InTransaction([&]() -> Error {
    std::vector<Row<store::InstallationStatus>> manifests;
    if (Error read = ReadRows(db, "", "", manifests)) return read;
    snapshot = Snapshot();
    snapshot.database = database;
    for (const auto& row : manifests) snapshot.versions.push_back(row.record.Version);
    snapshot.version = asked.empty() ? DefaultVersion(manifests) : std::string(asked);
    for (auto& row : manifests) {
      if (row.record.Version == snapshot.version && !snapshot.manifest) snapshot.manifest = std::move(row);
    }
    if (Error read = ReadRows(db, "manifest_version = ?", snapshot.version, snapshot.packages)) return read;
    if (Error read = ReadRows(db, "manifest_version = ?", snapshot.version, snapshot.profiles)) return read;
    std::vector<Row<store::KestraneStatus>> flags;
    if (Error read = ReadRows(db, "application_name = ?", std::string(store::kApplicationName), flags)) return read;
    if (!flags.empty()) snapshot.runFlag = std::move(flags.front());
    return nullptr;
  });
  db.Close().Ignore();  // a read-only connection has nothing left to lose
  return err;
}

}  // namespace

Result<Snapshot> ReadSnapshot(clock::Clock& clock, const std::string& database, std::string_view version) {
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) return Errorf("no status database at %s", database);

  Snapshot snapshot;
  Error fatal;  // a failure that waiting cannot cure ends the attempts
  Error last = clock::Retry(clock, kLockWaits, [&]() -> Error {
    Error err = ReadOnce(database, version, snapshot);
    if (err && !store::IsBusy(err)) {
      fatal = err;
      return nullptr;
    }
    return err;
  });
  if (fatal) return Errorf("cannot read the status database %s: %v", database, fatal);
  if (last) {
    const clock::Duration waited = std::accumulate(kLockWaits.begin(), kLockWaits.end(), clock::Duration(0));
    return Errorf("the status database %s is locked by another program; gave up after %v", database, waited);
  }
  if (!version.empty() && !snapshot.manifest && snapshot.packages.empty() && snapshot.profiles.empty())
    return Errorf("no manifest version %q in the status database %s", version, database);
  return snapshot;
}

bool FailedPackageStatus(std::string_view status) {
  return status == store::kInstallFailure || status == store::kUninstallFailure || status == store::kRestoreFailure ||
         status == store::kInvalid || status == store::kFailure;
}

bool FailedProfileStatus(std::string_view status) { return status == store::kFailure; }

bool Failed(const Snapshot& snapshot) {
  const bool package = std::any_of(snapshot.packages.begin(), snapshot.packages.end(),
                                   [](const auto& row) { return FailedPackageStatus(row.record.Status.Text()); });
  const bool profile = std::any_of(snapshot.profiles.begin(), snapshot.profiles.end(),
                                   [](const auto& row) { return FailedProfileStatus(row.record.Status); });
  return package || profile;
}

}  // namespace kestrane::status
