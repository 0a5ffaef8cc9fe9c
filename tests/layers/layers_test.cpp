// The folders of src/ are layers: a folder includes only folders below it. This test reads every
// include of the source tree and fails on one that points upward, naming the file and line, so
// the layering holds without anyone having to remember it.
//
// Each list below runs from the bottom up; one entry may name several folders of the same rank,
// which may include one another as long as their includes form no cycle. A folder that no list
// names fails too: a new folder takes its place here when it is made.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Ranks = std::vector<std::vector<std::string>>;

// The top-level folders of src/.
const Ranks kProgramLayers = {
    {"common"},
    {"settings"},
    {"model", "files", "store"},
    {"recovery"},
    {"operators"},
    {"engine"},
    {"run"},
    {"profiles"},
    {"status"},  // the endpoint's own view of the status database, for the program and the tool
    {"startup"},
    {"main"},
    {"pack"},  // kestrane-pack, the package author's tool, built from everything below
};

// The folders of src/common; "" stands for the headers directly in src/common.
const Ranks kCommonLayers = {
    {""},
    {"fields", "text", "civil", "crash"},
    {"format"},
    {"errors"},
    {"records"},
    {"os", "json", "log", "clock", "path", "process", "service_control", "sysinfo", "checksum", "crypto", "http",
     "download", "jsonpatch", "template", "plugin"},
};

struct Include {
  std::string file;  // relative to the source root
  int line = 0;
  std::string target;  // as written between the quotes
};

std::string SourceRoot() {
  const char* dir = std::getenv("KESTRANE_SOURCE_DIR");
  return dir != nullptr ? dir : KESTRANE_SOURCE_DIR_FALLBACK;
}

// The target of a line `#include "target"` (blanks allowed around the '#'), or nothing.
std::optional<std::string> QuotedInclude(std::string_view line) {
  const auto skipBlanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skipBlanks();
  if (!line.starts_with('#')) return std::nullopt;
  line.remove_prefix(1);
  skipBlanks();
  if (!line.starts_with("include")) return std::nullopt;
  line.remove_prefix(7);
  skipBlanks();
  if (!line.starts_with('"')) return std::nullopt;
  line.remove_prefix(1);
  const size_t end = line.find('"');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(line.substr(0, end));
}

std::vector<Include> IncludesBelow(const std::string& root, const std::string& top) {
  std::vector<Include> found;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp" && ext != ".in") continue;
    std::ifstream in(entry.path());
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
      if (std::optional<std::string> target = QuotedInclude(text)) {
        found.push_back({fs::relative(entry.path(), root).string(), n, *target});
      }
    }
  }
  return found;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(path.substr(start, slash - start));
  }
  parts.push_back(path.substr(start));
  return parts;
}

