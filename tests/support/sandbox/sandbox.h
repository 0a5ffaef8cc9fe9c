// An agent tree in a temporary folder where the real program runs with the stand-in agent core:
// the status database, the agent configuration files, a SysV script folder with the platform
// service running, the program's configuration with short service pauses, and a done socket of
// its own so that runs never touch the agent core's fixed socket.
//
//   Sandbox box;
//   box.Enqueue("1.0.0", {box.Package("tool", "monitor", manifest, {{"monitor.conf", "x"}})});
//   RunOutcome run = box.Run();
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/sandbox/core_load.h"
#include "tests/support/service/sysv_services.h"

namespace kestrane::testing {

namespace fs = std::filesystem;

// The platform service the program stops and starts, as the agent core names it by default.
inline constexpr const char* kPlatformService = "Ovandrelith";

// What one run of the program left behind.
struct RunOutcome {
  int exitCode = -1;
  std::string out, err;  // the program's standard streams
  std::string log;       // the program's log file
  std::vector<nlohmann::json> received;  // the requests the stand-in agent core answered
  std::optional<CoreLoad::Figures> coreLoad;  // what the agent core's own load did, when there was one
};

// A folder below /tmp, named "ovandrelith-<purpose>-XXXXXX", removed at the end. Its name avoids
// the program's own folder name, which the program looks for in its path.
class TempRoot {
 public:
  explicit TempRoot(const std::string& purpose);
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

class Sandbox {
 public:
  // Lays out the tree with agent-core-sim and starts the platform service. `purpose` names the
  // temporary folder ("e2e", "crash").
  explicit Sandbox(const std::string& purpose = "e2e");

  fs::path AgentRoot() const { return root_.Path() / "Ovandrelith"; }
  fs::path ProgramDir() const { return AgentRoot() / "kestrane"; }
  fs::path ConfigDir() const { return AgentRoot() / "config"; }
  std::string DatabasePath() const { return (AgentRoot() / "db" / "agent_packages_status.db").string(); }
  std::string SocketPath() const { return (root_.Path() / "installerpipe").string(); }
  SysVServices& Services() { return services_; }

  // Writes the zip archive of a package (its manifest and files, those named "*.sh" executable)
  // to the download folder and returns the package description that Enqueue takes.
  std::string Package(const std::string& type, const std::string& name, const nlohmann::json& manifest,
                      const std::map<std::string, std::string>& files = {},
                      const std::string& operation = "install");

  // Queues a manifest version with its packages, as the agent core does after downloading, and
  // its profiles (identifier to profile document).
  void Enqueue(const std::string& version, const std::vector<std::string>& packages,
               const std::string& manifestType = "v1", const std::map<std::string, std::string>& profiles = {});

  // Writes `content` to `relative` below the agent root, creating folders.
  void WriteAgentFile(const std::string& relative, const std::string& content) const;
  // The content of `relative` below the agent root; empty when missing.
  std::string ReadAgentFile(const std::string& relative) const;

  // The agent core's further arguments of the next run, 5 to 8: the management service's base
  // address, the agent version, the private key text and the proxy setting.
  void SetAgentArguments(std::vector<std::string> args) { agentArgs_ = std::move(args); }
  // Puts the agent core's own load on the status database (CoreLoad) from now until the next
  // run ends; its lock is asked for through the folder CoreLoadSignals().
  void StartCoreLoad(std::chrono::milliseconds hold);
  fs::path CoreLoadSignals() const { return root_.Path() / "core-load"; }
  // An environment variable of the next run, besides this process's own environment.
  void SetEnvironment(const std::string& name, const std::string& value) { env_[name] = value; }

  // Runs the program in its folder with the agent core's arguments: configuration file, log
  // file, endpoint identifier, `platformService` and those set above. With `listen`, the
  // stand-in agent core answers the done message on the sandbox's socket.
  RunOutcome Run(bool listen = true, const std::string& platformService = kPlatformService);

  // A column of a package's status row ("<none>" when there is no row).
  std::string PackageColumn(const std::string& name, const std::string& column) const;
  // `platform-kestrane Status` with `args`, run from outside the tree as an administrator
  // would: the program finds the tree from its own path.
  RunOutcome Status(const std::vector<std::string>& args = {}) const;
  // The status rows as `platform-kestrane Status` prints them, or why it cannot.
  std::string StatusTables() const;
  // The run flag of the "Kestrane" row.
  std::string RunFlag() const;
  // Every row of a query, columns joined with "|".
  std::vector<std::string> Rows(const std::string& sql) const;
  // Every row of every table of the status database, each line led by its table's name.
  std::string DatabaseText() const;
  // The program's log files by name, the current one and the rotated copies, decompressed.
  std::map<std::string, std::string> LogFiles() const;

 private:
  TempRoot root_;
  SysVServices services_;
  std::vector<std::string> agentArgs_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<CoreLoad> coreLoad_;
};

// The built program and the stand-in agent core.
std::string ProgramPath();
std::string SimPath();

}  // namespace kestrane::testing
