/*
 * Checks that a logger built from a config can be pointed at an in-memory writer, formats
 * printf-style messages behind a padded level tag, and drops Debug output under this config.
 */
#include <gtest/gtest.h>

#include "common/log/log.h"

namespace kestrane::log {
namespace {

TEST(LogSmoke, WritesAndFilters) {
  ResetForTest();
  Config config;
  config.Name = "smoke";
  config.ServiceName = "svc";
  config.Destination = kDiscard;
  auto [logger, err] = Create(config);
  ASSERT_FALSE(err);
  auto buffer = std::make_shared<BufferWriter>();
  logger->SetWriter(buffer);
  logger->Info("ctx", "hello %s %d", "world", 42);
  logger->Debug("ctx", "hidden");
  logger->Error("ctx", "KSFileDeleteError", " : file %s does not exist", "/x");
  // Level names are padded to seven columns, so INFO gets three spaces and ERROR two.
  EXPECT_NE(buffer->Text().find("INFO   hello world 42\n"), std::string::npos) << buffer->Text();
  // The error code is followed by one space, and the format text here begins with its own space,
  // which gives two spaces before the colon.
  EXPECT_NE(buffer->Text().find("ERROR  KSFileDeleteError  : file /x does not exist\n"), std::string::npos);
  EXPECT_EQ(buffer->Text().find("hidden"), std::string::npos);
  std::fputs(buffer->Text().c_str(), stdout);
}

}  // namespace
}  // namespace kestrane::log
