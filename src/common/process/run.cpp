#include "common/process/run.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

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

}  // namespace

Error Captured::Err() const {
  if (timedOut) return Errorf("time limit of %v exceeded: %s", timeLimit, status.Text());
  return status.Err();
}

Result<Captured> Run(Command command, const RunLimits& limits) {
  command.out = Stream::Pipe();
  command.err = Stream::Pipe();
  if (command.in.kind == Stream::Kind::kInherit) command.in = Stream::Null();
  command.newProcessGroup = true;
  Result<std::shared_ptr<Child>> started = Child::Start(command);
  if (!started.ok()) return started.error();
  std::shared_ptr<Child> child = *started;

  auto slot = std::make_shared<Handover<Captured>>();
  try {
    std::thread waiter([child, slot, limit = limits.maxOutput, out = child->TakeStdout(),
                        err = child->TakeStderr()]() mutable {
      Captured captured;
      Collect(std::move(out), std::move(err), limit, captured);
      Result<ExitStatus> status = child->Wait();
      // A failed wait cannot say how the child ended; report it as killed rather than as a
      // success.
      captured.status = status.ok() ? *status : ExitStatus{0, SIGKILL};
      slot->Put(std::move(captured));
    });
    waiter.detach();
  } catch (const std::system_error& e) {
    child->KillGroup().Ignore();
    child->Wait().error().Ignore();
    return Errorf("start %s: no thread to wait for it: %s", command.path, e.what());
  }

  if (limits.timeLimit <= std::chrono::nanoseconds::zero()) return slot->Take();
  if (std::optional<Captured> done = slot->TakeFor(limits.timeLimit)) return std::move(*done);

  child->KillGroup().Ignore();  // fails only when the group has already gone
  Captured captured;
  if (std::optional<Captured> late = slot->TakeFor(limits.killGrace)) captured = std::move(*late);
  captured.status = ExitStatus{0, SIGKILL};
  captured.timedOut = true;
  captured.timeLimit = limits.timeLimit;
  return captured;
}

}  // namespace kestrane::process
