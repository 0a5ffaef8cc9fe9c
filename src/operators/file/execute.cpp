#include "operators/file/execute.h"

#include <poll.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/clock/clock.h"
#include "common/json/json_file.h"
#include "common/log/log.h"
#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"
#include "common/process/handover.h"
#include "common/process/run.h"
#include "files/path.h"

namespace kestrane::operators {
namespace {

// The configured time limit; one near the largest number stays a long wait instead of wrapping
// round to one that has already expired.
struct TimeLimit {
  std::int64_t seconds;
  clock::Duration duration;
};

TimeLimit ExecutionTimeout(std::int64_t configured) {
  const std::int64_t seconds = std::max<std::int64_t>(0, configured);
  return {seconds, clock::Seconds(seconds)};
}

process::Command InstallerCommand(std::string_view transactionID, const model::Operation& operation,
                                  const std::string& manifestPath) {
  const std::string path = files::JoinPath(manifestPath, operation.Name);
  log::Get().Info(transactionID, "Starting execution (%s) for manifest path : %s", path, manifestPath);
  process::Command command;
  // The child changes into its directory before the program is loaded, so a relative path
  // would be looked up from there.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  command.path = ec ? path : absolute.string();
  command.argv0 = path;
  command.args = operation.Arguments;
  log::Get().Info(transactionID, "Command existing CWD %s", command.dir);
  command.dir = manifestPath;
  log::Get().Info(transactionID, "Command new CWD %s", command.dir);
  return command;
}

void LogTails(std::string_view transactionID, const model::Operation& operation, const process::Captured& run) {
  if (!run.out.empty()) {
    log::Get().Error(transactionID, kExecuteOutputError, "Standard output of file %s ends with : %q", operation.Name,
                     run.out);
  }
  if (!run.err.empty()) {
    log::Get().Error(transactionID, kExecuteOutputError, "Standard error of file %s ends with : %q", operation.Name,
                     run.err);
  }
}

// Logs a failed installer's end and what it last wrote.
Error Failed(std::string_view transactionID, const model::Operation& operation, const process::Captured& run,
             Error err) {
  log::Get().Error(transactionID, kExecuteOutputError, "%s : Execution of file %s failed : %v", kExecuteOutputError,
                   operation.Name, err);
  LogTails(transactionID, operation, run);
  return err;
}

// The time-out: a vendor installer went on running, any other was killed.
Error TimedOut(std::string_view transactionID, const model::Operation& operation, const TimeLimit& timeout, bool vendor,
               const process::Captured& run) {
  const Error timedOut = Errorf("%s : Timeout of %d seconds Exceeded while executing file %s", kExecuteTimeoutError,
                                timeout.seconds, operation.Name);
  log::Get().Error(transactionID, kExecuteTimeoutError, "%v", timedOut);
  if (vendor) {
    log::Get().Info(transactionID, "The file %s of a vendor package goes on running after the time-out",
                    operation.Name);
    return nullptr;
  }
  log::Get().Info("", "Trying to kill the process of File %s using Kill Command", operation.Name);
  if (run.killErr) log::Get().Error("", kExecuteTimeoutError, "Failed to Kill Process, Error: %v", run.killErr);
  log::Get().Info("", "The file %s execeeded its runtime and hence was terminated forcefully", operation.Name);
  LogTails(transactionID, operation, run);
  return timedOut;
}

// Whether `fd` holds bytes to read now.
bool HasOutput(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// What the exchange hands over: the response, or why there is none.
struct Received {
  plugin::Response response;
  Error err;
};

plugin::Request InstallRequest(const std::string& input) {
  plugin::Request request;
  request.Path = "/install";
  request.Headers["User-Agent"] = {"Kestrane"};
  request.Headers["Vorantium-Plugin-Message-Type"] = {"Execute"};
  request.Headers["Content-Type"] = {"text/plain"};
  request.Body = input;
  return request;
}

// Sends the "/install" request (when there is input) and reads one response, both called off by
// `stop`. An installer may answer and end without reading its request, and then the request
// meets a closed pipe or not depending on who ran first: its answer, already waiting, decides.
Received Exchange(int toStdin, int fromStdout, int stop, const std::string& input) {
  auto requests = std::make_shared<plugin::FdStream>(toStdin, false);
  requests->SetCancel(stop);
  auto responses = std::make_shared<plugin::FdStream>(fromStdout, false);
  responses->SetCancel(stop);
  plugin::ClientHTTP client(requests, responses);
  Received received;
  if (!input.empty()) {
    received.err = client.SendRequest(InstallRequest(input));
    if (received.err && !(plugin::IsPeerClosed(received.err) && HasOutput(fromStdout))) return received;
  }
  received.err = client.ReceiveResponse(received.response);
  return received;
}

// The talking mode's side of the run: the exchange, and the answered variables handed over when
// the answer decodes. Runs on the runner's helper thread, and owns what it uses.
Error Talk(int toStdin, int fromStdout, int cancel, const std::string& input,
           process::Handover<store::InstallVariables>& answered) {
  Received received = Exchange(toStdin, fromStdout, cancel, input);
  if (received.err) return received.err;
  store::PackageInstallationStatus decoded;
  if (Error err = HandleInstallResponse(received.response, &decoded)) return err;
  answered.Put(std::move(decoded.InstallationVariables));
  return nullptr;
}

}  // namespace

Error RunInstaller(process::Launcher& launcher, clock::Clock& clock, std::string_view transactionID,
                   const model::Operation& operation,
                   const std::string& manifestPath, store::PackageInstallationStatus* status,
                   std::int64_t timeoutSeconds) {
  const bool vendor = status != nullptr && status->Type == store::kVendorPackageType;
  const TimeLimit timeout = ExecutionTimeout(timeoutSeconds);
  // A platform installer that the action gives up on is killed, so that it cannot go on
  // changing the package's files after a rollback; a vendor installer goes on running.
  process::RunOptions options{.timeLimit = timeout.duration,
                              .maxOutput = kInstallerTailBytes,
                              .keep = process::Keep::kTail,
                              .end = process::End::kExit,
                              .atLimit = vendor ? process::AtLimit::kLeaveRunning : process::AtLimit::kKill,
                              .holdInput = true};
  auto answered = std::make_shared<process::Handover<store::InstallVariables>>();
  if (operation.ReadResult) {
    options.talk = [answered, input = operation.Input](int toStdin, int fromStdout, int cancel) {
      return Talk(toStdin, fromStdout, cancel, input, *answered);
    };
  }
  Result<process::Captured> run =
      process::Run(launcher, clock, InstallerCommand(transactionID, operation, manifestPath), options);
  if (!run.ok()) return operation.ReadResult ? run.error() : Errorf("ErrorFailedToStartCommand %+v", run.error());

  if (run->talked) {
    store::InstallVariables variables = answered->Take();
    if (status != nullptr) {
      for (auto& [name, value] : variables) status->InstallationVariables[name] = std::move(value);
    }
    log::Get().Debug(transactionID, "Waiting for Command to complete execution for operation : %+v ", operation);
  }
  if (run->talkErr) {
    if (!vendor) {
      log::Get().Info(transactionID, "Killing the process of File %s, which the action gives up on", operation.Name);
    }
    return Failed(transactionID, operation, *run, run->talkErr);
  }
  if (run->timedOut) return TimedOut(transactionID, operation, timeout, vendor, *run);
  if (Error err = run->status.Err()) return Failed(transactionID, operation, *run, std::move(err));
  return nullptr;
}

Error HandleInstallResponse(const plugin::Response& response, store::PackageInstallationStatus* status) {
  if (response.Status != 200 || response.Body.empty()) return nullptr;
  nlohmann::json body;
  Error err = json::DeserializerJSON{}.ReadString(&body, response.Body);
  store::InstallVariables variables;
  if (!err) err = store::JsonDecode(body, variables);
  if (err) return Errorf("%s : Failed to Decode Response with Error : %v", "KSExecuteHandleResponseError", err);
  if (status == nullptr) return nullptr;
  for (auto& [name, value] : variables) status->InstallationVariables[name] = std::move(value);
  return nullptr;
}

}  // namespace kestrane::operators
