// Costs of the logger, side by side with the plain peers a line could be written with.
//
//   FilteredOut*    a call below the logger's level: must return before any formatting
//   LineToDiscard   building a whole line (header and message) and dropping it
//   RotatingFile*   lines per second into the rotating log file, with the default limits
//                   (rotation, background gzip and pruning included) and without rotation,
//                   against snprintf plus one write(2) per line
//   Sprintf*        a typical status message, against snprintf
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/errors/error.h"
#include "common/format/format.h"
#include "common/log/log.h"

namespace kestrane::log {
namespace {

const std::string kTransaction = "6f1c2a7e-8d3b-4b7a-9e51-0c2f4d8a9b10";
const std::string kPath = "/opt/agent/packages/platform-monitor/monitor.json";

// A scratch folder for the log files, removed at exit.
const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrane-log-bench-XXXXXX").string();
    std::string made = ::mkdtemp(pattern.data());
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDir(), ignored);
    });
    return made;
  }();
  return dir;
}

Log& BenchLogger(const std::string& name, Destination destination) {
  Config config;
  config.Name = name;
  config.ServiceName = "platform-kestrane";
  config.LogLevel = kInfo;
  config.Destination = destination;
  config.FileName = ScratchDir() + "/" + name + ".log";
  return *Create(config).first;
}

void BM_FilteredOut(benchmark::State& state) {
  Log& logger = BenchLogger("filtered", kStdout);
  for (auto _ : state) logger.Debug(kTransaction, "copied %s to %s (%d bytes)", kPath, kPath, 4096);
}
BENCHMARK(BM_FilteredOut);

void BM_FilteredOutThroughGet(benchmark::State& state) {
  Config config;
  config.Destination = kStdout;
  Create(config).first->Debug("", "make the process logger");
  for (auto _ : state) Get().Debug(kTransaction, "copied %s to %s (%d bytes)", kPath, kPath, 4096);
}
BENCHMARK(BM_FilteredOutThroughGet);

void BM_LineToDiscard(benchmark::State& state) {
  Log& logger = BenchLogger("discard", kStdout);
  logger.SetWriter(DiscardWriter());  // keeps the level: every line is built, then dropped
  for (auto _ : state) logger.Info(kTransaction, "copied %s to %s (%d bytes)", kPath, kPath, 4096);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LineToDiscard);

void BM_RotatingFileLines(benchmark::State& state) {
  Log& logger = BenchLogger("rotating", kFile);
  for (auto _ : state) logger.Info(kTransaction, "copied %s to %s (%d bytes)", kPath, kPath, 4096);
  logger.GetWriter()->Close().Ignore();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatingFileLines)->UseRealTime();

// The same without rotation inside the run: the cost of the line path alone.
void BM_RotatingFileLinesNoRotation(benchmark::State& state) {
  Config config;
  config.Name = "unrotated";
  config.ServiceName = "platform-kestrane";
  config.FileName = ScratchDir() + "/unrotated.log";
  config.MaxSize = 4096;
  Log& logger = *Create(config).first;
  for (auto _ : state) logger.Info(kTransaction, "copied %s to %s (%d bytes)", kPath, kPath, 4096);
  logger.GetWriter()->Close().Ignore();
  std::filesystem::remove(config.FileName);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatingFileLinesNoRotation)->UseRealTime();

// The peer: snprintf of a line of the same shape and length, one write(2) per line.
void BM_PeerSnprintfWrite(benchmark::State& state) {
  const std::string file = ScratchDir() + "/peer.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  char line[1024];
  std::int64_t written = 0;
  for (auto _ : state) {
    const int n = std::snprintf(line, sizeof(line),
                                "%s %s %s %s %s:%d: INFO   copied %s to %s (%d bytes)\n",
                                "2026/12/14 04:25:34.123456", "host", "platform-kestrane", kTransaction.c_str(),
                                "log/log_bench.cpp", 97, kPath.c_str(), kPath.c_str(), 4096);
    if (::write(fd, line, static_cast<size_t>(n)) != n) state.SkipWithError("write failed");
    written += n;
    if (written > 20 * 1024 * 1024) {  // keep the file as small as the logger's
      if (::ftruncate(fd, 0) != 0) state.SkipWithError("truncate failed");
      written = 0;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerSnprintfWrite)->UseRealTime();

void BM_SprintfStatus(benchmark::State& state) {
  const Error cause = Errorf("open %s: no such file or directory", kPath);
  for (auto _ : state) {
    std::string text = Sprintf("%s | %s | %s : Unable to open source file %s, Error : %v", "FileSystem",
                               "FileNotFound", "KSFileCopyError", kPath, cause);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_SprintfStatus);

void BM_PeerSnprintfStatus(benchmark::State& state) {
  const std::string cause = "open " + kPath + ": no such file or directory";
  for (auto _ : state) {
    char text[512];
    std::snprintf(text, sizeof(text), "%s | %s | %s : Unable to open source file %s, Error : %s", "FileSystem",
                  "FileNotFound", "KSFileCopyError", kPath.c_str(), cause.c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_PeerSnprintfStatus);

}  // namespace
}  // namespace kestrane::log

BENCHMARK_MAIN();
