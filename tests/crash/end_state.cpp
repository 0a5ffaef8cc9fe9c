/*
 * Turns a sandbox into an EndState map and compares two of them. ReadEndState walks the agent root
 * and skips what differs on every run. It records each link target, directory and file with the
 * sandbox's parent folder written as <root>, then adds the status rows, the run flag and each
 * service's state. Differences lists the items that changed, are missing or are left over, and
 * names each leftover's kind through KindOf.
 */
#include "tests/crash/end_state.h"

#include <cstdio>
#include <filesystem>

#include "tests/support/test_files.h"

namespace kestrane::crash {
namespace {

namespace fs = std::filesystem;

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // Scanning resumes past the inserted text, so a replacement that itself contains `from` is not
  // replaced again. An empty `from` returns the text unchanged instead of looping.
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The program's log and its rotated files differ from run to run by nature; the status
// database is compared by its rows; the agent core's own programs and downloaded archives are
// made afresh for every sandbox (archives hold their making time) and never touched.
bool Skipped(const std::string& relative) {
  // The file kestrane/platform-kestrane itself is compared; only other paths that begin with that
  // prefix are skipped.
  if (relative.starts_with("kestrane/platform-kestrane") && relative != "kestrane/platform-kestrane") return true;
  if (relative.starts_with("agentcore/")) return true;
  if (relative.starts_with("downloads/") && relative.ends_with(".zip")) return true;
  return relative == "db/agent_packages_status.db";
}

// A value short enough to read in a report, bytes that are not text escaped.
std::string Shown(const std::string& value) {
  // At most 60 bytes are shown, and a longer value gets its full size appended: a 100-byte value
  // shows 60 bytes, then "... (100 bytes)".
  constexpr std::size_t kShown = 60;
  std::string shown = "\"";
  for (char c : value.substr(0, kShown)) {
    if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
      shown += hex;
    } else {
      shown += c;
    }
  }
  shown += "\"";
  if (value.size() > kShown) shown += "... (" + std::to_string(value.size()) + " bytes)";
  return shown;
}

}  // namespace

EndState ReadEndState(testing::Sandbox& box, const std::vector<std::string>& services) {
  EndState state;
  const fs::path agentRoot = box.AgentRoot();
  const std::string root = agentRoot.parent_path().string();
  // The walk order does not matter, because the map keeps items sorted by name.
  for (auto it = fs::recursive_directory_iterator(agentRoot); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), agentRoot).string();
    if (Skipped(relative)) continue;
    if (it->is_symlink()) {
      state["link " + relative] = Replaced(fs::read_symlink(it->path()).string(), root, "<root>");
    } else if (it->is_directory()) {
      state["dir " + relative] = "";
    } else {
      state["file " + relative] = Replaced(testing::ReadFile(it->path()), root, "<root>");
    }
  }
  for (const std::string& row : box.Rows("SELECT name, status, ifnull(error_code, ''), ifnull(sub_error_code, '') "
                                         "FROM package_installation_statuses ORDER BY rowid")) {
    // Each row is split at its first '|': the package name becomes the key and the remaining
    // columns the value. A later row with the same name overwrites an earlier one.
    const std::string name = row.substr(0, row.find('|'));
    state["row " + name] = row.substr(row.find('|') + 1);
  }
  for (const std::string& row : box.Rows("SELECT version, status FROM installation_statuses ORDER BY rowid")) {
    state["installation " + row.substr(0, row.find('|'))] = row.substr(row.find('|') + 1);
  }
  state["run flag"] = box.RunFlag();
  for (const std::string& service : services) {
    state["service " + service] = box.Services().IsRunning(service) ? "running" : "stopped";
  }
  return state;
}

std::string KindOf(const std::string& item) {
  const std::string name = fs::path(item).filename().string();
  // Items begin with their kind word, such as "file " or "dir ". The leading space therefore
  // anchors the match to a path starting directly below the agent root.
  if (item.find(" kestrane/journals/") != std::string::npos) return "journal";
  if (name.find(".BK") != std::string::npos) return "backup copy";
  if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) return "temporary file";
  if (item.find(" downloads/") != std::string::npos) return "extracted package";
  return "";
}

std::vector<std::string> Differences(const EndState& expected, const EndState& found) {
  std::vector<std::string> lines;
  auto kind = [](const std::string& item) {
    const std::string k = KindOf(item);
    return k.empty() ? std::string() : " (" + k + ")";
  };
  for (const auto& [item, value] : expected) {
    auto at = found.find(item);
    if (at == found.end()) {
      lines.push_back(item + ": missing, expected " + Shown(value));
    } else if (at->second != value) {
      lines.push_back(item + ": " + Shown(value) + " -> " + Shown(at->second));
    }
  }
  // A second pass reports the items that only the found state holds.
  for (const auto& [item, value] : found) {
    if (!expected.contains(item)) lines.push_back(item + ": left over" + kind(item) + ", " + Shown(value));
  }
  return lines;
}

}  // namespace kestrane::crash
