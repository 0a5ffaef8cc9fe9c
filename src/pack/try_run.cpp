#include "pack/try_run.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "common/checksum/checksum.h"
#include "common/process/run.h"
#include "engine/processing.h"
#include "files/path.h"
#include "files/read_file.h"
#include "pack/build.h"
#include "pack/json_diff.h"
#include "pack/package.h"
#include "status/report.h"
#include "store/sqlite_service.h"

namespace kestrane::pack {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The platform's own service, which every run stops and starts around the packages.
constexpr const char* kPlatformService = "Ovandrelith";
// The line the installer logs when it rolls a package back.
constexpr std::string_view kRollbackLine = "Restore : Restore package";
// What takes the place of the operation that --fail-at names: a file the package lacks, added
// with rollback asked for.
constexpr const char* kFailingFile = "kestrane-pack: operation made to fail";

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string, so a
// missing service-actions file reports no actions.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Success is judged after the write: the mode change must not fail (it is skipped for the default
// perms::unknown), and the file must exist.
Error Spill(const std::string& path, const std::string& content, fs::perms perms = fs::perms::unknown) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  std::error_code ec;
  if (perms != fs::perms::unknown) fs::permissions(path, perms, ec);
  if (ec || !fs::exists(path, ec) || ec) return Errorf("cannot write %s", path);
  return nullptr;
}

