/*
 * Keeps the settings that shape the agent core's Version answer, and builds that answer. The
 * settings live in a JSON file whose name is derived from the executable path.
 * WriteVersionSettings writes that file, and ReadVersionSettings reads it back or falls back to
 * defaults when it is absent. FieldTable maps the struct's members to JSON keys for the records
 * serializer. VersionRecord turns the settings into one compact record.
 */
#include "tools/agent-core-sim/version.h"

#include <fstream>
#include <sstream>

#include "common/clock/clock.h"
#include "common/records/json.h"
#include "settings/version/metadata.h"

namespace kestrane::sim {

namespace fs = std::filesystem;

constexpr auto FieldTable(const VersionSettings*) {
  using records::Field;
  return records::Table("VersionSettings", Field{"product_version", "product_version", &VersionSettings::product_version},
                        Field{"delay_ms", "delay_ms", &VersionSettings::delay_ms},
                        Field{"exit_code", "exit_code", &VersionSettings::exit_code});
}

// /x/platform-agent-core gives /x/platform-agent-core.sim.json.
fs::path SettingsPathFor(const fs::path& executable) { return executable.string() + ".sim.json"; }

Error WriteVersionSettings(const fs::path& executable, const VersionSettings& settings) {
  const fs::path path = SettingsPathFor(executable);
  std::ofstream file(path, std::ios::trunc);
  file << records::ToJson(settings).dump(3) << "\n";
  file.close();
  if (!file) return Errorf("cannot write %s", path.string());
  return nullptr;
}

Result<VersionSettings> ReadVersionSettings(const fs::path& executable) {
  VersionSettings settings;
  const fs::path path = SettingsPathFor(executable);
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened counts as absent and yields the defaults, not an error.
  if (!file) return settings;
  std::stringstream text;
  text << file.rdbuf();
  // A file that exists but fails to decode is an error naming its path.
  if (Error err = records::DecodeJsonText(text.str(), settings)) {
    return Errorf("%s: %v", path.string(), err);
  }
  return settings;
}

std::string VersionRecord(const VersionSettings& settings) {
  settings::version::Version v;
  v.Name = "platform-agent-core";
  v.ProductVersion = settings.product_version;
  // Adds a fourth part: 2.3.0 becomes 2.3.0.0.
  v.FileVersion = settings.product_version + ".0";
  v.BuildSHA = "5ea1c0de5ea1c0de5ea1c0de5ea1c0de5ea1c0de";
  v.CompiledOn.time = clock::Time(std::chrono::seconds(1765152000));  // 2025-12-08
  // The moment the record is built.
  v.RunningSince.time = clock::Now();
  // dump(-1) prints compact output with no trailing newline; the replace handler substitutes
  // invalid UTF-8 instead of throwing.
  return records::ToJson(v).dump(-1, ' ', false, records::OrderedJson::error_handler_t::replace);
}

}  // namespace kestrane::sim
