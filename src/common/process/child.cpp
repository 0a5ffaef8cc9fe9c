/*
 * Starts child processes with posix_spawn and tracks each one until it is reaped. Start checks the
 * command, turns each standard stream into spawn file actions, resets the signal state and hands
 * this program's pipe ends to the new Child. While it runs, keepOpen holds the child's copies of
 * those streams. Wait, Signal and KillGroup share mutex_, so no signal goes to a pid after it has
 * been reaped. waitMutex_ lets one thread wait at a time, and the stored status_ answers every
 * later Wait.
 */
#include "common/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/os/error.h"

// Passed to the child when the command sets no environment of its own.
extern char** environ;

namespace kestrane::process {
namespace {

// A descriptor that cannot collide with the three standard ones the child gets: when this
// program runs with a closed stdin, a new pipe could otherwise come out as descriptor 0.
Result<Fd> AboveStdio(Fd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  // F_DUPFD_CLOEXEC picks the lowest free number from 3 up and sets close-on-exec on the copy.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return os::NewSyscallError("fcntl", errno);
  return Fd(moved);
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Owns posix_spawn's two attribute objects for the length of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

// Prepares one standard stream: the child's descriptor `target` comes from `stream`; for a
// pipe, `parentEnd` receives this program's end; `keepOpen` holds what the child gets until
// the start is over.
Error ConnectStream(const Stream& stream, int target, SpawnSetup& setup, Fd& parentEnd,
                    std::vector<Fd>& keepOpen) {
  const bool input = target == STDIN_FILENO;
  switch (stream.kind) {
    case Stream::Kind::kInherit:
      return nullptr;
    case Stream::Kind::kNull: {
      const int rc = ::posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                        input ? O_RDONLY : O_WRONLY, 0);
      return rc == 0 ? nullptr : os::NewSyscallError("posix_spawn_file_actions_addopen", rc);
    }
    case Stream::Kind::kPipe: {
      Result<PipeEnds> pipe = MakePipe();
      if (!pipe.ok()) return pipe.error();
      // For stdin this program keeps the write end and the child gets the read end; for stdout and
      // stderr it is the reverse.
      Result<Fd> ours = AboveStdio(input ? std::move(pipe->write) : std::move(pipe->read));
      Result<Fd> theirs = AboveStdio(input ? std::move(pipe->read) : std::move(pipe->write));
      if (!ours.ok()) return ours.error();
      if (!theirs.ok()) return theirs.error();
      // AboveStdio makes the source number differ from target; dup2 onto the same number would
      // leave close-on-exec set and the stream would vanish at exec.
      const int rc = ::posix_spawn_file_actions_adddup2(&setup.actions, theirs->get(), target);
      if (rc != 0) return os::NewSyscallError("posix_spawn_file_actions_adddup2", rc);
      parentEnd = std::move(*ours);
      // keepOpen keeps the child's end open until posix_spawn has duplicated it into the child.
      keepOpen.push_back(std::move(*theirs));
      return nullptr;
    }
    case Stream::Kind::kFile: {
      if (HasNul(stream.path)) return Errorf("open %q: path contains a NUL byte", stream.path);
      // Output files are created with mode 0644 (before the umask) and are either appended to or
      // truncated.
      const int flags = input ? O_RDONLY : (O_WRONLY | O_CREAT | (stream.append ? O_APPEND : O_TRUNC));
      // O_CLOEXEC keeps this descriptor itself out of the child; only its dup2 copy on target
      // reaches it.
      Fd file(::open(stream.path.c_str(), flags | O_CLOEXEC, 0644));
      if (!file.valid()) return os::NewPathError("open", stream.path, errno);
      Result<Fd> theirs = AboveStdio(std::move(file));
      if (!theirs.ok()) return theirs.error();
      const int rc = ::posix_spawn_file_actions_adddup2(&setup.actions, theirs->get(), target);
      if (rc != 0) return os::NewSyscallError("posix_spawn_file_actions_adddup2", rc);
      keepOpen.push_back(std::move(*theirs));
      return nullptr;
    }
    case Stream::Kind::kDescriptor: {
      if (stream.fd < 0) return Errorf("no descriptor given");
      // The caller's descriptor is duplicated as given; Start takes no ownership of it.
      const int rc = ::posix_spawn_file_actions_adddup2(&setup.actions, stream.fd, target);
      return rc == 0 ? nullptr : os::NewSyscallError("posix_spawn_file_actions_adddup2", rc);
    }
  }
  // Reached only for a value outside the enumerators.
  return Errorf("unknown stream kind");
}

Error CheckCommand(const Command& command) {
  if (command.path.empty()) return Errorf("start: no executable given");
  // These strings go to C calls as NUL-terminated text, where an embedded NUL would silently cut
  // them short.
  if (HasNul(command.path) || HasNul(command.argv0) || HasNul(command.dir))
    return Errorf("start %q: path contains a NUL byte", command.path);
  for (const std::string& arg : command.args)
    if (HasNul(arg)) return Errorf("start %s: argument %q contains a NUL byte", command.path, arg);
  if (command.env) {
    for (const std::string& entry : *command.env)
      if (HasNul(entry)) return Errorf("start %s: environment entry %q contains a NUL byte", command.path, entry);
  }
  return nullptr;
}

}  // namespace

std::string ExitStatus::Text() const {
  // A terminating signal takes precedence over the exit code.
  if (signal != 0) return Sprintf("signal: %v", Signal{signal});
  return Sprintf("exit status %d", code);
}

Error ExitStatus::Err() const { return Success() ? Error() : NewError(Text()); }

Result<std::shared_ptr<Child>> Child::Start(const Command& command) {
  if (Error err = CheckCommand(command)) return err;

  SpawnSetup setup;
  Fd ends[3];
  std::vector<Fd> keepOpen;
  const Stream* streams[3] = {&command.in, &command.out, &command.err};
  // Streams are connected in the order 0, 1, 2; an error returns at once, and the ends made so far
  // go with the local objects.
  for (int target = 0; target < 3; ++target) {
    if (Error err = ConnectStream(*streams[target], target, setup, ends[target], keepOpen))
      return Errorf("start %s: %v", command.path, err);
  }
  if (!command.dir.empty()) {
    // File actions run in the order added, so the directory change comes after the stream
    // duplications.
    const int rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions, command.dir.c_str());
    if (rc != 0) return Errorf("start %s: %v", command.path, os::NewSyscallError("chdir", rc));
  }
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // The child starts with nothing blocked and every signal that can be reset at its default, so
  // this program's mask and handlers do not carry over.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  // SIGKILL and SIGSTOP are taken out because their dispositions cannot be changed.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
  ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.newProcessGroup) {
    // Group 0 makes the child's own pid its group id, which KillGroup signals as -pid_.
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&setup.attributes, 0);
  }
  ::posix_spawnattr_setflags(&setup.attributes, flags);

  std::vector<char*> argv;
  const std::string& argv0 = command.argv0.empty() ? command.path : command.argv0;
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    for (const std::string& entry : *command.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }
  // An env given as an empty list yields an empty environment, not this program's.
  char** environment = command.env ? envp.data() : environ;

  pid_t pid = 0;
  // A name without '/' is searched in PATH; any '/' makes it used as given.
  const bool searchPath = command.path.find('/') == std::string::npos;
  const int rc = searchPath ? ::posix_spawnp(&pid, command.path.c_str(), &setup.actions,
                                             &setup.attributes, argv.data(), environment)
                            : ::posix_spawn(&pid, command.path.c_str(), &setup.actions,
                                            &setup.attributes, argv.data(), environment);
  // posix_spawn reports failure through its return value, not errno.
  if (rc != 0) return os::NewPathError("start", command.path, rc);

  std::shared_ptr<Child> child(new Child(pid, command.newProcessGroup));
  child->stdin_ = std::move(ends[0]);
  child->stdout_ = std::move(ends[1]);
  child->stderr_ = std::move(ends[2]);
  return child;
}

