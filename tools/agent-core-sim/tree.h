// The agent tree that the stand-in agent core lays out and works in: below a root folder,
// "Ovandrelith" is the agent root directory with the program's folder "kestrane" beside "db",
// "config" and "agentcore".
#pragma once

#include <filesystem>
#include <string>

#include "common/errors/error.h"

namespace kestrane::sim {

struct AgentTree {
  std::filesystem::path root;

  std::filesystem::path AgentRoot() const { return root / "Ovandrelith"; }
  std::filesystem::path ProgramDir() const { return AgentRoot() / "kestrane"; }
  std::filesystem::path DbDir() const { return AgentRoot() / "db"; }
  std::filesystem::path ConfigDir() const { return AgentRoot() / "config"; }
  std::filesystem::path AgentCoreDir() const { return AgentRoot() / "agentcore"; }
  std::filesystem::path Database() const { return DbDir() / "agent_packages_status.db"; }
  std::filesystem::path AgentCoreExecutable() const { return AgentCoreDir() / "platform-agent-core"; }
};

struct InitOptions {
  std::string agentVersion = "2.3.0";  // what the installed Version command reports
  std::string endpointID = "sim-endpoint-0001";
};

// Lays out the tree: the four folders, the status database with the agent core's schema and the
// "Kestrane" run-flag row, healthy agent core configuration files (kept when present), and this
// program installed as the agent core executable with its version settings beside it. Running
// it again on the same root keeps the rows already there.
Error Init(const AgentTree& tree, const InitOptions& options);

}  // namespace kestrane::sim
