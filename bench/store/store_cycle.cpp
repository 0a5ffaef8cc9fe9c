// One database step of the program as its own process, for timing against the sqlite3 tool:
//
//   store-cycle set  DB   open, mark the run flag, close (what every status update costs)
//   store-cycle read DB   open, read the package rows of manifest version "1.0", close
//
// `store-cycle seed DB N` lays out the agent core's tables with N package rows.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "store/records.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"

namespace {

using namespace kestrane;

std::unique_ptr<store::SqliteService> open(const char* path) {
  auto service = std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{path}));
  if (Error err = service->Init()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::exit(1);
  }
  return service;
}

int fail(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Text().c_str());
  return 1;
}

int seed(const char* path, int rows) {
  Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Open(path);
  if (!db.ok()) return fail(db.error());
  if (Error err = db->CreateSchema()) return fail(err);
  if (Error err = db->Exec("DELETE FROM package_installation_statuses; DELETE FROM kestrane_statuses;"
                           "INSERT INTO kestrane_statuses VALUES ('Kestrane', 0); BEGIN"))
    return fail(err);
  for (int i = 0; i < rows; ++i) {
    store::PackageInstallationStatus p;
    p.ManifestVersion = "1.0";
    p.Name = "package-" + std::to_string(i);
    p.Type = i % 10 == 0 ? "package-vendor" : "package";
    p.Status = "DOWNLOAD_SUCCESS";
    p.Version = "2.3." + std::to_string(i);
    p.InstallationVariables = {{"PORT", std::to_string(8000 + i)}};
    p.InstallerPath = "/var/lib/agent/downloads/package-" + std::to_string(i) + ".zip";
    p.SourceURL = "https://downloads.example.test/package-" + std::to_string(i) + ".zip";
    p.ChecksumType = "SHA256";
    p.ChecksumValue = std::string(64, 'a');
    if (Error err = db->Insert(p)) return fail(err);
  }
  if (Error err = db->Exec("COMMIT")) return fail(err);
  return 0;
}

}  // namespace

// Statements of the sqlite3 tool that do the same work: see compare.sh.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: store-cycle set|read|seed DB [ROWS]\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  if (mode == "seed") return seed(argv[2], argc > 3 ? std::atoi(argv[3]) : 1000);
  auto service = open(argv[2]);
  Error err;
  if (mode == "set") {
    err = service->Set(store::KestraneStatus{"Kestrane", 2});
  } else {
    std::vector<store::PackageInstallationStatus> rows;
    err = service->GetWhereOrderByWithMultipleArgs(0, "rowid", &rows, "manifest_version = ? AND status IN (?)", "1.0",
                                                   std::vector<std::string>{"DOWNLOAD_SUCCESS", "INSTALL_FAILURE"});
    if (!err && rows.size() < 1) err = Errorf("no rows");
  }
  if (!err) err = service->Close();
  return err ? fail(err) : 0;
}
