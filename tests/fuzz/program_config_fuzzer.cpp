// The program configuration file, which holds the download proxy's password.
#include "settings/config.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/read_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  settings::Config config;
  (void)fuzz::ReadRecord(fuzz::Text(data, size), config, /*hideText=*/true);
  return 0;
}
