// The JSON patch engine: a patch and a document, applied once as the JSON patch operator does
// and twice to one Document as the profile pass does.
#include "common/jsonpatch/patch.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  if (size == 0) return 0;
  // The first byte picks the options; then the patch, the separator, the document.
  const bool allowMissing = (data[0] & 1) != 0;
  const std::vector<std::string_view> texts = fuzz::Split(data + 1, size - 1, 2);
  Result<jsonpatch::Patch> patch = jsonpatch::DecodePatch(texts[0]);
  if (!patch.ok()) return 0;
  (void)Sprintf("%v", *patch);
  (void)jsonpatch::ApplyIndentAllowRemove(*patch, texts[1], "    ", allowMissing);
  Result<jsonpatch::Document> document = jsonpatch::Document::Read(std::string(texts[1]));
  if (!document.ok()) return 0;
  const jsonpatch::ApplyOptions options{.allowMissingPathOnRemove = allowMissing};
  (void)document->Apply(*patch, options);
  (void)document->Apply(*patch, options);
  (void)document->Serialize("\t");
  return 0;
}
