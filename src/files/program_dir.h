// The directories above the program's that the agent tree names.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::files {

// The nearest directory named `name` at or above the parent directory of `path`, found by
// walking the elements of that parent from the last to the first; empty when none matches or
// `path` is empty. Purely lexical: "/opt/Ovandrelith/kestrane" and "Ovandrelith" give
// "/opt/Ovandrelith".
std::string GetDirectoryPath(std::string_view path, std::string_view name);

}  // namespace kestrane::files
