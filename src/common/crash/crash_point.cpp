/*
 * Numbers each crossing of a crash point, traces it and kills the process at the chosen one, and
 * divides clock waits, using settings read from the environment once.
 */
#include "common/crash/crash_point.h"

#ifdef KESTRANE_CRASH_POINTS

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace kestrane::crash {
namespace {

struct Settings {
  long long stopAt = 0;  // 0: never
  int trace = -1;
  long long waitDivisor = 1;
};

const Settings& Read() {
  // As a function-local static, the settings are read only once, even with several threads. An
  // unset or non-numeric count gives 0, which means never, and a divisor below 1 becomes 1, so
  // Shortened never divides by zero.
  static const Settings settings = [] {
    Settings read;
    if (const char* at = std::getenv("KESTRANE_CRASH_AT"); at != nullptr) read.stopAt = std::atoll(at);
    if (const char* trace = std::getenv("KESTRANE_CRASH_TRACE"); trace != nullptr && *trace != '\0')
      read.trace = ::open(trace, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (const char* divisor = std::getenv("KESTRANE_CRASH_WAIT_DIVISOR"); divisor != nullptr)
      read.waitDivisor = std::max(1LL, std::atoll(divisor));
    return read;
  }();
  return settings;
}

}  // namespace

void Cross(const char* name) {
  // The counter is atomic, so each crossing gets its own number even across threads.
  static std::atomic<long long> crossed{0};
  const Settings& settings = Read();
  const long long number = ++crossed;
  if (settings.trace >= 0) {
    // One write per line with O_APPEND: a line is never split, even by the kill that follows.
    const std::string line = std::to_string(number) + " " + name + "\n";
    (void)!::write(settings.trace, line.data(), line.size());
  }
  if (number == settings.stopAt) ::raise(SIGKILL);
}

std::chrono::nanoseconds Shortened(std::chrono::nanoseconds wait) { return wait / Read().waitDivisor; }

}  // namespace kestrane::crash

#endif
