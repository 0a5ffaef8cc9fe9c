// A log file that rotates itself: when a write would take it past its size limit, the file is
// renamed to a copy stamped with the UTC time of rotation ("agent.log" becomes
// "agent-2026-12-14T04-25-34.123.log"), a new file is started, and a background pass
// compresses rotated copies to ".gz" and deletes those beyond the backup count or age.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/log/writer.h"

namespace kestrane::log {

struct RotationOptions {
  std::string fileName;
  std::int64_t maxBytes = 20 * 1024 * 1024;  // the file never grows past this by a write
  int maxBackups = 5;                        // rotated copies kept; 0: any number
  clock::Duration maxAge = {};               // rotated copies older than this go; 0: any age
  bool compress = true;                      // gzip rotated copies to "<copy>.gz"
};

// The name of the copy of `fileName` rotated at `time`: the UTC time as
// "2006-01-02T15-04-05.000" inserted with a hyphen between the base name and the extension.
std::string RotatedName(std::string_view fileName, clock::Time time);

// Writes are serialised by an internal mutex; each call is appended whole to the current file.
class RotatingFileWriter final : public WriteCloser {
 public:
  explicit RotatingFileWriter(RotationOptions options);
  // Waits for running compression and clean-up passes.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `bytes`, rotating first when they would take the file past the size limit. The file
  // and its directory are created on the first write (modes 0644 and 0744); an existing file
  // is appended to. A write larger than the limit is refused with "write length %d exceeds
  // maximum file size %d" and nothing is written.
  Error Write(std::string_view bytes) override;

  // Closes the file and waits for running clean-up passes; a later write opens the file again.
  Error Close() override;

 private:
  Error openExistingOrNew(std::int64_t writeLength);
  Error openNew();
  Error rotate();
  void closeFile();
  // REQUIRES: mu_ held (so that it never runs beside waitCleanup).
  void startCleanup();
  void runCleanups(clock::Time now);
  void waitCleanup();

  const RotationOptions options_;

  std::mutex mu_;  // serialises writes; guards the four members below
  int fd_ = -1;
  std::int64_t size_ = 0;
  bool reportedOpenFailure_ = false;

  std::mutex cleanupMu_;  // guards the three members below; never held while waiting for mu_
  std::thread cleanup_;
  bool cleanupRunning_ = false;
  std::optional<clock::Time> cleanupRequest_;  // a further pass to run, as of this time
};

// One clean-up pass over the rotated copies of `options.fileName` as of `now`: deletes copies
// beyond the backup count (a copy and its ".gz" count once) or older than the maximum age, then
// compresses the remaining uncompressed copies. Runs in the background after each rotation;
// exported for tests.
void CleanUpRotated(const RotationOptions& options, clock::Time now);

}  // namespace kestrane::log
