#include "common/process/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/os/error.h"
#include "common/process/drain.h"
#include "common/process/handover.h"

namespace kestrane::process {
namespace {

using Limit = std::optional<std::chrono::nanoseconds>;

// Once a child has ended (End::kExit), at most this much of what is already in its pipes still
// goes into the captured output; the rest is read and dropped.
constexpr std::size_t kFinalReadBytes = std::size_t{1} << 20;

// What a reader kept of its streams, in their order.
struct Output {
  std::vector<std::string> kept;
  bool truncated = false;
};

// The output streams of one child, read as data comes so that a child that fills one pipe
// while we wait on the other cannot stall. Keeps the head or the tail of each.
class Streams {
 public:
  Streams(std::vector<Fd> fds, std::size_t limit, Keep keep)
      : fds_(std::move(fds)), limit_(limit), keep_(keep), output_{std::vector<std::string>(fds_.size())} {}

  // Reads until every stream has ended, or until `cancel` (when not -1) polls ready.
  void ReadUntil(int cancel) {
    for (;;) {
      std::vector<pollfd> polled;
      std::vector<std::size_t> which;
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!fds_[i].valid()) continue;
        polled.push_back({fds_[i].get(), POLLIN, 0});
        which.push_back(i);
      }
      if (which.empty()) return;
      if (cancel >= 0) polled.push_back({cancel, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;  // cannot happen with valid descriptors
      }
      for (std::size_t k = 0; k < which.size(); ++k) {
        if (polled[k].revents != 0) ReadOnce(which[k]);
      }
      if (cancel >= 0 && polled.back().revents != 0) return;
    }
  }

  // Reads what the streams already hold, up to `budget` bytes in all.
  void ReadWhatIsThere(std::size_t budget) {
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      pollfd ready{fds_[i].get(), POLLIN, 0};
      while (fds_[i].valid() && budget > 0 && ::poll(&ready, 1, 0) > 0) budget -= std::min(budget, ReadOnce(i));
    }
  }

  // What was kept; from now on everything read is dropped.
  Output Take() {
    discard_ = true;
    return std::move(output_);
  }

  // A stream that a writer still holds (a child left running, or a process it started with its
  // output inherited) goes to a drain that outlives this program, or is read here to its end
  // when there is none: the writers never die of a closed pipe nor block on a full one.
  void DrainRest() {
    for (Fd& fd : fds_) {
      if (fd.valid()) DrainElsewhere(fd).Ignore();  // on failure it stays open, for below
    }
    discard_ = true;
    ReadUntil(-1);
  }

