#include "operators/file/execute.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "common/json/json_file.h"
#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"
#include "common/os/fd.h"
#include "common/process/drain.h"
#include "common/process/handover.h"
#include "files/command.h"
#include "files/path.h"
#include "settings/config.h"

namespace kestrane::operators {
namespace {

// Once the installer has ended or been given up on, at most this much of what is already in its
// pipes still goes into the tails that are logged; the rest is read and dropped.
constexpr std::size_t kFinalReadBytes = std::size_t{1} << 20;

// The configured time limit; one near the largest number stays a long wait instead of wrapping
// round to one that has already expired.
struct TimeLimit {
  std::int64_t seconds;
  clock::Duration duration;
};

TimeLimit ExecutionTimeout() {
  const std::int64_t seconds = std::max<std::int64_t>(0, settings::Current().FileExecutionTimeoutInSeconds);
  return {seconds, clock::Seconds(seconds)};
}

// The last kInstallerTailBytes of an output stream.
class Tail {
 public:
  void Append(const char* data, std::size_t size) {
    if (size >= kInstallerTailBytes) {
      bytes_.assign(data + size - kInstallerTailBytes, kInstallerTailBytes);
      return;
    }
    bytes_.append(data, size);
    if (bytes_.size() > kInstallerTailBytes) bytes_.erase(0, bytes_.size() - kInstallerTailBytes);
  }
  std::string& Bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Calls off the helper threads of one action: once raised, the read end polls as hung up.
// Shared with the helpers, which may outlive the action.
class StopSignal {
 public:
  Error Open() {
    Result<os::PipeEnds> ends = os::MakePipe();
    if (!ends.ok()) return ends.error();
    ends_ = std::move(*ends);
    return nullptr;
  }
  int fd() const { return ends_.read.get(); }
  void Raise() { ends_.write.Close(); }

 private:
  os::PipeEnds ends_;
};

using Tails = std::vector<std::string>;

bool AnyOpen(const std::vector<os::Fd>& fds) {
  return std::any_of(fds.begin(), fds.end(), [](const os::Fd& fd) { return fd.valid(); });
}

// Reads and drops what `fds` hold until every writer has closed them.
void DrainToTheEnd(std::vector<os::Fd>& fds) {
  std::vector<char> buffer(64 * 1024);
  while (AnyOpen(fds)) {
    std::vector<pollfd> polled;
    std::vector<os::Fd*> which;
    for (os::Fd& fd : fds) {
      if (!fd.valid()) continue;
      polled.push_back({fd.get(), POLLIN, 0});
      which.push_back(&fd);
    }
    if (::poll(polled.data(), polled.size(), -1) < 0 && errno != EINTR) return;
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (polled[k].revents == 0) continue;
      ssize_t n;
      do {
        n = ::read(which[k]->get(), buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) which[k]->Close();
    }
  }
}

// Reads each of `fds` as data comes, keeping the tail of each, until `stop` is raised or every
// stream has ended; then what is already there, up to kFinalReadBytes, is read and the tails go
// into `tails`. A stream that a writer still holds then (an installer left running, or a process
// it started with its output inherited) is handed to a drain that outlives this program, or read
// here to its end when there is none: the writers never die of a closed pipe nor block on a full
// one.
void Drain(std::vector<os::Fd> fds, const StopSignal& stop, process::Handover<Tails>& tails) {
  std::vector<Tail> kept(fds.size());
  std::vector<char> buffer(64 * 1024);
  const auto readOnce = [&](std::size_t i) -> std::size_t {
    ssize_t n;
    do {
      n = ::read(fds[i].get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      fds[i].Close();
      return 0;
    }
    kept[i].Append(buffer.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  };

  for (bool stopped = false; !stopped && AnyOpen(fds);) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!fds[i].valid()) continue;
      polled.push_back({fds[i].get(), POLLIN, 0});
      which.push_back(i);
    }
    polled.push_back({stop.fd(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors
    }
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (polled[k].revents != 0) readOnce(which[k]);
    }
    stopped = polled.back().revents != 0;
  }

  std::size_t budget = kFinalReadBytes;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    pollfd ready{fds[i].get(), POLLIN, 0};
    while (fds[i].valid() && budget > 0 && ::poll(&ready, 1, 0) > 0) budget -= std::min(budget, readOnce(i));
  }
  Tails out;
  for (Tail& tail : kept) out.push_back(std::move(tail.Bytes()));
  tails.Put(std::move(out));

  for (os::Fd& fd : fds) {
    if (fd.valid()) process::DrainElsewhere(fd).Ignore();  // on failure it stays open, for below
  }
  DrainToTheEnd(fds);
}

// Waits for the helper's result under the time-out; empty when the time-out came first. A
// time-out of zero has expired before anything can be delivered.
template <class T>
std::optional<T> TakeWithin(process::Handover<T>& slot, clock::Duration timeout) {
  if (timeout <= clock::Duration::zero()) return std::nullopt;
  return slot.TakeFor(timeout);
}

// One started installer, the waiter that reaps it and the helper threads that read from it. The
// waiter and the readers are detached and own what they use: an installer left running is still
// reaped when it ends, and its output is drained until it ends (see Drain).
class Installer {
 public:
  Installer() = default;
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;
  ~Installer() { Finish(); }

