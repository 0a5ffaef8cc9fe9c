// Child processes: an executable started with an argument vector (never through a shell),
// a working directory, an environment and a chosen connection for each standard stream.
//
//   process::Command command{.path = "/usr/bin/env", .args = {"true"}};
//   command.out = process::Stream::Pipe();
//   Result<std::shared_ptr<process::Child>> child = process::Child::Start(command);
//   ... (*child)->TakeStdout() ...; Result<ExitStatus> end = (*child)->Wait();
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/os/fd.h"

namespace kestrane::process {

// The pipes between this program and its children are plain descriptors.
using os::Fd;
using os::MakePipe;
using os::PipeEnds;

// How one standard stream of the child is connected.
struct Stream {
  enum class Kind { kInherit, kNull, kPipe, kFile, kDescriptor };

  Kind kind = Kind::kInherit;
  std::string path;     // kFile: the file, opened by the parent before the start
  bool append = false;  // kFile output: append instead of truncating
  int fd = -1;          // kDescriptor: a descriptor of this program, which it keeps

  static Stream Inherit() { return {}; }
  static Stream Null() { return {Kind::kNull, {}, false}; }
  static Stream Pipe() { return {Kind::kPipe, {}, false}; }
  static Stream File(std::string path, bool append = false) {
    return {Kind::kFile, std::move(path), append};
  }
  static Stream Descriptor(int fd) { return {Kind::kDescriptor, {}, false, fd}; }
};

// A prepared child process.
struct Command {
  // The executable. A path with a "/" is used as it is (relative to the working directory of
  // this program, not of the child); a bare name is looked up in PATH.
  std::string path{};
  // The arguments after the program name.
  std::vector<std::string> args{};
  // The child's argv[0]; empty means `path`.
  std::string argv0{};
  // The child's working directory; empty means this program's.
  std::string dir{};
  // The whole environment as "NAME=value" entries; absent means this program's at the start.
  std::optional<std::vector<std::string>> env{};
  Stream in = Stream::Inherit();
  Stream out = Stream::Inherit();
  Stream err = Stream::Inherit();
  // The child leads a new process group, so that KillGroup reaches what it starts in turn.
  bool newProcessGroup = false;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit status when it exited
  int signal = 0;  // the signal that ended it, or 0

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string Text() const;
  // No error for success, otherwise an error with Text().
  Error Err() const;
};

// A started child. Thread-safe: one thread may wait while another kills; a kill never reaches
// a process that has already been waited for (its pid could belong to someone else by then).
class Child {
 public:
  // Starts the command. The child gets only its three standard streams (every other
  // descriptor of this program stays closed to it), an empty signal mask and default
  // dispositions. Errors name the executable: "start <path>: <reason>".
  // A program that writes to its children ignores SIGPIPE in its main, so that a child that
  // dies while we write to it yields a write error instead of ending the program.
  static Result<std::shared_ptr<Child>> Start(const Command& command);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }

  // This program's ends of the pipes asked for (invalid Fd for other stream kinds). Each may
  // be taken once; the taker owns and closes it.
  Fd TakeStdin() { return std::move(stdin_); }
  Fd TakeStdout() { return std::move(stdout_); }
  Fd TakeStderr() { return std::move(stderr_); }

  // Blocks until the child ends and reaps it. Later calls return the same status at once.
  Result<ExitStatus> Wait();

  // Sends `signal` to the child itself (not to processes it started). After the child has
  // been waited for this is an error: "process already finished".
  Error Signal(int signal);
  Error Kill();

  // Sends SIGKILL to the child's process group (Command::newProcessGroup); a group that has
  // emptied already is no error.
  Error KillGroup();

 private:
  Child(pid_t pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}

  const pid_t pid_;
  const bool ownGroup_;
  Fd stdin_, stdout_, stderr_;
  std::mutex mutex_;  // guards status_ against a kill racing the reap
  std::mutex waitMutex_;
  std::optional<ExitStatus> status_;
};

}  // namespace kestrane::process
