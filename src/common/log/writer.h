// Byte sinks for log lines.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace kestrane::log {

// Something lines are written to. Each call carries one whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `bytes`, or returns why it could not.
  virtual Error Write(std::string_view bytes) = 0;
};

// A writer that holds a resource to release.
class WriteCloser : public Writer {
 public:
  // Releases the resource. Writing afterwards is allowed and reopens it where that makes sense.
  virtual Error Close() = 0;
};

// Adapts a plain writer to the closable shape; Close does nothing.
std::shared_ptr<WriteCloser> NopCloser(std::shared_ptr<Writer> writer);

// Standard output and standard error, written with one write(2) per call (partial writes are
// continued); and a writer that drops everything.
std::shared_ptr<Writer> StdoutWriter();
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> DiscardWriter();

// Collects everything written, for tests that read back the lines they caused. Thread-safe.
class BufferWriter final : public Writer {
 public:
  Error Write(std::string_view bytes) override;
  // Everything written so far.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace kestrane::log
