/*
 * Runs one worker thread that opens the status database and inserts a row every kCadence until
 * Stop sets stop_; Stop joins it and returns the Figures the worker filled in. The lock is driven
 * by files: once lock-wanted exists in the signals folder, the worker begins an exclusive
 * transaction, creates lock-held and keeps inserting inside it until hold_ has passed or Stop is
 * asked, then commits. Rows written under the lock count toward written only after that commit
 * succeeds.
 */
#include "tests/support/sandbox/core_load.h"

#include <algorithm>

#include "support/agent_core_db.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {

using std::chrono::steady_clock;

CoreLoad::CoreLoad(std::string dbPath, std::filesystem::path signals, std::chrono::milliseconds hold)
    : dbPath_(std::move(dbPath)), signals_(std::move(signals)), hold_(hold), worker_([this] { Work(); }) {}

CoreLoad::~CoreLoad() { Stop(); }

CoreLoad::Figures CoreLoad::Stop() {
  // A second call, as from the destructor after an explicit Stop, skips the join and returns the
  // same figures.
  stop_ = true;
  if (worker_.joinable()) worker_.join();
  return figures_;
}

void CoreLoad::Work() {
  Result<AgentCoreDB> db = AgentCoreDB::Open(dbPath_);
  // A failed open ends the worker at once, so Stop reports no rows and one "open: ..." error.
  if (!db.ok()) {
    figures_.errors.push_back("open: " + db.error().Text());
    return;
  }
  const auto note = [&](const char* what, const Error& err) {
    if (err) figures_.errors.push_back(std::string(what) + ": " + err.Text());
    return !err;
  };
  enum class Lock { kNotYet, kHeld, kDone } lock = Lock::kNotYet;
  steady_clock::time_point lockedAt;
  int pending = 0;  // rows written inside the locked transaction
  auto next = steady_clock::now();
  // The loop outlives stop_ while the lock is held, so that the pass started after Stop reaches
  // the commit below.
  for (int row = 0; !stop_ || lock == Lock::kHeld; ++row) {
    // Only from kNotYet: once the lock has been released (kDone) it is never taken again.
    if (lock == Lock::kNotYet && std::filesystem::exists(signals_ / "lock-wanted")) {
      if (!note("lock", db->Exec("BEGIN EXCLUSIVE"))) break;
      lockedAt = steady_clock::now();
      lock = Lock::kHeld;
      WriteFile((signals_ / "lock-held").string(), "");
    }
    const auto started = steady_clock::now();
    const Error written = db->Exec(
        "INSERT INTO package_installation_statuses (manifest_version, name, status, operation) VALUES (?, ?, ?, ?)",
        {store::Value(std::string(kRowVersion)), store::Value("row-" + std::to_string(row)),
         store::Value(std::string("DOWNLOAD_SUCCESS")), store::Value(std::string("Download"))});
    // For example, three rows inside the lock and a failed commit leave written unchanged and add
    // one "commit: ..." error.
    if (note("insert", written)) ++(lock == Lock::kHeld ? pending : figures_.written);
    // Writes inside its own lock are not timed, so slowestWrite reflects only waits on other
    // writers.
    if (lock != Lock::kHeld) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - started);
      figures_.slowestWrite = std::max(figures_.slowestWrite, took);
    }
    if (lock == Lock::kHeld && (steady_clock::now() - lockedAt >= hold_ || stop_)) {
      if (note("commit", db->Exec("COMMIT"))) figures_.written += pending;
      figures_.held = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - lockedAt);
      lock = Lock::kDone;
    }
    // One row a tick; a write that overran its tick is followed at once, the ticks it missed
    // are not made up.
    next = std::max(next + kCadence, steady_clock::now());
    std::this_thread::sleep_until(next);
  }
}

}  // namespace kestrane::testing
