/*
 * Builds and drives a temporary agent tree for end-to-end runs of the built program. The
 * constructor has agent-core-sim lay out the tree, replaces its agent core binary with a quick
 * script, links the program in, writes its configuration and starts the platform service through
 * SysVServices. Tests then make package zips, queue them through the sim and call Run, which
 * starts the program with its arguments and environment, optionally behind a sim listener on the
 * sandbox's socket, and gathers exit status, streams, log, answered requests and core-load
 * figures. Queries read the status database through AgentCoreDB; helpers that cannot go on throw
 * std::runtime_error so the test fails with the reason.
 */
#include "tests/support/sandbox/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/process/child.h"
#include "common/process/run.h"
#include "tests/files/zip_builder.h"
#include "tests/support/test_files.h"
#include "support/agent_core_db.h"

// Walked by Environment to copy this process's variables.
extern char** environ;

namespace kestrane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string BuildDir() {
  const char* dir = std::getenv("KESTRANE_BUILD_DIR");
  // An empty value is refused like a missing one; ProgramPath and SimPath both depend on it.
  if (dir == nullptr || *dir == '\0') throw std::runtime_error("KESTRANE_BUILD_DIR is not set");
  return dir;
}

std::string Slurp(const fs::path& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Scenarios are laid out side by side while other scenarios start programs: a descriptor left
// open across their fork would keep an init script "busy" for writing, and its exec would fail.
void Spill(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    // An interrupted write is retried.
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is treated as a failure so the loop cannot spin.
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing close is reported too, as the file may then be incomplete.
  if (::close(fd) != 0) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

// Runs a tool to its end and returns its output; a failure ends the test with the tool's own
// words.
std::string RunTool(const std::string& path, const std::vector<std::string>& args) {
  process::Command command;
  command.path = path;
  command.args = args;
  process::RunOptions limits;
  limits.timeLimit = seconds(60);
  Result<process::Captured> run = process::Run(std::move(command), limits);
  if (!run.ok()) throw std::runtime_error(run.error().Text());
  // Expects a non-empty args, whose first element, the subcommand, names the failure together with
  // the tool's standard error.
  if (Error err = run->Err()) throw std::runtime_error(path + " " + args[0] + ": " + err.Text() + ": " + run->err);
  return run->out;
}

std::string Sim(const std::vector<std::string>& args) { return RunTool(SimPath(), args); }

// This process's environment with `overrides` put in place.
std::vector<std::string> Environment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name is the text before '='; an overridden variable is dropped here and added once
    // below, so PATH in both ends up with the override's value only.
    if (!overrides.contains(text.substr(0, text.find('=')))) env.push_back(text);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// Waits up to `limit` for `done`, polling.
template <class F>
bool WaitFor(F done, milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // done is checked before the clock, so a condition already met returns true without sleeping;
  // otherwise it is polled every 50 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

}  // namespace

std::string ProgramPath() { return BuildDir() + "/src/main/platform-kestrane"; }
std::string SimPath() { return BuildDir() + "/tools/agent-core-sim/agent-core-sim"; }

TempRoot::TempRoot(const std::string& purpose) {
  std::string pattern = "/tmp/ovandrelith-" + purpose + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place in pattern's buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  path_ = pattern;
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code form keeps the destructor from throwing; anything left behind stays silently.
  fs::remove_all(path_, ec);
}

namespace {

// The agent core answers its Version command in a moment. The stand-in, built with the
// sanitizers, takes a third of a second at rest, and with every scenario's program asking at
// once it overran the version reader's one-second limit. A script that prints the stand-in's
// own record takes its place.
void AnswerVersionQuickly(const fs::path& core) {
  // Runs the binary itself once to capture the record it answers with.
  const std::string record = RunTool(core.string(), {"Version"});
  std::string quoted;
  // Each single quote becomes '\'' (close, escaped quote, reopen), so it's is written as 'it'\''s'
  // in the script.
  for (char c : record) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  // Removed first so Spill creates a new file instead of truncating the binary's own.
  fs::remove(core);
  Spill(core, "#!/bin/sh\nprintf '%s' '" + quoted + "'\n");
  // Mode 0755, so the script runs as the binary did.
  fs::permissions(core, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace

// root_ is built before services_, which takes its path; the sim's init must come before the agent
// core file exists to be replaced.
Sandbox::Sandbox(const std::string& purpose) : root_(purpose), services_(root_.Path().string()) {
  Sim({"init", root_.Path().string()});
  AnswerVersionQuickly(AgentRoot() / "agentcore" / "platform-agent-core");
  // The agent core starts the program from its own folder; a link keeps the program path, and
  // with it the program folder, inside the sandbox.
  fs::create_symlink(ProgramPath(), ProgramDir() / "platform-kestrane");
  // A one-second service pause keeps runs short.
  Spill(ProgramDir() / "platform_kestrane_cfg.json", R"({"ServiceOpPauseTimeSeconds": 1})");
  services_.Add(kPlatformService);
  services_.StartNow(kPlatformService);
}

std::string Sandbox::Package(const std::string& type, const std::string& name, const nlohmann::json& manifest,
                             const std::map<std::string, std::string>& files, const std::string& operation) {
  ZipBuilder zip;
  zip.File("manifest.json", manifest.dump(2));
  // Scripts are the package's installers: they travel executable.
  for (const auto& [file, content] : files) zip.File(file, content, file.ends_with(".sh") ? 0755 : 0644);
  const fs::path archive = AgentRoot() / "downloads" / (name + ".zip");
  fs::create_directories(archive.parent_path());
  if (!zip.Write(archive.string())) throw std::runtime_error("cannot write " + archive.string());
  // For example
  // "name=monitor,zip=<root>/Ovandrelith/downloads/monitor.zip,type=tool,operation=install".
  return "name=" + name + ",zip=" + archive.string() + ",type=" + type + ",operation=" + operation;
}

void Sandbox::Enqueue(const std::string& version, const std::vector<std::string>& packages,
                      const std::string& manifestType, const std::map<std::string, std::string>& profiles) {
  // The transaction identifier follows the version, "e2e-1.0.0" for "1.0.0".
  std::vector<std::string> args = {"enqueue", root_.Path().string(), "--version", version,
                                   "--transaction-id", "e2e-" + version, "--manifest-type", manifestType};
  for (const std::string& package : packages) {
    args.push_back("--package");
    args.push_back(package);
  }
  for (const auto& [id, document] : profiles) {
    const fs::path file = root_.Path() / ("profile-" + id + ".json");
    Spill(file, document);
    args.push_back("--profile");
    args.push_back(id + "=" + file.string());
  }
  Sim(args);
}

RunOutcome Sandbox::Status(const std::vector<std::string>& args) const {
  process::Command command;
  command.path = (ProgramDir() / "platform-kestrane").string();
  command.args = {"Status"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.dir = root_.Path().string();  // anywhere: the program finds its tree from its own path
  process::RunOptions limits;
  limits.timeLimit = seconds(60);
  Result<process::Captured> run = process::Run(std::move(command), limits);
  if (!run.ok()) throw std::runtime_error(run.error().Text());
  RunOutcome outcome;
  // A signal death is reported as a shell would, so SIGKILL (9) gives 137.
  outcome.exitCode = run->status.signal != 0 ? 128 + run->status.signal : run->status.code;
  outcome.out = run->out;
  outcome.err = run->err;
  return outcome;
}

std::string Sandbox::StatusTables() const {
  const RunOutcome status = Status();
  // Standard error is appended so a refusal shows in the same text.
  return status.out + status.err;
}

void Sandbox::WriteAgentFile(const std::string& relative, const std::string& content) const {
  Spill(AgentRoot() / relative, content);
}

std::string Sandbox::ReadAgentFile(const std::string& relative) const { return Slurp(AgentRoot() / relative); }

RunOutcome Sandbox::Run(bool listen, const std::string& platformService) {
  const fs::path listenerOut = root_.Path() / "listener.out";
  std::shared_ptr<process::Child> listener;
  // The listener is started and its socket awaited before the program runs, so the program's done
  // message has a reader.
  if (listen) {
    process::Command command;
    command.path = SimPath();
    command.args = {"listen", "--socket", SocketPath(), "--count", "1", "--timeout", "600"};
    command.out = process::Stream::File(listenerOut.string());
    command.err = process::Stream::File((root_.Path() / "listener.err").string());
    Result<std::shared_ptr<process::Child>> started = process::Child::Start(command);
    if (!started.ok()) throw std::runtime_error(started.error().Text());
    listener = *started;
    // On timeout the listener is killed and reaped before throwing, so no child outlives the test.
    if (!WaitFor([&] { return fs::exists(SocketPath()); }, seconds(20))) {
      (void)listener->Kill();
      (void)listener->Wait();
      throw std::runtime_error("the stand-in agent core did not listen");
    }
  }

  process::Command command;
  command.path = (ProgramDir() / "platform-kestrane").string();
  // Arguments in order: configuration file, log file, endpoint identifier, platform service, then
  // agentArgs_.
  command.args = {(ProgramDir() / "platform_kestrane_cfg.json").string(),
                  (ProgramDir() / "platform-kestrane.log").string(), "e2e-endpoint-0001", platformService};
  command.args.insert(command.args.end(), agentArgs_.begin(), agentArgs_.end());
  command.dir = ProgramDir().string();
  // A copy, so env_ stays for later runs; map insert keeps existing keys, so a variable set
  // through SetEnvironment wins over these defaults.
  std::map<std::string, std::string> env = env_;
  env.insert({{"KESTRANE_SERVICE_MANAGER", "sysv"},
              {"KESTRANE_INIT_DIR", services_.InitDir()},
              {"KESTRANE_AGENT_CORE_PIPE", SocketPath()}});
  command.env = Environment(env);
  process::RunOptions limits;
  limits.timeLimit = seconds(600);
  Result<process::Captured> run = process::Run(std::move(command), limits);

  // The listener and the core load are dealt with before the run's result is checked, so both are
  // cleaned up even when the run itself failed and this throws.
  RunOutcome outcome;
  if (listener) {
    // The done message is sent before the program ends; give the listener a moment to print it.
    WaitFor([&] { return Slurp(listenerOut).find('\n') != std::string::npos; }, seconds(5));
    // Already gone after its one message; otherwise it stops here.
    (void)listener->Signal(SIGTERM);
    (void)listener->Wait();
    std::istringstream lines(Slurp(listenerOut));
    for (std::string line; std::getline(lines, line);) {
      // Parsing without exceptions turns a malformed line into a discarded value rather than a
      // throw.
      if (!line.empty()) outcome.received.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
  if (coreLoad_) {
    // Stopped only after the program has ended, so the figures cover the whole run; reset so the
    // next run has no load.
    outcome.coreLoad = coreLoad_->Stop();
    coreLoad_.reset();
  }
  if (!run.ok()) throw std::runtime_error(run.error().Text());
  outcome.exitCode = run->status.signal != 0 ? 128 + run->status.signal : run->status.code;
  outcome.out = run->out;
  outcome.err = run->err;
  // The log is read from the file named in the program's second argument.
  outcome.log = Slurp(ProgramDir() / "platform-kestrane.log");
  return outcome;
}

void Sandbox::StartCoreLoad(std::chrono::milliseconds hold) {
  // The signals folder exists before the worker starts watching it; replacing an earlier load
  // destroys it, and its destructor stops it.
  fs::create_directories(CoreLoadSignals());
  coreLoad_ = std::make_unique<CoreLoad>(DatabasePath(), CoreLoadSignals(), hold);
}

std::vector<std::string> Sandbox::Rows(const std::string& sql) const {
  // Opens the database afresh for each query.
  Result<AgentCoreDB> db = AgentCoreDB::Open(DatabasePath());
  if (!db.ok()) throw std::runtime_error(db.error().Text());
  Result<std::vector<std::vector<std::string>>> rows = db->Rows(sql);
  if (!rows.ok()) throw std::runtime_error(rows.error().Text());
  std::vector<std::string> joined;
  for (const std::vector<std::string>& row : *rows) {
    std::string text;
    // Cells are joined with "|", so the row ("a", "b") becomes "a|b".
    for (const std::string& cell : row) text += (text.empty() ? "" : "|") + cell;
    joined.push_back(text);
  }
  return joined;
}

std::string Sandbox::DatabaseText() const {
  std::string text;
  // Table names come from sqlite_master, sorted, and are double-quoted as identifiers.
  for (const std::string& table : Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    for (const std::string& row : Rows("SELECT * FROM \"" + table + "\"")) text += table + ": " + row + "\n";
  }
  return text;
}

std::map<std::string, std::string> Sandbox::LogFiles() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(ProgramDir())) {
    const std::string name = entry.path().filename();
    // Takes names starting with platform-kestrane that contain ".log", which covers the current
    // log and its rotated copies.
    if (!name.starts_with("platform-kestrane") || name.find(".log") == std::string::npos) continue;
    // Rotated copies ending in ".gz" are decompressed with Gunzip.
    files[name] = name.ends_with(".gz") ? Gunzip(entry.path()) : Slurp(entry.path());
  }
  return files;
}

std::string Sandbox::PackageColumn(const std::string& name, const std::string& column) const {
  // Names come from the tests themselves; quotes are doubled all the same.
  std::string quoted;
  for (char c : name) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  std::vector<std::string> rows = Rows("SELECT " + column + " FROM package_installation_statuses WHERE name = '" + quoted + "'");
  // Only the first matching row is returned.
  return rows.empty() ? "<none>" : rows.front();
}

std::string Sandbox::RunFlag() const {
  // Reads the in_progress column of the row whose application_name is 'Kestrane'.
  std::vector<std::string> rows = Rows("SELECT in_progress FROM kestrane_statuses WHERE application_name = 'Kestrane'");
  return rows.empty() ? "<none>" : rows.front();
}

}  // namespace kestrane::testing
