// Merging a delta of JSON settings into a configuration document, in one of two modes: Add
// (the delta's settings are added or replace the target's) and Remove (the delta names the
// settings to take away).
//
// Objects merge key by key, recursively. Lists of objects merge element by element, each
// element identified by a key member: "name" when the delta gives a plain list, or the member
// that "prop" names when the delta gives {"prop": "id", "value": [...]}. Texts, numbers,
// booleans and null are scalars.
//
// Both documents are lazy trees (common/jsonpatch/lazy_node.h): the merge takes apart only the
// objects and lists that the delta reaches, and of a keyed list only the elements the delta
// names; everything else stays the text it was read from.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"
#include "common/jsonpatch/lazy_node.h"

namespace kestrane::operators {

// The mode names that the merge goes by.
inline constexpr std::string_view kModeAdd = "Add";
inline constexpr std::string_view kModeRemove = "Remove";

using jsonpatch::LazyNode;
using jsonpatch::PartialDoc;

// A merge mode. Stateless; safe to share.
class IMergeMode {
 public:
  virtual ~IMergeMode() = default;
  // A hook for list values; the merge does not call it and both modes leave it empty.
  virtual void IfArray(PartialDoc& target, const PartialDoc& delta, const std::string& key) const = 0;
  // Reads the delta and the target file, merges in this mode and writes the target back. The
  // target is written only when the whole merge succeeded.
  virtual Error MergeMaps(const std::string& deltaPath, const std::string& targetPath) const = 0;
  // For `key` present on both sides where the target's value is a scalar.
  virtual void SourceWithKey(PartialDoc& target, const PartialDoc& delta, const std::string& key,
                             const LazyNode& value) const = 0;
  // For `key` present only in the delta.
  virtual void SourceWithoutKey(PartialDoc& target, const PartialDoc& delta, const std::string& key,
                                const LazyNode& value) const = 0;
};

// Add: a delta value replaces the target's scalar and is added where the target lacks the key.
// The target then points into the delta's text, which must outlive it.
class ModeAdd final : public IMergeMode {
 public:
  void IfArray(PartialDoc&, const PartialDoc&, const std::string&) const override {}
  Error MergeMaps(const std::string& deltaPath, const std::string& targetPath) const override;
  void SourceWithKey(PartialDoc& target, const PartialDoc& delta, const std::string& key,
                     const LazyNode& value) const override;
  void SourceWithoutKey(PartialDoc& target, const PartialDoc& delta, const std::string& key,
                        const LazyNode& value) const override;
};

// Remove: a key the delta names is deleted from the target, whatever the delta's value.
class ModeLess final : public IMergeMode {
 public:
  void IfArray(PartialDoc&, const PartialDoc&, const std::string&) const override {}
  Error MergeMaps(const std::string& deltaPath, const std::string& targetPath) const override;
  void SourceWithKey(PartialDoc& target, const PartialDoc& delta, const std::string& key,
                     const LazyNode& value) const override;
  void SourceWithoutKey(PartialDoc&, const PartialDoc&, const std::string&, const LazyNode&) const override {}
};

// Merges the object `delta` into the object `target` in place, by `mode` ("Add" or "Remove"
// in `modeName`), key by key in name order:
//   - a key only in the delta goes to SourceWithoutKey;
//   - where the target holds an object, the delta must hold one too ("TypeMismatch: <key>"):
//     Add merges it recursively (an inner failure gains ":<key>"), Remove deletes the delta's
//     keys one level deep and drops the object once it is empty;
//   - where the target holds a list, the delta's list (or {"prop", "value"} form) is merged
//     element by element (see arrayOf); a delta of another kind fails with "Not supported
//     format for delta file", a list that is not a list of objects with text keys fails too;
//   - anything else, null included on either side, is a scalar: SourceWithKey.
// The delta's containers are taken apart as they are read, and its values are left as they
// are. On failure `target` may be partly merged: callers write it only after success.
Error mergeMaps(PartialDoc& target, PartialDoc& delta, const IMergeMode& mode, std::string_view modeName);

// One element of a list that is being merged, taken out of the list: named by its key member,
// or, for an object that lacks the member, not named.
struct ListEntry {
  std::string name;
  bool keyed = true;
  LazyNode element;
};

// For each name, the element that the merged list holds under it, or none when the merge took
// the name away.
using ListIndex = std::unordered_map<std::string_view, LazyNode*>;

// The merged list: the target's entries in their order (a name that occurs twice in the
// target gives the index's element twice; a name the index no longer holds is left out), then
// the delta's entries whose names were not placed yet, in delta order. Unnamed entries keep
// their places. Takes the elements out of the entries and the index.
std::vector<LazyNode> arrayOf(std::vector<ListEntry>& targetNames, std::vector<ListEntry>& deltaNames,
                              ListIndex& index);

}  // namespace kestrane::operators
