/*
 * Compares two parsed JSON documents recursively. Diff walks both values in step and extends a
 * JSON-pointer path as it descends. It appends one line for each added, removed or changed value
 * to a single output string.
 */
#include "pack/json_diff.h"

#include <algorithm>
#include <set>

#include "common/records/json.h"

namespace kestrane::pack {
namespace {

using records::Json;

std::string Compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// "/" and "~" in a key, escaped as a JSON pointer writes them.
std::string PointerPiece(const std::string& key) {
  std::string piece;
  // Each character is escaped on its own, so "~" is never escaped twice: "a/b~c" becomes
  // "a~1b~0c".
  for (char c : key) piece += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return piece;
}

void Diff(const Json& before, const Json& after, const std::string& at, std::string& out) {
  if (before.is_object() && after.is_object()) {
    // Collecting both objects' keys in a std::set visits them in byte order of the key, not in the
    // order the documents list them.
    std::set<std::string> keys;
    for (auto it = before.begin(); it != before.end(); ++it) keys.insert(it.key());
    for (auto it = after.begin(); it != after.end(); ++it) keys.insert(it.key());
    for (const std::string& key : keys) {
      const std::string place = at + "/" + PointerPiece(key);
      const auto was = before.find(key), is = after.find(key);
      if (was == before.end()) out += "+ " + place + ": " + Compact(*is) + "\n";
      else if (is == after.end()) out += "- " + place + ": " + Compact(*was) + "\n";
      else Diff(*was, *is, place, out);
    }
    return;
  }
  if (before.is_array() && after.is_array()) {
    // Lists are matched by position: [1,2,3] against [1,5] gives "~ /1: 2 -> 5" and then "- /2:
    // 3".
    const std::size_t common = std::min(before.size(), after.size());
    for (std::size_t i = 0; i < common; ++i) Diff(before[i], after[i], at + "/" + std::to_string(i), out);
    for (std::size_t i = common; i < before.size(); ++i)
      out += "- " + at + "/" + std::to_string(i) + ": " + Compact(before[i]) + "\n";
    for (std::size_t i = common; i < after.size(); ++i)
      out += "+ " + at + "/" + std::to_string(i) + ": " + Compact(after[i]) + "\n";
    return;
  }
  // A scalar that differs, or a value whose kind changed, is one change. The document root is
  // printed as "/".
  if (before != after) out += "~ " + (at.empty() ? "/" : at) + ": " + Compact(before) + " -> " + Compact(after) + "\n";
}

}  // namespace

Result<std::string> JsonDiff(std::string_view before, std::string_view after) {
  Result<Json> was = records::ParseFirstValue(before);
  if (!was.ok()) return Errorf("the document before is not JSON: %v", was.error());
  Result<Json> is = records::ParseFirstValue(after);
  if (!is.ok()) return Errorf("the document after is not JSON: %v", is.error());
  std::string out;
  Diff(*was, *is, "", out);
  return out;
}

}  // namespace kestrane::pack
