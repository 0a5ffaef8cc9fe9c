// platform-kestrane: installs the packages of the manifest version in progress, then exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/log/process_info.h"
#include "main/wiring.h"
#include "run/driver.h"
#include "run/signals.h"
#include "startup/cli.h"
#include "startup/sequence.h"

namespace {

// A process started with a closed standard stream would hand that descriptor number to the
// next file it opens, and whatever is printed would land in that file.
void KeepStandardStreamsOpen() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// The private key and the proxy setting (arguments 7 and 8) are secrets: once copied, their
// bytes in the process's argument memory are blanked, so that ps and /proc/PID/cmdline no
// longer show them.
void WipeSecretArguments(int argc, char** argv) {
  for (int index : {7, 8}) {
    if (index < argc && argv[index] != nullptr) std::memset(argv[index], 0, std::strlen(argv[index]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardStreamsOpen();
  // Termination signals are taken by the run's own watcher: until the package run starts they
  // end the program, from then on they are logged and ignored. Every thread must inherit the
  // block, so it comes before any thread exists; start-up starts the watcher once the logger
  // exists.
  kestrane::run::BlockTerminationSignals();
  // A reader that has gone away (the agent core closing our output, a child that exited) must
  // turn writes into failed writes, not end the run halfway. Children get the default back.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  if (args.empty()) args.emplace_back();
  WipeSecretArguments(argc, argv);
  kestrane::log::SetProgramPath(args[0]);
  kestrane::main::BindProductionSlots(kestrane::main::kAgentRoot);
  kestrane::main::ProductionSeams seams;

  kestrane::main::ProgramSteps steps{seams.fileSystem};
  const kestrane::startup::PackageRun runPackages = [&seams, &steps](std::string_view version, std::string_view type,
                                                                     std::string_view context,
                                                                     const kestrane::settings::RunValues& run) {
    return kestrane::run::ProcessPackage(version, type, context, run, steps, seams.agentCore, seams.processing,
                                         seams.clock);
  };
  // The installation run reads the whole argument list: its positions are fixed.
  kestrane::Result<int> exitStatus = kestrane::startup::Create(
      [&args, &seams, &runPackages](const std::vector<std::string>&) {
        return kestrane::startup::RunInstallation(args, kestrane::main::kAgentRoot, seams.Seams(), runPackages);
      },
      args, seams.clock);
  if (!exitStatus.ok()) {
    kestrane::log::Get().Error("main", "", "Unable to process Request %+v", exitStatus.error());
    return 0;
  }
  return *exitStatus;
}
