// Costs of starting programs through the child-process layer, side by side with the plain
// peers the program could have used instead.
//
//   Start*     start /bin/true and wait for it: Child (posix_spawn, descriptors closed, signal
//              state reset) against a bare posix_spawn + waitpid and against system(3)
//   Run*       run with output captured (pipes, waiter thread, hand-over, time limit) against
//              popen(3) reading the same output
//
// Times are wall-clock: the work happens in the children and, for Run, in its waiter thread.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "common/process/child.h"
#include "common/process/run.h"

extern char** environ;

namespace kestrane::process {
namespace {

void StartChild(benchmark::State& state) {
  for (auto _ : state) {
    Result<std::shared_ptr<Child>> child = Child::Start({.path = "/bin/true"});
    if (!child.ok() || !(*child)->Wait()->Success()) state.SkipWithError("start failed");
  }
}
BENCHMARK(StartChild)->Unit(benchmark::kMicrosecond)->UseRealTime();

void StartPosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid)
      state.SkipWithError("posix_spawn failed");
  }
}
BENCHMARK(StartPosixSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

void StartSystem(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("/bin/true") != 0) state.SkipWithError("system failed");
  }
}
BENCHMARK(StartSystem)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The shell command whose output both capture benchmarks read: state.range(0) bytes.
std::string Producer(std::int64_t bytes) { return "head -c " + std::to_string(bytes) + " /dev/zero"; }

void RunCaptured(benchmark::State& state) {
  const Command command{.path = "/bin/sh", .args = {"-c", Producer(state.range(0))}};
  for (auto _ : state) {
    Result<Captured> run = Run(command, {.timeLimit = std::chrono::seconds(10), .maxOutput = 64 << 20});
    if (!run.ok() || !run->Err().ok() || run->out.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("run failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RunCaptured)->Arg(100)->Arg(8 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

void RunPopen(benchmark::State& state) {
  const std::string command = Producer(state.range(0));
  char buffer[64 * 1024];
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0 || out.size() != static_cast<std::size_t>(state.range(0)))
      state.SkipWithError("popen failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(RunPopen)->Arg(100)->Arg(8 << 20)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace kestrane::process

BENCHMARK_MAIN();
