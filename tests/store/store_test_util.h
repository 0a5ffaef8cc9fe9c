// A status database laid out by the agent core in a fresh folder, and checks for error values.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/error.h"
#include "common/seam.h"
#include "store/sqlite_service.h"
#include "support/agent_core_db.h"
#include "tests/support/check_error.h"
#include "tests/support/sleep_recorder.h"
#include "tests/support/scoped_temp_dir.h"

namespace kestrane::testing {

// Busy time-out of the services the tests open: short, so that a lock held on purpose costs
// little, and still real.
inline constexpr std::chrono::milliseconds kTestBusyTimeout{100};

class StatusDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<AgentCoreDB> created = AgentCoreDB::Create(DBPath());
    ASSERT_TRUE(created.ok()) << created.error().Text();
    agent_.emplace(std::move(*created));
  }

  std::string DBPath() const { return tmp_.File("agent_packages_status.db"); }

  // An opened service on the test database.
  std::unique_ptr<store::SqliteService> OpenService(std::chrono::milliseconds busyTimeout = kTestBusyTimeout) {
    auto service = NewService(DBPath(), busyTimeout);
    const Error err = service->Init();
    EXPECT_FALSE(err) << err.Text();
    return service;
  }

  static std::unique_ptr<store::SqliteService> NewService(const std::string& path,
                                                    std::chrono::milliseconds busyTimeout = kTestBusyTimeout) {
    return std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{path}), busyTimeout);
  }

  AgentCoreDB& Agent() { return *agent_; }

  // Every row of `table`, for comparing a table before and after an operation.
  std::vector<std::vector<std::string>> Dump(const std::string& table) {
    Result<std::vector<std::vector<std::string>>> rows = agent_->Rows("SELECT * FROM " + table + " ORDER BY rowid");
    EXPECT_TRUE(rows.ok()) << rows.error().Text();
    return rows.ok() ? *rows : std::vector<std::vector<std::string>>{};
  }

  ScopedTempDir tmp_;
  std::optional<AgentCoreDB> agent_;
};

}  // namespace kestrane::testing
