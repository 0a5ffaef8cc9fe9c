#include "common/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/os/error.h"
#include "common/process/handover.h"

namespace kestrane::process {
namespace {

// Reads both streams as data arrives until both have ended, so that a child that fills one
// pipe while we wait on the other cannot stall.
void Collect(Fd out, Fd err, std::size_t limit, Captured& captured) {
  Fd* fds[2] = {&out, &err};
  std::string* into[2] = {&captured.out, &captured.err};
  for (;;) {
    pollfd polled[2];
    int mapping[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]->valid()) continue;
      polled[count] = pollfd{fds[i]->get(), POLLIN, 0};
      mapping[count++] = i;
    }
    if (count == 0) return;
    if (::poll(polled, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const int i = mapping[k];
      Result<bool> more = fds[i]->AppendSome(*into[i], limit, captured.truncated);
      if (!more.ok() || !*more) fds[i]->Close();
    }
  }
}

// A temporary file for a child's output, removed when this goes.
class OutputFile {
 public:
  static Result<OutputFile> Create() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kestrane-output-XXXXXX";
    os::Fd fd(::mkstemp(pattern.data()));
    if (!fd.valid()) return os::NewPathError("create temporary file", pattern, errno);
    return OutputFile(std::move(pattern));
  }
  OutputFile(OutputFile&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }

  // The first `limit` bytes; `truncated` tells whether there were more.
  void ReadInto(std::string& into, std::size_t limit, bool& truncated) const {
    os::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return;
    for (;;) {
      Result<bool> more = fd.AppendSome(into, limit, truncated);
      if (!more.ok() || !*more || truncated) return;
    }
  }

 private:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

Error Captured::Err() const {
  if (timedOut) return Errorf("time limit of %v exceeded: %s", timeLimit, status.Text());
  return status.Err();
}

Result<Captured> Run(Command command, const RunLimits& limits) {
  std::optional<OutputFile> file;
  if (limits.capture == Capture::kFile) {
    Result<OutputFile> created = OutputFile::Create();
    if (!created.ok()) return created.error();
    file.emplace(std::move(*created));
    command.out = Stream::File(file->Path(), /*append=*/true);
    command.err = Stream::File(file->Path(), /*append=*/true);
  } else {
    command.out = Stream::Pipe();
    command.err = Stream::Pipe();
  }
  if (command.in.kind == Stream::Kind::kInherit) command.in = Stream::Null();
  command.newProcessGroup = true;
  Result<std::shared_ptr<Child>> started = Child::Start(command);
  if (!started.ok()) return started.error();
  std::shared_ptr<Child> child = *started;

  // The waiter reads both streams and reaps the child; it owns its share of the child and of
  // the slot, so a waiter left behind after a kill that did not take reaches nothing gone.
  Result<std::shared_ptr<Handover<Captured>>> waiter = StartDetached<Captured>(
      [child, limit = limits.maxOutput, out = child->TakeStdout(), err = child->TakeStderr()]() mutable {
        Captured captured;
        Collect(std::move(out), std::move(err), limit, captured);
        Result<ExitStatus> status = child->Wait();
        // A failed wait cannot say how the child ended; report it as killed rather than as a
        // success.
        captured.status = status.ok() ? *status : ExitStatus{0, SIGKILL};
        return captured;
      });
  if (!waiter.ok()) {
    child->KillGroup().Ignore();
    child->Wait().error().Ignore();
    return Errorf("start %s: %v", command.path, waiter.error());
  }
  Handover<Captured>& slot = **waiter;

  Captured captured;
  if (limits.timeLimit <= std::chrono::nanoseconds::zero()) {
    captured = slot.Take();
  } else if (std::optional<Captured> done = slot.TakeFor(limits.timeLimit)) {
    captured = std::move(*done);
  } else {
    child->KillGroup().Ignore();  // fails only when the group has already gone
    if (std::optional<Captured> late = slot.TakeFor(limits.killGrace)) captured = std::move(*late);
    captured.status = ExitStatus{0, SIGKILL};
    captured.timedOut = true;
    captured.timeLimit = limits.timeLimit;
  }
  if (file) file->ReadInto(captured.out, limits.maxOutput, captured.truncated);
  return captured;
}

}  // namespace kestrane::process
