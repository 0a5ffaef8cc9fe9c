// The Execute action of the File operator: runs an executable that the package carries (its
// installer or a script) in the package directory under the configured time limit, and in
// the talking mode exchanges one "/install" request and response with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/plugin/protocol.h"
#include "common/process/launcher.h"
#include "model/manifest.h"
#include "store/records.h"

namespace kestrane::operators {

// The error code of a time-out and of the installer-output lines.
inline constexpr std::string_view kExecuteTimeoutError = "KSExecuteTimeoutError";
inline constexpr std::string_view kExecuteOutputError = "KSExecuteOutputError";

// How much of each output stream of an installer is kept for the log.
inline constexpr std::size_t kInstallerTailBytes = 4096;

// Runs `manifestPath`/Name with the operation's Arguments (no shell; argv[0] is the path) in
// `manifestPath`, with this program's environment, through process::Run with the children
// started by `launcher`. The wait is limited to `timeoutSeconds` (the configuration's
// FileExecutionTimeoutInSeconds; a negative one is zero).
//
// Plain mode (ReadResult false): the installer's output is read as it comes and the last
// kInstallerTailBytes of each stream are logged at ERROR when it fails or is killed. Its standard
// input is a pipe that stays open, and empty, until the action ends. Fails with
// "ErrorFailedToStartCommand ..." when it cannot start, with the wait error ("exit status 1",
// "signal: killed") when it fails.
//
// Talking mode (ReadResult true): the operation's Input, when not empty, goes to the
// installer's standard input as an "/install" request of the plugin protocol; its response,
// when it has status 200 and a body, is a JSON object of texts merged into
// `status`->InstallationVariables (when `status` is not null), and the action then waits for
// the installer's end. The request and the response share one time limit, and the end has
// another. Start, send and receive errors are returned unchanged, but a request that meets the
// closed input of an installer that has already answered (it never read the request) gives way
// to that answer. An undecodable body is a "KSExecuteHandleResponseError" error, returned
// without waiting for the installer. An installer that the action gives up on (its request or
// its answer failed) is killed, unless it is a "package-vendor" one.
//
// At the time limit a "package-vendor" installer is left running and the action succeeds;
// any other is killed (itself only) and the action fails with
// "KSExecuteTimeoutError : Timeout of <n> seconds Exceeded while executing file <Name>". A
// time limit too large for the clock is the longest wait there is.
//
// Every installer is reaped when it ends, also one left running, and its output is read (and
// dropped) for as long as anything writes to it and this program runs: neither it nor a process
// it started with its output is blocked by a full pipe or killed by a closed one. Never throws
// for a failure of the installer; the File operator guards against anything else.
Error RunInstaller(process::Launcher& launcher, clock::Clock& clock, std::string_view transactionID,
                   const model::Operation& operation,
                   const std::string& manifestPath, store::PackageInstallationStatus* status,
                   std::int64_t timeoutSeconds);

// The talking mode's handling of an installer's response: a response with status 200 and a
// body holds a JSON object of texts, whose members replace or join those of
// `status`->InstallationVariables (nothing changes when `status` is null). Any other status,
// or no body, changes nothing. A body that is not such an object is a
// "KSExecuteHandleResponseError", and `status` is left as it was.
Error HandleInstallResponse(const plugin::Response& response, store::PackageInstallationStatus* status);

}  // namespace kestrane::operators
