// The profile pass against the JSON library reading each configuration file once.
//
//   ProfilePass    the whole pass as the package run makes it: 200 profile rows read from a real
//                  status database and ordered, their 1000 deltas applied to 20 configuration
//                  files of 1 MB (50 each, key expressions into a list of plugin entries), each
//                  file written back crash-safe, 200 status rows updated
//   PeerParseDump  nlohmann::json alone: read, parse, dump(4) and write each of the 20 files
//                  once (plain writes, no flush to disk)
//
// The counters reads_per_file and writes_per_file count the whole-file reads and the
// crash-safe writes of each file: the pass reads and writes every file exactly once, however
// many profiles patch it. bench/profiles/run prints the ratio of the two.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "profiles/config_holder.h"
#include "profiles/installer.h"
#include "store/records.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane::bench {
namespace {

constexpr int kFiles = 20;
constexpr int kProfiles = 200;
constexpr int kDeltasPerProfile = 5;
constexpr std::size_t kFileSize = 1 << 20;
constexpr const char* kVersion = "2.0.0";

std::string FileName(int file) { return "plugin/pkg" + std::to_string(file) + "/cfg.json"; }

// A component's settings as agent configuration files hold them: a few scalars and a long list
// of plugin entries found by name.
std::string ConfigText(int* plugins) {
  nlohmann::json doc = {{"EndpointID", "bench-endpoint-0001"}, {"level", 1}, {"plugins", nlohmann::json::array()}};
  nlohmann::json& list = doc["plugins"];
  for (int j = 0; doc.dump(4).size() < kFileSize; j += 100) {
    for (int k = j; k < j + 100; ++k) {
      list.push_back({{"name", "plugin-" + std::to_string(k)},
                      {"enabled", k % 3 != 0},
                      {"interval", 30 + k % 600},
                      {"path", "/opt/agent/plugins/plugin-" + std::to_string(k) + "/bin/collector"},
                      {"limits", {{"cpu", k % 100}, {"memoryMB", 64 + k % 512}}}});
    }
  }
  *plugins = static_cast<int>(list.size());
  return doc.dump(4);
}

// Delta d of profile p patches file (5p + d) mod 20, so every file gets 50 deltas from 50
// profiles at three levels.
std::string ProfileText(int p, int plugins) {
  static const char* const kTargets[] = {
      "[]", R"([{"partnerID": "P", "clientID": "C", "siteID": "S"}])",
      R"([{"partnerID": "P", "clientID": "C", "siteID": "S", "endpointID": "0f8fad5b-d9cb-469f-a165-70867728950e"}])"};
  char id[37];
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", p + 1, p + 1);
  nlohmann::json deltas = nlohmann::json::array();
  for (int d = 0; d < kDeltasPerProfile; ++d) {
    const int file = (p * kDeltasPerProfile + d) % kFiles;
    const int plugin = (p * 7 + d * 13) % plugins;
    nlohmann::json patch = {{{"op", "replace"},
                             {"path", "/plugins/{'name':'plugin-" + std::to_string(plugin) + "'}/interval"},
                             {"value", 60 + p}}};
    if (d == 0) patch.push_back({{"op", "replace"}, {"path", "/level"}, {"value", p}});
    deltas.push_back({{"packageName", "pkg" + std::to_string(file)}, {"fileName", FileName(file)}, {"patch", patch}});
  }
  char modified[32];
  std::snprintf(modified, sizeof modified, "2026-12-01T%02d:%02d:00Z", p / 60, p % 60);
  return R"({"id": ")" + std::string(id) + R"(", "targets": )" + kTargets[p % 3] + R"(, "modifiedTime": ")" +
         modified + R"(", "configurations": )" + deltas.dump() + "}";
}

// The agent tree, its status database and the original files, made once.
struct Tree {
  Tree() : root(dir.File("Ovandrelith")), database(dir.File("agent_packages_status.db")) {
    log::Config quiet;
    quiet.Destination = log::kDiscard;
    log::Update(quiet).second.Ignore();
    int plugins = 0;
    original = ConfigText(&plugins);
    Restore();
    Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Create(database);
    if (!db.ok() || db->Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 1); BEGIN")) std::abort();
    for (int p = 0; p < kProfiles; ++p) {
      store::ProfileInstallationStatuses row;
      row.ManifestVersion = kVersion;
      row.ProfileID = "profile-" + std::to_string(p);
      row.ProfileDetails = ProfileText(p, plugins);
      if (db->Insert(row)) std::abort();
    }
    if (db->Exec("COMMIT")) std::abort();
    store::NewStatusDBService = [this]() -> std::unique_ptr<store::Service> {
      return std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{database}));
    };
  }

  // Puts the 20 original files back.
  void Restore() const {
    for (int f = 0; f < kFiles; ++f) {
      const std::filesystem::path path = root + "/" + FileName(f);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << original;
    }
  }

  testing::ScopedTempDir dir;
  std::string root;
  std::string database;
  std::string original;
};

Tree& TheTree() {
  static Tree tree;
  return tree;
}

// The local file system, counting the reads and writes of each file.
class CountingFileSystem : public files::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  Result<std::string> ReadWholeFile(const std::string& path, std::size_t limit) override {
    ++reads[path];
    return FileSystemWrapper::ReadWholeFile(path, limit);
  }
  Error WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t createMode) override {
    ++writes[path];
    return FileSystemWrapper::WriteFileAtomically(path, bytes, createMode);
  }
  std::map<std::string, int> reads, writes;
};

void BM_ProfilePass(benchmark::State& state) {
  Tree& tree = TheTree();
  files::LocalFileSystem local;
  CountingFileSystem counting(local);
  std::map<std::string, int>& reads = counting.reads;
  std::map<std::string, int>& writes = counting.writes;
  const auto most = [](const std::map<std::string, int>& counts) {
    int top = 0;
    for (const auto& [path, count] : counts) top = std::max(top, count);
    return top;
  };
  settings::RunValues run;
  run.agentRoot = tree.root;
  for (auto _ : state) {
    state.PauseTiming();
    tree.Restore();
    reads.clear();
    writes.clear();
    state.ResumeTiming();
    profiles::ProfileInstaller installer(kVersion, run, {}, counting);
    if (Error err = installer.ProcessProfile("bench")) state.SkipWithError(err.Text().c_str());
    state.PauseTiming();
    if (reads.size() != kFiles || writes.size() != kFiles || most(reads) != 1 || most(writes) != 1)
      state.SkipWithError("a file was read or written more than once, or not at all");
    for (const auto& [id, status] : installer.Statuses()) {
      if (status.Status != "SUCCESS") state.SkipWithError((id + ": " + status.ErrorMessage.Text()).c_str());
    }
    state.ResumeTiming();
  }
  state.counters["reads_per_file"] = most(reads);
  state.counters["writes_per_file"] = most(writes);
  state.counters["files"] = static_cast<double>(writes.size());
}
BENCHMARK(BM_ProfilePass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerParseDump(benchmark::State& state) {
  Tree& tree = TheTree();
  for (auto _ : state) {
    state.PauseTiming();
    tree.Restore();
    state.ResumeTiming();
    for (int f = 0; f < kFiles; ++f) {
      const std::string path = tree.root + "/" + FileName(f);
      std::ifstream in(path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << nlohmann::json::parse(text).dump(4);
    }
  }
}
BENCHMARK(BM_PeerParseDump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrane::bench

BENCHMARK_MAIN();
