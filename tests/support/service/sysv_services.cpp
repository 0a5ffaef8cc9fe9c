/*
 * Builds fake SysV services for tests. Each Add writes an init script into the init folder and a
 * mode file into the state folder. On each call the script reads the mode, appends its action to a
 * calls file and records its background sleep's pid in a pid file. Tests switch behaviour between
 * calls with SetBehaviour and inspect the calls and pid files. The destructor kills any live
 * process named by a pid file or a hung-status pid file. Aliveness is read from /proc, so a zombie
 * counts as stopped.
 */
#include "tests/support/service/sysv_services.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestrane::testing {
namespace {

namespace fs = std::filesystem;

long ReadPid(const std::string& path) {
  try {
    // A missing or empty file makes stol throw, and any failure yields 0, which ProcessAlive
    // treats as not alive; trailing text such as a line break is ignored.
    return std::stol(ReadFile(path));
  } catch (...) {
    return 0;
  }
}

const char* BehaviourName(Behaviour behaviour) {
  switch (behaviour) {
    case Behaviour::kNormal: return "normal";
    case Behaviour::kStartRefused: return "start-refused";
    case Behaviour::kStartFailsButRuns: return "start-fails-but-runs";
    case Behaviour::kStopIgnored: return "stop-ignored";
    case Behaviour::kStopRefused: return "stop-refused";
    case Behaviour::kStopFailsButStops: return "stop-fails-but-stops";
    case Behaviour::kStatusHangs: return "status-hangs";
  }
  // Reached only for a value outside the enumerators, which then behaves as normal.
  return "normal";
}

// The init script: its process is a "sleep" whose pid goes to the pid file; a zombie left to
// an init that does not reap counts as stopped. Its output is deliberately not redirected.
std::string InitScript(const std::string& pidFile, const std::string& modeFile, const std::string& callsFile) {
  // The three paths are baked into the script, but the mode is read from its file on every call,
  // so SetBehaviour takes effect without rewriting the script. status exits 3 when the service is
  // not running, the LSB code for a stopped program.
  return "PIDFILE='" + pidFile + "'\nMODE=$(cat '" + modeFile + "' 2>/dev/null)\necho \"$1\" >> '" + callsFile +
         "'\n" + R"sh(running() {
  [ -f "$PIDFILE" ] || return 1
  pid=$(cat "$PIDFILE")
  [ -r "/proc/$pid/stat" ] || return 1
  [ "$(cut -d' ' -f3 "/proc/$pid/stat")" != Z ]
}
case "$1" in
  start)
    [ "$MODE" = start-refused ] && { echo "refusing to start" >&2; exit 1; }
    running || { sleep 1000 & echo $! > "$PIDFILE"; }
    [ "$MODE" = start-fails-but-runs ] && { echo "start reported failure" >&2; exit 1; }
    exit 0 ;;
  stop)
    [ "$MODE" = stop-ignored ] && exit 0
    [ "$MODE" = stop-refused ] && { echo "refusing to stop" >&2; exit 1; }
    running && kill "$(cat "$PIDFILE")"
    rm -f "$PIDFILE"
    [ "$MODE" = stop-fails-but-stops ] && { echo "stop reported failure" >&2; exit 1; }
    exit 0 ;;
  status)
    [ "$MODE" = status-hangs ] && { sleep 1000 & echo $! > "$PIDFILE.hung"; wait; }
    running && exit 0
    exit 3 ;;
  *) exit 2 ;;
esac)sh";
}

}  // namespace

bool ProcessAlive(long pid) {
  if (pid <= 0) return false;
  // The command name in /proc/PID/stat is in parentheses and may itself contain spaces or ')', so
  // the state letter is taken two characters after the last ')'. For "42 (sleep) S 1 ..." the
  // letter is 'S'. A vanished process reads as an empty string and gives false.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// root_ is declared before initDir_ and stateDir_, so it is built first and its File calls are
// valid here.
SysVServices::SysVServices(const std::string& parent) : root_(parent), initDir_(root_.File("init.d")), stateDir_(root_.File("state")) {
  fs::create_directories(initDir_);
  fs::create_directories(stateDir_);
}

SysVServices::~SysVServices() {
  for (const std::string& name : names_) {
    for (const char* suffix : {".pid", ".pid.hung"}) {
      // The body runs before root_ is destroyed, so the pid files can still be read; a missing
      // file reads as pid 0 and is skipped.
      const long pid = ReadPid(StateFile(name, suffix));
      if (ProcessAlive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
}

std::string SysVServices::StateFile(const std::string& name, const char* suffix) const {
  return stateDir_ + "/" + name + suffix;
}

// The name is recorded first so the destructor reaches its pid files; adding a name twice rewrites
// its script and lists the name twice.
void SysVServices::Add(const std::string& name, Behaviour behaviour) {
  names_.push_back(name);
  WriteScript(initDir_ + "/" + name,
              InitScript(StateFile(name, ".pid"), StateFile(name, ".mode"), StateFile(name, ".calls")));
  SetBehaviour(name, behaviour);
}

void SysVServices::SetBehaviour(const std::string& name, Behaviour behaviour) {
  // Overwrites the mode file with the script's word for the behaviour; the script picks it up on
  // its next call.
  std::ofstream(StateFile(name, ".mode")) << BehaviourName(behaviour);
}

void SysVServices::StartNow(const std::string& name) {
  // The shell backgrounds the sleep, so system returns once the pid is written, and the script
  // then sees a running service. The redirections keep the sleep from inheriting the test's output
  // descriptors.
  const std::string command = "sleep 1000 >/dev/null 2>&1 & echo $! > '" + StateFile(name, ".pid") + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot start " + name);
}

bool SysVServices::IsRunning(const std::string& name) const {
  return ProcessAlive(ReadPid(StateFile(name, ".pid")));
}

std::vector<std::string> SysVServices::Calls(const std::string& name) const {
  std::vector<std::string> calls;
  // One entry per line the script appended; empty when the script was never called, since ReadFile
  // gives an empty string for a missing file.
  std::istringstream lines(ReadFile(StateFile(name, ".calls")));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

}  // namespace kestrane::testing
