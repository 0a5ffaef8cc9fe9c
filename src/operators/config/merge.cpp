#include "operators/config/merge.h"

#include <algorithm>
#include <utility>

#include "common/jsonpatch/json_text.h"
#include "operators/config/config_files.h"

namespace kestrane::operators {
namespace {

using jsonpatch::PartialArray;
using jsonpatch::text::Kind;

// How a delta addresses the elements of a target list.
struct KeyedDelta {
  std::string key;     // the member that names an element
  PartialArray* list;  // the delta's elements
};

Result<KeyedDelta> KeyedDeltaOf(LazyNode& delta, const std::string& at) {
  if (delta.IsArray()) return KeyedDelta{"name", *delta.intoAry()};
  if (delta.kind() != Kind::kObject) return Errorf("Not supported format for delta file");
  PartialDoc& form = **delta.intoDoc();
  const LazyNode* prop = form.find("prop");
  if (prop == nullptr || prop->kind() != Kind::kString)
    return Errorf("Not supported format for delta file: \"prop\" of list %s is missing or not a text", at);
  LazyNode* value = form.find("value");
  if (value == nullptr || !value->IsArray())
    return Errorf("Not supported format for delta file: \"value\" of list %s is not a list", at);
  return KeyedDelta{jsonpatch::text::DecodeString(prop->raw()), *value->intoAry()};
}

// The raw value of the member `key` of an object element, read without taking the element
// apart when it is still raw; empty when there is none.
std::string_view KeyMemberOf(const LazyNode& element, const std::string& key) {
  if (const PartialDoc* doc = element.doc()) {
    const auto& members = doc->members();
    const auto found = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.name == key; });
    if (found == members.end()) return {};
    if (found->value.IsNull()) return "null";
    return found->value.raw().empty() ? "{}" : found->value.raw();  // a parsed container is no text either
  }
  return jsonpatch::text::FindMember(element.raw(), key);
}

// Takes the elements of `list` into `entries` with their names (their `key` members), and
// points `index` at the last element of each name. `side` is "target" or "delta", for
// messages.
Error IndexList(std::vector<LazyNode>&& list, const std::string& key, std::string_view side, const std::string& at,
                ListIndex& index, std::vector<ListEntry>& entries) {
  entries.reserve(list.size());
  for (std::size_t position = 0; position < list.size(); ++position) {
    LazyNode& element = list[position];
    if (element.kind() != Kind::kObject) {
      return Errorf("Not supported format for list %s in the %s file: element %d is not an object", at, side,
                    position);
    }
    const std::string_view name = KeyMemberOf(element, key);
    if (name.empty()) {
      entries.push_back({"", false, std::move(element)});
    } else if (jsonpatch::text::KindOf(name) != Kind::kString) {
      return Errorf("Not supported format for list %s in the %s file: %q of element %d is not a text", at, side,
                    key, position);
    } else {
      entries.push_back({jsonpatch::text::DecodeString(name), true, std::move(element)});
    }
  }
  for (ListEntry& entry : entries) {
    if (entry.keyed) index[entry.name] = &entry.element;
  }
  return nullptr;
}

// Merges the delta object `value` into the target object `held`, which the target holds under
// `key` (see mergeMaps). Sets `emptied` when Remove left `held` without members.
Error MergeObject(LazyNode& held, LazyNode& value, std::string_view key, const IMergeMode& mode,
                  std::string_view modeName, bool& emptied) {
  if (value.kind() != Kind::kObject) return Errorf("TypeMismatch: %s", key);
  PartialDoc& target = **held.intoDoc();
  PartialDoc& delta = **value.intoDoc();
  if (modeName == kModeRemove) {
    for (const auto& gone : delta.members()) {
      target.remove(gone.name).error().Ignore();  // a key the target lacks is no failure
    }
    emptied = target.members().empty();
  } else if (Error err = mergeMaps(target, delta, mode, modeName)) {
    return Errorf("%s:%s", err.Text(), key);
  }
  return nullptr;
}

// Merges the delta's elements into the target's of the same names, in name order as the
// members of an object merge: Add merges or adds each, Remove takes the delta's keys out of
// each and drops the elements it empties.
Error MergeElements(ListIndex& target, ListIndex& delta, const IMergeMode& mode, std::string_view modeName) {
  std::vector<std::pair<std::string_view, LazyNode*>> named(delta.begin(), delta.end());
  std::sort(named.begin(), named.end());
  for (const auto& [name, element] : named) {
    const auto held = target.find(name);
    if (held == target.end()) {
      if (modeName != kModeRemove) target.emplace(name, element);
      continue;
    }
    bool emptied = false;
    if (Error err = MergeObject(*held->second, *element, name, mode, modeName, emptied)) return err;
    if (emptied) target.erase(held);
  }
  return nullptr;
}

