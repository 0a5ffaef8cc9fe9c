// agent-core-sim: a stand-in for the agent core in local runs and tests. It lays out an agent
// tree with the status database, queues manifest versions, listens for the done message and
// answers the version command. `platform-kestrane Status` shows the status rows.
#include <unistd.h>

#include <csignal>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "tools/agent-core-sim/listen.h"
#include "tools/agent-core-sim/queue.h"
#include "tools/agent-core-sim/tree.h"
#include "tools/agent-core-sim/version.h"

namespace kestrane::sim {
namespace {

// Prints the error with the tool's prefix on stderr and returns 1, the status of every failed
// command.
int Fail(const Error& err) {
  std::cerr << "agent-core-sim: " << err.Text() << std::endl;
  return 1;
}

// As the agent core's executable it answers `Version` with its record, no line break after it.
int RunVersion() {
  std::error_code ec;
  // Resolved through /proc/self/exe, so the settings are looked up beside the running binary's own
  // file; if this fails, self is empty.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  Result<VersionSettings> settings = ReadVersionSettings(self);
  if (!settings.ok()) return Fail(settings.error());
  // The delay is taken first, then a non-zero exit_code ends the command without printing the
  // record.
  if (settings->delay_ms > 0) clock::Sleep(std::chrono::milliseconds(settings->delay_ms));
  if (settings->exit_code != 0) return static_cast<int>(settings->exit_code);
  std::cout << VersionRecord(*settings) << std::flush;
  return 0;
}

int Run(int argc, char** argv) {
  CLI::App app{"Stand-in for the agent core: agent tree, status rows, done socket, Version", "agent-core-sim"};
  // Exactly one subcommand must be given.
  app.require_subcommand(1);

  // Shared by init and enqueue; for Version and listen it stays empty.
  std::string root;
  InitOptions init;
  CLI::App* initCommand = app.add_subcommand("init", "Lay out an agent tree with the status database under ROOT");
  initCommand->add_option("root", root, "Folder that receives Ovandrelith/")->required();
  initCommand->add_option("--agent-version", init.agentVersion, "Version the installed agent core reports");
  initCommand->add_option("--endpoint-id", init.endpointID, "EndpointID of the agent configuration");

  EnqueueOptions enqueue;
  std::vector<std::string> packages, profiles;
  CLI::App* enqueueCommand = app.add_subcommand("enqueue", "Queue a manifest version for installation");
  enqueueCommand->add_option("root", root, "Folder given to init")->required();
  enqueueCommand->add_option("--version", enqueue.version, "Manifest version")->required();
  enqueueCommand->add_option("--transaction-id", enqueue.transactionID, "Transaction identifier (default: random)");
  enqueueCommand->add_option("--message-id", enqueue.messageID, "Message identifier (default: random)");
  enqueueCommand->add_option("--manifest-type", enqueue.manifestType, "Manifest type version, v1 or v2")->capture_default_str();
  enqueueCommand->add_option("--package", packages,
                             "name=N,zip=PATH[,type=T][,operation=install|uninstall|Download][,version=V][,status=S]");
  enqueueCommand->add_option("--profile", profiles, "ID=FILE: a profile document");

  ListenOptions listen;
  double timeoutSeconds = 0;
  CLI::App* listenCommand = app.add_subcommand("listen", "Answer done messages on the agent core's socket");
  listenCommand->add_option("--socket", listen.socketPath, "Socket path")->capture_default_str();
  listenCommand->add_option("--status", listen.status, "HTTP status of the answer")->capture_default_str()->check(CLI::Range(100, 599));
  listenCommand->add_option("--body", listen.body, "Body of the answer");
  listenCommand->add_option("--request-id", listen.requestID, "X-Request-Id of the answer");
  listenCommand->add_option("--count", listen.count, "Messages to answer before exiting")->capture_default_str()->check(CLI::PositiveNumber);
  // Seconds as a double, so fractions such as 0.2 are accepted.
  listenCommand->add_option("--timeout", timeoutSeconds, "Seconds to wait in all; exit 3 when they pass (0: no limit)")->check(CLI::NonNegativeNumber);

  CLI::App* versionCommand = app.add_subcommand("Version", "Print the version record, as the agent core does");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  // The tree is built before dispatching, even for Version and listen, which do not use it.
  const AgentTree tree{root};
  if (versionCommand->parsed()) return RunVersion();
  if (initCommand->parsed()) {
    if (Error err = Init(tree, init)) return Fail(err);
    std::cout << tree.AgentRoot().string() << std::endl;
    return 0;
  }
  if (enqueueCommand->parsed()) {
    // Every --package and --profile text is parsed before anything is queued, so one malformed
    // spec ends the command with exit 1.
    for (const std::string& text : packages) {
      Result<PackageSpec> spec = ParsePackageSpec(text);
      if (!spec.ok()) return Fail(spec.error());
      enqueue.packages.push_back(*spec);
    }
    for (const std::string& text : profiles) {
      Result<ProfileSpec> spec = ParseProfileSpec(text);
      if (!spec.ok()) return Fail(spec.error());
      enqueue.profiles.push_back(*spec);
    }
    std::vector<std::string> warnings;
    Error err = Enqueue(tree, enqueue, warnings);
    // Warnings are printed even when the enqueue failed, before its error.
    for (const std::string& warning : warnings) std::cerr << "agent-core-sim: warning: " << warning << std::endl;
    return err ? Fail(err) : 0;
  }
  // The one command left: listen.
  listen.timeLimit = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
  Result<ListenEnd> end = Listen(listen, std::cout, std::cerr);
  if (!end.ok()) return Fail(end.error());
  if (*end == ListenEnd::kTimeLimit) {
    std::cerr << "agent-core-sim: no done message within " << timeoutSeconds << "s" << std::endl;
    return 3;
  }
  // 130 is 128 plus SIGINT's number 2; it is returned for any of the three watched signals.
  return *end == ListenEnd::kSignal ? 130 : 0;
}

}  // namespace
}  // namespace kestrane::sim

int main(int argc, char** argv) {
  // A reader that has gone (a child, a closed socket) turns writes into failed writes.
  ::signal(SIGPIPE, SIG_IGN);
  // Any std::exception escaping Run becomes exit status 1 with its message on stderr.
  try {
    return kestrane::sim::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "agent-core-sim: " << e.what() << std::endl;
    return 1;
  }
}
