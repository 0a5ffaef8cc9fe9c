/*
 * Implements the log sinks declared in writer.h: an adapter that gives a plain writer a Close that
 * does nothing, a descriptor writer behind standard output and error, a writer that drops
 * everything, and a buffer guarded by a mutex. The standard and discard writers are function-local
 * statics, built once on first call and shared by every caller.
 */
#include "common/log/writer.h"

#include <unistd.h>

#include "common/os/fd.h"

namespace kestrane::log {
namespace {

class NopCloserImpl final : public WriteCloser {
 public:
  explicit NopCloserImpl(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
  // A null wrapped writer is accepted: writes then report success and go nowhere.
  Error Write(std::string_view bytes) override { return writer_ ? writer_->Write(bytes) : nullptr; }
  Error Close() override { return nullptr; }

 private:
  std::shared_ptr<Writer> writer_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view bytes) override { return os::WriteAll(fd_, bytes); }

 private:
  int fd_;
};

class DiscardWriterImpl final : public Writer {
 public:
  Error Write(std::string_view) override { return nullptr; }
};

}  // namespace

std::shared_ptr<WriteCloser> NopCloser(std::shared_ptr<Writer> writer) {
  return std::make_shared<NopCloserImpl>(std::move(writer));
}

std::shared_ptr<Writer> StdoutWriter() {
  // The static is built once even when first calls race, and this writer never closes the
  // descriptor it wraps.
  static const auto writer = std::make_shared<FdWriter>(STDOUT_FILENO);
  return writer;
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto writer = std::make_shared<FdWriter>(STDERR_FILENO);
  return writer;
}

std::shared_ptr<Writer> DiscardWriter() {
  static const auto writer = std::make_shared<DiscardWriterImpl>();
  return writer;
}

Error BufferWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  text_.append(bytes);
  return nullptr;
}

std::string BufferWriter::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace kestrane::log
