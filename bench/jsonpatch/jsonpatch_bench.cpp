// The JSON patch engine against nlohmann::json on a 10 MB configuration file.
//
//   Patch20        decode and apply the 20-operation patch of sample.h, output indented
//   PatchOneMember one operation on a top-level member: every subtree stays raw, so this is
//                  the cost of checking the text and writing it back
//   PeerParseDump  nlohmann::json::parse and dump(4) of the same file, the yardstick
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/jsonpatch/sample.h"
#include "common/jsonpatch/patch.h"

namespace kestrane::bench {
namespace {

const std::string& Config() {
  static const std::string text = ConfigText();
  return text;
}

void Apply(benchmark::State& state, const std::string& patchText) {
  for (auto _ : state) {
    Result<jsonpatch::Patch> patch = jsonpatch::DecodePatch(patchText);
    Result<std::string> out = jsonpatch::ApplyIndentAllowRemove(*patch, Config(), "    ", true);
    if (!out.ok()) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Config().size()));
}

void BM_Patch20(benchmark::State& state) { Apply(state, PatchText()); }
BENCHMARK(BM_Patch20)->Unit(benchmark::kMillisecond);

void BM_PatchOneMember(benchmark::State& state) { Apply(state, OneMemberPatchText()); }
BENCHMARK(BM_PatchOneMember)->Unit(benchmark::kMillisecond);

void BM_PeerParseDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(Config()).dump(4));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Config().size()));
}
BENCHMARK(BM_PeerParseDump)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestrane::bench

BENCHMARK_MAIN();
