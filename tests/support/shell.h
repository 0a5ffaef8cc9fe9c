// Runs a shell command line in a test and returns what it printed; for the peer tools that
// make or check test material (openssl, zip, sha256sum).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace kestrane::testing {

struct ShellOutput {
  int status = -1;  // the exit status, -1 when the command did not exit normally
  std::string out;  // standard output
};

inline ShellOutput Shell(const std::string& command) {
  ShellOutput result;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, got);
  const int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace kestrane::testing
