// One process per measurement, for peak memory under GNU time:
//   jsonpatch-tool sample <config> <patch> [plugins]
//                                            writes the configuration (11,000 plug-ins: 10 MB) and
//                                            the 20-operation patch
//   jsonpatch-tool patch <config> <patch>    reads both, applies the patch, writes the result to stdout
//   jsonpatch-tool peer <config>             nlohmann::json parse and dump(4), written to stdout
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/jsonpatch/sample.h"
#include "common/jsonpatch/patch.h"

namespace {

// The whole file in one allocation, as the program reads it.
std::string Read(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string text(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sample" && (argc == 4 || argc == 5)) {
    const int plugins = argc == 5 ? std::atoi(argv[4]) : 11000;
    std::ofstream(argv[2], std::ios::binary) << kestrane::bench::ConfigText(plugins);
    std::ofstream(argv[3], std::ios::binary) << kestrane::bench::PatchText(plugins);
    return 0;
  }
  if (mode == "patch" && argc == 4) {
    const std::string config = Read(argv[2]);
    auto patch = kestrane::jsonpatch::DecodePatch(Read(argv[3]));
    if (!patch.ok()) return 2;
    auto out = kestrane::jsonpatch::ApplyIndentAllowRemove(*patch, config, "    ", true);
    if (!out.ok()) {
      std::cerr << out.error().Text() << "\n";
      return 1;
    }
    std::fwrite(out->data(), 1, out->size(), stdout);
    return 0;
  }
  if (mode == "peer" && argc == 3) {
    const std::string out = nlohmann::json::parse(Read(argv[2])).dump(4);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
  }
  std::cerr << "usage: jsonpatch-tool sample <config> <patch> [plugins] | patch <config> <patch> | peer <config>\n";
  return 2;
}
