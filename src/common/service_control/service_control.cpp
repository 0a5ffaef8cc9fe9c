/*
 * Drives the system's service manager for Service. Open checks the name, picks the manager through
 * DetectManager (an environment override, or a probe run once per process and then cached) and
 * fixes what later calls run: systemctl or initctl from an absolute PATH folder, or for SysV the
 * service's script in the init folder. Status, Start and Stop then run that tool or script through
 * Run, with the fixed ChildEnvironment and the handle's time limits. They read its answer:
 * systemd's Key=value properties, upstart's goal/state line, or a script's LSB exit code.
 */
#include "common/service_control/service_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "common/process/run.h"
#include "common/text/text.h"

namespace kestrane::service_control {
namespace {

// Used when KESTRANE_INIT_DIR is unset or empty.
constexpr std::string_view kDefaultInitDir = "/etc/init.d";
// Limit for the initctl --version probe, which runs inside DetectManager before any Service and
// its own limits exist.
constexpr auto kProbeLimit = std::chrono::seconds(5);
// What is kept of a command's output, for its error text.
constexpr std::size_t kMaxOutput = 4096;
// After a kill at the limit, how long the command's end is awaited.
constexpr auto kKillGrace = std::chrono::seconds(5);

// Tools and scripts get a fixed, small environment, as service(8) gives init scripts: nothing
// that this program holds in its own environment reaches a service, and answers are not
// translated.
const std::vector<std::string>& ChildEnvironment() {
  // Built once, on the first call, and returned by reference; each Run copies these three entries
  // into its command.
  static const std::vector<std::string> env = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C", "LC_ALL=C"};
  return env;
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one both read as empty, and callers treat empty as not set.
  return value ? value : "";
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  // A directory with its execute bit set does not count: the path must be a regular file this
  // process may execute.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The first executable `name` in an absolute folder of PATH, or empty. Relative entries
// (and empty ones, which mean the working directory) are skipped: a service tool must never
// be picked up from wherever the program happens to run.
std::string FindInPath(std::string_view name) {
  // The tool is looked up in this program's own PATH, not the child's fixed one; when PATH is
  // unset, a fixed list of system folders is searched.
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    const size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // For example "bin::/usr/bin" tries only /usr/bin: "bin" is relative and the middle entry is
    // empty.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    // The last entry has no colon after it, so the search ends once it has been tried.
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

// Runs a tool or script to its end, its output in a file: see process::Capture::kFile. At
// `limit` the whole group is killed and the run fails.
Result<process::Captured> Run(const std::string& tool, std::vector<std::string> args, std::chrono::nanoseconds limit,
                              std::string dir = {}) {
  process::Command command;
  command.path = tool;
  command.args = std::move(args);
  command.dir = std::move(dir);
  command.env = ChildEnvironment();
  Result<process::Captured> run = process::Run(
      std::move(command),
      {.timeLimit = limit, .maxOutput = kMaxOutput, .killGrace = kKillGrace, .capture = process::Capture::kFile});
  // A run killed at its limit becomes an error even though process::Run itself succeeded, so no
  // caller reads a cut-short answer.
  if (run.ok() && run->timedOut) return Errorf("%s did not finish within %v and was killed", tool, limit);
  return run;
}

// "systemctl start -- cron: exit status 5: Unit cron.service not found."
Error Failed(const std::string& tool, std::string_view verb, const std::string& name, const process::Captured& finished) {
  // The output, which Run was given kMaxOutput as its limit, is added only when something is left
  // after trimming; otherwise the message ends at the exit status.
  const std::string_view output = text::TrimSpace(finished.out);
  if (output.empty()) return Errorf("%s %s %s: %s", tool, verb, name, finished.status.Text());
  return Errorf("%s %s %s: %s: %s", tool, verb, name, finished.status.Text(), output);
}

// The value of `key` in "Key=value" lines, if present.
std::optional<std::string_view> Property(std::string_view text, std::string_view key) {
  // The first matching line wins. A key matches only when "=" follows it at once, so
  // "LoadStateX=1" is not LoadState, and "LoadState=" gives an empty value; "ActiveState=active"
  // gives "active".
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text::TrimSpace(text.substr(0, end));
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Result<State> SystemdStatus(const std::string& tool, const std::string& name, std::chrono::nanoseconds limit) {
  Result<process::Captured> run =
      Run(tool, {"show", "--no-pager", "--property=LoadState", "--property=ActiveState", "--", name}, limit);
  if (!run.ok()) return run.error();
  if (!run->status.Success()) return Failed(tool, "show", name, *run);
  const auto load = Property(run->out, "LoadState");
  const auto active = Property(run->out, "ActiveState");
  // An answer missing either property is an error rather than a guess.
  if (!load || !active) return Errorf("%s show %s: unexpected answer %q", tool, name, run->out);
  // LoadState is tested first, so a unit that is not found is reported as not installed whatever
  // its ActiveState says.
  if (*load == "not-found") return Errorf("service %s is not installed", name);
  if (*active == "active" || *active == "reloading") return State::kRunning;
  if (*active == "inactive" || *active == "failed") return State::kStopped;
  // Any other active state, such as activating or deactivating, lies between running and stopped.
  return State::kUnknown;
}

// "cron start/running, process 42" or "cron stop/waiting"; the goal and state follow the name.
Result<State> UpstartStatus(const std::string& tool, const std::string& name, std::chrono::nanoseconds limit) {
  Result<process::Captured> run = Run(tool, {"status", "--", name}, limit);
  if (!run.ok()) return run.error();
  if (!run->status.Success()) return Failed(tool, "status", name, *run);
  std::string_view line = text::TrimSpace(run->out);
  // Only the first line of the answer is read.
  line = line.substr(0, line.find('\n'));
  if (line.substr(0, name.size()) != name) return Errorf("%s status %s: unexpected answer %q", tool, name, line);
  line = text::TrimSpace(line.substr(name.size()));
  // For "cron start/running, process 42" the rest after the name is "start/running, process 42",
  // and the goal/state ends at the first comma or space: "start/running".
  const std::string_view goalState = line.substr(0, line.find_first_of(", "));
  if (goalState == "start/running") return State::kRunning;
  if (goalState == "stop/waiting") return State::kStopped;
  // Another goal/state pair, such as start/starting, is kUnknown; text without a slash is no
  // goal/state at all and fails.
  if (goalState.find('/') == std::string_view::npos) {
    return Errorf("%s status %s: unexpected answer %q", tool, name, line);
  }
  return State::kUnknown;
}

// LSB exit codes of "status": 0 running; 1, 2 and 3 not running (1 and 2 with a stale pid or
// lock file left behind); 4 unknown.
Result<State> SysVStatus(const std::string& script, const std::string& name, std::chrono::nanoseconds limit) {
  // The script's presence is checked only here and in Act, so Open succeeds for a service with no
  // script.
  if (!IsExecutableFile(script)) return Errorf("service %s is not installed: no init script %s", name, script);
  // The script runs with "/" as its working directory and gets only the verb, since the script
  // itself stands for the service.
  Result<process::Captured> run = Run(script, {"status"}, limit, "/");
  if (!run.ok()) return run.error();
  const process::ExitStatus& status = run->status;
  // A script ended by a signal has no LSB code, so that is a failure.
  if (status.signal != 0) return Failed(script, "status", name, *run);
  switch (status.code) {
    case 0: return State::kRunning;
    case 1:
    case 2:
    case 3: return State::kStopped;
    case 4: return State::kUnknown;
    // Any other code is not an LSB status answer and fails with the script's output.
    default: return Failed(script, "status", name, *run);
  }
}

// Probe runs at most once per process; probed keeps its result for every later DetectManager call
// that is not forced.
std::once_flag probeOnce;
Manager probed = Manager::kSysV;

bool IsUpstart() {
  // Either check suffices: this file's presence, or an initctl whose --version output contains
  // "upstart", lowercase and matched exactly.
  if (IsExecutableFile("/sbin/upstart-udev-bridge")) return true;
  const std::string initctl = FindInPath("initctl");
  if (initctl.empty()) return false;
  Result<process::Captured> run = Run(initctl, {"--version"}, kProbeLimit);
  return run.ok() && run->status.Success() && run->out.find("upstart") != std::string::npos;
}

Manager Probe() {
  // The systemd folder is tested first, so a system that also has an upstart initctl is taken as
  // systemd; only the upstart check can run a command.
  if (IsDirectory("/run/systemd/system")) return Manager::kSystemd;
  if (IsUpstart()) return Manager::kUpstart;
  return Manager::kSysV;
}

}  // namespace

std::string_view ManagerName(Manager manager) {
  switch (manager) {
    case Manager::kSystemd: return "systemd";
    case Manager::kUpstart: return "upstart";
    case Manager::kSysV: return "sysv";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

Error CheckServiceName(std::string_view name) {
  if (name.empty()) return Errorf("invalid service name %q: empty", name);
  if (name.front() == '-' || name.front() == '.') {
    return Errorf("invalid service name %q: must not start with %q", name, name.substr(0, 1));
  }
  for (const char c : name) {
    if (c == '/') return Errorf("invalid service name %q: must not contain \"/\"", name);
    // Bytes 0x00 to 0x1F and DEL are refused; bytes of 0x80 and above pass.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Errorf("invalid service name %q: must not contain control characters", name);
    }
  }
  // A null Error means the name is accepted.
  return nullptr;
}

Result<Manager> DetectManager() {
  // The override is read on every call, before the cached probe, so it applies even after a probe
  // has run.
  const std::string forced = Getenv("KESTRANE_SERVICE_MANAGER");
  if (!forced.empty()) {
    for (Manager m : {Manager::kSystemd, Manager::kUpstart, Manager::kSysV}) {
      if (forced == ManagerName(m)) return m;
    }
    return Errorf("unknown service manager %q in KESTRANE_SERVICE_MANAGER (want systemd, upstart or sysv)", forced);
  }
  // Concurrent first callers wait for a single Probe instead of each probing.
  std::call_once(probeOnce, [] { probed = Probe(); });
  return probed;
}

Result<Service> Open(const std::string& name) {
  if (Error err = CheckServiceName(name)) return err;
  Result<Manager> manager = DetectManager();
  if (!manager.ok()) return manager.error();
  switch (*manager) {
    case Manager::kSystemd:
    case Manager::kUpstart: {
      const std::string_view toolName = *manager == Manager::kSystemd ? "systemctl" : "initctl";
      // The tool's path is fixed here; later calls run this same file even if PATH changes.
      std::string tool = FindInPath(toolName);
      if (tool.empty()) return Errorf("%s service manager: %s not found in PATH", ManagerName(*manager), toolName);
      return Service(*manager, name, std::move(tool));
    }
    case Manager::kSysV: {
      std::string dir = Getenv("KESTRANE_INIT_DIR");
      if (dir.empty()) dir = kDefaultInitDir;
      if (!IsDirectory(dir)) return Errorf("sysv service manager: no init script folder %s", dir);
      // CheckServiceName has already refused names with "/" or a leading ".", so the script path
      // stays inside the folder.
      return Service(*manager, name, dir + "/" + name);
    }
  }
  return Errorf("unknown service manager");
}

Result<State> Service::Status() const {
  switch (manager_) {
    case Manager::kSystemd: return SystemdStatus(tool_, name_, limits_.query);
    case Manager::kUpstart: return UpstartStatus(tool_, name_, limits_.query);
    case Manager::kSysV: return SysVStatus(tool_, name_, limits_.query);
  }
  return Errorf("unknown service manager");
}

Error Service::Start() const { return Act("start"); }
Error Service::Stop() const { return Act("stop"); }

Error Service::Act(std::string_view verb) const {
  // Without an init script there is nothing to run; the error matches the one from SysVStatus.
  if (manager_ == Manager::kSysV && !IsExecutableFile(tool_)) {
    return Errorf("service %s is not installed: no init script %s", name_, tool_);
  }
  const std::string action(verb);
  Result<process::Captured> run =
      manager_ == Manager::kSysV      ? Run(tool_, {action}, limits_.action, "/")
      : manager_ == Manager::kSystemd ? Run(tool_, {action, "--no-ask-password", "--", name_}, limits_.action)
                                      : Run(tool_, {action, "--", name_}, limits_.action);
  if (!run.ok()) return run.error();
  // Any status that is not success fails in Failed's form: tool, verb, name, status and output.
  if (!run->status.Success()) return Failed(tool_, verb, name_, *run);
  return nullptr;
}

}  // namespace kestrane::service_control
