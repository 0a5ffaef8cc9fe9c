// The agent core's `Version` command: one compact JSON record naming the executable and its
// versions, as every program of the agent prints it.
#pragma once

#include <filesystem>
#include <string>

#include "common/errors/error.h"

namespace kestrane::sim {

// How the installed stand-in answers `Version`, read from the settings file beside the
// executable (SettingsPathFor). Without the file the defaults hold.
struct VersionSettings {
  std::string product_version = "2.3.0";
  std::int64_t delay_ms = 0;   // wait before answering, to play a slow agent core
  std::int64_t exit_code = 0;  // non-zero: print nothing and exit with it, to play a broken one
};

// "<executable>.sim.json".
std::filesystem::path SettingsPathFor(const std::filesystem::path& executable);

// Writes `settings` as the settings file of `executable`.
Error WriteVersionSettings(const std::filesystem::path& executable, const VersionSettings& settings);

// Reads the settings file of `executable`; the defaults when there is none.
Result<VersionSettings> ReadVersionSettings(const std::filesystem::path& executable);

// The record: "name", "file_version", "product_version", "lastModifiedOn" (the zero time),
// "build_sha", "compiled_on", "running_since", compact, without a line break after it.
std::string VersionRecord(const VersionSettings& settings);

}  // namespace kestrane::sim
