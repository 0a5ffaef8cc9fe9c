// crash_harness: kills the real program with SIGKILL at every kill point of its build, one
// point per fresh sandbox, lets the next run finish the work as it would after the agent core
// starts it again, and compares what the two runs leave with what one uninterrupted run leaves.
// Where a killed run leaves the most to roll back (each package's operations done, before it is
// finalised), the next run is killed in turn at each point of that rollback, and a third run
// must finish the work.
//
//   KESTRANE_BUILD_DIR=build/check build/check/tests/crash/crash_harness [--jobs N] [--points 3,17] [--every 2]
//
// The program must come from a build that holds the kill points: the test build (`make crash`).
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
#include <set>
#include <sstream>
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
    throw std::runtime_error("the program crossed no kill point: is it a release build?");
  reference.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return reference;
}

// One case: the program killed at `kills[0]` of its first run, then at `kills[1]` of the next,
// and so on; then a last run that must finish the work.
struct Case {
  std::vector<int> kills;
  std::vector<std::string> names;  // the point of each kill

  std::string Label() const {
    std::string label;
    for (int kill : kills) label += (label.empty() ? "" : "/") + std::to_string(kill);
    return label;
  }
};

struct PointResult {
  Case tried;
  std::string package;  // the package being installed when the program first died
  std::vector<std::string> differences;
  // The points that the run after the first kill crossed while it rolled back what the killed
  // run left (before it stopped the platform service for its packages).
  std::vector<std::string> recovery;
};

// Points crossed by start-up, before the package run stops the platform service: the rollback
// of the journals that a killed run left.
std::vector<std::string> RecoveryCrossings(const std::vector<std::string>& crossed) {
  std::vector<std::string> recovery;
  for (const std::string& name : crossed) {
    if (name == "run: platform service stopped") break;
    recovery.push_back(name);
  }
  return recovery;
}

