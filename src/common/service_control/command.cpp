/*
 * Runs a command with standard input from /dev/null and both output streams appended to one
 * temporary file, in a process group of its own. A detached waiter thread reaps the child and
 * passes its result through a shared slot, and this thread waits on that slot up to the limit.
 * Past the limit the whole group is killed and an error returned; otherwise the exit status comes
 * back with the file's first 4096 bytes.
 */
#include "common/service_control/command.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "common/process/handover.h"
#include "common/os/error.h"

namespace kestrane::service_control {
namespace {

constexpr std::size_t kMaxOutput = 4096;
constexpr auto kKillGrace = std::chrono::seconds(5);

// A temporary file that is removed when this goes.
class TempFile {
 public:
  // mkstemp fills in the XXXXXX of the pattern in place and creates the file; its descriptor is
  // closed at once because the child reopens the file by path.
  static Result<TempFile> Create() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    std::string pattern = (dir / "kestrane-service-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return os::NewPathError("create temporary file in", dir.string(), errno);
    ::close(fd);
    return TempFile(std::move(pattern));
  }
  // Clearing the moved-from path leaves exactly one object to unlink the file.
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

  // The first `limit` bytes.
  std::string Head(std::size_t limit) const {
    std::string out(limit, '\0');
    os::Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {};
    std::size_t have = 0;
    // Reads until `limit` bytes, end of file or an error, retrying on EINTR; a file that cannot be
    // opened yields an empty string.
    while (have < limit) {
      const ssize_t n = ::read(fd.get(), out.data() + have, limit - have);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    out.resize(have);
    return out;
  }

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace

Result<Finished> RunCommand(process::Command command, std::chrono::nanoseconds limit) {
  Result<TempFile> output = TempFile::Create();
  if (!output.ok()) return output.error();
  command.in = process::Stream::Null();
  // Both streams append to the same file, so writes from either land after what is already there
  // instead of overwriting it.
  command.out = process::Stream::File(output->path(), /*append=*/true);
  command.err = process::Stream::File(output->path(), /*append=*/true);
  // A group of its own lets KillGroup also reach any processes the command started.
  command.newProcessGroup = true;

  Result<std::shared_ptr<process::Child>> started = process::Child::Start(command);
  if (!started.ok()) return started.error();
  std::shared_ptr<process::Child> child = *started;

  // The waiter owns its share of the child and of the slot, so a waiter left behind after a
  // kill that did not take cannot reach anything that has gone.
  auto slot = std::make_shared<process::Handover<Result<process::ExitStatus>>>();
  try {
    std::thread([child, slot] { slot->Put(child->Wait()); }).detach();
  } catch (const std::system_error& e) {
    // Without a waiter thread the child is killed and reaped here, so it is not left unreaped.
    child->KillGroup().Ignore();
    child->Wait().error().Ignore();
    return Errorf("%s: no thread to wait for it: %s", command.path, e.what());
  }

  std::optional<Result<process::ExitStatus>> done = slot->TakeFor(limit);
  if (!done) {
    child->KillGroup().Ignore();
    (void)slot->TakeFor(kKillGrace);  // reap it if the kill takes at once
    return Errorf("%s did not finish within %v and was killed", command.path, limit);
  }
  if (!done->ok()) return Errorf("wait for %s: %v", command.path, done->error());
  Finished finished{.status = done->value(), .output = output->Head(kMaxOutput)};
  return finished;
}

}  // namespace kestrane::service_control