  // Prepares and starts `manifestPath`/Name with every standard stream on a pipe, and starts the
  // waiter for its end.
  Error Start(std::string_view transactionID, const model::Operation& operation, const std::string& manifestPath) {
    const std::string path = files::JoinPath(manifestPath, operation.Name);
    log::Get().Info(transactionID, "Starting execution (%s) for manifest path : %s", path, manifestPath);
    process::Command& prepared = command->prepared;
    // The child changes into its directory before the program is loaded, so a relative path
    // would be looked up from there.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    prepared.path = ec ? path : absolute.string();
    prepared.argv0 = path;
    prepared.args = operation.Arguments;
    log::Get().Info(transactionID, "Command existing CWD %s", prepared.dir);
    prepared.dir = manifestPath;
    log::Get().Info(transactionID, "Command new CWD %s", prepared.dir);
    prepared.out = process::Stream::Pipe();
    prepared.in = process::Stream::Pipe();
    prepared.err = process::Stream::Pipe();
    if (Error err = stop_->Open()) return err;
    if (Error err = files::StartCommand(*command)) return err;
    if (!command->child) return Errorf("start %s: no process was started", path);
    toStdin = command->child->TakeStdin();
    fromStdout = command->child->TakeStdout();
    fromStderr = command->child->TakeStderr();
    Result<std::shared_ptr<process::Handover<Error>>> waiter =
        process::StartDetached<Error>([wait = files::WaitCommand, command = command] { return wait(*command); });
    if (!waiter.ok()) {
      // Nothing could ever reap it in time.
      files::KillProcess(*command).Ignore();
      files::WaitCommand(*command).Ignore();
      return waiter.error();
    }
    ended_ = std::move(*waiter);
    return nullptr;
  }

  // Hands `fds` to a reader that keeps their tails for `into` (filled by Finish).
  void ReadOutput(std::vector<os::Fd> fds, std::vector<std::string*> into) {
    auto tails = std::make_shared<process::Handover<Tails>>();
    Error err = process::Detach([fds = std::move(fds), stop = stop_, tails]() mutable {
      Drain(std::move(fds), *stop, *tails);
    });
    if (err) tails->Put(Tails(into.size()));  // the streams closed with the reader that never ran
    drains_.push_back({std::move(tails), std::move(into)});
  }

  // Runs `work` on a detached helper thread that shares the stop signal.
  template <class F>
  Error InBackground(F&& work) {
    return process::Detach(std::forward<F>(work));
  }

  std::shared_ptr<StopSignal> Stop() const { return stop_; }

  // Waits up to `limit` for the installer's end; empty at the limit.
  std::optional<Error> TakeEnd(clock::Duration limit) { return TakeWithin(*ended_, limit); }

  // Closes the installer's input and calls off the readers, which fill the tails with what the
  // installer wrote so far and leave what it still writes to a drain. Called at the latest when
  // the action ends.
  void Finish() {
    toStdin.Close();
    stop_->Raise();
    for (auto& [tails, into] : drains_) {
      Tails got = tails->Take();
      for (std::size_t i = 0; i < into.size() && i < got.size(); ++i) *into[i] = std::move(got[i]);
    }
    drains_.clear();
  }

  std::shared_ptr<files::Command> command = std::make_shared<files::Command>();
  os::Fd toStdin, fromStdout, fromStderr;
  std::string outTail, errTail;  // filled by Finish

