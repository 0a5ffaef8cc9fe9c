/*
 * Checks the names the store derives from record types. The table name is the record name in snake
 * case, made plural, and column names come from field names split into words. A parallel flag
 * marks each primary-key column. A fixture then compares these names, in order, with the tables of
 * the agent core's schema.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/naming.h"
#include "store/records.h"
#include "store/sqlite_service.h"
#include "store_test_util.h"

namespace kestrane::store {
namespace {

using ::testing::ElementsAre;

// Names the agent core's database holds; "" marks a field without a column.
TEST(NamingTest, RecordsGiveTheAgentCoreTablesAndColumns) {
  // columns follows field order, and each field without a column holds an empty string in its
  // place.
  const store::TableInfo& installation = store::TableInfoOf<InstallationStatus>();
  EXPECT_EQ(installation.table, "installation_statuses");
  EXPECT_THAT(installation.columns,
              ElementsAre("version", "status", "error_code", "sub_error_code", "status_message", "message_id",
                          "originator", "", "agent_timestamp_utc", "install_retry_count", "transaction_id",
                          "force_update", "manifest_type_version"));

  const store::TableInfo& package = store::TableInfoOf<PackageInstallationStatus>();
  EXPECT_EQ(package.table, "package_installation_statuses");
  EXPECT_THAT(package.columns,
              ElementsAre("manifest_version", "name", "type", "status", "skip_restart", "version", "error_code",
                          "sub_error_code", "stack_trace", "installation_variables", "timestamp_utc",
                          "installer_path", "source_url", "available_urls", "operation", "download_retry_count",
                          "checksum_type", "checksum_value", "installer_logs"));

  const store::TableInfo& profile = store::TableInfoOf<ProfileInstallationStatuses>();
  EXPECT_EQ(profile.table, "profile_installation_statuses");
  EXPECT_THAT(profile.columns, ElementsAre("manifest_version", "profile_id", "profile_details", "status",
                                           "error_code", "sub_error_code", "stack_trace", "timestamp_utc",
                                           "operation", ""));

  const store::TableInfo& kestrane = store::TableInfoOf<KestraneStatus>();
  EXPECT_EQ(kestrane.table, "kestrane_statuses");
  EXPECT_THAT(kestrane.columns, ElementsAre("application_name", "in_progress"));
}

TEST(NamingTest, PrimaryKeysAreMarked) {
  // keys runs parallel to columns, so index i flags whether column i is part of the primary key.
  auto keyColumns = [](const store::TableInfo& info) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < info.columns.size(); ++i)
      if (info.keys[i]) keys.push_back(info.columns[i]);
    return keys;
  };
  EXPECT_THAT(keyColumns(store::TableInfoOf<InstallationStatus>()), ElementsAre("version"));
  EXPECT_THAT(keyColumns(store::TableInfoOf<PackageInstallationStatus>()), ElementsAre("manifest_version", "name"));
  EXPECT_THAT(keyColumns(store::TableInfoOf<ProfileInstallationStatuses>()),
              ElementsAre("manifest_version", "profile_id"));
  EXPECT_THAT(keyColumns(store::TableInfoOf<KestraneStatus>()), ElementsAre("application_name"));
}

// A run of capitals ends before a capital that starts a lower-case word (HTTPServer gives
// http_server). A trailing plural s stays with its acronym (AvailableURLs gives available_urls),
// and digits stay with the word before them.
TEST(NamingTest, WordSplitting) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Version", "version"},           {"TransactionID", "transaction_id"}, {"AgentTimestampUTC", "agent_timestamp_utc"},
      {"AvailableURLs", "available_urls"}, {"HTTPServer", "http_server"},   {"ABCDef", "abc_def"},
      {"Version2Name", "version2_name"},  {"ID", "id"},                     {"DBName", "db_name"},
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(store::ColumnName(field), column) << field;
}

// A y after a consonant becomes ies, but after a vowel just takes s. Words ending in s or x take
// es, and a name ending in Statuses is already plural and only changes case.
TEST(NamingTest, TablePlurals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"KestraneStatus", "kestrane_statuses"}, {"ProfileInstallationStatuses", "profile_installation_statuses"},
      {"Package", "packages"},                 {"Category", "categories"},
      {"Day", "days"},                         {"Box", "boxes"},
      {"Alias", "aliases"},
  };
  for (const auto& [record, table] : cases) EXPECT_EQ(store::TableName(record), table) << record;
}

// The agent core's schema (tests/support) and the derived names must agree column for column.
class SchemaTest : public testing::StatusDBTest {
 protected:
  template <class R>
  void ExpectSchemaMatches() {
    const store::TableInfo& info = store::TableInfoOf<R>();
    std::vector<std::string> expected;
    for (const auto& column : info.columns)
      if (!column.empty()) expected.push_back(column);
    std::vector<std::string> actual;
    Result<std::vector<std::vector<std::string>>> rows =
        Agent().Rows("SELECT name FROM pragma_table_info('" + info.table + "')");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    for (const auto& row : *rows) actual.push_back(row[0]);
    EXPECT_EQ(actual, expected) << info.table;
  }
};

TEST_F(SchemaTest, AgentCoreSchemaHasEveryDerivedColumn) {
  ExpectSchemaMatches<InstallationStatus>();
  ExpectSchemaMatches<PackageInstallationStatus>();
  ExpectSchemaMatches<ProfileInstallationStatuses>();
  ExpectSchemaMatches<KestraneStatus>();
}

}  // namespace
}  // namespace kestrane::store
