// Loading a program configuration in tests, the way start-up does.
#pragma once

#include <string>

#include "settings/config.h"
#include "settings/service_init.h"
#include "tests/support/check_error.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {

// Writes `json` to `file` and loads it as the process's program configuration; a configuration
// loaded earlier is forgotten first.
inline void UseProgramConfig(const std::string& file, const std::string& json) {
  WriteFile(file, json);
  settings::ServiceInitFactory::GetServiceInit().configFilePath = file;
  settings::ResetForTest();
  ASSERT_NO_ERROR(settings::GetConfigService()->InitConfig("tx"));
}

}  // namespace kestrane::testing
