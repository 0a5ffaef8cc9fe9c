/*
 * Prepares the sandbox for a crash run. Arrange registers and starts the package service and
 * writes every agent file the packages touch, then builds five manifests with small JSON helpers
 * and queues them, each with its file contents, under one manifest version. Each helper returns an
 * nlohmann JSON object, and the optional extra object is merged over it, so callers can add fields
 * or replace defaults.
 */
#include "tests/crash/scenario.h"

#include <nlohmann/json.hpp>

namespace kestrane::crash {
namespace {

using nlohmann::json;

// The extra object is applied with update, so its keys replace the defaults. For example, the
// patcher passes manifest_version "2.0", which overwrites "1.0", and the backup list is added as a
// new key.
json Manifest(const std::string& name, json operations, json extra = json::object()) {
  json manifest = {{"manifest_version", "1.0"}, {"name", name}, {"version", "1.2.0"},
                   {"minimumAgentVersion", "1.0.0"}, {"operations", std::move(operations)}};
  manifest.update(extra);
  return manifest;
}

// The extra object carries the per-action fields, such as newFileName and restoreOnFailure for a
// Rename.
json File(const std::string& action, const std::string& name, const std::string& path, json extra = json::object()) {
  json operation = {{"type", "File"}, {"action", action}, {"name", name}, {"installationPath", path}};
  operation.update(extra);
  return operation;
}

json Service(const std::string& action, const std::string& name) {
  return {{"type", "Service"}, {"action", action}, {"name", name}};
}

// The action is fixed at "Add", and restoreOnFailure stays false unless the caller asks for a
// restore.
json Configuration(const std::string& delta, const std::string& target, bool restoreOnFailure = false) {
  return {{"type", "Configuration"}, {"action", "Add"},    {"name", delta},
          {"installationPath", target}, {"restoreOnFailure", restoreOnFailure}};
}

// A file large enough that copying and extracting it take more than one step of the kernel.
std::string Large(char fill) { return std::string(3 * 1024 * 1024, fill) + "end\n"; }

// The id 12345678901234567890 is above the signed 64-bit maximum but within the unsigned range.
constexpr const char* kPluginSettings =
    "{\n\t\"id\": 12345678901234567890,\n\t\"plugins\": [\n\t\t{\n\t\t\t\"interval\": 30,\n"
    "\t\t\t\"name\": \"disk\"\n\t\t},\n\t\t{\n\t\t\t\"name\": \"legacy\"\n\t\t}\n\t]\n}\n";
// The patcher's level.json replaces the cpu entry's "on" through the {'name':'cpu'} key
// expression, and it replaces "/level".
constexpr const char* kMonitorJson =
    R"({"plugins": [{"name": "disk", "on": true}, {"name": "cpu", "on": true}], "level": 2})";

}  // namespace

void Arrange(testing::Sandbox& box) {
  box.Services().Add(kPackageService);
  box.Services().StartNow(kPackageService);
  box.WriteAgentFile("monitor/monitor.conf", "interval = 60\n");
  // Both copies are 3 MiB plus "end\n". They differ only in their fill ('a' here, 'b' in the
  // package), so the content shows which copy is on disk.
  box.WriteAgentFile("monitor/engine.bin", Large('a'));
  // The monitor package renames this file to monitor.log.1 and asks for it to be restored on
  // failure.
  box.WriteAgentFile("monitor/monitor.log", "old log\n");
  // Both the settings package and the failing report package merge into this file, so it appears
  // in both backup lists.
  box.WriteAgentFile("monitor/plugins.json", kPluginSettings);
  box.WriteAgentFile("monitor/monitor.json", kMonitorJson);
  box.WriteAgentFile("report/report.conf", "format = csv\n");
  box.WriteAgentFile("report/report.json", R"({"columns": ["host"]})");

  // Files added over saved ones, a new file, a rename, a service stopped around them.
  const json monitor = Manifest(
      "monitor",
      {Service("Stop", kPackageService), File("Add", "monitor.conf", "monitor"),
       File("Add", "engine.bin", "monitor"), File("Add", "probe.so", "monitor"),
       File("Rename", "monitor.log", "monitor", {{"newFileName", "monitor.log.1"}, {"restoreOnFailure", true}}),
       Service("Start", kPackageService)},
      {{"backup", {"monitor/monitor.conf", "monitor/engine.bin"}}});
  // A configuration merge and, in a "2.0" manifest, a JSON patch.
  const json settings = Manifest("settings", {Configuration("add.json", "monitor/plugins.json")},
                                 {{"backup", {"monitor/plugins.json"}}});
  const json patcher = Manifest("patcher", {Configuration("level.json", "monitor/monitor.json")},
                                {{"manifest_version", "2.0"}, {"backup", {"monitor/monitor.json"}}});
  // An installer that leaves a mark, and a file of the agent core's, which raises the run flag.
  const std::string mark = (box.AgentRoot() / "report" / "installed").string();
  // The Execute operation is written out inline. Its one argument is the absolute mark path, and
  // install.sh writes "installed" to it.
  const json installer = Manifest(
      "installer", {{{"type", "File"}, {"action", "Execute"}, {"name", "install.sh"}, {"arguments", {mark}}},
                    File("Add", "platform_agent_schedule_cfg.json", "config")});
  // A package that changes files, renames one and merges a setting, then fails and is rolled back.
  const json broken = Manifest(
      "report",
      {File("Add", "report.conf", "report"), File("Add", "extra.bin", "report"),
       File("Rename", "report.json", "report", {{"newFileName", "report.json.old"}, {"restoreOnFailure", true}}),
       Configuration("broken.json", "monitor/plugins.json", /*restoreOnFailure=*/true)},
      {{"backup", {"report/report.conf", "monitor/plugins.json"}}});

  // All five packages go under version "3.1.0" in this order, and each is paired with the files
  // its operations name.
  box.Enqueue("3.1.0",
              {box.Package("tool", "monitor", monitor,
                           {{"monitor.conf", "interval = 5\n"}, {"engine.bin", Large('b')}, {"probe.so", "\x7f" "ELF probe"}}),
               box.Package("tool", "settings", settings,
                           {{"add.json", R"({"plugins": [{"name": "disk", "interval": 60}, {"name": "cpu"}]})"}}),
               box.Package("tool", "patcher", patcher,
                           {{"level.json", R"([{"op": "replace", "path": "/plugins/{'name':'cpu'}/on", "value": false},
                                               {"op": "replace", "path": "/level", "value": 3}])"}}),
               box.Package("tool", "installer", installer,
                           {{"install.sh", "#!/bin/sh\necho installed > \"$1\"\n"},
                            {"platform_agent_schedule_cfg.json", R"({"Schedule": "hourly"})"}}),
               box.Package("tool", "report", broken,
                           {{"report.conf", "format = json\n"}, {"extra.bin", "extra"},
                            {"broken.json", R"({"plugins": {"name": "x"}})"}})});
}

}  // namespace kestrane::crash
