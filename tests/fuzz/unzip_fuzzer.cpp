// Package archives: the bytes as a zip file, extracted into a fresh folder that is removed
// after each run; archives of an odd size are extracted as a signed package's are, hashing
// every file as it is written.
#include <filesystem>

#include "files/unzip.h"
#include "settings/config.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  static const std::string archive = fuzz::ScratchFolder() + "/package.zip";
  static const std::string destination = fuzz::ScratchFolder() + "/package";
  fuzz::WriteScratchFile(archive, fuzz::Text(data, size));
  static files::LocalFileSystem fileSystem;
  files::ExtractedDigests digests;
  (void)files::Unzip(fileSystem, "fuzz", archive, destination, settings::kDefaultMaxExtractedSize,
                     size % 2 == 1 ? &digests : nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(destination, ignored);
  return 0;
}