// `text` as it may stand between single quotes in a shell script.
std::string Quoted(const std::string& text) {
  std::string out;
  // Each quote becomes '\'' (close the quoted text, an escaped quote, reopen), so a'b placed
  // between single quotes reads as a'b to the shell.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

// A program of this suite: `given`, else the first candidate beside this tool that exists.
Result<std::string> FindProgram(const std::string& given, const std::vector<std::string>& besideSelf) {
  if (!given.empty()) return given;
  std::error_code ec;
  // If /proc/self/exe cannot be read, `self` is empty and the candidates are tried relative to the
  // working directory.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (const std::string& relative : besideSelf) {
    const fs::path candidate = (self / relative).lexically_normal();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  // The error names only the first candidate's file name, so `besideSelf` must not be empty.
  return Errorf("cannot find %s beside %s; name it with its option", fs::path(besideSelf.front()).filename().string(),
                self.string());
}

// Runs a helper program of the sandbox to its end; its failure names it with its first argument.
Result<process::Captured> RunTool(const std::string& path, std::vector<std::string> args) {
  // The first argument is the sim's subcommand (init, enqueue), so a failure reads as the
  // program's path and that subcommand, followed by the captured standard error.
  const std::string what = args.empty() ? path : path + " " + args.front();
  process::Command command;
  command.path = path;
  command.args = std::move(args);
  process::RunOptions limits;
  limits.timeLimit = seconds(120);
  Result<process::Captured> run = process::Run(std::move(command), limits);
  if (!run.ok()) return run.error();
  if (Error err = run->Err()) return Errorf("%s: %v: %s", what, err, run->err);
  return run;
}

// A file below the agent root as the report compares it.
struct FileState {
  // SHA-256 of the content; only this decides whether a file counts as changed.
  std::string digest;
  std::string text;  // JSON files only
};

using Snapshot = std::map<std::string, FileState>;

// The agent tree as a package sees it: the status database, the downloads, the installer's own
// log and instance lock are the run's machinery, not the package's doing.
bool Machinery(const std::string& relative) {
  // Takes paths relative to the agent root with forward slashes, as Take makes them; the log name
  // is matched as a prefix, so files whose names begin with it are left out too.
  return relative.starts_with("db/") || relative.starts_with("downloads/") ||
         relative.starts_with("kestrane/platform-kestrane.log") || relative == "kestrane/platform-kestrane.lock" ||
         relative.starts_with("config_bkp/");
}

Snapshot Take(const std::string& agentRoot) {
  Snapshot snapshot;
  std::error_code ec;
  // Iteration stops at the first error, so an unreadable folder ends the walk with what was
  // gathered so far.
  for (fs::recursive_directory_iterator it(agentRoot, ec), end; !ec && it != end; it.increment(ec)) {
    // is_regular_file follows links, so links are skipped separately: a link to a file is not
    // counted as a file of the tree.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string relative = fs::relative(it->path(), agentRoot).generic_string();
    if (Machinery(relative)) continue;
    const std::string content = Slurp(it->path().string());
    checksum::StringReader reader(content);
    FileState state{checksum::GetService(checksum::kSHA256)->Calculate(reader).value(), ""};
    // Only JSON files keep their text, for the key-level diff in ReportFiles; other files are
    // compared by digest alone.
    if (relative.ends_with(".json")) state.text = content;
    snapshot[relative] = std::move(state);
  }
  return snapshot;
}

void ReportFiles(const Snapshot& before, const Snapshot& after, std::ostream& out) {
  std::string lines, json;
  // The union of both snapshots' names gives one sorted pass over every file that exists before,
  // after or both.
  std::set<std::string> names;
  for (const auto& [name, state] : before) names.insert(name);
  for (const auto& [name, state] : after) names.insert(name);
  for (const std::string& name : names) {
    const auto was = before.find(name), is = after.find(name);
    // A file only in `after` is "+", only in `before` is "-", in both with different digests "~";
    // e.g. a new config/a.json prints "  + config/a.json".
    if (was == before.end()) {
      lines += "  + " + name + "\n";
    } else if (is == after.end()) {
      lines += "  - " + name + "\n";
    } else if (was->second.digest != is->second.digest) {
      lines += "  ~ " + name + "\n";
      // Only changed JSON files get a diff; it goes into `json`, which is printed after the whole
      // file list.
      if (!name.ends_with(".json")) continue;
      Result<std::string> diff = JsonDiff(was->second.text, is->second.text);
      json += "JSON changes in " + name + "\n";
      // When JsonDiff fails, for instance on a file that no longer parses, its error text stands
      // in parentheses where the diff would be.
      if (!diff.ok()) {
        json += "  (" + diff.error().Text() + ")\n";
        continue;
      }
      std::istringstream diffLines(*diff);
      for (std::string line; std::getline(diffLines, line);) json += "  " + line + "\n";
    }
  }
  out << "Files below the agent root\n" << (lines.empty() ? "  (none changed)\n" : lines) << json;
}

// The stand-in services: LSB init scripts that start a sleeping process and note every start
// and stop in one file, in order.
class Services {
 public:
  // All three paths lie under the sandbox root: scripts in init.d, process-id files in run, and
  // one actions log shared by every script.
  Services(std::string root) : initDir_(root + "/init.d"), runDir_(root + "/run"), actions_(root + "/service-actions") {}
  // Stops every service Add recorded, discarding output, with 10 seconds each; failures are
  // ignored so that every name is visited.
  ~Services() {
    for (const std::string& name : names_) {
      process::Command stop;
      stop.path = initDir_ + "/" + name;
      stop.args = {"stop"};
      stop.out = stop.err = process::Stream::Null();
      process::RunOptions limits;
      limits.timeLimit = seconds(10);
      (void)process::Run(std::move(stop), limits);
    }
  }

  const std::string& InitDir() const { return initDir_; }

  // Installs the script of `name` and starts the service.
  Error Add(const std::string& name) {
    // A name already added is neither written nor started again, so Init need not check the
    // manifest's names against the platform service.
    if (std::find(names_.begin(), names_.end(), name) != names_.end()) return nullptr;
    std::error_code ec;
    fs::create_directories(initDir_, ec);
    fs::create_directories(runDir_, ec);
    // The script logs each start and stop to the actions file before acting, so a start of a
    // running service still shows; start launches a day-long sleep in the background and keeps its
    // id, status exits 0 while that process lives and 3 otherwise, and any other argument exits 2.
    const std::string script = initDir_ + "/" + name;
    // The name is one StandInServiceName accepts; the paths stand inside single quotes.
    const std::string body = "#!/bin/sh\n### BEGIN INIT INFO\n# Provides: " + name + "\n### END INIT INFO\nNAME='" + name +
                             "'\nPIDFILE='" + Quoted(runDir_ + "/" + name + ".pid") + "'\nACTIONS='" + Quoted(actions_) +
                             "'\n" + R"sh(running() { [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null; }
case "$1" in
  start) echo "start $NAME" >>"$ACTIONS"; running || { nohup sleep 86400 >/dev/null 2>&1 & echo $! >"$PIDFILE"; }; exit 0 ;;
  stop) echo "stop $NAME" >>"$ACTIONS"; running && kill "$(cat "$PIDFILE")"; rm -f "$PIDFILE"; exit 0 ;;
  status) running && exit 0; exit 3 ;;
  *) exit 2 ;;
