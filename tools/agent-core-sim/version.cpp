#include "tools/agent-core-sim/version.h"

#include <fstream>
#include <sstream>

#include "common/clock/clock.h"
#include "common/records/json.h"

namespace kestrane::sim {

namespace fs = std::filesystem;

constexpr auto FieldTable(const VersionSettings*) {
  using records::Field;
  return records::Table("VersionSettings", Field{"product_version", "product_version", &VersionSettings::product_version},
                        Field{"delay_ms", "delay_ms", &VersionSettings::delay_ms},
                        Field{"exit_code", "exit_code", &VersionSettings::exit_code});
}

// The agent core's version record.
struct Version {
  std::string Name;
  std::string FileVersion;
  std::string ProductVersion;
  clock::Time LastModifiedOn{};
  std::string BuildSHA;
  clock::Time CompiledOn{};
  clock::Time RunningSince{};
};

constexpr auto FieldTable(const Version*) {
  using records::Field;
  return records::Table("Version", Field{"Name", "name", &Version::Name},
                        Field{"FileVersion", "file_version", &Version::FileVersion},
                        Field{"ProductVersion", "product_version", &Version::ProductVersion},
                        Field{"LastModifiedOn", "lastModifiedOn", &Version::LastModifiedOn},
                        Field{"BuildSHA", "build_sha", &Version::BuildSHA},
                        Field{"CompiledOn", "compiled_on", &Version::CompiledOn},
                        Field{"RunningSince", "running_since", &Version::RunningSince});
}

namespace {

// The zero time of the agent's version records lies before what the clock can hold, so it goes
// in as text.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

}  // namespace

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
  if (!file) return settings;
  std::stringstream text;
  text << file.rdbuf();
  if (Error err = records::DecodeJsonText(text.str(), settings)) {
    return Errorf("%s: %v", path.string(), err);
  }
  return settings;
}

std::string VersionRecord(const VersionSettings& settings) {
  Version v;
  v.Name = "platform-agent-core";
  v.ProductVersion = settings.product_version;
  v.FileVersion = settings.product_version + ".0";
  v.BuildSHA = "5ea1c0de5ea1c0de5ea1c0de5ea1c0de5ea1c0de";
  v.CompiledOn = clock::Time(std::chrono::seconds(1765152000));  // 2025-12-08
  v.RunningSince = clock::Now();
  records::OrderedJson j = records::ToJson(v);
  j["lastModifiedOn"] = kZeroTime;
  return j.dump();
}

}  // namespace kestrane::sim
