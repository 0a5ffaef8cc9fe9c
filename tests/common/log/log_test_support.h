// Temporary folders and file helpers for the logger tests.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::log::testing {

using TempDir = kestrane::testing::ScopedTempDir;

using kestrane::testing::ReadFile;
using kestrane::testing::WriteFile;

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

// The names of the entries of `dir`, sorted.
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrane::log::testing
