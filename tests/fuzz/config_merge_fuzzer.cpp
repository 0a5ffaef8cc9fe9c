// The configuration merge, through its public entry: a target file and a delta file, merged
// in Add or Remove mode, the target written back.
#include <string>

#include "operators/config/merge.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  // The first byte picks the mode; then the target's text, the separator, the delta's text.
  const bool remove = (data[0] & 1) != 0;
  const std::vector<std::string_view> texts = fuzz::Split(data + 1, size - 1, 2);
  static const std::string target = fuzz::ScratchFolder() + "/target.json";
  static const std::string delta = fuzz::ScratchFolder() + "/delta.json";
  fuzz::WriteScratchFile(target, texts[0]);
  fuzz::WriteScratchFile(delta, texts[1]);
  if (remove) (void)operators::ModeLess{}.MergeMaps(delta, target);
  else (void)operators::ModeAdd{}.MergeMaps(delta, target);
  return 0;
}
