#include "run/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/errors/caught.h"
#include "common/format/format.h"
#include "common/log/log.h"
#include "run/closing.h"
#include "common/os/error.h"

namespace kestrane::run {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&set, number);
  return set;
}

// The watcher thread and the two descriptors it waits on: the signals, and a wake-up that
// tells it to end.
class SignalWatcher {
 public:
  ~SignalWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      if (::write(wakeFd_, &one, sizeof(one)) != static_cast<ssize_t>(sizeof(one))) {
        thread_.detach();  // cannot be woken: it keeps its descriptors and ends with the process
        return;
      }
      thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  // Starts the thread once; `ignore` chooses the mode from now on.
  void Start(std::string_view context, bool ignore) {
    std::lock_guard lock(mu_);
    context_ = std::string(context);
    ignoring_ = ignore;
    if (started_) return;
    started_ = true;
    const sigset_t set = TerminationSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    if (signalFd_ < 0) return reportSetupFailure("signalfd");
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wakeFd_ < 0) return reportSetupFailure("eventfd");
    try {
      thread_ = std::thread([this] { watch(); });
    } catch (...) {
      log::Get().Error(context_, "KSIgnoreSignalsError", "Unable to start the signal watcher: %v", errors::CaughtValue());
    }
  }

 private:
  void reportSetupFailure(const char* call) {
    log::Get().Error(context_, "KSIgnoreSignalsError", "Unable to watch termination signals, %s: %s", call,
                     os::ErrnoText(errno));
  }

  std::string context() {
    std::lock_guard lock(mu_);
    return context_;
  }

  bool ignoring() {
    std::lock_guard lock(mu_);
    return ignoring_;
  }

  void watch() {
    try {
      pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          throw std::runtime_error(Sprintf("poll: %s", os::ErrnoText(errno)));
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        if (::read(signalFd_, &info, sizeof(info)) != static_cast<ssize_t>(sizeof(info))) continue;
        const int number = static_cast<int>(info.ssi_signo);
        if (!ignoring()) {
          log::Get().Info(context(), "Received %v before the installation started. Exiting", Signal{number});
          std::_Exit(128 + number);
        }
        log::Get().Info(context(), "Received %v. Ignore since installation in progress", Signal{number});
      }
    } catch (...) {
      const std::string failure = errors::CaughtValue();
      log::Get().Error(context(), failure, "Recovered Error : %v - Stack Trace : %s", failure, errors::CallStack());
    }
  }

  std::mutex mu_;
  std::string context_;
  bool started_ = false;
  bool ignoring_ = false;
  int signalFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
};

SignalWatcher& Watcher() {
  // The logger registry must outlive the watcher, which logs until it is joined at exit:
  // statics are destroyed in reverse order of construction, so touch the registry first.
  log::Get();
  static SignalWatcher watcher;
  return watcher;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EndOnTerminationSignals() {
  BlockTerminationSignals();
  Watcher().Start("main", /*ignore=*/false);
}

void IgnoreTerminationSignals(std::string_view context) {
  BlockTerminationSignals();
  Watcher().Start(context, /*ignore=*/true);
}

}  // namespace kestrane::run
