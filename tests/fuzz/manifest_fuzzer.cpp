// A package's manifest.json, which the package's maker wrote: read, printed, its paths checked.
#include "engine/validator.h"
#include "model/manifest.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/read_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  model::PackageManifest manifest;
  if (!fuzz::ReadRecord(fuzz::Text(data, size), manifest)) (void)engine::CheckManifestPaths(manifest);
  return 0;
}
