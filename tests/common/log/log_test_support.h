// Temporary folders and file helpers for the logger tests.
#pragma once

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

using kestrane::testing::Gunzip;
using kestrane::testing::ReadFile;
using kestrane::testing::WriteFile;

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