esac
)sh";
    // The mode is 0750: RunTool runs the script directly by its path, so it must be executable.
    if (Error err = Spill(script, body, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)) return err;
    names_.push_back(name);
    Result<process::Captured> started = RunTool(script, {"start"});
    if (!started.ok()) return started.error();
    std::error_code removed;
    fs::remove(actions_, removed);  // the start that sets the stage is not the package's
    return nullptr;
  }

  std::string Actions() const { return Slurp(actions_); }
  // Run calls this after queuing, so the next Actions read starts at the installer's run.
  void Forget() const {
    std::error_code ec;
    fs::remove(actions_, ec);
  }

 private:
  std::string initDir_, runDir_, actions_;
  std::vector<std::string> names_;
};

// Names that the manifest lets its Service operations act on and that can have a stand-in; a
// service without one fails to start or stop, as on an endpoint that lacks it.
std::set<std::string> ServiceNames(const model::PackageManifest& manifest) {
  std::set<std::string> names;
  for (const auto* list : {&manifest.Operations, &manifest.UninstallOperations}) {
    for (const model::Operation& op : *list) {
      if (op.Type == "Service" && !op.BaseService && StandInServiceName(op.Name)) {
        names.insert(op.Name);
      }
    }
  }
  return names;
}

// Owns the sandbox folder and its services; Init must succeed before Run, since Run uses the sim
// path Init finds.
class Sandbox {
 public:
  // services_ is declared after root_, so root_ already holds the folder when services_ is built
  // from its path.
  Sandbox(const TryOptions& options, std::unique_ptr<TempFolder> root)
      : options_(options), root_(std::move(root)), services_(root_->Path()) {}

  ~Sandbox() {
    // Members are destroyed in reverse order, so services_ stops its scripts before root_ is
    // destroyed.
    if (options_.keep) root_.release();  // the folder stays; its services stop all the same
  }

  std::string Root() const { return root_->Path(); }
  std::string AgentRoot() const { return Root() + "/Ovandrelith"; }
  std::string ProgramDir() const { return AgentRoot() + "/kestrane"; }
  std::string Socket() const { return Root() + "/installerpipe"; }

  Error Init(const model::PackageManifest& manifest) {
    // Each program is looked for beside this tool first, then at a path relative to it.
    Result<std::string> sim = FindProgram(options_.agentCoreSim, {"agent-core-sim", "../../tools/agent-core-sim/agent-core-sim"});
    if (!sim.ok()) return sim.error();
    sim_ = *sim;
    Result<std::string> program = FindProgram(options_.program, {"platform-kestrane", "../main/platform-kestrane"});
    if (!program.ok()) return program.error();
    // The sim's init must come first: the link and configuration below go into ProgramDir, and
    // creating the link fails unless that folder exists.
    if (Result<process::Captured> init = RunTool(sim_, {"init", Root(), "--agent-version", options_.agentVersion}); !init.ok()) {
      return init.error();
    }
    std::error_code ec;
    // The link's target is absolute, since a relative target would be resolved from ProgramDir.
    fs::create_symlink(fs::absolute(*program), ProgramDir() + "/platform-kestrane", ec);
    if (ec) return Errorf("cannot place the installer in the sandbox: %s", ec.message());
    if (Error err = Spill(ProgramDir() + "/platform_kestrane_cfg.json", ProgramConfig())) return err;
    if (Error err = services_.Add(kPlatformService)) return err;
    for (const std::string& name : ServiceNames(manifest)) {
      if (Error err = services_.Add(name)) return err;
    }
    return nullptr;
  }

