// A log file that rotates itself: when a write would take it past its size limit, the file is
// renamed to a copy stamped with the UTC time, compressed with gzip, and a new file started;
// old copies beyond the backup count or age are deleted.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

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

// Writes serialised by an internal mutex; each call is appended whole to the current file.
class RotatingFileWriter final : public WriteCloser {
 public:
  explicit RotatingFileWriter(RotationOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `bytes`, rotating first when they would take the file past the size limit. The file
  // and its directory are created on the first write (modes 0644 and 0744); an existing file
  // is appended to. A write larger than the limit is refused with "write length %d exceeds
  // maximum file size %d" and nothing is written.
  Error Write(std::string_view bytes) override;

  // Closes the file; a later write opens it again.
  Error Close() override;

 private:
  Error openExistingOrNew(std::int64_t writeLength);
  Error openNew();
  Error rotate();
  void closeFile();

  const RotationOptions options_;
  std::mutex mu_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace kestrane::log
