/*
 * Reads and writes the database shared with the agent core. It picks the active manifest among the
 * INPROGRESS installation rows, writes the program's run flag, and marks the run complete. Each
 * access creates a service with NewStatusDBService, initialises it through the retry wrappers,
 * does one read or write, and closes it; close failures are only logged. When several rows are in
 * progress, the one whose version has the largest number, once its dots are removed, wins.
 */
#include "store/run_status.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/clock/clock.h"
#include "common/clock/retry.h"
#include "common/log/log.h"
#include "store/retry.h"

namespace kestrane::store {
namespace {

// Closes a service at the end of its use; a failure is only logged, as `report` says.
template <class Report>
void closeService(store::Service& service, Report report) {
  // A close failure never changes the caller's result.
  if (Error err = SQLClose(service)) report(err);
}

// A version as an integer once its dots are removed: "1.0.10" is 1010. An optional sign is
// accepted; anything else, or a value beyond 64 bits, is not a number.
Result<std::int64_t> versionNumber(std::string_view version) {
  std::string digits;
  for (char c : version) {
    // Dots are dropped wherever they stand, so "1.0.10" and "10.1.0" both give 1010.
    if (c != '.') digits += c;
  }
  std::string_view text = digits;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // An empty version or any other character, as in "1.2a", is a syntax error.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
    return Errorf("parsing %q: invalid syntax", digits);
  // Read the magnitude unsigned so that the lowest 64-bit value still reads.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative value may reach one past the positive limit: "-9223372036854775808" reads.
  if (ec != std::errc() || end != text.data() + text.size() || magnitude > kMaxPositive + (negative ? 1 : 0))
    return Errorf("parsing %q: value out of range", digits);
  // Negating kMaxPositive + 1 as int64 would overflow, so the minimum is returned directly.
  if (negative) return magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

void logNotANumber(const InstallationStatus& record, const Error& reason) {
  log::Get().Error("handleMoreThenOneActiveManifest", reason.Text(), "Manifest Version is not number. Versio : %s : Error : %v",
                   record.Version, reason);
}

InstallationStatus chooseAmong(const std::vector<InstallationStatus>& records, const NotANumberReport& onNotANumber) {
  std::int64_t best = 0;
  size_t chosen = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    Result<std::int64_t> number = versionNumber(records[i].Version);
    if (!number.ok()) {
      // Versions that are not numbers are reported and take no part in the choice.
      if (onNotANumber) onNotANumber(records[i], number.error());
      continue;
    }
    // best == 0 stands for "nothing chosen yet"; given "0" then "2", the 2 still wins.
    if (best == 0 || *number > best) {
      best = *number;
      chosen = i;
    }
  }
  // An empty record is returned when no version is a number, or the largest is zero or negative:
  // ["0.0", "abc"] gives one.
  if (best < 1) return InstallationStatus{};
  return records[chosen];
}

}  // namespace

Result<InstallationStatus> getInstallationStatusImpl() {
  std::unique_ptr<store::Service> service = store::NewStatusDBService();
  if (!service) return Errorf("Connection to sqlite failed : %v", "no database service");
  if (Error err = SQLInit(*service)) return Errorf("Connection to sqlite failed : %v", err);

  std::vector<InstallationStatus> rows;
  Error err = SQLGetWhere(*service, 0, "status IN (?)", kInProgress, &rows);
  // Closed before err is checked, so the connection is closed on the failing path as well.
  closeService(*service, [](const Error& closeErr) {
    log::Get().Error("GetInstallationStatus", closeErr.Text(), "Failed to close DB connection. %v\n", closeErr);
  });
  if (err) return Errorf("Could not get packages to install. Err: %v", err);
  return ActiveManifest(rows, logNotANumber);
}

InstallationStatus ChooseActiveManifest(const std::vector<InstallationStatus>& records) {
  // Goes to chooseAmong even for one record, so a single non-numeric version gives an empty
  // record, unlike ActiveManifest.
  return chooseAmong(records, logNotANumber);
}

InstallationStatus ActiveManifest(const std::vector<InstallationStatus>& inProgress,
                                  const NotANumberReport& onNotANumber) {
  if (inProgress.empty()) return InstallationStatus{};
  // A single row is returned as it stands, whatever its version.
  if (inProgress.size() == 1) return inProgress.front();
  return chooseAmong(inProgress, onNotANumber);
}

Error updateStatus(std::string_view context, std::int64_t value) {
  std::unique_ptr<store::Service> service = store::NewStatusDBService();
  if (!service) return Errorf("%s : Connection to sqlite failed. %v", "KSUpdateStatusConnectionError", "no database service");
  Error result;
  // Set runs only after Init succeeds; the close below runs either way.
  if (Error err = SQLInit(*service)) {
    result = Errorf("%s : Connection to sqlite failed. %v", "KSUpdateStatusConnectionError", err);
  } else if (Error err = SQLSet(*service, KestraneStatus{std::string(kApplicationName), value})) {
    result = Errorf("%s : Could not update packages status. Err: %v", "KSUpdateStatusSetError", err);
  }
  closeService(*service, [&](const Error& closeErr) {
    log::Get().Error(context, "KSDBCloseError", "Failed to close DB connection. %v", closeErr);
  });
  return result;
}

void markRunCompleteImpl(std::string_view context) {
  log::Get().Info(context, "Updating status in sqlite -> Complete");
  // Each try already retries its steps; a whole second try follows a failed first 2 s later.
  static constexpr std::array<clock::Duration, 2> kWaits = {std::chrono::seconds(0), std::chrono::seconds(2)};
  // At most two calls, each of which runs its own SQLInit and SQLSet retries.
  Error err = clock::Retry(kWaits, [&] { return updateStatus(context, kRunComplete); });
  // A failure is logged, never returned.
  if (err) log::Get().Error(context, "KSMarkKSCompleteError", "Failed to mark the run complete in sqlite. %v", err);
}

}  // namespace kestrane::store
