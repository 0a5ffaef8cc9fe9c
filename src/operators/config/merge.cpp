#include "operators/config/merge.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "operators/config/config_files.h"

namespace kestrane::operators {
namespace {

// How a delta addresses the elements of a target list.
struct KeyedDelta {
  std::string key;         // the member that names an element
  const JSONMap* list;     // the delta's elements
};

Result<KeyedDelta> KeyedDeltaOf(const JSONMap& delta, const std::string& at) {
  if (delta.is_array()) return KeyedDelta{"name", &delta};
  if (!delta.is_object()) return Errorf("Not supported format for delta file");
  const auto prop = delta.find("prop");
  if (prop == delta.end() || !prop->is_string())
    return Errorf("Not supported format for delta file: \"prop\" of list %s is missing or not a text", at);
  const auto value = delta.find("value");
  if (value == delta.end() || !value->is_array())
    return Errorf("Not supported format for delta file: \"value\" of list %s is not a list", at);
  return KeyedDelta{prop->get<std::string>(), &*value};
}

// Moves the elements of `list` into `index` by their `key` member, recording their order in
// `entries`. A later element with a name already seen takes its place in the index. `side` is
// "target" or "delta", for messages.
Error IndexList(JSONMap&& list, const std::string& key, std::string_view side, const std::string& at,
                JSONMap& index, std::vector<ListEntry>& entries) {
  entries.reserve(list.size());
  std::size_t position = 0;
  for (JSONMap& element : list) {
    if (!element.is_object()) {
      return Errorf("Not supported format for list %s in the %s file: element %d is not an object", at, side,
                    position);
    }
    const auto name = element.find(key);
    if (name == element.end()) {
      entries.push_back({"", false, std::move(element)});
    } else if (!name->is_string()) {
      return Errorf("Not supported format for list %s in the %s file: %q of element %d is not a text", at, side,
                    key, position);
    } else {
      std::string text = name->get<std::string>();
      index[text] = std::move(element);
      entries.push_back({std::move(text), true, {}});
    }
    ++position;
  }
  return nullptr;
}

// Merges the delta at `key` into the target list `list` (see mergeMaps).
Error MergeList(JSONMap& list, const JSONMap& deltaValue, const std::string& key, const IMergeMode& mode,
                std::string_view modeName) {
  Result<KeyedDelta> keyed = KeyedDeltaOf(deltaValue, key);
  if (!keyed.ok()) return keyed.error();
  // The target list is taken apart only once the delta is known to be well formed, and put
  // back whole; on failure the document is not written anyway.
  JSONMap deltaList = *keyed->list;
  JSONMap targetIndex = JSONMap::object(), deltaIndex = JSONMap::object();
  std::vector<ListEntry> targetNames, deltaNames;
  JSONMap targetList = std::move(list);
  list = JSONMap::array();
  if (Error err = IndexList(std::move(targetList), keyed->key, "target", key, targetIndex, targetNames)) return err;
  if (Error err = IndexList(std::move(deltaList), keyed->key, "delta", key, deltaIndex, deltaNames)) return err;
  if (Error err = mergeMaps(targetIndex, deltaIndex, mode, modeName)) return err;
  // Unnamed delta elements match nothing: Add appends them, Remove has nothing to take away.
  if (modeName == kModeRemove) std::erase_if(deltaNames, [](const ListEntry& e) { return !e.keyed; });
  list = arrayOf(targetNames, deltaNames, targetIndex);
  return nullptr;
}

}  // namespace

Error mergeMaps(JSONMap& target, const JSONMap& delta, const IMergeMode& mode, std::string_view modeName) {
  for (auto item = delta.begin(); item != delta.end(); ++item) {
    const std::string& key = item.key();
    const JSONMap& value = item.value();
    const auto found = target.find(key);
    if (found == target.end()) {
      mode.SourceWithoutKey(target, delta, key, value);
      continue;
    }
    JSONMap& held = *found;
    if (held.is_object() && !value.is_null()) {
      if (!value.is_object()) return Errorf("TypeMismatch: %s", key);
      if (modeName == kModeRemove) {
        for (auto gone = value.begin(); gone != value.end(); ++gone) held.erase(gone.key());
        if (held.empty()) target.erase(found);
      } else if (Error err = mergeMaps(held, value, mode, modeName)) {
        return Errorf("%s:%s", err.Text(), key);
      }
    } else if (held.is_array() && !value.is_null()) {
      if (Error err = MergeList(held, value, key, mode, modeName)) return err;
    } else {
      mode.SourceWithKey(target, delta, key, value);
    }
  }
  return nullptr;
}

JSONMap arrayOf(std::vector<ListEntry>& targetNames, std::vector<ListEntry>& deltaNames, JSONMap& index) {
  // How often each name is still to be placed from the target: the last placement may take the
  // element, the earlier ones copy it.
  std::unordered_map<std::string_view, int> pending;
  for (const ListEntry& entry : targetNames) {
    if (entry.keyed) ++pending[entry.name];
  }
  JSONMap list = JSONMap::array();
  std::unordered_set<std::string_view> placed;
  const auto place = [&](const ListEntry& entry, bool last) {
    const auto element = index.find(entry.name);
    if (element == index.end()) return;
    list.push_back(last ? std::move(*element) : *element);
    placed.insert(entry.name);
  };
  for (ListEntry& entry : targetNames) {
    if (!entry.keyed) list.push_back(std::move(entry.unnamed));
    else place(entry, --pending[entry.name] == 0);
  }
  for (ListEntry& entry : deltaNames) {
    if (!entry.keyed) list.push_back(std::move(entry.unnamed));
    else if (!placed.contains(entry.name)) place(entry, true);
  }
  return list;
}

void ModeAdd::SourceWithKey(JSONMap& target, const JSONMap&, const std::string& key, const JSONMap& value) const {
  target[key] = value;
}

void ModeAdd::SourceWithoutKey(JSONMap& target, const JSONMap&, const std::string& key, const JSONMap& value) const {
  target[key] = value;
}

void ModeLess::SourceWithKey(JSONMap& target, const JSONMap&, const std::string& key, const JSONMap&) const {
  target.erase(key);
}

Error ModeAdd::MergeMaps(const std::string& deltaPath, const std::string& targetPath) const {
  return MergeConfigFiles(deltaPath, targetPath, *this, kModeAdd);
}

Error ModeLess::MergeMaps(const std::string& deltaPath, const std::string& targetPath) const {
  return MergeConfigFiles(deltaPath, targetPath, *this, kModeRemove);
}

}  // namespace kestrane::operators
