// Costs of the JSON file layer against plain nlohmann::json on the same manifest-sized text.
//
//   ReadRecord     ReadString into a record: bounded parse, then decoding through field tables
//   ReadDocument   ReadString into a nlohmann::json: the bounded parse alone
//   PeerParse      nlohmann::json::parse, the peer of both
//   Write          WriteByteStream: indented output with embedding escapes and a line feed
//   PeerDump       ordered_json::dump with the same indent, the peer of Write
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/json/json_file.h"

namespace kestrane::json {
namespace {

struct Operation {
  std::string Type;
  std::string Source;
  std::string Destination;
  int Order = 0;
  bool Optional = false;
};
constexpr auto FieldTable(const Operation*) {
  using records::Field;
  return records::Table("Operation", Field{"Type", "type", &Operation::Type},
                        Field{"Source", "source", &Operation::Source},
                        Field{"Destination", "destination", &Operation::Destination},
                        Field{"Order", "order", &Operation::Order},
                        Field{"Optional", "optional", &Operation::Optional});
}

struct Manifest {
  std::string Name;
  std::string Version;
  std::vector<std::string> Platforms;
  std::vector<Operation> Operations;
};
constexpr auto FieldTable(const Manifest*) {
  using records::Field;
  return records::Table("Manifest", Field{"Name", "name", &Manifest::Name},
                        Field{"Version", "version", &Manifest::Version},
                        Field{"Platforms", "platforms", &Manifest::Platforms},
                        Field{"Operations", "operations", &Manifest::Operations});
}

// About 300 KB: a large package manifest.
const std::string& ManifestText() {
  static const std::string text = [] {
    Manifest m{"platform-monitor", "4.12.7", {"debian", "ubuntu", "rhel"}, {}};
    for (int i = 0; i < 2000; ++i) {
      m.Operations.push_back({"copyFile", "files/monitor-" + std::to_string(i) + ".conf",
                              "/opt/agent/etc/monitor-" + std::to_string(i) + ".conf", i, i % 3 == 0});
    }
    return *FactoryJSONImpl().GetSerializerJSON().WriteByteStream(records::ToJson(m));
  }();
  return text;
}

void BM_ReadRecord(benchmark::State& state) {
  const DeserializerJSON reader;
  for (auto _ : state) {
    Manifest m;
    benchmark::DoNotOptimize(reader.ReadString(&m, ManifestText()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ManifestText().size()));
}
BENCHMARK(BM_ReadRecord);

void BM_ReadDocument(benchmark::State& state) {
  const DeserializerJSON reader;
  for (auto _ : state) {
    nlohmann::json doc;
    benchmark::DoNotOptimize(reader.ReadString(&doc, ManifestText()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ManifestText().size()));
}
BENCHMARK(BM_ReadDocument);

void BM_PeerParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(ManifestText()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ManifestText().size()));
}
BENCHMARK(BM_PeerParse);

void BM_Write(benchmark::State& state) {
  const SerializerJSON writer;
  const auto value = nlohmann::ordered_json::parse(ManifestText());
  for (auto _ : state) benchmark::DoNotOptimize(writer.WriteByteStream(value));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ManifestText().size()));
}
BENCHMARK(BM_Write);

void BM_PeerDump(benchmark::State& state) {
  const auto value = nlohmann::ordered_json::parse(ManifestText());
  for (auto _ : state) benchmark::DoNotOptimize(value.dump(3));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ManifestText().size()));
}
BENCHMARK(BM_PeerDump);

}  // namespace
}  // namespace kestrane::json

BENCHMARK_MAIN();
