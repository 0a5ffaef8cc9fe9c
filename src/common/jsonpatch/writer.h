// Writing a patched document back as JSON text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/jsonpatch/lazy_node.h"

namespace kestrane::jsonpatch {

// How the writer puts scalars and member names.
enum class ScalarForm {
  kAsRead,     // the text they were read with
  kReencoded,  // as json::EncodeIndented writes the values read from them (text::AppendReencoded)
};

// The text of `node`: `indent` once per nesting level with members on their own lines, or
// compact when `indent` is empty; object members sorted by name (the last of a repeated name
// kept); "<", ">" and "&" as \u003c, \u003e and \u0026; no line feed at the end. Scalars and
// member names are written in `form`. Untouched raw subtrees are re-indented in one pass over
// their bytes.
std::string Serialize(const LazyNode& node, std::string_view indent, ScalarForm form = ScalarForm::kAsRead);

// Serialize, but refuses a text longer than `limit` bytes ("the patched document would be
// larger than <limit> bytes") without building more than about that much of it: copies that
// share their parts cost little in memory and may still stand for a text of any size.
Result<std::string> SerializeWithin(const LazyNode& node, std::string_view indent, std::size_t limit,
                                    ScalarForm form = ScalarForm::kAsRead);

// About how many bytes `node` takes, as compact text or in memory, whichever is more: its raw
// texts, its member names, and for each value the room its node takes. Counted only up to a
// little past `cap`: the walk stops there, so a value whose shared parts stand for far more
// text than memory holds is measured quickly.
std::size_t SizeOf(const LazyNode& node, std::size_t cap);

// The compact text of `node`.
inline std::string Compact(const LazyNode& node) { return Serialize(node, ""); }

// How many levels of objects and arrays `node` holds: 0 for a scalar, 1 for [1], 2 for [[1]].
// Walks without recursion, so any depth can be measured.
int NestingDepth(const LazyNode& node);

}  // namespace kestrane::jsonpatch
