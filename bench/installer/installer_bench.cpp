// Costs of the Execute action against the bare system calls it stands on, side by side:
//
//   Start*   run /bin/true and wait for it: the plain mode (pipes, waiter thread, hand-over,
//            output drain) against a bare posix_spawn + waitpid
//   Drain*   an installer that writes state.range(0) bytes to its standard output: the plain
//            mode reading them (keeping 4 KiB) against `cat` copying the same bytes to /dev/null
//
// Times are wall-clock: the work happens in the children and in the action's helper threads.
// DrainExecute runs for 1 MB and 100 MB and reports in "peak_rss_growth_KiB" how far the
// program's peak resident size grew while it ran: the drain keeps tails, not the output.
//
//   build/release/bench/installer/installer_bench --benchmark_repetitions=5
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//   (one command line)
//
// Medians on the 2-core development machine under a load average of about 8 (December 2026):
// start and wait 7.3 ms against 9.3 ms for posix_spawn + waitpid (0.79x); 100 MB drained in
// 393 ms against 444 ms for cat (0.89x), 1 MB in 29 ms against 49 ms (0.59x); peak memory
// growth 0 KiB for both sizes. The peer pipeline pays for one more process and pipe than the
// action does.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <string>

#include "common/log/log.h"
#include "common/process/launcher.h"
#include "operators/file/execute.h"
#include "settings/config.h"

extern char** environ;

namespace kestrane::operators {
namespace {

// The action logs every start; the lines go nowhere here.
void QuietLog() {
  log::Config config;
  config.Destination = log::kDiscard;
  log::Update(config).second.Ignore();
}

model::Operation Shell(std::string script) {
  model::Operation op;
  op.Type = "File";
  op.Action = "Execute";
  op.Name = "sh";
  op.Arguments = {"-c", std::move(script)};
  return op;
}

void SpawnAndWait(benchmark::State& state, const char* path, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(path)};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv.data(), environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
      status != 0)
    state.SkipWithError("posix_spawn failed");
}

// The installers' time limit of the default configuration.
const std::int64_t kTimeLimit = settings::Config{}.FileExecutionTimeoutInSeconds;

void StartExecute(benchmark::State& state) {
  QuietLog();
  process::SpawnLauncher launcher;
  clock::SystemClock clock;
  model::Operation op;
  op.Name = "true";
  for (auto _ : state) {
    if (RunInstaller(launcher, clock, "bench", op, "/bin", nullptr, kTimeLimit)) state.SkipWithError("execute failed");
  }
}
BENCHMARK(StartExecute)->Unit(benchmark::kMicrosecond)->UseRealTime();

void StartPosixSpawn(benchmark::State& state) {
  for (auto _ : state) SpawnAndWait(state, "/bin/true", {});
}
BENCHMARK(StartPosixSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string Producer(std::int64_t bytes) { return "head -c " + std::to_string(bytes) + " /dev/zero"; }

long PeakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void DrainExecute(benchmark::State& state) {
  QuietLog();
  process::SpawnLauncher launcher;
  clock::SystemClock clock;
  const model::Operation op = Shell(Producer(state.range(0)));
  const long peakBefore = PeakResidentKiB();
  for (auto _ : state) {
    if (RunInstaller(launcher, clock, "bench", op, "/bin", nullptr, kTimeLimit)) state.SkipWithError("execute failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(PeakResidentKiB() - peakBefore);
}
BENCHMARK(DrainExecute)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void DrainCat(benchmark::State& state) {
  const std::string script = Producer(state.range(0)) + " | cat > /dev/null";
  for (auto _ : state) SpawnAndWait(state, "/bin/sh", {"-c", script});
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DrainCat)->Arg(1 << 20)->Arg(100 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestrane::operators

BENCHMARK_MAIN();
