// The process logger's lines in a buffer, for the life of the object.
//
//   testing::LogCapture logs{log::kTrace};
//   ... EXPECT_THAT(logs.Text(), HasSubstr("KSDBCloseError"));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/log/log.h"

namespace kestrane::testing {

class LogCapture {
 public:
  // Lines at the logger's own level (INFO after the reset every test starts with).
  LogCapture() { log::Get().SetWriter(buffer_); }
  // Lines at `level` and above.
  explicit LogCapture(log::LogLevel level) {
    log::Config config;
    config.LogLevel = level;
    config.Destination = log::kDiscard;
    log::Update(config).second.Ignore();
    log::Get().SetWriter(buffer_);
  }
  ~LogCapture() { log::Get().SetWriter(log::DiscardWriter()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const { return buffer_->Text(); }
  const log::BufferWriter& Buffer() const { return *buffer_; }

 private:
  std::shared_ptr<log::BufferWriter> buffer_ = std::make_shared<log::BufferWriter>();
};

}  // namespace kestrane::testing