// Checks the includes between the folders that `folderOf` names against `ranks`; returns one
// line per fault.
template <class FolderOf>
std::vector<std::string> LayerFaults(const std::vector<Include>& includes, const Ranks& ranks, FolderOf folderOf) {
  std::map<std::string, size_t> rank;
  for (size_t i = 0; i < ranks.size(); ++i) {
    for (const auto& folder : ranks[i]) rank[folder] = i;
  }
  std::vector<std::string> faults;
  std::set<std::string> unknown;
  std::map<std::string, std::set<std::string>> sameRank;  // edges between folders of one rank
  for (const auto& inc : includes) {
    auto from = folderOf(inc.file);
    auto to = folderOf(inc.target);
    if (!from || !to || *from == *to) continue;
    for (const auto& folder : {*from, *to}) {
      if (!rank.count(folder)) unknown.insert(folder);
    }
    if (!rank.count(*from) || !rank.count(*to)) continue;
    if (rank[*to] > rank[*from]) {
      faults.push_back(inc.file + ":" + std::to_string(inc.line) + ": includes \"" + inc.target + "\": " +
                       *to + " lies above " + *from);
    } else if (rank[*to] == rank[*from]) {
      sameRank[*from].insert(*to);
    }
  }
  for (const auto& folder : unknown) {
    faults.push_back("folder \"" + folder + "\" has no layer: add it to the lists in tests/layers/layers_test.cpp");
  }
  // A cycle among folders of one rank: depth-first search, reporting each cycle's path once.
  std::map<std::string, int> state;  // 0 unseen, 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& folder) {
    state[folder] = 1;
    path.push_back(folder);
    for (const auto& next : sameRank[folder]) {
      if (state[next] == 1) {
        std::string cycle;
        for (auto it = std::find(path.begin(), path.end(), next); it != path.end(); ++it) cycle += *it + " -> ";
        faults.push_back("include cycle: " + cycle + next);
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[folder] = 2;
  };
  for (const auto& [folder, edges] : sameRank) {
    if (state[folder] == 0) visit(folder);
  }
  return faults;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// "src/store/x.cpp" and "store/x.h" both belong to store.
std::optional<std::string> ProgramFolder(const std::string& path) {
  auto parts = Split(path);
  if (!parts.empty() && parts[0] == "src") parts.erase(parts.begin());
  if (parts.size() < 2) return std::nullopt;
  return parts[0];
}

std::optional<std::string> CommonFolder(const std::string& path) {
  auto parts = Split(path);
  if (!parts.empty() && parts[0] == "src") parts.erase(parts.begin());
  if (parts.size() < 2 || parts[0] != "common") return std::nullopt;
  return parts.size() == 2 ? std::string() : parts[1];
}

TEST(Layers, ProgramFoldersIncludeOnlyFoldersBelow) {
  auto faults = LayerFaults(IncludesBelow(SourceRoot(), "src"), kProgramLayers, ProgramFolder);
  EXPECT_TRUE(faults.empty()) << Joined(faults);
}

TEST(Layers, CommonFoldersIncludeOnlyFoldersBelow) {
  auto faults = LayerFaults(IncludesBelow(SourceRoot(), "src"), kCommonLayers, CommonFolder);
  EXPECT_TRUE(faults.empty()) << Joined(faults);
}

// The program never reaches into the tools or the tests, and the tools and their shared support
// never reach into the test tree.
TEST(Layers, ProgramAndToolsStayOutOfTheTestTree) {
  std::vector<std::string> faults;
  const std::map<std::string, std::set<std::string>> forbidden = {
      {"src", {"tests", "tools", "support"}},
      {"support", {"tests", "tools"}},
      {"tools", {"tests"}},
  };
  for (const auto& [top, banned] : forbidden) {
    for (const auto& inc : IncludesBelow(SourceRoot(), top)) {
      if (banned.count(Split(inc.target)[0])) {
        faults.push_back(inc.file + ":" + std::to_string(inc.line) + ": includes \"" + inc.target + "\"");
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << Joined(faults);
}

// The check itself: an upward include, an unlisted folder and a cycle among equals are found.
TEST(Layers, FindsUpwardIncludesUnknownFoldersAndCycles) {
  const Ranks ranks = {{"low"}, {"a", "b"}, {"high"}};
  const std::vector<Include> includes = {
      {"src/low/x.cpp", 3, "high/y.h"},  // upward
      {"src/a/x.cpp", 1, "b/y.h"},
      {"src/b/y.cpp", 2, "a/x.h"},       // closes a -> b -> a
      {"src/high/z.cpp", 4, "low/x.h"},  // downward: fine
      {"src/new/z.cpp", 5, "low/x.h"},   // unlisted folder
  };
  auto faults = LayerFaults(includes, ranks, ProgramFolder);
  ASSERT_EQ(faults.size(), 3u) << Joined(faults);
  EXPECT_EQ(faults[0], "src/low/x.cpp:3: includes \"high/y.h\": high lies above low");
  EXPECT_EQ(faults[1], "folder \"new\" has no layer: add it to the lists in tests/layers/layers_test.cpp");
  EXPECT_EQ(faults[2], "include cycle: a -> b -> a");
}

}  // namespace
