/*
 * Runs one manifest version's package rows. It reads the installable rows in insertion order,
 * splits them into groups, and installs them in phases around the platform service, which is
 * stopped first, started again for vendor installers and stopped once more. Closing steps arranged
 * on a ClosingSteps run whichever way the phases end, the last arranged first: any vendor-phase
 * stop, then startOvandrelith, which marks the run complete and starts the service, then the done
 * message to the agent core. An exception from the phases or from the whole run is logged and
 * becomes a null error, so the caller sees success while the closing steps still run.
 */
#include "run/driver.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <memory>

#include "common/crash/crash_point.h"
#include "common/errors/caught.h"
#include "common/clock/clock.h"
#include "common/clock/retry.h"
#include "common/log/log.h"
#include "common/text/text.h"
#include "files/file_ops.h"
#include "files/path.h"
#include "model/manifest.h"
#include "operators/select.h"
#include "run/closing.h"
#include "run/install.h"
#include "run/profile_installer.h"
#include "run/signals.h"
#include "run/pipe/pipe.h"
#include "settings/run_values.h"
#include "store/retry.h"
#include "store/run_status.h"
#include "store/sqlite_service.h"
#include "store/session.h"

namespace kestrane::run {
namespace {

// The done message: 2 s after the run, and once more 2 s later when the agent core cannot be
// reached.
constexpr std::array<clock::Duration, 2> kDoneDialWaits = {std::chrono::seconds(2), std::chrono::seconds(2)};
// The closing start of the platform service: kStartAttempts attempts, one right after another.
constexpr std::array<clock::Duration, kStartAttempts> kStartWaits{};
// Waited once after the vendor-phase start of the platform service, before the first vendor
// package is installed.
constexpr std::chrono::seconds kVendorStartSettle{2};

constexpr std::string_view kStop = "Stop";
constexpr std::string_view kStart = "Start";

// The copy of the program's previous executable that a self-update leaves behind.
constexpr std::string_view kProgramDirName = "kestrane";
constexpr std::string_view kOldExecutableCopy = "platform-kestrane_bkp";

// "FAILURE" is never a package's outcome: processing writes it on the way and overwrites it
// when the package is finalised. A row still holding it belongs to a run that died in the
// middle of the package, often in its rollback, with the originals only in backup copies; it
// is taken again, like a failed installation, so that the next attempt finds those copies and
// puts them back.
constexpr std::array<std::string_view, 5> kInstallableStatuses = {
    store::kDownloadSuccess, store::kInstallFailure, store::kRestoreFailure, store::kUninstallFailure,
    store::kFailure};
// Profile packages of the manifest version are read with these statuses: downloaded rows and rows
// already installed.
constexpr std::array<std::string_view, 2> kProfileStatuses = {store::kDownloadSuccess, store::kInstallSuccess};
constexpr std::string_view kDownloadOperation = "Download";
// Package rows are taken in the order the agent core wrote them.
constexpr std::string_view kInsertionOrder = "rowid";

// The package groups of one run, each in database order.
struct Groups {
  // The non-vendor audit packages (kTypeLRP and kTypeSRP), installed right after the platform
  // service is stopped.
  PackageRecords stopRequired;
  // Every package whose type is none of the audit types.
  PackageRecords regular;
  // Packages of store::kVendorPackageType, installed while the platform service runs again.
  PackageRecords vendor;
};

// Two splits that each keep database order. For example, rows [A regular, B vendor, C LRP] give
// regular [A], vendor [B] and stopRequired [C].
Groups formGroups(const PackageRecords& records) {
  auto [regular, audit] = separateAuditPackage(records);
  auto [vendor, stopRequired] = separateVendorPackage(audit);
  return {std::move(stopRequired), std::move(regular), std::move(vendor)};
}

// The package phases of a run, after the closing steps are arranged on `closing`.
Error installGroups(const std::string& version, bool isV2, const Groups& groups, const std::string& context,
                    const settings::RunValues& run, PackageRunSteps& steps, engine::ProcessingSteps& processing,
                    clock::Clock& clock, ClosingSteps& closing) {
  operators::OperatorFactory& operators = processing.Operators();
  // A failed stop ends the run before any package is touched, and the closing start still runs.
  if (Error err = ManageDefaultServices(context, run, operators, kStop)) return err;
  KESTRANE_CRASH_POINT("run: platform service stopped");
  if (!groups.stopRequired.empty()) {
    if (Error err = handleStopRequiredPackages(groups.stopRequired, context, run, steps, processing)) return err;
  }
  // A V2 manifest goes through this phase even with no regular packages, because its profiles are
  // processed there.
  if (isV2 || !groups.regular.empty()) {
    if (Error err = handleAuditDiffAndProfiles(version, context, run, steps, processing, isV2, groups.regular)) {
      return err;
    }
  }
  // Other makers' installers may need the agent running; it is stopped again before the run
  // closes, so that the closing start finds it as every other run leaves it.
  if (isV2 || !groups.vendor.empty()) {
    // The outcome of the start is ignored, so vendor packages run whether or not the service came
    // up.
    ManageDefaultServices(context, run, operators, kStart).Ignore();
    clock.Sleep(kVendorStartSettle);
    // Arranged after the closing start, so it runs before it: the service is stopped, then started
    // again by startOvandrelith.
    closing.Arrange([context, &run, &operators] { ManageDefaultServices(context, run, operators, kStop).Ignore(); });
  }
  if (!groups.vendor.empty()) {
    if (Error err = handleStopRequiredPackages(groups.vendor, context, run, steps, processing)) return err;
  }
  // A V2 manifest gets a second profile pass after the vendor packages, with no packages to
  // install first.
  if (isV2) return handleAuditDiffAndProfiles(version, context, run, steps, processing, true, {});
  return nullptr;
}

Error runPackages(const std::string& version, std::string_view manifestTypeVersion, const std::string& context,
                  const settings::RunValues& run, PackageRunSteps& steps, pipe::AgentCorePipe& agentCore,
                  engine::ProcessingSteps& processing, clock::Clock& clock) {
  log::Log& logger = log::Get();
  IgnoreTerminationSignals(context);

  // The old copy sits at <agentRoot>/kestrane/platform-kestrane_bkp. A failure to remove it is
  // only logged, and the packages still run.
  const std::string oldCopy = files::JoinPath(files::JoinPath(run.agentRoot, kProgramDirName), kOldExecutableCopy);
  if (Error err = files::RemoveFile(context, oldCopy)) {
    logger.Error(context, "KSOldKSDeleteFileError", "Failed to delete old kestrane file. %+v", err);
  }

  Result<PackageRecords> records = GetPackagesToInstall(version, context);
  // A failed read returns before any closing step is arranged. The service was never stopped, so
  // nothing is started or reported.
  if (!records.ok()) return records.error();
  const Groups groups = formGroups(*records);

  // Runs last arranged first: startOvandrelith, then the done message.
  ClosingSteps closing(context, "KSProcessPackageError");
  // Arranged first so that it runs last, after the platform service has been started.
  closing.Arrange([context, &agentCore, &clock] { sendDoneToAgentCore(context, agentCore, clock); });
  closing.Arrange(
      [context, &run, &processing, &clock] { startOvandrelith(context, run, processing.Operators(), clock); });

  // The manifest type version is compared without regard to case.
  const bool isV2 = text::EqualFold(manifestTypeVersion, kManifestTypeV2);
  try {
    return installGroups(version, isV2, groups, context, run, steps, processing, clock, closing);
  } catch (...) {
    logger.Error(context, "KSProcessPackageError", "Recovered in startOvandrelith, panic : %v, trace : %v",
                 errors::CaughtValue(), errors::CallStack());
    // The failure is logged and the run is reported as a success. The closing steps run when
    // `closing` goes out of scope on the way out.
    return nullptr;
  }
}

}  // namespace

Error PackageRunSteps::InstallPackages(const PackageRecords& records, std::string_view context,
                                       const settings::RunValues& run, engine::ProcessingSteps& processing) {
  return run::InstallPackages(records, context, run, processing);
}

std::unique_ptr<ProfileInstaller> PackageRunSteps::NewProfileInstaller(const std::string& version,
                                                                       const settings::RunValues&,
                                                                       const PackageRecords&) {
  return NewUnavailableProfileInstaller(version);
}

Error ProcessPackage(std::string_view version, std::string_view manifestTypeVersion, std::string_view context,
                     const settings::RunValues& run, PackageRunSteps& steps, pipe::AgentCorePipe& agentCore,
                     engine::ProcessingSteps& processing, clock::Clock& clock) {
  // The lambdas arranged in runPackages capture the context by value, so each holds its own copy
  // of this text.
  const std::string contextText(context);
  try {
    return runPackages(std::string(version), manifestTypeVersion, contextText, run, steps, agentCore, processing,
                       clock);
  } catch (...) {
    log::Get().Error(contextText, "KSProcessProfileError",
                     "panic occured while proceesing packages panic : %v, trace : %v", errors::CaughtValue(), errors::CallStack());
    return nullptr;
  }
}

Result<PackageRecords> GetPackagesToInstall(std::string_view version, std::string_view context) {
  // Selects rows of `version` whose status is one of kInstallableStatuses and whose operation is
  // not Download, ordered by rowid.
  return store::ReadStatusRows<store::PackageInstallationStatus>(
      context, kInsertionOrder, "manifest_version = ? AND status IN (?) AND operation NOT IN (?)", version,
      kInstallableStatuses, kDownloadOperation);
}

Result<PackageRecords> GetProfilePackages(std::string_view version, std::string_view context) {
  return store::ReadStatusRows<store::PackageInstallationStatus>(context, kInsertionOrder,
                                                                 "manifest_version = ? AND status IN (?)", version,
                                                                 kProfileStatuses);
}

std::pair<PackageRecords, PackageRecords> separateAuditPackage(const PackageRecords& records) {
  std::pair<PackageRecords, PackageRecords> result;
  for (const store::PackageInstallationStatus& record : records) {
    // A row counts as audit when its type is the vendor type, LRP or SRP. Every other row goes to
    // the first list.
    const bool audit = record.Type == store::kVendorPackageType || record.Type == kTypeLRP || record.Type == kTypeSRP;
    (audit ? result.second : result.first).push_back(record);
  }
  return result;
}

std::pair<PackageRecords, PackageRecords> separateVendorPackage(const PackageRecords& records) {
  std::pair<PackageRecords, PackageRecords> result;
  for (const store::PackageInstallationStatus& record : records) {
    (record.Type == store::kVendorPackageType ? result.first : result.second).push_back(record);
  }
  return result;
}

Error ManageDefaultServices(std::string_view context, const settings::RunValues& run,
                            operators::OperatorFactory& operators, std::string_view action) {
  log::Log& logger = log::Get();
  // The list holds only the platform service, so the loop runs once and the error returned is that
  // service's.
  const std::array<std::string, 1> defaultServices = {run.platformServiceName};
  Error last;
  for (const std::string& name : defaultServices) {
    logger.Info(context, "DefaultServices : Performing %s operation on Service %s", action, name);
    model::Operation operation;
    operation.Type = "Service";
    operation.Action = std::string(action);
    operation.Name = name;
    store::PackageInstallationStatus status;
    std::unique_ptr<operators::Operator> service =
        operators.NewOperator("1.0", operation.Type, operation, std::string(), &status, nullptr, nullptr);
    last = service ? service->Process(context, run).err : Errorf("no operator for service %s", name);
    if (!last) continue;
    // A failed stop breaks off the loop, while a failed start is logged and the loop goes on. With
    // one service, both end it.
    if (action == kStop) {
      logger.Info(context, "Failed to stop service: %s. Aborting..", name);
      break;
    }
    logger.Error(context, "KSDefaultServicesError", "Failed to perform %s operation on service %s, Error: %v", action,
                 name, last);
  }
  // Any failure comes back prefixed with KSDefaultServicesError.
  if (last) return Errorf("%s : %v", "KSDefaultServicesError", last);
  return nullptr;
}

Error handleStopRequiredPackages(const PackageRecords& records, std::string_view context,
                                 const settings::RunValues& run, PackageRunSteps& steps,
                                 engine::ProcessingSteps& processing) {
  // An empty group installs nothing and succeeds.
  if (records.empty()) return nullptr;
  log::Get().Info(context, "Stopping vesk non-vendor services: %v for records %+v", run.platformServiceName, records);
  return steps.InstallPackages(records, context, run, processing);
}

Error handleAuditDiffAndProfiles(const std::string& version, std::string_view context, const settings::RunValues& run,
                                 PackageRunSteps& steps, engine::ProcessingSteps& processing, bool isV2,
                                 const PackageRecords& records) {
  log::Log& logger = log::Get();
  if (!records.empty()) {
    if (Error err = handleStopRequiredPackages(records, context, run, steps, processing)) {
      // Under V1 an install failure ends the phase. Under V2 it is logged and the profiles are
      // still processed.
      if (!isV2) return err;
      logger.Error(context, "KSProcessProfileError", "handle Stop Required Packages failed , Error: %+v", err);
    }
  }
  if (!isV2) return nullptr;

  Result<PackageRecords> profilePackages = GetProfilePackages(version, context);
  if (!profilePackages.ok()) {
    logger.Error(context, "KSProcessProfileError", "%s%v", "fail to fetch profile packages, Err ",
                 profilePackages.error());
    return profilePackages.error();
  }
  std::unique_ptr<ProfileInstaller> installer = steps.NewProfileInstaller(version, run, *profilePackages);
  // A missing installer counts as a profile failure.
  Error err = installer ? installer->ProcessProfile(context) : Errorf("no profile installer");
  if (err) {
    logger.Error(context, "KSProcessProfileError", "%+v", err);
    return Errorf("Error Processing Profile, Error: %+v", err);
  }
  return nullptr;
}

void startOvandrelith(std::string_view context, const settings::RunValues& run, operators::OperatorFactory& operators,
                      clock::Clock& clock) {
  // Whatever happens to the run flag, the platform service must come back: without it nobody
  // can reach the agent.
  try {
    // A throw from marking the run complete is caught here, so the service start below is always
    // attempted.
    store::markRunComplete(context);
  } catch (...) {
    log::Get().Error(context, "KSProcessPackageError", "panic occured while marking the run complete panic : %v, trace : %v",
                     errors::CaughtValue(), errors::CallStack());
  }
  // kStartWaits holds only zero durations, so the start is retried with no pause between attempts.
  // The final error is dropped.
  clock::Retry(clock, kStartWaits, [&] {
    Error err = ManageDefaultServices(context, run, operators, kStart);
    if (err) log::Get().Error(context, "KSManageDefaultServiceError", "Error in starting vesk services: %v ", err);
    return err;
  }).Ignore();
}

void sendDoneToAgentCore(std::string_view context, pipe::AgentCorePipe& agentCore, clock::Clock& clock) {
  KESTRANE_CRASH_POINT("run: before the done message");
  std::unique_ptr<plugin::ProtocolClient> connection;
  // Dialling is retried following kDoneDialWaits, and `connection` is set only by a successful
  // dial.
  const Error unreachable = clock::Retry(clock, kDoneDialWaits, [&]() -> Error {
    Result<std::unique_ptr<plugin::ProtocolClient>> dialed = agentCore.Dial(context);
    if (!dialed.ok()) return dialed.error();
    connection = std::move(dialed).value();
    return nullptr;
  });
  // When the agent core stays unreachable, no message is sent and no error is returned, since this
  // runs as a closing step.
  if (unreachable) return;
  pipe::Client client(std::move(connection));
  if (client.SendDone(plugin::PluginInfo{}, context)) log::Get().Info(context, "done sent to agent core %v", clock.Now());
}

}  // namespace kestrane::run
