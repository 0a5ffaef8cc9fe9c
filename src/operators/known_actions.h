// The actions the installer carries out, by operation type: the one table that the operators
// dispatch on and that kestrane-pack's lint checks manifests against. Types and actions are
// matched exactly (letter case counts).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kestrane::operators {

// The File operator's actions, in the order of kFileActions.
enum class FileAction { kAdd, kRemove, kRename, kExecute, kDownload, kWebFunction };

inline constexpr std::array<std::string_view, 6> kFileActions = {"Add",     "Remove",   "Rename",
                                                                  "Execute", "Download", "WebFunction"};
inline constexpr std::array<std::string_view, 2> kServiceActions = {"Start", "Stop"};
// Configuration operations of manifests other than "2.0"; a JSON patch reads no action.
inline constexpr std::array<std::string_view, 2> kConfigurationActions = {"Add", "Remove"};

struct TypeActions {
  std::string_view type;
  std::span<const std::string_view> actions;
};

// Every operation type that has an operator; any other type does nothing.
inline constexpr std::array<TypeActions, 3> kOperationTypes = {{
    {"File", kFileActions},
    {"Service", kServiceActions},
    {"Configuration", kConfigurationActions},
}};

// The File action called exactly `name`; none for any other name.
constexpr std::optional<FileAction> FindFileAction(std::string_view name) {
  for (std::size_t i = 0; i < kFileActions.size(); ++i) {
    if (kFileActions[i] == name) return static_cast<FileAction>(i);
  }
  return std::nullopt;
}

}  // namespace kestrane::operators
