// Queuing a manifest version the way the agent core does after downloading its packages: one
// "INPROGRESS" installation row, one package row per archive, one profile row per profile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "tools/agent-core-sim/tree.h"

namespace kestrane::sim {

struct PackageSpec {
  std::string name;
  std::string zip;
  std::string type = "tool";
  std::string operation = "install";
  std::string version = "1.0.0";
  std::string status = "DOWNLOAD_SUCCESS";
};

// Parses "name=agent,zip=/dl/agent.zip,type=LRP,operation=install,version=1.2,status=..."; name
// and zip are required, the rest have the defaults above. Paths holding "," cannot be given.
Result<PackageSpec> ParsePackageSpec(std::string_view text);

struct ProfileSpec {
  std::string id;
  std::string file;  // the profile document
};

// Parses "ID=FILE".
Result<ProfileSpec> ParseProfileSpec(std::string_view text);

struct EnqueueOptions {
  std::string version;
  std::string transactionID;  // empty: a fresh random one
  std::string messageID;      // empty: a fresh random one
  std::string manifestType = "v1";
  std::vector<PackageSpec> packages;
  std::vector<ProfileSpec> profiles;
};

// Writes the rows in one transaction: all of them or none. Archive paths are stored absolute;
// a missing archive is allowed (the agent core may have lost it) and reported in `warnings`.
// Profile files must hold JSON.
Error Enqueue(const AgentTree& tree, const EnqueueOptions& options, std::vector<std::string>& warnings);

}  // namespace kestrane::sim