 private:
  // One read of stream `i`; closes it at its end. Returns the bytes read.
  std::size_t ReadOnce(std::size_t i) {
    ssize_t n;
    do {
      n = ::read(fds_[i].get(), buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      fds_[i].Close();
      return 0;
    }
    if (!discard_) Append(output_.kept[i], buffer_.data(), static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }

  void Append(std::string& kept, const char* data, std::size_t size) {
    if (keep_ == Keep::kHead) {
      const std::size_t room = limit_ - std::min(limit_, kept.size());
      if (size > room) output_.truncated = true;
      kept.append(data, std::min(size, room));
      return;
    }
    kept.append(data, size);
    if (kept.size() > limit_) {
      output_.truncated = true;
      kept.erase(0, kept.size() - limit_);
    }
  }

  std::vector<Fd> fds_;
  const std::size_t limit_;
  const Keep keep_;
  Output output_;
  bool discard_ = false;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

// Calls off the helper threads of one run: once raised, the read end polls as hung up. Shared
// with the helpers, which may outlive the run.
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

// Waits for the slot's value up to `limit` (through the clock); empty at the limit. A limit of
// zero or less has passed before anything can be delivered.
template <class T>
std::optional<T> TakeWithin(clock::Clock& clock, Handover<T>& slot, const Limit& limit) {
  if (!limit) return slot.Take();
  if (*limit <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return slot.TakeFor(clock, *limit);
}

Result<std::shared_ptr<Child>> Start(Launcher& launcher, const Command& command) {
  Result<std::shared_ptr<Child>> started = launcher.Start(command);
  if (started.ok() && !*started) return Errorf("start %s: no process was started", command.path);
  return started;
}

// A child that nothing could ever reap in time: killed and reaped here, before the run fails.
Error Abort(Child& child, const Command& command, Error why) {
  (command.newProcessGroup ? child.KillGroup() : child.Kill()).Ignore();
  child.Wait().error().Ignore();
  return Errorf("start %s: %v", command.path, why);
}

// The child at its time limit, or after its talk failed.
void Abandon(Child& child, AtLimit atLimit, Captured& captured) {
  switch (atLimit) {
    case AtLimit::kKillGroup:
      captured.killErr = child.KillGroup();
      return;
    case AtLimit::kKill:
      captured.killErr = child.Kill();
      return;
    case AtLimit::kLeaveRunning:
      captured.leftRunning = true;
      return;
  }
}

void TimedOut(const RunOptions& options, Captured& captured) {
  captured.timedOut = true;
  captured.timeLimit = options.timeLimit.value_or(std::chrono::nanoseconds::zero());
  if (!captured.leftRunning) captured.status = ExitStatus{0, SIGKILL};
}

void ConnectInput(Command& command, bool pipe) {
  if (pipe) command.in = Stream::Pipe();
  else if (command.in.kind == Stream::Kind::kInherit) command.in = Stream::Null();
}

// End::kOutputClosed: one waiter reads both streams to their end and then reaps the child.
Result<Captured> RunToOutputEnd(Launcher& launcher, clock::Clock& clock, Command command, const RunOptions& options) {
  std::optional<OutputFile> file;
  if (options.capture == Capture::kFile) {
    Result<OutputFile> created = OutputFile::Create();
    if (!created.ok()) return created.error();
    file.emplace(std::move(*created));
    command.out = Stream::File(file->Path(), /*append=*/true);
    command.err = Stream::File(file->Path(), /*append=*/true);
  } else {
    command.out = Stream::Pipe();
    command.err = Stream::Pipe();
  }
  ConnectInput(command, options.holdInput);
  command.newProcessGroup = options.atLimit == AtLimit::kKillGroup;
  Result<std::shared_ptr<Child>> started = Start(launcher, command);
  if (!started.ok()) return started.error();
  std::shared_ptr<Child> child = *started;
  Fd input = child->TakeStdin();  // held until the run returns

  // The waiter owns its share of the child and of the slot, so a waiter left behind after a
  // kill that did not take reaches nothing gone.
  std::vector<Fd> fds;
  fds.push_back(child->TakeStdout());
  fds.push_back(child->TakeStderr());
  Result<std::shared_ptr<Handover<Captured>>> waiter = StartDetached<Captured>(
      [child, streams = std::make_shared<Streams>(std::move(fds), options.maxOutput, options.keep)] {
        streams->ReadUntil(-1);
        Output output = streams->Take();
        Captured captured;
        captured.out = std::move(output.kept[0]);
        captured.err = std::move(output.kept[1]);
        captured.truncated = output.truncated;
        Result<ExitStatus> status = child->Wait();
        // A failed wait cannot say how the child ended; report it as killed rather than as a
        // success.
        captured.status = status.ok() ? *status : ExitStatus{0, SIGKILL};
        return captured;
      });
  if (!waiter.ok()) return Abort(*child, command, waiter.error());

  Captured captured;
  if (std::optional<Captured> done = TakeWithin(clock, **waiter, options.timeLimit)) {
    captured = std::move(*done);
  } else {
    Abandon(*child, options.atLimit, captured);
    if (!captured.leftRunning) {
      if (std::optional<Captured> late = (*waiter)->TakeFor(clock, options.killGrace)) captured = std::move(*late);
    }
    TimedOut(options, captured);
  }
  if (file) file->ReadInto(captured.out, options.maxOutput, captured.truncated);
  return captured;
}

// Starts a reader of `fds` that keeps what `options` say until `stop` is raised, then hands
// over what it kept and drains the rest. The slot holds empty output when no reader can start
// (the streams then close with it).
std::shared_ptr<Handover<Output>> StartReader(std::vector<Fd> fds, const RunOptions& options,
                                              const std::shared_ptr<StopSignal>& stop) {
  auto slot = std::make_shared<Handover<Output>>();
  const std::size_t count = fds.size();
  Error err = Detach([slot, stop, streams = std::make_shared<Streams>(std::move(fds), options.maxOutput, options.keep)] {
    streams->ReadUntil(stop->fd());
    streams->ReadWhatIsThere(kFinalReadBytes);
    slot->Put(streams->Take());
    streams->DrainRest();
  });
  if (err) slot->Put(Output{std::vector<std::string>(count)});
  return slot;
}

// Runs the talk on a helper, which then closes the child's input and reads its output to the
// end; the slot gets the talk's error.
Error StartTalk(const Talk& talk, Fd toStdin, Fd fromStdout, const std::shared_ptr<StopSignal>& stop,
                const std::shared_ptr<Handover<Error>>& said) {
  return Detach([talk, said, stop, in = std::move(toStdin), out = std::move(fromStdout)]() mutable {
    said->Put(talk(in.get(), out.get(), stop->fd()));
    in.Close();
    std::vector<Fd> rest;
    rest.push_back(std::move(out));
    Streams dropped(std::move(rest), 0, Keep::kHead);
    dropped.ReadUntil(stop->fd());
    dropped.DrainRest();
  });
}

// End::kExit: a waiter reaps the child; readers keep the output apart from it.
Result<Captured> RunToExit(Launcher& launcher, clock::Clock& clock, Command command, const RunOptions& options) {
  const bool talking = static_cast<bool>(options.talk);
  command.out = Stream::Pipe();
  command.err = Stream::Pipe();
  ConnectInput(command, options.holdInput || talking);
  command.newProcessGroup = options.atLimit == AtLimit::kKillGroup;
  auto stop = std::make_shared<StopSignal>();
  if (Error err = stop->Open()) return err;
  Result<std::shared_ptr<Child>> started = Start(launcher, command);
  if (!started.ok()) return started.error();
  std::shared_ptr<Child> child = *started;
  Fd toStdin = child->TakeStdin();
  Fd fromStdout = child->TakeStdout();

  Result<std::shared_ptr<Handover<ExitStatus>>> waiter = StartDetached<ExitStatus>([child] {
    Result<ExitStatus> status = child->Wait();
    return status.ok() ? *status : ExitStatus{0, SIGKILL};
  });
  if (!waiter.ok()) return Abort(*child, command, waiter.error());

  std::vector<Fd> capturedFds;
  if (!talking) capturedFds.push_back(std::move(fromStdout));
  capturedFds.push_back(child->TakeStderr());
  std::shared_ptr<Handover<Output>> output = StartReader(std::move(capturedFds), options, stop);

  Captured captured;
  bool waitForEnd = true;
  if (talking) {
    auto said = std::make_shared<Handover<Error>>();
    Error talk = StartTalk(options.talk, std::move(toStdin), std::move(fromStdout), stop, said);
    std::optional<Error> answered = talk ? std::optional<Error>(talk) : TakeWithin(clock, *said, options.timeLimit);
    if (!answered) {
      Abandon(*child, options.atLimit, captured);
      TimedOut(options, captured);
      waitForEnd = false;
    } else if (*answered) {
      captured.talkErr = std::move(*answered);
      Abandon(*child, options.atLimit, captured);
      waitForEnd = false;
    } else {
      captured.talked = true;
    }
  }
  if (waitForEnd) {
    if (std::optional<ExitStatus> end = TakeWithin(clock, **waiter, options.timeLimit)) {
      captured.status = *end;
    } else {
      Abandon(*child, options.atLimit, captured);
      TimedOut(options, captured);
    }
  }

  // The child's input closes, and the readers keep what is already there and leave the rest
  // to a drain.
  toStdin.Close();
  stop->Raise();
  Output kept = output->Take();
  if (!talking) captured.out = std::move(kept.kept.front());
  captured.err = std::move(kept.kept.back());
  captured.truncated = kept.truncated;
  return captured;
}

}  // namespace

Error Captured::Err() const {
  if (talkErr) return talkErr;
  if (timedOut) {
    return Errorf("time limit of %v exceeded: %s", timeLimit, leftRunning ? "left running" : status.Text());
  }
  return status.Err();
}

Result<Captured> Run(Launcher& launcher, clock::Clock& clock, Command command, const RunOptions& options) {
  if (options.end == End::kExit) return RunToExit(launcher, clock, std::move(command), options);
  return RunToOutputEnd(launcher, clock, std::move(command), options);
}

Result<Captured> Run(Command command, const RunOptions& options) {
  SpawnLauncher launcher;
  clock::SystemClock clock;
  return Run(launcher, clock, std::move(command), options);
}

}  // namespace kestrane::process