// Merges the delta at `key` into the target list `held` (see mergeMaps).
Error MergeList(LazyNode& held, LazyNode& deltaValue, const std::string& key, const IMergeMode& mode,
                std::string_view modeName) {
  Result<KeyedDelta> keyed = KeyedDeltaOf(deltaValue, key);
  if (!keyed.ok()) return keyed.error();
  // The target list is taken apart only once the delta is known to be well formed; on failure
  // the document is not written anyway. The delta's elements are copied, its texts shared.
  std::vector<LazyNode>& list = (*held.intoAry())->elements();
  std::vector<LazyNode> deltaList;
  deltaList.reserve(keyed->list->elements().size());
  for (const LazyNode& element : keyed->list->elements()) deltaList.push_back(element.Clone());
  ListIndex targetIndex, deltaIndex;
  std::vector<ListEntry> targetNames, deltaNames;
  if (Error err = IndexList(std::move(list), keyed->key, "target", key, targetIndex, targetNames)) return err;
  if (Error err = IndexList(std::move(deltaList), keyed->key, "delta", key, deltaIndex, deltaNames)) return err;
  if (Error err = MergeElements(targetIndex, deltaIndex, mode, modeName)) return err;
  // Unnamed delta elements match nothing: Add appends them, Remove has nothing to take away.
  if (modeName == kModeRemove) std::erase_if(deltaNames, [](const ListEntry& e) { return !e.keyed; });
  list = arrayOf(targetNames, deltaNames, targetIndex);
  return nullptr;
}

}  // namespace

Error mergeMaps(PartialDoc& target, PartialDoc& delta, const IMergeMode& mode, std::string_view modeName) {
  for (auto& [key, rawName, value] : delta.members()) {
    LazyNode* held = target.find(key);
    if (held == nullptr) {
      mode.SourceWithoutKey(target, delta, key, value);
      continue;
    }
    if (held->kind() == Kind::kObject && !value.IsNull()) {
      bool emptied = false;
      if (Error err = MergeObject(*held, value, key, mode, modeName, emptied)) return err;
      if (emptied) target.remove(key).error().Ignore();
    } else if (held->IsArray() && !value.IsNull()) {
      if (Error err = MergeList(*held, value, key, mode, modeName)) return err;
    } else {
      mode.SourceWithKey(target, delta, key, value);
    }
  }
  return nullptr;
}

std::vector<LazyNode> arrayOf(std::vector<ListEntry>& targetNames, std::vector<ListEntry>& deltaNames,
                              ListIndex& index) {
  std::vector<LazyNode> list;
  list.reserve(targetNames.size() + deltaNames.size());
  // The index's element for `entry`: taken at its last placement, which is where the index
  // points at the entry itself (or any placement for a delta entry), and copied before that.
  const auto place = [&](ListEntry& entry, bool fromDelta) {
    const auto element = index.find(entry.name);
    if (element == index.end()) return;
    if (fromDelta || element->second == &entry.element) {
      list.push_back(std::move(*element->second));
      index.erase(element);
    } else {
      list.push_back(element->second->Clone());
    }
  };
  for (ListEntry& entry : targetNames) {
    if (!entry.keyed) list.push_back(std::move(entry.element));
    else place(entry, false);
  }
  for (ListEntry& entry : deltaNames) {
    if (!entry.keyed) list.push_back(std::move(entry.element));
    else place(entry, true);
  }
  return list;
}

void ModeAdd::SourceWithKey(PartialDoc& target, const PartialDoc&, const std::string& key,
                            const LazyNode& value) const {
  target.set(key, value.Clone()).Ignore();
}

void ModeAdd::SourceWithoutKey(PartialDoc& target, const PartialDoc&, const std::string& key,
                               const LazyNode& value) const {
  target.add(key, value.Clone()).Ignore();
}

void ModeLess::SourceWithKey(PartialDoc& target, const PartialDoc&, const std::string& key, const LazyNode&) const {
  target.remove(key).error().Ignore();
}

Error ModeAdd::MergeMaps(const std::string& deltaPath, const std::string& targetPath) const {
  return MergeConfigFiles(deltaPath, targetPath, *this, kModeAdd);
}

Error ModeLess::MergeMaps(const std::string& deltaPath, const std::string& targetPath) const {
  return MergeConfigFiles(deltaPath, targetPath, *this, kModeRemove);
}

}  // namespace kestrane::operators
