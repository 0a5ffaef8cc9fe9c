// kestrane-pack: the package author's tool. It lints, builds and tries packages with the
// installer's own modules, so that what it accepts the installer accepts.
#include <csignal>

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>
#include <string>

#include "common/json/json.h"
#include "common/log/config.h"
#include "common/log/log.h"
#include "files/read_file.h"
#include "operators/config/config_files.h"
#include "operators/jsonpatch/jsonpatch_operator.h"
#include "pack/build.h"
#include "pack/json_diff.h"
#include "pack/lint.h"
#include "pack/package.h"
#include "pack/sign.h"
#include "pack/try_run.h"
#include "settings/config.h"

namespace kestrane::pack {
namespace {

// Exit statuses: what the command was asked to check failed, or its input could not be read.
constexpr int kFailed = 1;
// Exit status 2 also covers command-line errors from Run and exceptions caught in main, which
// return the same 2.
constexpr int kCannotRead = 2;

// Used by every command when its input or setup fails. kFailed is kept for a check that ran and
// did not pass.
int CannotRead(const Error& err) {
  std::cerr << "kestrane-pack: " << err.Text() << std::endl;
  return kCannotRead;
}

// The installer's modules log as they work; the tool reports through its own output, and
// their lines go to standard error only when asked for.
void QuietLogging(bool verbose) {
  // Unless verbose, the installer modules' lines are both discarded and switched off.
  log::Config config;
  config.Destination = verbose ? log::kStderr : log::kDiscard;
  config.LogLevel = verbose ? log::kDebug : log::kOff;
  // The second part of Update's result is dropped with Ignore, so a logging setup problem never
  // stops a command.
  log::Update(config).second.Ignore();
}

// Names on standard error the key files that were skipped.
void ReportSkipped(const engine::TrustedKeys& keys) {
  // Skipped key files are reported but not fatal; ReadKeys fails only when no usable key remains.
  for (const Error& skipped : keys.skipped) std::cerr << "kestrane-pack: skipped " << skipped.Text() << std::endl;
}

// Lints a folder or an archive. An archive stays extracted for as long as `package` lives, which
// covers the LintPackage call. Keys are read only when --key or --keys-dir was given.
int Lint(const std::string& source, bool json, const std::string& keyFile, const std::string& keysDir) {
  Result<PackageDir> package = PackageDir::Open(source);
  if (!package.ok()) return CannotRead(package.error());
  // Holding the keys here keeps the pointer passed to LintPackage valid for the whole call.
  std::optional<engine::TrustedKeys> keys;
  if (!keyFile.empty() || !keysDir.empty()) {
    Result<engine::TrustedKeys> read = ReadKeys(keyFile, keysDir);
    if (!read.ok()) return CannotRead(read.error());
    ReportSkipped(*read);
    keys = std::move(*read);
  }
  // The designated initializer leaves checkFileHashes and checkSignature at their default true.
  // Without keys the pointer is null, so only the signature's form is checked.
  Result<LintReport> report = LintPackage(package->Dir(), {.keys = keys ? &*keys : nullptr});
  if (!report.ok()) return CannotRead(report.error());
  // The report text need not end in a newline that flushes, so the flush is explicit.
  std::cout << (json ? report->ToJson() : report->Text()) << std::flush;
  // Warnings alone do not fail a lint. For example, 0 errors and 3 warnings exit 0, while 1 error
  // exits 1.
  return report->Count(Severity::kError) > 0 ? kFailed : 0;
}

// The lint text is printed even when nothing is written, so the author sees why the build refused.
// A refusal exits 1, and a folder or archive failure from BuildPackage exits 2.
int Build(const std::string& dir, const std::string& output, const std::string& signingKey) {
  Result<BuildOutcome> built = BuildPackage(dir, output, signingKey);
  if (!built.ok()) return CannotRead(built.error());
  std::cout << built->lint.Text();
  if (!built->written) {
    std::cerr << "kestrane-pack: " << output << " not written: the package has errors" << std::endl;
    return kFailed;
  }
  // Each name in `refreshed` is an operation whose fileHash the build set from the file it hashed.
  for (const std::string& op : built->refreshed) std::cout << op << ".fileHash: set to the file's SHA256\n";
  // Prints, for example, "wrote out.zip (4 files, signed)" when a signing key was given.
  std::cout << "wrote " << output << " (" << built->files << " files" << (signingKey.empty() ? "" : ", signed")
            << ")" << std::endl;
  return 0;
}

int KeyGen(const std::string& name) {
  // WriteKeyPair refuses when either file already exists, and that refusal also exits 2, as the
  // keygen footer states.
  if (Error err = WriteKeyPair(name)) return CannotRead(err);
  std::cout << "wrote " << name << ".key (the private key: keep it secret) and " << name
            << ".pub (the public key: place it in the trusted-keys folder of every endpoint)" << std::endl;
  return 0;
}

int Sign(const std::string& archive, const std::string& keyFile) {
  bool refused = false;
  // `refused` separates a package that fails its digest check (exit 1) from an archive or key that
  // cannot be read (exit 2).
  if (Error err = SignArchive(archive, keyFile, &refused)) {
    if (!refused) return CannotRead(err);
    std::cerr << "kestrane-pack: " << err.Text() << std::endl;
    return kFailed;
  }
  std::cout << "signed " << archive << std::endl;
  return 0;
}

int Verify(const std::string& archive, const std::string& keyFile, const std::string& keysDir) {
  Result<engine::TrustedKeys> keys = ReadKeys(keyFile, keysDir);
  if (!keys.ok()) return CannotRead(keys.error());
  ReportSkipped(*keys);
  // VerifyArchive fails only when the archive cannot be opened. A bad signature or file digest
  // arrives as lines with verified false.
  Result<Verification> verification = VerifyArchive(archive, *keys);
  if (!verification.ok()) return CannotRead(verification.error());
  for (const std::string& line : verification->lines) std::cout << line << "\n";
  std::cout << (verification->verified ? "verified" : "NOT verified") << std::endl;
  return verification->verified ? 0 : kFailed;
}

int Try(const TryOptions& options) {
  // TryPackage writes its progress straight to standard output. An error here means the sandbox or
  // package could not be set up, which is exit 2.
  Result<TryOutcome> tried = TryPackage(options, std::cout);
  if (!tried.ok()) return CannotRead(tried.error());
  return tried->succeeded ? 0 : kFailed;
}

// Prints what the engine would write over `target` (`changed`), or the key-level difference
// to what the target holds now.
int ShowChanged(const std::string& target, const Result<std::string>& changed, bool diff) {
  // An error in `changed` is the engine refusing the patch or merge. It is printed without the
  // tool's prefix and exits 1, as the footers state.
  if (!changed.ok()) {
    std::cerr << changed.error().Text() << std::endl;
    return kFailed;
  }
  if (!diff) {
    std::cout << *changed << std::flush;
    return 0;
  }
  // For --diff the target is read again with the same size cap as other JSON files, and JsonDiff
  // compares it with the new text. A read or diff failure exits 2.
  Result<std::string> before = files::ReadWholeFile(target, json::kMaxFileSize);
  if (!before.ok()) return CannotRead(before.error());
  Result<std::string> lines = JsonDiff(*before, *changed);
  if (!lines.ok()) return CannotRead(lines.error());
  std::cout << *lines << std::flush;
  return 0;
}

int Merge(const std::string& target, const std::string& delta, bool add, bool diff) {
  // The mode objects are static and const, so they are built once and the reference taken below
  // stays valid.
  static const operators::ModeAdd kAdd;
  static const operators::ModeLess kRemove;
  // The conditional needs one common type, so the ModeAdd branch is cast to the base reference.
  // False here means --remove, because Run requires one of the two flags and forbids both.
  const operators::IMergeMode& mode = add ? static_cast<const operators::IMergeMode&>(kAdd) : kRemove;
  const std::string_view name = add ? operators::kModeAdd : operators::kModeRemove;
  return ShowChanged(target, operators::MergedConfigText(delta, target, mode, name), diff);
}

// The subcommands share variables such as source, keyFile, keysDir, target, change and diff. That
// works because require_subcommand(1) lets exactly one subcommand parse, so only one set of them
// is filled.
int Run(int argc, char** argv) {
  CLI::App app{"Lints, builds and tries Kestrane packages with the installer's own code", "kestrane-pack"};
  app.require_subcommand(1);
  bool verbose = false;
  app.add_flag("-v,--verbose", verbose, "Show the installer modules' log lines on standard error");

  std::string source;
  bool json = false;
  CLI::App* lint = app.add_subcommand("lint", "Report what the installer would refuse or ignore in a package");
  lint->add_option("package", source, "Package folder or archive (.zip)")->required();
  lint->add_flag("--json", json, "One JSON object for machines instead of lines");
  std::string keyFile, keysDir;
  CLI::Option* lintKey = lint->add_option("--key", keyFile, "A public key (.pub) to check the signature with");
  lint->add_option("--keys-dir", keysDir, "A folder of trusted public keys (*.pub) to check the signature with")
      ->excludes(lintKey);
  lint->footer("Without --key or --keys-dir only the signature's form is checked. Exit status: 0 no errors (warnings "
               "allowed), 1 errors, 2 the package or the keys cannot be read.");

  std::string output;
  CLI::App* build = app.add_subcommand("build", "Lint a package folder, set its fileHash values and archive it");
  build->add_option("folder", source, "Package folder")->required();
  build->add_option("-o,--output", output, "The archive to write (.zip)")->required();
  std::string signingKey;
  build->add_option("--sign", signingKey, "Sign the archive with this private key (from keygen)");
  build->footer("The same folder gives the same bytes. Exit status: 0 written, 1 the package has errors "
                "(nothing written), 2 the folder cannot be read or the archive not written.");

  std::string keyName;
  CLI::App* keygen = app.add_subcommand("keygen", "Make an Ed25519 key pair for signing packages");
  keygen->add_option("name", keyName, "Writes NAME.key (mode 0600) and NAME.pub")->required();
  keygen->footer("Exit status: 0 written, 2 not written (a key of that name exists, or the folder is not writable).");

  CLI::App* sign = app.add_subcommand("sign", "Add or replace the signature of a package archive");
  sign->add_option("package", source, "Package archive (.zip), rewritten with its signature")->required();
  sign->add_option("--key", keyFile, "The private key (from keygen)")->required();
  sign->footer("Exit status: 0 signed, 1 refused (a file operation without its SHA256 fileHash, or a file that does "
               "not match it), 2 the archive or the key cannot be read.");

  CLI::App* verify = app.add_subcommand("verify", "Check an archive's signature and file digests as the installer does");
  verify->add_option("package", source, "Package archive (.zip)")->required();
  CLI::Option* verifyKey = verify->add_option("--key", keyFile, "A trusted public key (.pub)");
  CLI::Option* verifyDir =
      verify->add_option("--keys-dir", keysDir, "A folder of trusted public keys (*.pub)")->excludes(verifyKey);
  verify->footer("Exit status: 0 verified, 1 not verified, 2 the archive or the keys cannot be read.");

  TryOptions tryOptions;
  // -1 means "not given". The NonNegativeNumber check keeps any value given at 0 or above, so only
  // a supplied value reaches tryOptions.failAt.
  int failAt = -1;
  CLI::App* tryCommand = app.add_subcommand("try", "Run the real installer on a package in a throw-away agent tree");
  tryCommand->add_option("package", tryOptions.package, "Package archive (.zip) or folder")->required();
  tryCommand->add_flag("--uninstall", tryOptions.uninstall, "Install it, then show what uninstalling it does");
  tryCommand->add_flag("--vendor", tryOptions.vendor, "Install it as another maker's package");
  tryCommand->add_option("--fail-at", failAt, "Make operation N (from 0, as lint counts) fail, to show the rollback")
      ->check(CLI::NonNegativeNumber);
  tryCommand->add_option("--agent-version", tryOptions.agentVersion, "Version the sandbox's agent core reports")
      ->capture_default_str();
  tryCommand->add_option("--program", tryOptions.program, "The installer (default: platform-kestrane beside this tool)");
  tryCommand->add_option("--agent-core-sim", tryOptions.agentCoreSim, "The stand-in agent core (default: beside this tool)");
  tryCommand->add_flag("--keep", tryOptions.keep, "Keep the sandbox folder for a closer look");
  tryCommand->add_option("--keys-dir", tryOptions.keysDir,
                         "Trust the public keys (*.pub) of this folder and require a signature (Policy Require)");
  tryCommand->footer("Exit status: 0 the package installed, 1 it did not, 2 the package or the sandbox could not be "
                     "set up.");

  std::string target, change;
  bool diff = false;
  // The default comes from the installer's own settings default, so patch behaves like an endpoint
  // with default settings unless --allow-missing overrides it.
  bool allowMissing = settings::Config{}.AllowMissingPathOnRemove;
  CLI::App* patch = app.add_subcommand("patch", "Print a JSON file as the installer's patch of it would write it");
  patch->add_option("--allow-missing", allowMissing, "Whether removing a missing path succeeds (true|false)")
      ->capture_default_str();
  patch->add_option("target", target, "The JSON file to patch (not changed)")->required();
  patch->add_option("patch", change, "The JSON patch, as a package carries it")->required();
  patch->add_flag("--diff", diff, "Print the key-level difference instead");
  patch->footer("Exit status: 0 the patch applies, 1 it fails (the engine's error on standard error).");

  bool add = false, remove = false;
  CLI::App* merge = app.add_subcommand("merge", "Print a JSON file as the installer's merge of a delta would write it");
  merge->add_option("target", target, "The JSON file to merge into (not changed)")->required();
  merge->add_option("delta", change, "The delta file, as a package carries it")->required();
  CLI::Option* addFlag = merge->add_flag("--add", add, "Add the delta's settings (action Add)");
  merge->add_flag("--remove", remove, "Take the delta's settings away (action Remove)")->excludes(addFlag);
  merge->add_flag("--diff", diff, "Print the key-level difference instead");
  merge->footer("Exit status: 0 the merge succeeds, 1 it fails (the engine's error on standard error).");

  try {
    app.parse(argc, argv);
    // CLI11 options cannot express "one of two is required" here, so these rules are checked after
    // parsing and thrown as RequiredError. They are then reported like any other parse error.
    if (merge->parsed() && !add && !remove) throw CLI::RequiredError("--add or --remove");
    if (verify->parsed() && !verifyKey->count() && !verifyDir->count()) throw CLI::RequiredError("--key or --keys-dir");
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the error. A help request returns 0, and any real parse error
    // becomes exit status 2.
    return app.exit(e) == 0 ? 0 : kCannotRead;
  }
  // Logging is set only after parsing succeeds and before any installer module runs.
  QuietLogging(verbose);
  if (lint->parsed()) return Lint(source, json, keyFile, keysDir);
  if (build->parsed()) return Build(source, output, signingKey);
  if (keygen->parsed()) return KeyGen(keyName);
  if (sign->parsed()) return Sign(source, keyFile);
  if (verify->parsed()) return Verify(source, keyFile, keysDir);
  if (tryCommand->parsed()) {
    if (failAt >= 0) tryOptions.failAt = failAt;
    return Try(tryOptions);
  }
  // PatchedJSON applies `change` to the target's text and returns the result. The target file
  // itself is left unchanged.
  if (patch->parsed()) return ShowChanged(target, operators::PatchedJSON(change, target, allowMissing), diff);
  if (merge->parsed()) return Merge(target, change, add, diff);
  return kCannotRead;
}

}  // namespace
}  // namespace kestrane::pack

int main(int argc, char** argv) {
  // A reader that has gone (a child, a closed socket) turns writes into failed writes.
  ::signal(SIGPIPE, SIG_IGN);
  // Any exception escaping Run exits 2, the same status as input that cannot be read.
  try {
    return kestrane::pack::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kestrane-pack: " << e.what() << std::endl;
    return 2;
  }
}