  // Queues the archive as manifest version `version` and runs the installer on it.
  Result<std::string> Run(const std::string& archive, const std::string& name, const std::string& version,
                          bool uninstall) {
    // The package is one comma-separated list of key=value pairs, which is why TryPackage keeps
    // ',' and '=' out of the name; the transaction id carries the version, so two runs in one
    // sandbox differ: pack-try-1.0.0, then pack-try-1.0.1.
    std::vector<std::string> enqueue = {"enqueue", Root(), "--version", version, "--transaction-id", "pack-try-" + version,
                                        "--package",
                                        "name=" + name + ",zip=" + archive + ",type=" +
                                            (options_.vendor ? "package-vendor" : "tool") +
                                            ",operation=" + (uninstall ? "uninstall" : "install")};
    if (Result<process::Captured> queued = RunTool(sim_, enqueue); !queued.ok()) return queued.error();
    // Drops the actions logged so far, including a previous run's, so ServiceActions reports this
    // run alone.
    services_.Forget();

    process::Command listen;
    listen.path = sim_;
    // The listener takes one message on the socket and writes it to done-message; the installer
    // finds the socket through KESTRANE_AGENT_CORE_PIPE.
    listen.args = {"listen", "--socket", Socket(), "--count", "1", "--timeout", "900"};
    listen.out = process::Stream::File(Root() + "/done-message");
    listen.err = process::Stream::File(Root() + "/listener.err");
    Result<std::shared_ptr<process::Child>> listener = process::Child::Start(listen);
    if (!listener.ok()) return listener.error();
    // Waits up to 200 × 50 ms = 10 s for the socket to appear; if it does not, the installer runs
    // anyway.
    for (int i = 0; i < 200 && !fs::exists(Socket()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

    process::Command command;
    command.path = ProgramDir() + "/platform-kestrane";
    command.args = {ProgramDir() + "/platform_kestrane_cfg.json", ProgramDir() + "/platform-kestrane.log",
                    "pack-try-endpoint", kPlatformService};
    command.dir = ProgramDir();
    command.env = Environment();
    // The installer's output is discarded; its log file, returned below, is what callers read.
    command.out = command.err = process::Stream::Null();
    process::RunOptions limits;
    limits.timeLimit = seconds(900);
    Result<process::Captured> run = process::Run(std::move(command), limits);
    (void)(*listener)->Signal(SIGTERM);
    (void)(*listener)->Wait();
    if (!run.ok()) return run.error();
    // The listener is stopped and reaped before either return. Only a run killed by a signal or
    // cut off by the time limit is an error; an installer that exits with a failure status still
    // returns its log, and the status row tells the outcome.
    if (run->status.signal != 0 || run->timedOut) return Errorf("the installer did not finish: %v", run->Err());
    return Slurp(ProgramDir() + "/platform-kestrane.log");
  }

  std::string ServiceActions() const { return services_.Actions(); }

  // The installer's configuration: short pauses, and with trusted keys signatures required.
  std::string ProgramConfig() const {
    nlohmann::ordered_json config = {{"LogLevel", "INFO"}, {"ServiceOpPauseTimeSeconds", 1}};
    if (!options_.keysDir.empty()) {
      // The keys path is made absolute because the installer runs with ProgramDir as its working
      // directory.
      config["PackageSignature"] = {{"Policy", "Require"}, {"TrustedKeysDir", fs::absolute(options_.keysDir).string()}};
    }
    return config.dump();
  }

 private:
  // Copies this process's environment without the three names the sandbox sets, then appends
  // those, so each appears once with the sandbox's value; an inherited KESTRANE_INIT_DIR, for
  // example, is replaced by the sandbox's init.d.
  std::vector<std::string> Environment() const {
    std::vector<std::string> env;
    const std::map<std::string, std::string> own = {{"KESTRANE_SERVICE_MANAGER", "sysv"},
                                                    {"KESTRANE_INIT_DIR", services_.InitDir()},
                                                    {"KESTRANE_AGENT_CORE_PIPE", Socket()}};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      // An entry without '=' is compared whole, since find gives npos and substr takes the full
      // text.
      if (!own.contains(text.substr(0, text.find('=')))) env.push_back(text);
    }
    for (const auto& [name, value] : own) env.push_back(name + "=" + value);
    return env;
  }

  // Held by reference: the TryOptions must outlive the Sandbox.
  const TryOptions& options_;
  std::unique_ptr<TempFolder> root_;
  Services services_;
  std::string sim_;
};

// The package as an archive in the sandbox's download folder, with the operation that
// --fail-at names replaced by one that fails and asks for rollback.
Result<std::string> StageArchive(const TryOptions& options, const PackageDir& package, const std::string& downloads) {
  std::error_code ec;
  fs::create_directories(downloads, ec);
  const std::string archive = downloads + "/package.zip";
  // The manifest entry is replaced in memory only; the package itself is not changed.
  Result<std::vector<ArchiveEntry>> entries = PackageFiles(package.Dir(), nullptr);
  if (!entries.ok()) return entries.error();
  if (options.failAt) {
    // Parsed without exceptions: text that is not JSON yields a discarded value, which fails
    // is_object below and returns the error.
    nlohmann::ordered_json manifest = nlohmann::ordered_json::parse(Slurp(package.Manifest()), nullptr, false);
    const char* key = options.uninstall ? "uninstallOperations" : "operations";
    // Index counts from 0: with --fail-at 2 the list needs at least three operations, and the
    // third is replaced.
    if (!manifest.is_object() || !manifest.contains(key) || !manifest[key].is_array() ||
        *options.failAt < 0 || static_cast<std::size_t>(*options.failAt) >= manifest[key].size()) {
      return Errorf("there is no operation %d in %q to make fail", *options.failAt, key);
    }
    // The rest of the manifest is unchanged, so every other operation keeps its index.
    manifest[key][*options.failAt] = {{"type", "File"}, {"action", "Add"}, {"name", kFailingFile}, {"restoreOnFailure", true}};
    for (ArchiveEntry& entry : *entries) {
      if (entry.name == kManifestFile) entry.content = manifest.dump(2);
    }
  }
  // The archive lands in the downloads folder at package.zip, the path Run then queues.
  if (Error err = WriteReproducibleZip(std::move(*entries), archive)) return err;
  return archive;
}

// The package's row, as `platform-kestrane Status --package` shows it.
Error ReportStatus(const std::string& agentRoot, const std::string& version, TryOutcome& outcome, std::ostream& out) {
  clock::SystemClock clock;
  Result<status::Snapshot> snapshot = status::ReadSnapshot(clock, store::StatusDBPath(agentRoot), version);
  if (!snapshot.ok()) return snapshot.error();
  out << "Status row\n";
  // With no row, outcome.succeeded stays false.
  if (snapshot->packages.empty()) {
    out << "  (none)\n";
    return nullptr;
  }
  const status::Row<store::PackageInstallationStatus>& row = snapshot->packages.front();
  // Only an install or uninstall success counts; any other status leaves it false.
  outcome.succeeded = row.record.Status == store::kInstallSuccess || row.record.Status == store::kUninstallSuccess;
  out << status::PackageDetail(row);
  return nullptr;
}

}  // namespace

