// A key-level difference of two JSON documents, for people reading what a change did.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::pack {

// One line per difference, each naming its place as a JSON pointer, in document order:
//   + /plugins/2: {"name":"z"}     added
//   - /interval: 30                removed
//   ~ /level: "INFO" -> "DEBUG"    changed
// Objects are compared key by key and lists element by element; a value that changes its kind
// is one change. Values print as compact JSON. Empty when the documents are equal. Fails when
// either text is not JSON.
Result<std::string> JsonDiff(std::string_view before, std::string_view after);

}  // namespace kestrane::pack
