#include "common/process/drain.h"

#include <unistd.h>

#include <memory>

#include "common/process/child.h"
#include "common/process/handover.h"

namespace kestrane::process {
namespace {

// Where "cat" is on every Linux system; a fixed path, so that the environment cannot choose
// the program.
constexpr const char* kCatPaths[] = {"/bin/cat", "/usr/bin/cat"};

}  // namespace

Error DrainElsewhere(os::Fd& pipe) {
  Error failed = NewError("no cat program found");
  for (const char* cat : kCatPaths) {
    if (::access(cat, X_OK) != 0) continue;
    Command command;
    command.path = cat;
    command.in = Stream::Descriptor(pipe.get());
    command.out = Stream::Null();
    command.err = Stream::Null();
    command.env = std::vector<std::string>{};
    command.newProcessGroup = true;
    Result<std::shared_ptr<Child>> drain = Child::Start(command);
    if (!drain.ok()) {
      failed = drain.error();
      continue;
    }
    pipe.Close();
    // Reaped when it ends; if no thread can wait for it, it is left to init once this program
    // has ended.
    StartDetached<bool>([child = *drain] { return child->Wait().ok(); }).error().Ignore();
    return nullptr;
  }
  return failed;
}

}  // namespace kestrane::process
