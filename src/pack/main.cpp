// kestrane-pack: the package author's tool. It lints, builds and tries packages with the
// installer's own modules, so that what it accepts the installer accepts.
#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "common/log/config.h"
#include "common/log/log.h"
#include "pack/lint.h"
#include "pack/package.h"

namespace kestrane::pack {
namespace {

// Exit statuses: what the command was asked to check failed, or its input could not be read.
constexpr int kFailed = 1;
constexpr int kCannotRead = 2;

int CannotRead(const Error& err) {
  std::cerr << "kestrane-pack: " << err.Text() << std::endl;
  return kCannotRead;
}

// The installer's modules log as they work; the tool reports through its own output, and
// their lines go to standard error only when asked for.
void QuietLogging(bool verbose) {
  log::Config config;
  config.Destination = verbose ? log::kStderr : log::kDiscard;
  config.LogLevel = verbose ? log::kDebug : log::kOff;
  log::Update(config).second.Ignore();
}

int Lint(const std::string& source, bool json) {
  Result<PackageDir> package = PackageDir::Open(source);
  if (!package.ok()) return CannotRead(package.error());
  Result<LintReport> report = LintPackage(package->Dir());
  if (!report.ok()) return CannotRead(report.error());
  std::cout << (json ? report->ToJson() : report->Text()) << std::flush;
  return report->Count(Severity::kError) > 0 ? kFailed : 0;
}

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
  lint->footer("Exit status: 0 no errors (warnings allowed), 1 errors, 2 the package cannot be read.");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kCannotRead;
  }
  QuietLogging(verbose);
  if (lint->parsed()) return Lint(source, json);
  return kCannotRead;
}

}  // namespace
}  // namespace kestrane::pack

int main(int argc, char** argv) {
  try {
    return kestrane::pack::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "kestrane-pack: " << e.what() << std::endl;
    return 2;
  }
}
