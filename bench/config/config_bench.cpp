// The configuration merge as a command, so that hyperfine can time it beside its peer:
//   kestrane-config-bench make TARGET DELTA SIZE  writes a target of about SIZE bytes and a 1 KB delta
//   kestrane-config-bench merge TARGET DELTA      merges DELTA into TARGET in Add mode, as the operator does
//   kestrane-config-bench peer TARGET OUT         the JSON library alone: parse TARGET, dump it to OUT
// With KESTRANE_BENCH_RSS set, the peak resident size (KiB) is written to standard error.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/support/tool_main.h"
#include "operators/config/merge.h"

namespace {

int Usage() {
  std::fputs("usage: kestrane-config-bench make TARGET DELTA SIZE | merge TARGET DELTA | peer TARGET OUT\n", stderr);
  return 2;
}

// A component's settings: a few scalars and a long keyed list of plugin entries, each with a
// name, numbers, flags, a path and a nested object, as agent configuration files hold them.
int Make(const std::string& target, const std::string& delta, std::size_t size) {
  nlohmann::json doc = {{"EndpointID", "bench-endpoint-0001"}, {"LogLevel", "Info"}, {"Retries", 5}};
  nlohmann::json& plugins = doc["Plugins"] = nlohmann::json::array();
  for (std::size_t i = 0; doc.dump(1, '\t').size() < size; i += 1000) {
    for (std::size_t j = i; j < i + 1000; ++j) {
      plugins.push_back({{"name", "plugin-" + std::to_string(j)},
                         {"enabled", j % 3 != 0},
                         {"interval", 30 + j % 600},
                         {"id", 9007199254740993ULL + j},
                         {"weight", 0.25 * static_cast<double>(j % 7)},
                         {"path", "/opt/agent/plugins/plugin-" + std::to_string(j) + "/bin/collector"},
                         {"limits", {{"cpu", j % 100}, {"memoryMB", 64 + j % 512}}}});
    }
  }
  std::ofstream(target) << doc.dump(1, '\t') << '\n';
  nlohmann::json change = {{"LogLevel", "Debug"}, {"Plugins", nlohmann::json::array()}};
  for (int j = 0; j < 8; ++j) {
    change["Plugins"].push_back({{"name", "plugin-" + std::to_string(j * 97)}, {"interval", 45}, {"enabled", true}});
  }
  change["Plugins"].push_back({{"name", "plugin-new"}, {"path", "/opt/agent/plugins/new/bin/collector"}});
  std::ofstream(delta) << change.dump(1, '\t') << '\n';
  return 0;
}

int Merge(const std::string& target, const std::string& delta) {
  const kestrane::Error err = kestrane::operators::ModeAdd().MergeMaps(delta, target);
  if (err) std::fprintf(stderr, "%s\n", err.Text().c_str());
  return err ? 1 : 0;
}

int Peer(const std::string& target, const std::string& out) {
  std::ifstream in(target, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream(out, std::ios::binary) << nlohmann::json::parse(text).dump(1, '\t') << '\n';
  return 0;
}

int Run(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) return Make(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  if (mode == "merge" && argc == 4) return Merge(argv[2], argv[3]);
  if (mode == "peer" && argc == 4) return Peer(argv[2], argv[3]);
  return Usage();
}

}  // namespace

int main(int argc, char** argv) { return kestrane::bench::ToolMain(argc, argv, Run); }
