// In-process cost of the status store against the sqlite3 tool doing the same statements.
// The tool pays a process start per call, as the program does once per run; the figures that
// compare like with like are in compare.sh (both sides as processes).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "store/records.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/support/scoped_temp_dir.h"

// Passed to posix_spawnp so that the sqlite3 tool runs with this process's environment.
extern char** environ;

namespace {

using namespace kestrane;

// The statement text the sqlite3 tool runs in place of the in-process Set measured by
// BM_OpenSetClose.
constexpr char kSetSQL[] =
    "PRAGMA auto_vacuum = INCREMENTAL; UPDATE kestrane_statuses SET in_progress = 2 WHERE application_name = "
    "'Kestrane';";
// Selects the same rows as BM_Read1000Packages: manifest version 1.0 with either status, in rowid
// order, which every seeded row matches.
constexpr char kReadSQL[] =
    "PRAGMA auto_vacuum = INCREMENTAL; SELECT * FROM package_installation_statuses WHERE manifest_version = '1.0' "
    "AND status IN ('DOWNLOAD_SUCCESS', 'INSTALL_FAILURE') ORDER BY rowid;";

// A database with the agent core's tables and `rows` package rows.
struct Database {
  // Each Database owns a fresh temporary directory, so benchmarks never share a file. dir is
  // declared before path, so it is built before the initializer calls dir.File.
  explicit Database(int rows) : path(dir.File("agent_packages_status.db")) {
    Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Open(path);
    // The inserts run inside one transaction that the final COMMIT closes, so seeding 1000 rows
    // costs one commit; any setup failure aborts the run.
    if (!db.ok() || db->CreateSchema() || db->Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 0); BEGIN"))
      std::abort();
    for (int i = 0; i < rows; ++i) {
      store::PackageInstallationStatus p;
      p.ManifestVersion = "1.0";
      p.Name = "package-" + std::to_string(i);
      p.Status = "DOWNLOAD_SUCCESS";
      p.InstallationVariables = {{"PORT", std::to_string(8000 + i)}};
      p.InstallerPath = "/var/lib/agent/downloads/package-" + std::to_string(i) + ".zip";
      p.ChecksumValue = std::string(64, 'a');
      if (db->Insert(p)) std::abort();
    }
    if (db->Exec("COMMIT")) std::abort();
  }
  testing::ScopedTempDir dir;
  std::string path;
};

std::unique_ptr<store::SqliteService> service(const std::string& path) {
  return std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{path}));
}

// Starts the tool and waits for it once per call, so the measured time includes the process start.
// Standard output goes to /dev/null so the selected rows are not written into the benchmark's
// output.
void runTool(const std::string& path, const char* sql) {
  const char* argv[] = {"sqlite3", path.c_str(), sql, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sqlite3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // A tool that exits with an error or dies from a signal aborts the run, so no time is reported
  // for failed work.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

void BM_OpenSetClose(benchmark::State& state) {
  Database db(0);
  for (auto _ : state) {
    // A new service each iteration: opening, Init, the write and Close are all timed, matching one
    // tool call.
    auto s = service(db.path);
    if (s->Init() || s->Set(store::KestraneStatus{"Kestrane", 2}) || s->Close()) std::abort();
  }
}
BENCHMARK(BM_OpenSetClose)->Unit(benchmark::kMicrosecond);

void BM_OpenSetClose_Sqlite3Tool(benchmark::State& state) {
  Database db(0);
  for (auto _ : state) runTool(db.path, kSetSQL);
}
BENCHMARK(BM_OpenSetClose_Sqlite3Tool)->Unit(benchmark::kMicrosecond);

void BM_Read1000Packages(benchmark::State& state) {
  Database db(1000);
  for (auto _ : state) {
    auto s = service(db.path);
    std::vector<store::PackageInstallationStatus> rows;
    if (s->Init() ||
        s->GetWhereOrderByWithMultipleArgs(0, "rowid", &rows, "manifest_version = ? AND status IN (?)", "1.0",
                                           std::vector<std::string>{"DOWNLOAD_SUCCESS", "INSTALL_FAILURE"}) ||
        rows.size() != 1000 || s->Close())
      std::abort();
  }
}
BENCHMARK(BM_Read1000Packages)->Unit(benchmark::kMicrosecond);

void BM_Read1000Packages_Sqlite3Tool(benchmark::State& state) {
  Database db(1000);
  for (auto _ : state) runTool(db.path, kReadSQL);
}
BENCHMARK(BM_Read1000Packages_Sqlite3Tool)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