bool StandInServiceName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.front() == '-') return false;
  // The script and the process-id file (".pid") are named after the service.
  if (name.size() > NAME_MAX - 4) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '@' || c == '-';
  });
}

Result<TryOutcome> TryPackage(const TryOptions& options, std::ostream& out) {
  if (options.failAt && !options.keysDir.empty()) {
    return Errorf("--fail-at changes the manifest, which its signature then no longer matches: use it without "
                  "--keys-dir");
  }
  Result<std::unique_ptr<TempFolder>> root = TempFolder::Make("pack-try");
  if (!root.ok()) return root.error();
  // The Sandbox is destroyed at every return below, which stops its services.
  Sandbox sandbox(options, std::move(*root));

  // A folder is built into an archive first, as its author would.
  std::string source = options.package;
  if (fs::is_directory(source)) {
    // A folder is built into built.zip inside the sandbox, so nothing is written beside the
    // source.
    source = sandbox.Root() + "/built.zip";
    Result<BuildOutcome> built = BuildPackage(options.package, source);
    if (!built.ok()) return built.error();
    if (!built->written) return Errorf("%s has errors; see kestrane-pack lint", options.package);
  }
  Result<PackageDir> package = PackageDir::Open(source);
  if (!package.ok()) return package.error();
  Result<model::PackageManifest> manifest = engine::ReadPackageManifest(package->Manifest());
  if (!manifest.ok()) return Errorf("the installer cannot read %s: %v", kManifestFile, manifest.error());
  // Staging comes before Init: Init needs only the parsed manifest, and StageArchive creates the
  // downloads folder itself.
  Result<std::string> archive = StageArchive(options, *package, sandbox.AgentRoot() + "/downloads");
  if (!archive.ok()) return archive.error();
  if (Error err = sandbox.Init(*manifest)) return err;

  const std::string name =
      manifest->Name.empty() || manifest->Name.find_first_of(",=") != std::string::npos ? "package" : manifest->Name;
  std::string version = "1.0.0";
  // For an uninstall the package is first installed as 1.0.0, and the uninstall is queued as
  // 1.0.1, so ReportStatus reads the uninstall's row.
  if (options.uninstall) {
    Result<std::string> installed = sandbox.Run(*archive, name, version, false);
    if (!installed.ok()) return installed.error();
    out << "Installed first (manifest version " << version << "), then uninstalled:\n\n";
    version = "1.0.1";
  }
  // Taken after any preparatory install, so the file report shows only the reported run's changes.
  const Snapshot before = Take(sandbox.AgentRoot());
  Result<std::string> log = sandbox.Run(*archive, name, version, options.uninstall);
  if (!log.ok()) return log.error();

  out << Sprintf("%s %s in %s%s\n\n", options.uninstall ? "Uninstalled" : "Installed",
                 options.vendor ? "as a vendor package" : "as a platform package", sandbox.Root(),
                 options.keep ? " (kept)" : "");
  ReportFiles(before, Take(sandbox.AgentRoot()), out);
  const std::string actions = sandbox.ServiceActions();
  out << "\nService actions, in order\n";
  std::istringstream lines(actions);
  bool any = false;
  // `any` is set in the loop's increment, after a line is printed, so it stays false only when the
  // log has no lines.
  for (std::string line; std::getline(lines, line); any = true) out << "  " << line << "\n";
  if (!any) out << "  (none)\n";
  out << "\n";
  TryOutcome outcome;
  // Fills outcome.succeeded from the status row.
  if (Error err = ReportStatus(sandbox.AgentRoot(), version, outcome, out)) return err;
  // A rollback is recognized only by the line it leaves in the installer's log.
  out << "\nRollback: " << (log->find(kRollbackLine) != std::string::npos ? "yes" : "no") << "\n" << std::flush;
  return outcome;
}

}  // namespace kestrane::pack
