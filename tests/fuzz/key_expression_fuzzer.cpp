// Key expressions ({'NAME':'VALUE'}) as the patch engine reads them, against an array: a key
// text, the separator, the array's text (a fixed array of objects when it is missing or not
// an array).
#include "common/jsonpatch/lazy_node.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane::jsonpatch;
  const std::vector<std::string_view> texts = kestrane::fuzz::Split(data, size, 2);
  std::string_view array = text::Trim(texts[1]);
  if (array.empty() || array.front() != '[' || text::Validate(array)) {
    array = R"([{"name":"a","v":1},{"name":"b/c"},7,null,[1],{"id":"x~y","name":""}])";
  }
  std::unique_ptr<PartialArray> elements = PartialArray::Parse(array);
  const std::string_view key = texts[0];
  (void)FindByKeyExpression(elements->elements(), key);
  (void)elements->get(key);
  (void)elements->add(key, LazyNode("1"));
  (void)elements->set(key, LazyNode(R"({"name":"a"})"));
  (void)elements->remove(key);
  return 0;
}
