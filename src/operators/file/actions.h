// The actions of the File operator. Add and Rename are plain functions; Execute and Download,
// which start installers and reach the network, are the FileActions seam: the program entry
// makes the program's own (main/wiring.cpp), and a test derives from FileActionsWrapper and
// overrides the one it stands in for.
//
// Add and Rename live here, Execute in execute.h, Download and WebFunction in
// download_action.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "model/manifest.h"
#include "common/process/launcher.h"
#include "settings/run_values.h"
#include "store/records.h"

namespace kestrane::operators {

// Where an operation's `name` lies on the endpoint: `agentRoot`/InstallationPath/`name`.
std::string InstalledPath(const std::string& agentRoot, const model::Operation& operation, const std::string& name);

// Copies `manifestPath`/Name to InstalledPath(Name), creating the missing directories first.
// A Name that ends in a separator only creates the directory. Failures are
// "FileSystem | Diskfull | ..." texts.
Error AddAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation,
                const std::string& manifestPath);

// Renames InstalledPath(Name) to InstalledPath(NewFileName).
Error RenameAction(std::string_view transactionID, const std::string& agentRoot, const model::Operation& operation);

// The actions that start installers and reach the network.
class FileActions {
 public:
  virtual ~FileActions() = default;

  // Runs `manifestPath`/Name as an installer (RunInstaller, execute.h) within `timeoutSeconds`.
  // `status` is the package's record that manifest processing holds (null when there is none);
  // the installer's variables are added to it.
  virtual Error Execute(std::string_view transactionID, const model::Operation& operation,
                        const std::string& manifestPath, store::PackageInstallationStatus* status,
                        std::int64_t timeoutSeconds) = 0;

  // Downloads a file or calls a web function (actions "Download" and "WebFunction") for the run
  // `run` (DownloadAction, download_action.h).
  virtual Error Download(std::string_view transactionID, const settings::RunValues& run,
                         const model::Operation& operation) = 0;
};

// The program's own: installers started by `launcher`, which must outlive it; downloads over
// HTTPS.
class ProgramFileActions final : public FileActions {
 public:
  ProgramFileActions(process::Launcher& launcher, clock::Clock& clock) : launcher_(launcher), clock_(clock) {}

  Error Execute(std::string_view transactionID, const model::Operation& operation, const std::string& manifestPath,
                store::PackageInstallationStatus* status, std::int64_t timeoutSeconds) override;
  Error Download(std::string_view transactionID, const settings::RunValues& run,
                 const model::Operation& operation) override;

 private:
  process::Launcher& launcher_;
  clock::Clock& clock_;
};

// Forwards every call to `target`, which must outlive it.
class FileActionsWrapper : public FileActions {
 public:
  explicit FileActionsWrapper(FileActions& target) : target_(target) {}

  Error Execute(std::string_view transactionID, const model::Operation& operation, const std::string& manifestPath,
                store::PackageInstallationStatus* status, std::int64_t timeoutSeconds) override {
    return target_.Execute(transactionID, operation, manifestPath, status, timeoutSeconds);
  }
  Error Download(std::string_view transactionID, const settings::RunValues& run,
                 const model::Operation& operation) override {
    return target_.Download(transactionID, run, operation);
  }

 private:
  FileActions& target_;
};

}  // namespace kestrane::operators
