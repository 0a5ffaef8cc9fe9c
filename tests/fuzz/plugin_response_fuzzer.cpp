// The plugin protocol's readers: a response as the agent core or an installer sends it, and a
// request as the stand-ins read it. The first byte picks the reader and the stream's piece size.
#include "common/plugin/protocol.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/plugin_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  fuzz::PieceSource source(fuzz::Text(data + 1, size - 1), data[0] >> 1);
  plugin::BufferedReader reader(source);
  if ((data[0] & 1) == 0) {
    plugin::Response response;
    (void)plugin::ReadResponse(reader, response);
  } else {
    plugin::Request request;
    (void)plugin::ReadRequest(reader, request);
  }
  return 0;
}
