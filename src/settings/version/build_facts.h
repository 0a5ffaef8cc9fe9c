// The facts fixed when the program was built.
#pragma once

#include <string_view>

namespace kestrane::settings::version {

struct BuildFacts {
  std::string_view time;      // RFC 1123 with a numeric zone: "Mon, 14 Dec 2026 05:21:47 +0000"
  std::string_view sha;       // 40 hexadecimal digits of the source revision
  std::string_view document;  // the JSON version document
};

// The facts of this build.
BuildFacts CompiledInFacts();

}  // namespace kestrane::settings::version
