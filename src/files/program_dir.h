// Where the program runs: its directory, and the directories above it that the agent tree names.
#pragma once

#include <string>
#include <string_view>

namespace kestrane::files {

// The nearest directory named `name` at or above the parent directory of `path`, found by
// walking the elements of that parent from the last to the first; empty when none matches or
// `path` is empty. Purely lexical: "/opt/Ovandrelith/kestrane" and "Ovandrelith" give
// "/opt/Ovandrelith".
std::string GetDirectoryPath(std::string_view path, std::string_view name);

// The directory of the program path the process was started with (start-up's ServiceInit),
// made absolute; before start-up records it, the directory that holds the running program
// (resolved through /proc/self/exe). Empty when neither can be read.
std::string ExecutableDirectory();

}  // namespace kestrane::files