 private:
  struct PendingTails {
    std::shared_ptr<process::Handover<Tails>> tails;
    std::vector<std::string*> into;
  };
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<process::Handover<Error>> ended_;
  std::vector<PendingTails> drains_;
};

void LogTails(std::string_view transactionID, const model::Operation& operation, const Installer& installer) {
  if (!installer.outTail.empty()) {
    log::Get().Error(transactionID, kExecuteOutputError, "Standard output of file %s ends with : %q", operation.Name,
                     installer.outTail);
  }
  if (!installer.errTail.empty()) {
    log::Get().Error(transactionID, kExecuteOutputError, "Standard error of file %s ends with : %q", operation.Name,
                     installer.errTail);
  }
}

// Logs a failed installer's end and what it last wrote.
Error Failed(std::string_view transactionID, const model::Operation& operation, Installer& installer, Error err) {
  installer.Finish();
  log::Get().Error(transactionID, kExecuteOutputError, "%s : Execution of file %s failed : %v", kExecuteOutputError,
                   operation.Name, err);
  LogTails(transactionID, operation, installer);
  return err;
}

// The action ends without the installer's end, for `err`: a platform installer is killed, so that
// it cannot go on changing the package's files after a rollback; a vendor installer goes on
// running. Either is reaped by its waiter when it ends.
Error GiveUp(std::string_view transactionID, const model::Operation& operation, bool vendor, Installer& installer,
             Error err) {
  if (!vendor) {
    log::Get().Info(transactionID, "Killing the process of File %s, which the action gives up on", operation.Name);
    // Fails only when the installer has already ended.
    files::KillProcess(*installer.command).Ignore();
  }
  return Failed(transactionID, operation, installer, std::move(err));
}

// The time-out: a vendor installer goes on running, any other is killed.
Error TimedOut(std::string_view transactionID, const model::Operation& operation, const TimeLimit& timeout, bool vendor,
               Installer& installer) {
  const Error timedOut = Errorf("%s : Timeout of %d seconds Exceeded while executing file %s", kExecuteTimeoutError,
                                timeout.seconds, operation.Name);
  log::Get().Error(transactionID, kExecuteTimeoutError, "%v", timedOut);
  if (vendor) {
    log::Get().Info(transactionID, "The file %s of a vendor package goes on running after the time-out",
                    operation.Name);
    return nullptr;
  }
  log::Get().Info("", "Trying to kill the process of File %s using Kill Command", operation.Name);
  if (Error err = files::KillProcess(*installer.command)) {
    log::Get().Error("", kExecuteTimeoutError, "Failed to Kill Process, Error: %v", err);
  }
  log::Get().Info("", "The file %s execeeded its runtime and hence was terminated forcefully", operation.Name);
  installer.Finish();
  LogTails(transactionID, operation, installer);
  return timedOut;
}

// Waits for the installer's end under the time-out.
Error AwaitEnd(std::string_view transactionID, const model::Operation& operation, Installer& installer,
               const TimeLimit& timeout, bool vendor) {
  std::optional<Error> ended = installer.TakeEnd(timeout.duration);
  if (!ended) return TimedOut(transactionID, operation, timeout, vendor, installer);
  if (*ended) return Failed(transactionID, operation, installer, std::move(*ended));
  return nullptr;
}

Error RunPlain(std::string_view transactionID, const model::Operation& operation, const std::string& manifestPath,
               bool vendor) {
  Installer installer;
  if (Error err = installer.Start(transactionID, operation, manifestPath)) {
    return Errorf("ErrorFailedToStartCommand %+v", err);
  }
  std::vector<os::Fd> output;
  output.push_back(std::move(installer.fromStdout));
  output.push_back(std::move(installer.fromStderr));
  installer.ReadOutput(std::move(output), {&installer.outTail, &installer.errTail});
  return AwaitEnd(transactionID, operation, installer, ExecutionTimeout(), vendor);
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
  plugin::clientHTTP client(requests, responses);
  Received received;
  if (!input.empty()) {
    received.err = client.SendRequest(InstallRequest(input));
    if (received.err && !(plugin::IsPeerClosed(received.err) && HasOutput(fromStdout))) return received;
  }
  received.err = client.ReceiveResponse(received.response);
  return received;
}

Error RunTalking(std::string_view transactionID, const model::Operation& operation, const std::string& manifestPath,
                 store::PackageInstallationStatus* status, bool vendor) {
  Installer installer;
  if (Error err = installer.Start(transactionID, operation, manifestPath)) return err;
  std::vector<os::Fd> errors;
  errors.push_back(std::move(installer.fromStderr));
  installer.ReadOutput(std::move(errors), {&installer.errTail});

  // The whole exchange runs on a helper under one time-out: a request that the installer does not
  // read holds the helper, not the action. Afterwards the helper closes the installer's input and
  // reads its output to the end.
  const TimeLimit timeout = ExecutionTimeout();
  auto slot = std::make_shared<process::Handover<Received>>();
  Error started = installer.InBackground([slot, stop = installer.Stop(), in = std::move(installer.toStdin),
                                          out = std::move(installer.fromStdout), input = operation.Input]() mutable {
    slot->Put(Exchange(in.get(), out.get(), stop->fd(), input));
    in.Close();
    process::Handover<Tails> dropped;
    std::vector<os::Fd> rest;
    rest.push_back(std::move(out));
    Drain(std::move(rest), *stop, dropped);
  });
  if (started) return GiveUp(transactionID, operation, vendor, installer, started);

  std::optional<Received> received = TakeWithin(*slot, timeout.duration);
  if (!received) return TimedOut(transactionID, operation, timeout, vendor, installer);
  if (received->err) return GiveUp(transactionID, operation, vendor, installer, received->err);
  if (Error err = HandleInstallResponse(received->response, status)) {
    return GiveUp(transactionID, operation, vendor, installer, err);
  }

  log::Get().Debug(transactionID, "Waiting for Command to complete execution for operation : %+v ", operation);
  // The end is awaited under the time-out too: an installer that answers and never ends must not
  // hold the run for good.
  return AwaitEnd(transactionID, operation, installer, timeout, vendor);
}

}  // namespace

Error executeActionImpl(std::string_view transactionID, const model::Operation& operation,
                        const std::string& manifestPath, store::PackageInstallationStatus* status) {
  const bool vendor = status != nullptr && status->Type == store::kVendorPackageType;
  if (operation.ReadResult) return RunTalking(transactionID, operation, manifestPath, status, vendor);
  return RunPlain(transactionID, operation, manifestPath, vendor);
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
