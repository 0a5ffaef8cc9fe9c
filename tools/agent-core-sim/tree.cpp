/*
 * Lays out an agent tree under a root: its folders, the status database with its schema,
 * configuration files, and a copy of the running executable as the agent core. Init creates the
 * directories first, because the database, the files and the executable are written into them. It
 * then creates the schema and adds the "Kestrane" row only when none exists, so a repeated run
 * adds no duplicate. WriteAgentConfig writes each file only when it is missing. InstallSelf copies
 * the executable and writes its version settings. Init stops at the first failing step.
 */
#include "tools/agent-core-sim/tree.h"

#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "store/records.h"
#include "support/agent_core_db.h"
#include "tools/agent-core-sim/version.h"

namespace kestrane::sim {

namespace fs = std::filesystem;

namespace {

Error WriteText(const fs::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  // Checking the stream after close catches a failed open, write or final flush alike.
  if (!file) return Errorf("cannot write %s", path.string());
  return nullptr;
}

// Configuration files that the program's safeguard counts as healthy.
Error WriteAgentConfig(const AgentTree& tree, const InitOptions& options) {
  const fs::path core = tree.ConfigDir() / "platform_agent_core_cfg.json";
  if (!fs::exists(core)) {
    // ordered_json keeps the keys in the order written, and dump(3) indents by three spaces.
    nlohmann::ordered_json j = {{"EndpointID", options.endpointID},
                                {"AgentServiceURL", "https://agent.example.invalid/agent"},
                                {"HeartbeatServiceSecureURL", "https://heartbeat.example.invalid/secure"},
                                {"HeartbeatServiceURL", "https://heartbeat.example.invalid/"}};
    if (Error err = WriteText(core, j.dump(3) + "\n")) return err;
  }
  const fs::path plugin = tree.ConfigDir() / "platform_agent_plugin_cfg.json";
  if (!fs::exists(plugin)) {
    nlohmann::ordered_json locations = nlohmann::ordered_json::object();
    for (const char* name : {"agentcore", "kestrane", "monitor", "scheduler"}) {
      // Each plugin points at a folder of its own name under the agent root, such as
      // <root>/Ovandrelith/monitor, is active, has a 600-second timeout and runs one execution at
      // a time.
      locations[name] = {{"Path", (tree.AgentRoot() / name).string()},
                         {"Type", "plugin"},
                         {"Active", true},
                         {"PluginExecutionTimeoutInSeconds", 600},
                         {"ParallelExecutionsCount", 1}};
    }
    nlohmann::ordered_json j = {{"PluginsLocation", locations}};
    if (Error err = WriteText(plugin, j.dump(3) + "\n")) return err;
  }
  return nullptr;
}

// Installs this very program as the agent core executable, so that its `Version` command answers.
Error InstallSelf(const AgentTree& tree, const InitOptions& options) {
  std::error_code ec;
  // On Linux, /proc/self/exe links to the running executable, so reading it gives this program's
  // path.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("cannot find this program: %s", ec.message());
  const fs::path target = tree.AgentCoreExecutable();
  // False for a missing target or a different file, so the copy runs; it is skipped only when init
  // runs from the installed copy itself.
  if (!fs::equivalent(self, target, ec)) {
    // Copy beside and rename, so that a running copy is never overwritten in place.
    const fs::path staged = target.string() + ".new";
    // overwrite_existing replaces a ".new" file left behind by an earlier attempt.
    fs::copy_file(self, staged, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(staged, fs::perms(0755), ec);
    // rename swaps the new file in as one step, replacing any old target.
    if (!ec) fs::rename(staged, target, ec);
    if (ec) return Errorf("cannot install %s: %s", target.string(), ec.message());
  }
  VersionSettings settings;
  settings.product_version = options.agentVersion;
  // Written on every init, even when the copy was skipped, so a changed agentVersion takes effect.
  return WriteVersionSettings(target, settings);
}

}  // namespace

Error Init(const AgentTree& tree, const InitOptions& options) {
  // The database, the config files and the executable need these folders before they can be opened
  // or written.
  for (const fs::path& dir : {tree.ProgramDir(), tree.DbDir(), tree.ConfigDir(), tree.AgentCoreDir()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Errorf("cannot create %s: %s", dir.string(), ec.message());
  }
  Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Open(tree.Database().string());
  if (!db.ok()) return Errorf("cannot open %s: %v", tree.Database().string(), db.error());
  if (Error err = db->CreateSchema()) return Errorf("cannot create the schema: %v", err);
  // The count comes back as text, so the row is added only when no row for Kestrane exists.
  if (db->Scalar("SELECT count(*) FROM kestrane_statuses WHERE application_name = 'Kestrane'") == "0") {
    if (Error err = db->Insert(store::KestraneStatus{"Kestrane", 1})) {
      return Errorf("cannot add the run flag row: %v", err);
    }
  }
  if (Error err = WriteAgentConfig(tree, options)) return err;
  return InstallSelf(tree, options);
}

}  // namespace kestrane::sim
