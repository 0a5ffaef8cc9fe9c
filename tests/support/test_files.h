// Reading and writing files in tests: the one helper of every test program.
#pragma once

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrane::testing {

// Writes `content` to `path`, creating its missing parent folders.
inline void WriteFile(const std::string& path, const std::string& content) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(path, std::ios::binary) << content;
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The decompressed content of a gzip file; empty when it cannot be read.
inline std::string Gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return {};
  std::string text;
  char chunk[4096];
  int n;
  while ((n = gzread(gz, chunk, sizeof(chunk))) > 0) text.append(chunk, n);
  gzclose(gz);
  return text;
}

// Writes `body` under a "#!/bin/sh" line to `path` and makes it executable. Close-on-exec
// ("e"): tests lay out scripts while other threads start programs, and a descriptor inherited
// across their fork would keep the script busy for writing, so that running it fails.
inline void WriteScript(const std::string& path, const std::string& body) {
  if (FILE* file = std::fopen(path.c_str(), "we")) {
    std::fputs(("#!/bin/sh\n" + body + "\n").c_str(), file);
    std::fclose(file);
  }
  ::chmod(path.c_str(), 0755);
}

// The permission bits of `path` itself (a link is not followed); 0 when it does not exist.
inline mode_t ModeOf(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The keys of a JSON object in the order they were written.
inline std::vector<std::string> KeysInOrder(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The keys of the version record, in the order the program writes them.
inline const std::vector<std::string> kVersionKeys = {"name",      "file_version", "product_version",
                                                      "lastModifiedOn", "build_sha", "compiled_on",
                                                      "running_since"};

}  // namespace kestrane::testing
