// A file-size limit on this process stands in for a small disk: a write past it fails (with
// EFBIG, "file too large", where a full disk gives ENOSPC) after the bytes that fit have
// landed, without mounting anything, for root and others alike.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace kestrane::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Such a write raises SIGXFSZ, which would end the process instead of failing the write.
    savedHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, savedHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  sighandler_t savedHandler_ = SIG_DFL;
};

}  // namespace kestrane::testing
