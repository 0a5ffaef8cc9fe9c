// The template engine: a template text, the separator, the JSON data it is executed with (the
// text itself as a string when it is not JSON).
#include <nlohmann/json.hpp>

#include "common/template/template.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  const std::vector<std::string_view> texts = fuzz::Split(data, size, 2);
  Result<templates::Template> parsed = templates::Template::Parse("fuzz", texts[0]);
  if (!parsed.ok()) return 0;
  nlohmann::json values = nlohmann::json::parse(texts[1], nullptr, /*allow_exceptions=*/false);
  if (values.is_discarded()) values = std::string(texts[1]);
  (void)parsed->Execute(values);
  return 0;
}
