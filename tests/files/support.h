// Test helpers for file work: a temporary folder, file contents (test_files.h), log capture
// (log_capture.h), unprivileged runs.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace kestrane::testing {

using TempDir = ScopedTempDir;

// Runs `body` in a child process without root's rights (as "nobody" when this process is
// root), so that permission bits bind it. Returns what `body` returned; `report` receives the
// text the child wrote through the given callback.
inline int RunUnprivileged(const std::function<int(std::string& report)>& body, std::string* report = nullptr) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    std::string text;
    const int code = body(text);
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t wrote = ::write(channel[1], text.data() + done, text.size() - done);
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    ::_exit(code);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (report) *report = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kestrane::testing
