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
#include <thread>
#include <vector>

#include "common/json/json_file.h"
#include "common/log/log.h"
#include "common/plugin/protocol.h"
#include "common/plugin/stream.h"
#include "common/os/fd.h"
#include "common/process/handover.h"
#include "files/command.h"
#include "files/path.h"
#include "settings/config.h"

namespace kestrane::operators {
namespace {

using Seconds = std::chrono::seconds;

// Once the installer has ended or been given up on, at most this much of what is left in its
// pipes is still read: a grandchild that holds them open and keeps writing must not hold the
// action.
constexpr std::size_t kFinalReadBytes = std::size_t{1} << 20;

// A request that the installer does not take is a write error after the time-out, but never
// sooner than this, so that a time-out of zero still lets a request through to a reader.
constexpr Seconds kMinimumSendTime{1};

Seconds ExecutionTimeout() {
  return Seconds(std::max<std::int64_t>(0, settings::Current().FileExecutionTimeoutInSeconds));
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

// Reads each of `fds` until it ends, or until `stop` is raised and then only what is left in
// it, and returns the tail of each. The descriptors stay open: their owner closes them.
std::vector<std::string> DrainTails(const std::vector<int>& fds, int stop) {
  std::vector<Tail> tails(fds.size());
  std::vector<bool> open(fds.size(), true);
  std::vector<char> buffer(64 * 1024);
  const auto readOnce = [&](std::size_t i) -> std::size_t {
    ssize_t n;
    do {
      n = ::read(fds[i], buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      open[i] = false;
      return 0;
    }
    tails[i].Append(buffer.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  };

  for (bool stopped = false; !stopped && std::find(open.begin(), open.end(), true) != open.end();) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!open[i]) continue;
      polled.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    polled.push_back({stop, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t k = 0; k < which.size(); ++k) {
      if (polled[k].revents != 0) readOnce(which[k]);
    }
    stopped = polled.back().revents != 0;
  }

  std::size_t budget = kFinalReadBytes;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    pollfd ready{fds[i], POLLIN, 0};
    while (open[i] && budget > 0 && ::poll(&ready, 1, 0) > 0) budget -= std::min(budget, readOnce(i));
  }
  std::vector<std::string> out;
  for (Tail& tail : tails) out.push_back(std::move(tail.Bytes()));
  return out;
}

// One started installer and the helper threads that read from it. However the action ends,
// Finish (at the latest the destructor) closes this program's ends of the pipes in order,
// standard input, output, error, after calling off and joining the helpers that read them.
class Installer {
 public:
  Installer() = default;
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;
  ~Installer() { Finish(); }

  // Prepares and starts `manifestPath`/Name with every standard stream on a pipe.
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
    if (Error err = stop.Open()) return err;
    if (Error err = files::StartCommand(*command)) return err;
    if (!command->child) return Errorf("start %s: no process was started", path);
    toStdin = command->child->TakeStdin();
    fromStdout = command->child->TakeStdout();
    fromStderr = command->child->TakeStderr();
    return nullptr;
  }

  // Reads `fds` in a helper thread until the end or Finish, keeping their tails.
  void DrainInBackground(std::vector<int> fds, std::vector<std::string*> into) {
    readers_.emplace_back([fds = std::move(fds), into = std::move(into), stopFd = stop.fd()] {
      std::vector<std::string> tails = DrainTails(fds, stopFd);
      for (std::size_t i = 0; i < into.size(); ++i) *into[i] = std::move(tails[i]);
    });
  }

  template <class F>
  void InBackground(F&& work) {
    readers_.emplace_back(std::forward<F>(work));
  }

  void Finish() {
    toStdin.Close();
    stop.Raise();
    for (std::thread& reader : readers_) {
      if (reader.joinable()) reader.join();
    }
    fromStdout.Close();
    fromStderr.Close();
  }

  std::shared_ptr<files::Command> command = std::make_shared<files::Command>();
  os::Fd toStdin, fromStdout, fromStderr;
  StopSignal stop;
  std::string outTail, errTail;  // written by the readers, read after Finish

 private:
  std::vector<std::thread> readers_;
};

// Waits for the helper's result under the time-out; empty when the time-out came first. A
// time-out of zero has expired before anything can be delivered.
template <class T>
std::optional<T> TakeWithin(process::Handover<T>& slot, Seconds timeout) {
  if (timeout <= Seconds::zero()) return std::nullopt;
  return slot.TakeFor(timeout);
}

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

// The time-out: a vendor installer goes on running, any other is killed.
Error TimedOut(std::string_view transactionID, const model::Operation& operation, Seconds timeout, bool vendor,
               Installer& installer) {
  const Error timedOut = Errorf("%s : Timeout of %d seconds Exceeded while executing file %s", kExecuteTimeoutError,
                                timeout.count(), operation.Name);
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

// Waits for the installer's end under the time-out. The waiter may outlive the action (a vendor
// installer left running): it shares what it uses and delivers into a slot that nobody may read
// any more.
Error AwaitEnd(std::string_view transactionID, const model::Operation& operation, Installer& installer,
               Seconds timeout, bool vendor) {
  Result<std::shared_ptr<process::Handover<Error>>> waiter =
      process::StartDetached<Error>([wait = files::WaitCommand, command = installer.command] { return wait(*command); });
  if (!waiter.ok()) {
    files::KillProcess(*installer.command).Ignore();  // nothing could ever reap it in time
    return Failed(transactionID, operation, installer, waiter.error());
  }
  std::optional<Error> ended = TakeWithin(**waiter, timeout);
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
  // Read as it comes, so that an installer that writes more than a pipe holds cannot block.
  installer.DrainInBackground({installer.fromStdout.get(), installer.fromStderr.get()}, {&installer.outTail, &installer.errTail});

  return AwaitEnd(transactionID, operation, installer, ExecutionTimeout(), vendor);
}

// Whether `fd` holds bytes to read now.
bool HasOutput(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

// What the receiver hands over: the response, or why there is none.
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

Error RunTalking(std::string_view transactionID, const model::Operation& operation, const std::string& manifestPath,
                 store::PackageInstallationStatus* status, bool vendor) {
  Installer installer;
  if (Error err = installer.Start(transactionID, operation, manifestPath)) return err;
  installer.DrainInBackground({installer.fromStderr.get()}, {&installer.errTail});

  const Seconds timeout = ExecutionTimeout();
  auto requests = std::make_shared<plugin::FdStream>(installer.toStdin.get(), false);
  requests->SetDeadline(plugin::DeadlineAfter(std::max(timeout, kMinimumSendTime)));
  auto responses = std::make_shared<plugin::FdStream>(installer.fromStdout.get(), false);
  responses->SetCancel(installer.stop.fd());
  auto client = std::make_shared<plugin::clientHTTP>(requests, responses);
  if (!operation.Input.empty()) {
    Error err = client->SendRequest(InstallRequest(operation.Input));
    // An installer may answer and end without reading its request, and then the request meets
    // a closed pipe or not depending on who ran first: its answer, already waiting, decides.
    if (err && !(plugin::IsPeerClosed(err) && HasOutput(installer.fromStdout.get()))) return err;
  }

  auto slot = std::make_shared<process::Handover<Received>>();
  installer.InBackground([client, slot, outFd = installer.fromStdout.get(), stopFd = installer.stop.fd()] {
    Received received;
    received.err = client->ReceiveResponse(received.response);
    const bool answered = !received.err;
    slot->Put(std::move(received));
    // What follows the answer is read and dropped, so that the installer cannot block on a
    // full pipe while the action waits for its end.
    if (answered) DrainTails({outFd}, stopFd);
  });

  std::optional<Received> received = TakeWithin(*slot, timeout);
  if (!received) return TimedOut(transactionID, operation, timeout, vendor, installer);
  if (received->err) return received->err;
  if (Error err = HandleInstallResponse(received->response, status)) return err;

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