Child::~Child() = default;

Result<ExitStatus> Child::Wait() {
  // Serialises waiters: one reaps, and the others then find status_ set.
  std::lock_guard<std::mutex> waiting(waitMutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_) return *status_;
  }
  // Wait for the end without reaping, so that a concurrent kill still addresses our child;
  // the reap itself happens under the lock that kills take.
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so its pid stays reserved while Signal may still target it.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return os::NewSyscallError("wait", errno);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int raw = 0;
  // Reaps under mutex_, so no Signal can run between the reap and the recording of status_.
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return os::NewSyscallError("wait", errno);
  }
  ExitStatus status;
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  else status.code = WEXITSTATUS(raw);
  status_ = status;
  return status;
}

Error Child::Signal(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Once the status is recorded the pid may be reused by another process, so no signal is sent.
  if (status_) return NewError("process already finished");
  if (::kill(pid_, signal) != 0) return os::NewSyscallError("kill", errno);
  return nullptr;
}

Error Child::Kill() { return Signal(SIGKILL); }

Error Child::KillGroup() {
  // ownGroup_ comes from the command's newProcessGroup, the only case where -pid_ names this
  // child's group.
  if (!ownGroup_) return NewError("kill group: the process does not lead its own group");
  std::lock_guard<std::mutex> lock(mutex_);
  // Before the reap the leader's pid cannot be reused; after it, the group id stays taken
  // while any member lives.
  if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return os::NewSyscallError("kill", errno);
  // ESRCH means no member of the group is left, which counts as success.
  return nullptr;
}

}  // namespace kestrane::process
