/*
 * Caches argument zero and the host name in one never-destroyed, mutex-guarded record. ProcessName
 * and InvocationPath derive their answers from the cached argument zero, which is read from /proc
 * on first use unless SetProgramPath set it earlier. SetProgramPath also makes the logger's next
 * Get() look up the process logger again under the new name.
 */
#include "common/log/process_info.h"

#include <errno.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <mutex>
#include <optional>

#include "common/log/log_internal.h"
#include "common/path/path.h"

namespace kestrane::log {

using path::DirName;
using path::BaseName;

namespace {

struct ProcessFacts {
  std::mutex mu;
  std::optional<std::string> argv0;
  std::optional<std::string> hostName;
};

// Never destroyed: loggers may ask for these facts while static objects are torn down.
ProcessFacts& Facts() {
  static ProcessFacts* facts = new ProcessFacts;
  return *facts;
}

// Argument zero as the kernel recorded it; the C library's copy when /proc is not mounted.
std::string ReadArgv0() {
  // The file holds the arguments separated by NUL bytes, so reading up to the first NUL gives
  // argument zero alone.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  if (first.empty() && program_invocation_name != nullptr) first = program_invocation_name;
  return first;
}

// REQUIRES: facts.mu held.
const std::string& Argv0(ProcessFacts& facts) {
  if (!facts.argv0) facts.argv0 = ReadArgv0();
  return *facts.argv0;
}

}  // namespace

void SetProgramPath(std::string argv0) {
  ProcessFacts& facts = Facts();
  std::lock_guard lock(facts.mu);
  facts.argv0 = std::move(argv0);
  ForgetProcessLogger();
}

std::string ProcessName() {
  ProcessFacts& facts = Facts();
  std::lock_guard lock(facts.mu);
  return BaseName(Argv0(facts));
}

std::string InvocationPath() {
  ProcessFacts& facts = Facts();
  std::lock_guard lock(facts.mu);
  return DirName(Argv0(facts));
}

// A failed or empty lookup returns the fallback without caching it, so a later call asks the
// operating system again.
std::string HostName(std::string_view fallback) {
  ProcessFacts& facts = Facts();
  std::lock_guard lock(facts.mu);
  if (facts.hostName) return *facts.hostName;
  std::optional<std::string> name = LookUpHostName();
  if (!name || name->empty()) return std::string(fallback);
  facts.hostName = std::move(name);
  return *facts.hostName;
}

std::optional<std::string> lookUpHostNameImpl() {
  // The buffer is zero-filled and gethostname is given one byte less than its size, so the final
  // NUL survives even when the name is truncated.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
  return std::string(name);
}

void ForgetHostName() {
  ProcessFacts& facts = Facts();
  std::lock_guard lock(facts.mu);
  facts.hostName.reset();
}

}  // namespace kestrane::log
