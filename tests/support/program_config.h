// Loading a program configuration in tests, the way start-up does.
#pragma once

#include <memory>
#include <string>

#include "settings/config.h"
#include "tests/support/check_error.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {

// Writes `json` to `file` and loads it as start-up loads the program configuration; a file that
// cannot be used fails the test.
inline settings::Config LoadProgramConfig(const std::string& file, const std::string& json) {
  WriteFile(file, json);
  std::unique_ptr<settings::ConfigService> service = settings::NewConfigService(file);
  EXPECT_NO_ERROR(service->InitConfig("tx"));
  return *service->GetConfig();
}

}  // namespace kestrane::testing