PointResult TryCase(const Case& tried, const Reference& reference) {
  PointResult result{tried, "-", {}, {}};
  std::unique_ptr<Sandbox> prepared = Prepare();
  Sandbox& box = *prepared;
  for (std::size_t step = 0; step < tried.kills.size(); ++step) {
    const fs::path trace = TraceFile(box, "crossings-" + std::to_string(step));
    box.SetEnvironment("KESTRANE_CRASH_AT", std::to_string(tried.kills[step]));
    box.SetEnvironment("KESTRANE_CRASH_TRACE", trace.string());
    // Nobody hears a done message from a program that dies before it.
    const RunOutcome killed = box.Run(/*listen=*/false);
    if (step == 0) result.package = PackageAtDeath(killed.log);
    const std::vector<std::string> crossed = ReadCrossings(trace);
    const std::string which = step == 0 ? "killed" : "killed again";
    if (killed.exitCode != 128 + SIGKILL) {
      result.differences.push_back(which + ": not killed: the run crossed " + std::to_string(crossed.size()) +
                                   " points and ended with " + std::to_string(killed.exitCode));
    } else if (crossed.size() != static_cast<std::size_t>(tried.kills[step]) || crossed.back() != tried.names[step]) {
      result.differences.push_back(which + ": killed at another point than expected: " +
                                   (crossed.empty() ? std::string("none") : crossed.back()));
    }
    for (const std::string& trouble : Trouble(killed, which)) result.differences.push_back(trouble);
  }

  // The agent core starts the program again on the rows as they stand.
  const fs::path trace = TraceFile(box, "crossings-last");
  box.SetEnvironment("KESTRANE_CRASH_AT", "0");
  box.SetEnvironment("KESTRANE_CRASH_TRACE", trace.string());
  const RunOutcome again = box.Run();
  result.recovery = RecoveryCrossings(ReadCrossings(trace));
  for (const std::string& trouble : Trouble(again, "last")) result.differences.push_back(trouble);
  if (again.exitCode != 0) result.differences.push_back("last run ended with " + std::to_string(again.exitCode));
  if (again.received.size() != 1) result.differences.push_back("last run sent no done message");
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

// Every `every`th of `points` (named `names`, from 1), and the first point of each name, so
// that a sample still kills the program at every kind of point.
std::vector<int> Sample(const std::vector<int>& points, const std::vector<std::string>& names, int every) {
  std::vector<int> sample;
  std::set<std::string> seen;
  for (int point : points) {
    const bool firstOfItsKind = seen.insert(names[point - 1]).second;
    if (firstOfItsKind || point % every == 0) sample.push_back(point);
  }
  return sample;
}

std::vector<PointResult> TryAll(const std::vector<Case>& cases, const Reference& reference, int jobs) {
  std::vector<PointResult> results(cases.size());
  std::atomic<std::size_t> next{0};
  std::mutex progress;
  auto worker = [&] {
    for (std::size_t index = next++; index < cases.size(); index = next++) {
      const Case& tried = cases[index];
      try {
        results[index] = TryCase(tried, reference);
      } catch (const std::exception& e) {
        results[index] = {tried, "-", {std::string("harness failure: ") + e.what()}, {}};
      }
      const std::lock_guard lock(progress);
      std::cerr << "kill point " << tried.Label() << " (" << tried.names.back() << "): "
                << (results[index].differences.empty() ? "converges" : "DOES NOT CONVERGE") << std::endl;
    }
  };
  std::vector<std::thread> workers;
  for (int job = 0; job < jobs; ++job) workers.emplace_back(worker);
  for (std::thread& thread : workers) thread.join();
  return results;
}

// The second kills: for the first kills at the end of each package's operations, where its
// journal holds the most, the next run killed at each point of its rollback of that journal.
std::vector<Case> SecondKills(const std::vector<PointResult>& first, int every) {
  std::vector<Case> cases;
  for (const PointResult& result : first) {
    if (result.tried.kills.size() != 1 || result.tried.names[0] != "package: before finalisation") continue;
    std::vector<int> points;
    for (int point = 1; point <= static_cast<int>(result.recovery.size()); ++point) points.push_back(point);
    for (int point : Sample(points, result.recovery, every)) {
      cases.push_back({{result.tried.kills[0], point}, {result.tried.names[0], result.recovery[point - 1]}});
    }
  }
  return cases;
}

void Report(const Reference& reference, const std::vector<PointResult>& results, double seconds) {
  std::map<std::string, std::pair<int, int>> byName;  // name: tried, converged
  int converged = 0;
  for (const PointResult& result : results) {
    const std::string name = (result.tried.kills.size() > 1 ? "in the rollback of a killed run: " : "") +
                             result.tried.names.back();
    auto& [tried, good] = byName[name];
    ++tried;
    if (result.differences.empty()) ++good, ++converged;
  }
  std::cout << "Crash convergence report\n"
            << "  kill points in an uninterrupted run: " << reference.crossings.size() << " ("
            << static_cast<int>(reference.seconds) << " s per run)\n"
            << "  kills tried: " << results.size() << ", converge: " << converged
            << ", do not converge: " << results.size() - converged << "\n"
            << "  time: " << static_cast<int>(seconds) << " s\n\n"
            << "By point (tried / converge):\n";
  for (const auto& [name, counts] : byName)
    std::cout << "  " << name << ": " << counts.first << " / " << counts.second << "\n";
  if (converged == static_cast<int>(results.size())) return;
  std::cout << "\nKills that do not converge (the end state against the uninterrupted run's):\n";
  for (const PointResult& result : results) {
    if (result.differences.empty()) continue;
    std::cout << "  #" << result.tried.Label() << " " << result.tried.names.back() << ", package " << result.package
              << ":\n";
    for (const std::string& line : result.differences) std::cout << "      " << line << "\n";
  }
}

int Main(int argc, char** argv) {
  CLI::App app{"Kills the program at every kill point and checks that the next run converges", "crash_harness"};
  int jobs = 2;
  int every = 1;
  std::string points;
  app.add_option("--jobs", jobs, "Kill points tried at once")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--points", points, "Only these kill points, e.g. 3,17,40-45 (default: all), and no second kills");
  app.add_option("--every", every, "Only every Nth kill point, and the first of each kind")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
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
  std::vector<Case> cases;
  for (int point : Sample(ParsePoints(points, static_cast<int>(reference.crossings.size())), reference.crossings,
                          points.empty() ? every : 1)) {
    cases.push_back({{point}, {reference.crossings[point - 1]}});
  }
  std::vector<PointResult> results = TryAll(cases, reference, jobs);
  if (points.empty()) {
    std::vector<PointResult> second = TryAll(SecondKills(results, every), reference, jobs);
    results.insert(results.end(), second.begin(), second.end());
  }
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
