// A profile text (the ProfileDetails column) with its UUIDs, times and raw patches.
#include "profiles/profile.h"
#include "tests/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  const std::string_view text = fuzz::Text(data, size);
  Result<profiles::Profile> profile = profiles::ParseProfile(text);
  if (profile.ok()) (void)Sprintf("%+v %v", *profile, profile->IsGlobal());
  (void)profiles::ParseUUID(text);
  return 0;
}
