#include "startup/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "settings/version/metadata.h"
#include "startup/status_command.h"

namespace kestrane::startup {
namespace {

inline constexpr std::string_view kVersionCommand = "Version";
inline constexpr std::string_view kVersionUsage = "Binary Version Information";
inline constexpr std::string_view kStatusCommand = "Status";
inline constexpr std::string_view kStatusUsage =
    "What is installed, what failed and why: the status database, read without changing it";

// Standard output is closed after the version record so that a reader sees its end at once.
// Descriptor 1 then points at /dev/null, so that nothing opened later takes its number.
void CloseStdout() {
  std::cout.flush();
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  } else {
    ::close(STDOUT_FILENO);
  }
}

std::string Footer(const settings::version::Metadata& metadata) {
  return Sprintf("VERSION:\n   %s\n\nCOMPILED:\n   %v\n\nCOPYRIGHT:\n   %s",
                 metadata.StringFileInfo.ProductVersion, metadata.CompiledOn,
                 metadata.StringFileInfo.LegalCopyright);
}

// The Status command's options: parsed strictly, unlike the installation run's arguments.
CLI::App* AddStatusCommand(CLI::App& app, StatusOptions& options, std::string_view group) {
  CLI::App* command = app.add_subcommand(std::string(kStatusCommand), std::string(kStatusUsage));
  command->group(std::string(group));
  command->prefix_command(false);
  command->allow_extras(false);
  command->add_option("--agent-root", options.agentRoot, "Agent tree to look at (default: the parent of the program's directory)");
  command->add_option("--version", options.version, "Manifest version (default: the one in progress, else the latest)");
  command->add_option("--package", options.package, "Show one package in full");
  command->add_flag("--json", options.json, "One JSON document, for scripts");
  return command;
}

Result<int> Run(const Action& defaultAction, const std::vector<std::string>& args, clock::Clock& clock) {
  auto [metadata, metadataErr] = settings::version::GetMetadata();
  const std::string name = metadata.StringFileInfo.OriginalFilename;
  CLI::App app(metadata.StringFileInfo.FileDescription, name);
  app.set_help_flag("-h,--help", "show help");
  app.set_version_flag("-v,--version", Sprintf("%s version %s", name, metadata.StringFileInfo.ProductVersion),
                       "print the version");
  app.footer(Footer(metadata));
  app.failure_message(CLI::FailureMessage::help);
  // Everything from the first positional argument on belongs to the installation run; the
  // private key of argument 7, for one, starts with hyphens.
  app.prefix_command();
  app.require_subcommand(0, 1);

  CLI::App* versionCommand = app.add_subcommand(std::string(kVersionCommand), std::string(kVersionUsage));
  versionCommand->group(metadata.StringFileInfo.ProductName);
  StatusOptions statusOptions;
  CLI::App* statusCommand = AddStatusCommand(app, statusOptions, metadata.StringFileInfo.ProductName);
  CLI::App* helpCommand = app.add_subcommand("help", "Shows a list of commands or help for one command");
  helpCommand->alias("h");
  helpCommand->allow_extras();

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program path
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const bool status = args.size() > 1 && args[1] == kStatusCommand;
    if (status && e.get_exit_code() != 0) {
      // A script's mistake: said on standard error, with the status of an unreadable database.
      std::cerr << "Status: " << e.what() << "\n" << statusCommand->help() << std::flush;
      return kStatusUnreadable;
    }
    app.exit(e, std::cout, std::cout);
    if (e.get_exit_code() == 0) return 0;  // help or version shown
    return Errorf("%s", e.what());
  }

  if (versionCommand->parsed()) {
    Error err = metadataErr ? metadataErr : settings::version::WriteVersion(std::cout, metadata);
    CloseStdout();
    if (err) return err;
    return 0;
  }
  if (statusCommand->parsed()) {
    return RunStatus(statusOptions, args.empty() ? std::string() : args[0], clock, std::cout, std::cerr);
  }
  if (helpCommand->parsed()) {
    const std::vector<std::string> topics = helpCommand->remaining();
    CLI::App* topic = nullptr;
    if (!topics.empty() && topics.front() == kVersionCommand) topic = versionCommand;
    if (!topics.empty() && topics.front() == kStatusCommand) topic = statusCommand;
    // App::help() would describe the selected help command itself; ask the formatter.
    CLI::App* subject = topic ? topic : &app;
    std::cout << subject->get_formatter()->make_help(subject, subject->get_name(), CLI::AppFormatMode::Normal)
              << std::flush;
    return 0;
  }
  if (args.size() > 1 && !args[1].empty() && args[1][0] == '-') {
    const CLI::ExtrasError unknown({args[1]});
    app.exit(unknown, std::cout, std::cout);
    return Errorf("%s", unknown.what());
  }
  // Past the options everything is left over, in order.
  return defaultAction(std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
}

}  // namespace

Result<int> Create(const Action& defaultAction, const std::vector<std::string>& args, clock::Clock& clock) {
  try {
    return Run(defaultAction, args, clock);
  } catch (const std::exception& e) {
    return Errorf("command line: %s", e.what());
  } catch (...) {
    return Errorf("command line: unknown failure");
  }
}

}  // namespace kestrane::startup
