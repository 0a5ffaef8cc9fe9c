// An installer's answer to "/install": read from its output, its variables merged into the
// package's status row. The first byte picks the stream's piece size.
#include "common/plugin/protocol.h"
#include "operators/file/execute.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/plugin_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  fuzz::PieceSource source(fuzz::Text(data + 1, size - 1), data[0]);
  plugin::BufferedReader reader(source);
  plugin::Response response;
  if (plugin::ReadResponse(reader, response)) return 0;
  store::PackageInstallationStatus status;
  status.InstallationVariables["kept"] = "1";
  (void)operators::HandleInstallResponse(response, &status);
  return 0;
}
