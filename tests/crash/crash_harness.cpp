// crash_harness: kills the real program with SIGKILL at every kill point of its build, one
// point per fresh sandbox, lets the next run finish the work as it would after the agent core
// starts it again, and compares what the two runs leave with what one uninterrupted run leaves.
//
//   KESTRANE_BUILD_DIR=build/crash build/crash/tests/crash/crash_harness [--jobs N] [--points 3,17]
//
// The program must come from a build configured with -DKESTRANE_CRASH_POINTS=ON (`make crash`).
// Exit status: 0 when every kill point converges, 1 when one does not, 2 when the harness could
// not run.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/crash/end_state.h"
#include "tests/crash/scenario.h"
#include "tests/support/sandbox/sandbox.h"

namespace kestrane::crash {
namespace {

namespace fs = std::filesystem;
using testing::RunOutcome;
using testing::Sandbox;

const std::vector<std::string>& Services() {
  static const std::vector<std::string> services = {testing::kPlatformService, kPackageService};
  return services;
}

// The names of the points a run crossed, in order: lines "N name" of its trace file.
std::vector<std::string> ReadCrossings(const fs::path& trace) {
  std::vector<std::string> names;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::size_t blank = line.find(' ');
    if (blank != std::string::npos) names.push_back(line.substr(blank + 1));
  }
  return names;
}

fs::path TraceFile(Sandbox& box, const std::string& name) { return box.AgentRoot().parent_path() / name; }

// A sandbox with the packages queued, whose runs wait a twentieth of the prescribed pauses.
std::unique_ptr<Sandbox> Prepare() {
  auto box = std::make_unique<Sandbox>("crash");
  Arrange(*box);
  box->SetEnvironment("KESTRANE_CRASH_WAIT_DIVISOR", "20");
  return box;
}

// Sanitizer reports and other signs of a program that did not end well.
std::vector<std::string> Trouble(const RunOutcome& run, const std::string& which) {
  std::vector<std::string> trouble;
  if (run.err.find("Sanitizer") != std::string::npos || run.err.find("runtime error") != std::string::npos)
    trouble.push_back(which + " run: sanitizer report: " + run.err.substr(0, 400));
  return trouble;
}

// The package a run was installing when it died: the last one its log names.
std::string PackageAtDeath(const std::string& log) {
  const std::size_t line = log.rfind("Installing package new installer ");
  const std::size_t name = line == std::string::npos ? line : log.find("Name:", line);
  if (name == std::string::npos) return "-";
  const std::size_t end = log.find_first_of(" ,}\n", name + 5);
  return log.substr(name + 5, end == std::string::npos ? end : end - name - 5);
}

struct Reference {
  std::string log;  // the program's log
  EndState state;
  std::vector<std::string> crossings;
  double seconds = 0;
};

Reference RunUninterrupted() {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Sandbox> prepared = Prepare();
  Sandbox& box = *prepared;
  const fs::path trace = TraceFile(box, "crossings");
  box.SetEnvironment("KESTRANE_CRASH_TRACE", trace.string());
  const RunOutcome run = box.Run();
  if (run.exitCode != 0) throw std::runtime_error("the uninterrupted run ended with " + std::to_string(run.exitCode));
  if (std::vector<std::string> trouble = Trouble(run, "uninterrupted"); !trouble.empty())
    throw std::runtime_error(trouble.front());
  if (run.received.size() != 1) throw std::runtime_error("the uninterrupted run sent no done message:\n" + run.log);
  Reference reference{run.log, ReadEndState(box, Services()), ReadCrossings(trace), 0};
  if (reference.crossings.empty())
    throw std::runtime_error("the program crossed no kill point: is it built with -DKESTRANE_CRASH_POINTS=ON?");
  reference.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return reference;
}

struct PointResult {
  int point = 0;
  std::string name;     // the point, as the reference run crossed it
  std::string package;  // the package being installed when the program died
  std::vector<std::string> differences;
};

PointResult TryPoint(int point, const Reference& reference) {
  PointResult result{point, reference.crossings[point - 1], "-", {}};
  std::unique_ptr<Sandbox> prepared = Prepare();
  Sandbox& box = *prepared;
  const fs::path trace = TraceFile(box, "crossings");
  box.SetEnvironment("KESTRANE_CRASH_AT", std::to_string(point));
  box.SetEnvironment("KESTRANE_CRASH_TRACE", trace.string());
  // Nobody hears a done message from a program that dies before it.
  const RunOutcome killed = box.Run(/*listen=*/false);
  result.package = PackageAtDeath(killed.log);
  const std::vector<std::string> crossed = ReadCrossings(trace);
  if (killed.exitCode != 128 + SIGKILL) {
    result.differences.push_back("not killed: the run crossed " + std::to_string(crossed.size()) +
                                 " points and ended with " + std::to_string(killed.exitCode));
  } else if (crossed.size() != static_cast<std::size_t>(point) || crossed.back() != result.name) {
    result.differences.push_back("killed at another point than the uninterrupted run's: " +
                                 (crossed.empty() ? std::string("none") : crossed.back()));
  }

  // The agent core starts the program again on the rows as they stand.
  box.SetEnvironment("KESTRANE_CRASH_AT", "0");
  box.SetEnvironment("KESTRANE_CRASH_TRACE", "");
  const RunOutcome again = box.Run();
  for (const std::string& trouble : Trouble(killed, "killed")) result.differences.push_back(trouble);
  for (const std::string& trouble : Trouble(again, "second")) result.differences.push_back(trouble);
  if (again.exitCode != 0) result.differences.push_back("second run ended with " + std::to_string(again.exitCode));
  if (again.received.size() != 1) result.differences.push_back("second run sent no done message");
  for (const std::string& line : Differences(reference.state, ReadEndState(box, Services())))
    result.differences.push_back(line);
  return result;
}

// The points from "3,17,40-45".
std::vector<int> ParsePoints(const std::string& text, int last) {
  std::vector<int> points;
  if (text.empty()) {
    for (int point = 1; point <= last; ++point) points.push_back(point);
    return points;
  }
  std::stringstream list(text);
  for (std::string part; std::getline(list, part, ',');) {
    const std::size_t dash = part.find('-');
    const int from = std::stoi(part.substr(0, dash));
    const int to = dash == std::string::npos ? from : std::stoi(part.substr(dash + 1));
    for (int point = from; point <= to; ++point) {
      if (point < 1 || point > last) throw std::runtime_error("no kill point " + std::to_string(point));
      points.push_back(point);
    }
  }
  return points;
}

std::vector<PointResult> TryAll(const std::vector<int>& points, const Reference& reference, int jobs) {
  std::vector<PointResult> results(points.size());
  std::atomic<std::size_t> next{0};
  std::mutex progress;
  auto worker = [&] {
    for (std::size_t index = next++; index < points.size(); index = next++) {
      try {
        results[index] = TryPoint(points[index], reference);
      } catch (const std::exception& e) {
        results[index] = {points[index], reference.crossings[points[index] - 1], "-",
                          {std::string("harness failure: ") + e.what()}};
      }
      const std::lock_guard lock(progress);
      std::cerr << "kill point " << points[index] << "/" << reference.crossings.size() << " ("
                << results[index].name << "): "
                << (results[index].differences.empty() ? "converges" : "DOES NOT CONVERGE") << std::endl;
    }
  };
  std::vector<std::thread> workers;
  for (int job = 0; job < jobs; ++job) workers.emplace_back(worker);
  for (std::thread& thread : workers) thread.join();
  return results;
}

void Report(const Reference& reference, const std::vector<PointResult>& results, double seconds) {
  std::map<std::string, std::pair<int, int>> byName;  // name: tried, converged
  int converged = 0;
  for (const PointResult& result : results) {
    auto& [tried, good] = byName[result.name];
    ++tried;
    if (result.differences.empty()) ++good, ++converged;
  }
  std::cout << "Crash convergence report\n"
            << "  kill points in an uninterrupted run: " << reference.crossings.size() << " ("
            << static_cast<int>(reference.seconds) << " s per run)\n"
            << "  kill points tried: " << results.size() << ", converge: " << converged
            << ", do not converge: " << results.size() - converged << "\n"
            << "  time: " << static_cast<int>(seconds) << " s\n\n"
            << "By point (tried / converge):\n";
  for (const auto& [name, counts] : byName)
    std::cout << "  " << name << ": " << counts.first << " / " << counts.second << "\n";
  if (converged == static_cast<int>(results.size())) return;
  std::cout << "\nKill points that do not converge (the end state against the uninterrupted run's):\n";
  for (const PointResult& result : results) {
    if (result.differences.empty()) continue;
    std::cout << "  #" << result.point << " " << result.name << ", package " << result.package << ":\n";
    for (const std::string& line : result.differences) std::cout << "      " << line << "\n";
  }
}

int Main(int argc, char** argv) {
  CLI::App app{"Kills the program at every kill point and checks that the next run converges", "crash_harness"};
  int jobs = 2;
  std::string points;
  app.add_option("--jobs", jobs, "Kill points tried at once")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--points", points, "Only these kill points, e.g. 3,17,40-45 (default: all)");
  bool list = false;
  app.add_flag("--list", list, "Only run the program once and print its kill points and log");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  const auto start = std::chrono::steady_clock::now();
  const Reference reference = RunUninterrupted();
  if (list) {
    for (std::size_t point = 0; point < reference.crossings.size(); ++point)
      std::cout << point + 1 << " " << reference.crossings[point] << "\n";
    std::cout << "\n" << reference.log;
    return 0;
  }
  const std::vector<PointResult> results =
      TryAll(ParsePoints(points, static_cast<int>(reference.crossings.size())), reference, jobs);
  Report(reference, results, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  for (const PointResult& result : results)
    if (!result.differences.empty()) return 1;
  return 0;
}

}  // namespace
}  // namespace kestrane::crash

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return kestrane::crash::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "crash_harness: " << e.what() << std::endl;
    return 2;
  }
}
