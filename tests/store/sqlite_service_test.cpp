/*
 * Tests the SQLite service directly against a file that the fixture's agent connection also reads
 * and writes: opening and its failures, reading rows into the record types, updates, transactions,
 * the busy time-out and read-only access. A read takes a row limit where 0 means none, a WHERE
 * clause with ? placeholders and the values to bind, a vector value filling an IN (?) list. Set
 * writes the non-empty fields of a record to the row its key fields address. Results are compared
 * as "%+v" text or as rows dumped through the agent connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/records.h"
#include "store/sqlite_service.h"
#include "store/statement.h"
#include "store_test_util.h"

namespace kestrane::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StatusDBTest;

constexpr std::int64_t kSample = 1797225685;  // 2026-12-14 05:21:25 UTC

// Counts from the clock's epoch, so sub-second values can be given in nanoseconds.
clock::Time At(std::int64_t unixSeconds, std::int64_t nanos = 0) {
  return clock::Time{} + std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos);
}

// Names in read order, for comparing reads with ElementsAre.
std::vector<std::string> Names(const std::vector<PackageInstallationStatus>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.Name);
  return names;
}

PackageInstallationStatus Package(std::string version, std::string name, std::string status) {
  PackageInstallationStatus p;
  p.ManifestVersion = std::move(version);
  p.Name = std::move(name);
  p.Status = std::move(status);
  return p;
}

// --- connection ---------------------------------------------------------------------------

TEST(ServiceInitTest, RefusesAMissingOrEmptyConfig) {
  // A null config and an empty database name are both refused by Init, and Close on a service that
  // never opened still succeeds.
  store::SqliteService none(nullptr);
  EXPECT_EQ(none.Init().Text(), "database connection to config : <nil> is not available");
  store::SqliteService empty(std::make_shared<const store::Config>());
  EXPECT_EQ(empty.Init().Text(), "database connection to config : &{DBName:} is not available");
  EXPECT_NO_ERROR(empty.Close());
}

TEST_F(StatusDBTest, InitReportsAFileThatCannotBeOpened) {
  const std::string path = tmp_.File("missing/agent_packages_status.db");
  auto service = NewService(path);
  // A missing directory makes the open fail; the message carries the path and SQLite's error.
  EXPECT_EQ(service->Init().Text(), "failed to initilaize database connection for config : &{DBName:" + path +
                                        "} with error : unable to open database file");
}

TEST_F(StatusDBTest, InitTwiceReopensAndCloseIsRepeatable) {
  auto service = OpenService();
  // A second Init on an open service succeeds and reads still work; Close may be repeated, and
  // afterwards reads fail with the closed-database error.
  EXPECT_NO_ERROR(service->Init());
  std::vector<KestraneStatus> rows;
  EXPECT_NO_ERROR(service->GetWhere(0, "application_name = ?", "Kestrane", &rows));
  EXPECT_NO_ERROR(service->Close());
  EXPECT_NO_ERROR(service->Close());
  EXPECT_EQ(service->GetWhere(0, "application_name = ?", "Kestrane", &rows).Text(), "sql: database is closed");
}

TEST_F(StatusDBTest, InitCreatesAMissingFileWithIncrementalAutoVacuum) {
  const std::string path = tmp_.File("fresh.db");
  auto service = NewService(path);
  // Init creates the missing file and sets its auto-vacuum mode, checked below through a separate
  // connection.
  EXPECT_NO_ERROR(service->Init());
  EXPECT_NO_ERROR(service->Close());
  Result<testing::AgentCoreDB> fresh = testing::AgentCoreDB::Open(path);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->Scalar("PRAGMA auto_vacuum"), "2");  // 2: incremental
}

TEST_F(StatusDBTest, AFileThatIsNotADatabaseFailsTheRead) {
  const std::string path = tmp_.File("garbage.db");
  // 4096 bytes of text: Init succeeds, and the first statement, read or write, reports the file as
  // not a database.
  std::ofstream(path) << std::string(4096, 'x');
  auto service = NewService(path);
  ASSERT_NO_ERROR(service->Init());
  std::vector<InstallationStatus> rows;
  EXPECT_EQ(service->GetWhere(0, "status IN (?)", kInProgress, &rows).Text(), "file is not a database");
  EXPECT_EQ(service->Set(KestraneStatus{"Kestrane", 2}).Text(), "file is not a database");
}

TEST_F(StatusDBTest, AMissingTableIsSQLitesError) {
  // SQLite's error text comes back unchanged.
  ASSERT_NO_ERROR(Agent().Exec("DROP TABLE installation_statuses"));
  auto service = OpenService();
  std::vector<InstallationStatus> rows;
  EXPECT_EQ(service->GetWhere(0, "status IN (?)", kInProgress, &rows).Text(),
            "no such table: installation_statuses");
}

// --- reading ------------------------------------------------------------------------------

TEST_F(StatusDBTest, EveryFieldReadsBackAsTheAgentCoreWroteIt) {
  // Every field of the package record has a value, among them a map value with markup characters
  // and quotes and a timestamp with a quarter second, so one round trip through the file checks
  // them all.
  PackageInstallationStatus written{"1.2.3", "agent-plugin", "LRP", "DOWNLOAD_SUCCESS", true, "4.5",
                                    "Err_Kestrane_FileSystem", "Err_Kestrane_FileNotFound", "trace",
                                    {{"PORT", "8080"}, {"MODE", "<fast> & \"quiet\""}}, At(kSample, 250'000'000),
                                    "/var/pkg/agent-plugin.zip", "https://example.test/p.zip", "https://a https://b",
                                    "uninstall", 3, "SHA256", "abc123", "log line\n"};
  ASSERT_NO_ERROR(Agent().Insert(written));
  InstallationStatus manifest;
  manifest.Version = "1.2.3";
  manifest.Status = "INPROGRESS";
  manifest.MessageID = "m-1";
  manifest.AgentTimestampUTC = At(kSample);
  manifest.InstallRetryCount = 2;
  manifest.TransactionID = "tx-1";
  manifest.ForceUpdate = true;
  manifest.ManifestTypeVersion = "V2";
  ASSERT_NO_ERROR(Agent().Insert(manifest));

  auto service = OpenService();
  std::vector<PackageInstallationStatus> packages;
  ASSERT_NO_ERROR(service->GetWhere(0, "manifest_version = ?", "1.2.3", &packages));
  ASSERT_EQ(packages.size(), 1u);
  // Read back through the service, each record prints the same as written.
  EXPECT_EQ(Sprintf("%+v", packages[0]), Sprintf("%+v", written));

  std::vector<InstallationStatus> manifests;
  ASSERT_NO_ERROR(service->GetWhere(0, "status IN (?)", kInProgress, &manifests));
  ASSERT_EQ(manifests.size(), 1u);
  EXPECT_EQ(Sprintf("%+v", manifests[0]), Sprintf("%+v", manifest));
}

TEST_F(StatusDBTest, PackagesToInstallInInsertionOrder) {
  for (const auto& p : {Package("1.0", "b", "DOWNLOAD_SUCCESS"), Package("1.0", "a", "INSTALL_FAILURE"),
                        Package("1.0", "done", "INSTALL_SUCCESS"), Package("1.0", "c", "RESTORE_FAILURE"),
                        Package("0.9", "old", "DOWNLOAD_SUCCESS"), Package("1.0", "d", "UNINSTALL_FAILURE")}) {
    ASSERT_NO_ERROR(Agent().Insert(p));
  }
  // Matches version and status but has operation Download, so the NOT IN clause leaves it out.
  PackageInstallationStatus downloadOnly = Package("1.0", "dl", "DOWNLOAD_SUCCESS");
  downloadOnly.Operation = "Download";
  ASSERT_NO_ERROR(Agent().Insert(downloadOnly));
  // A NULL status reads as FAILURE and is never picked.
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO package_installation_statuses (manifest_version, name) VALUES ('1.0', 'null')"));

  auto service = OpenService();
  // The vector starts with a stale entry; the expected names show the read replaces what it held.
  std::vector<PackageInstallationStatus> rows = {Package("stale", "stale", "")};
  const std::vector<std::string> statuses = {"DOWNLOAD_SUCCESS", "INSTALL_FAILURE", "RESTORE_FAILURE",
                                             "UNINSTALL_FAILURE"};
  ASSERT_NO_ERROR(service->GetWhereOrderByWithMultipleArgs(
      0, "rowid", &rows, "manifest_version = ? AND status IN (?) AND operation NOT IN (?)", "1.0", statuses,
      "Download"));
  // Of the 1.0 rows, done's status is not in the list, dl is left out by its operation and the
  // NULL row by its status, while old is 0.9; the rest come in rowid order, the order of
  // insertion.
  EXPECT_THAT(Names(rows), ElementsAre("b", "a", "c", "d"));
  EXPECT_EQ(rows[0].Operation, "install");  // the column default

  ASSERT_NO_ERROR(service->GetWhere(0, "name = ?", "null", &rows));
  ASSERT_EQ(rows.size(), 1u);
  // Read by name, the row with a NULL status appears, with FAILURE as its status.
  EXPECT_EQ(rows[0].Status, "FAILURE");
}

TEST_F(StatusDBTest, LimitAndNoRows) {
  for (const char* name : {"a", "b", "c"}) ASSERT_NO_ERROR(Agent().Insert(Package("1.0", name, "DOWNLOAD_SUCCESS")));
  auto service = OpenService();
  std::vector<PackageInstallationStatus> rows;
  // A limit of 2 with rowid order returns the first two rows inserted.
  ASSERT_NO_ERROR(service->GetWhereOrderByWithMultipleArgs(2, "rowid", &rows, "manifest_version = ?", "1.0"));
  EXPECT_THAT(Names(rows), ElementsAre("a", "b"));
  // A read that matches nothing leaves the vector empty, replacing the two rows from before.
  ASSERT_NO_ERROR(service->GetWhere(0, "manifest_version = ?", "2.0", &rows));
  EXPECT_TRUE(rows.empty());
}

// The agent core owns the schema: a column it adds is passed over, one it lacks reads as empty.
TEST_F(StatusDBTest, ReadsFollowTheColumnsTheTableHas) {
  ASSERT_NO_ERROR(Agent().Exec("ALTER TABLE package_installation_statuses ADD COLUMN added_later text;"
                               "ALTER TABLE package_installation_statuses DROP COLUMN installer_logs;"));
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO package_installation_statuses (manifest_version, name, status, added_later) "
                               "VALUES ('1.0', 'p', 'DOWNLOAD_SUCCESS', 'x')"));
  auto service = OpenService();
  std::vector<PackageInstallationStatus> rows;
  ASSERT_NO_ERROR(service->GetWhere(0, "name = ?", "p", &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Status, "DOWNLOAD_SUCCESS");
  EXPECT_EQ(rows[0].InstallerLogs, "");
}

// A record read fails as a whole when one column cannot be read, and the list keeps its content.
struct BadColumn {
  std::string assignment;  // SQL of the column value
  std::string error;       // expected text within the error; empty: no error
};

TEST_F(StatusDBTest, ColumnValuesThatDoNotReadFailTheStatement) {
  // Each case sets one column of the only row and expects the read to fail with its text, except
  // the status bytes 00 FF, which read without error. Variables stored as text or a number fail
  // the scan itself, while a blob fails as JSON when cut short, not an object of strings, followed
  // by extra text, or a run of 100000 opening brackets. 99999999999999999999 is past the 64-bit
  // range and fails as an integer.
  const BadColumn cases[] = {
      {"installation_variables = CAST('{\"a\":\"b\"}' AS TEXT)", "Failed to scan Install Variables"},
      {"installation_variables = 7", "Failed to scan Install Variables"},
      {"installation_variables = X'7B2261223A'", "json"},               // '{"a":' cut short
      {"installation_variables = CAST('{\"a\":1}' AS BLOB)", "json"},  // not a text value
      {"installation_variables = CAST('[\"a\"]' AS BLOB)", "json"},
      {"installation_variables = CAST('{\"a\":\"b\"} x' AS BLOB)", "json"},
      {"installation_variables = CAST(printf('%.*c', 100000, '[') AS BLOB)", "json"},
      {"status = X'00FF'", ""},
      {"timestamp_utc = 'yesterday'", "cannot read \"yesterday\" as a timestamp"},
      {"timestamp_utc = 1.5", "as a timestamp"},
      {"skip_restart = 'maybe'", "cannot read \"maybe\" as a boolean"},
      {"download_retry_count = 'many'", "cannot read \"many\" as an integer"},
      {"download_retry_count = '99999999999999999999'", "as an integer"},
  };
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "DOWNLOAD_SUCCESS")));
  auto service = OpenService();
  for (const BadColumn& c : cases) {
    SCOPED_TRACE(c.assignment);
    // No WHERE clause, so the update hits the single row.
    ASSERT_NO_ERROR(Agent().Exec("UPDATE package_installation_statuses SET " + c.assignment));
    // Filled beforehand so a failed read can be shown to leave the list as it was.
    std::vector<PackageInstallationStatus> rows = {Package("kept", "kept", "")};
    const Error err = service->GetWhere(0, "name = ?", "p", &rows);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_THAT(err.Text(), HasSubstr(c.error));
      // Every failure carries the column-index prefix besides its own text.
      EXPECT_THAT(err.Text(), HasSubstr("sql: Scan error on column index"));
      EXPECT_THAT(Names(rows), ElementsAre("kept"));
    }
    // Resets the row so the next case starts from a clean package.
    ASSERT_NO_ERROR(Agent().Exec("DELETE FROM package_installation_statuses"));
    ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "DOWNLOAD_SUCCESS")));
  }
}

TEST_F(StatusDBTest, ColumnReadings) {
  struct Case {
    std::string assignment;
    std::string field;  // "%+v" of the field read
  };
  // NULL reads as FAILURE for status, an empty map for variables, false, 0 and the clock's zero
  // time; an empty blob or JSON null is also an empty map. Timestamps read from text with an
  // offset, converted to UTC, from a date alone, and from integers, the 13-digit one read as
  // milliseconds, hence .123.
  const Case cases[] = {
      {"status = NULL", "FAILURE"},
      {"status = 5", "5"},  // a text column stores the number as text
      {"status = CAST('INSTALL_SUCCESS' AS BLOB)", "INSTALL_SUCCESS"},
      {"installation_variables = NULL", "map[]"},
      {"installation_variables = X''", "map[]"},
      {"installation_variables = CAST('{\"b\":\"2\",\"a\":\"1\"}' AS BLOB)", "map[a:1 b:2]"},
      {"installation_variables = CAST('null' AS BLOB)", "map[]"},
      {"skip_restart = NULL", "false"},
      {"skip_restart = 0", "false"},
      {"skip_restart = 1", "true"},
      {"skip_restart = 'true'", "true"},
      {"timestamp_utc = NULL", "1970-01-01 00:00:00 +0000 UTC"},
      {"timestamp_utc = '2026-12-14T07:21:25+02:00'", "2026-12-14 05:21:25 +0000 UTC"},
      {"timestamp_utc = '2026-12-14'", "2026-12-14 00:00:00 +0000 UTC"},
      {"timestamp_utc = 1797225685", "2026-12-14 05:21:25 +0000 UTC"},
      {"timestamp_utc = 1797225685123", "2026-12-14 05:21:25.123 +0000 UTC"},
      {"download_retry_count = NULL", "0"},
      {"download_retry_count = '12'", "12"},
      {"name = name || ' ' || printf('%.*c', 2000000, 'n')", "long"},
  };
  auto service = OpenService();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assignment);
    ASSERT_NO_ERROR(Agent().Exec("DELETE FROM package_installation_statuses"));
    ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "DOWNLOAD_SUCCESS")));
    ASSERT_NO_ERROR(Agent().Exec("UPDATE package_installation_statuses SET " + c.assignment));
    std::vector<PackageInstallationStatus> rows;
    ASSERT_NO_ERROR(service->GetWhere(0, "manifest_version = ?", "1.0", &rows));
    ASSERT_EQ(rows.size(), 1u);
    const PackageInstallationStatus& p = rows[0];
    // Only the field that the assignment sets is compared, found by the column name the assignment
    // starts with.
    if (c.assignment.starts_with("status")) { EXPECT_EQ(Sprintf("%v", p.Status), c.field); }
    if (c.assignment.starts_with("installation_variables")) { EXPECT_EQ(Sprintf("%v", p.InstallationVariables), c.field); }
    if (c.assignment.starts_with("skip_restart")) { EXPECT_EQ(Sprintf("%v", p.SkipRestart), c.field); }
    if (c.assignment.starts_with("timestamp_utc")) { EXPECT_EQ(Sprintf("%v", p.TimestampUTC), c.field); }
    if (c.assignment.starts_with("download_retry_count")) { EXPECT_EQ(Sprintf("%v", p.DownloadRetryCount), c.field); }
    // The name grows by a space and 2000000 characters, from 1 to 2000002, so a long text reads
    // whole.
    if (c.assignment.starts_with("name")) { EXPECT_EQ(p.Name.size(), 2000002u); }
  }
}

// With a status column that has no text affinity, a number stays a number and does not read.
TEST_F(StatusDBTest, ANumericStatusFailsTheRead) {
  const std::string path = tmp_.File("untyped.db");
  Result<testing::AgentCoreDB> db = testing::AgentCoreDB::Open(path);
  ASSERT_TRUE(db.ok());
  // The status column is declared with no type, so 7 stays an integer and 2.5 a real, and reading
  // either into the text field fails.
  ASSERT_NO_ERROR(db->Exec("CREATE TABLE installation_statuses (version text PRIMARY KEY, status);"
                           "INSERT INTO installation_statuses VALUES ('1.0', 7), ('2.0', 2.5)"));
  auto service = NewService(path);
  ASSERT_NO_ERROR(service->Init());
  std::vector<InstallationStatus> rows;
  EXPECT_THAT(service->GetWhere(0, "version = ?", "1.0", &rows).Text(),
              HasSubstr("name \"status\": Failed to scan Status"));
  EXPECT_THAT(service->GetWhere(0, "version = ?", "2.0", &rows).Text(), HasSubstr("Failed to scan Status"));
}

// --- updating -----------------------------------------------------------------------------

TEST_F(StatusDBTest, SetWritesOnlyFieldsThatAreSetAndOnlyTheAddressedRow) {
  // The stored row has values the update leaves empty; the other two rows each share one key field
  // with it, so only both together address the row.
  PackageInstallationStatus stored = Package("1.0", "p", "DOWNLOAD_SUCCESS");
  stored.SkipRestart = true;
  stored.ErrorCode = "Err_Kestrane_Old";
  stored.InstallationVariables = {{"KEEP", "me"}};
  stored.DownloadRetryCount = 4;
  ASSERT_NO_ERROR(Agent().Insert(stored));
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "other", "DOWNLOAD_SUCCESS")));
  ASSERT_NO_ERROR(Agent().Insert(Package("0.9", "p", "DOWNLOAD_SUCCESS")));
  const auto othersBefore = Dump("package_installation_statuses WHERE NOT (manifest_version = '1.0' AND name = 'p')");

  PackageInstallationStatus update = Package("1.0", "p", "INSTALL_FAILURE");
  // Quotes and a trailing statement in the text show it is bound as a value: the text comes back
  // whole and kestrane_statuses stays empty.
  update.StackTrace = "FileSystem | FileNotFound | KSFileCopyError : it's gone'; DROP TABLE kestrane_statuses; --";
  update.TimestampUTC = At(kSample, 500'000'000);
  auto service = OpenService();
  ASSERT_NO_ERROR(service->Set(update));

  EXPECT_EQ(Dump("package_installation_statuses WHERE NOT (manifest_version = '1.0' AND name = 'p')"), othersBefore);
  Result<std::vector<std::vector<std::string>>> row = Agent().Rows(
      "SELECT status, error_code, skip_restart, stack_trace, timestamp_utc, installation_variables, "
      "download_retry_count FROM package_installation_statuses WHERE manifest_version = '1.0' AND name = 'p'");
  ASSERT_TRUE(row.ok()) << row.error().Text();
  ASSERT_EQ(row->size(), 1u);
  // Fields the update left empty keep their stored values, error code, skip_restart 1, variables
  // and retry count, while status, stack trace and timestamp are replaced, the timestamp stored as
  // text with half a second.
  EXPECT_THAT(row->at(0), ElementsAre("INSTALL_FAILURE", "Err_Kestrane_Old", "1", update.StackTrace,
                                  "2026-12-14 05:21:25.5+00:00", "{\"KEEP\":\"me\"}", "4"));
  EXPECT_EQ(Agent().Scalar("SELECT count(*) FROM kestrane_statuses"), "0");
}

TEST_F(StatusDBTest, SetStoresVariablesAsAJSONBlobAndTheFlagAsAnInteger) {
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "DOWNLOAD_SUCCESS")));
  ASSERT_NO_ERROR(Agent().Exec("INSERT INTO kestrane_statuses VALUES ('Kestrane', 0), ('Other', 0)"));
  PackageInstallationStatus update = Package("1.0", "p", "INSTALL_SUCCESS");
  // A value with a quote and one with a byte that is not valid UTF-8.
  update.InstallationVariables = {{"TOKEN", "a\"b"}, {"BAD", std::string("\xff", 1)}};
  auto service = OpenService();
  ASSERT_NO_ERROR(service->Set(update));
  ASSERT_NO_ERROR(service->Set(KestraneStatus{"Kestrane", 2}));
  EXPECT_EQ(Agent().Scalar("SELECT typeof(installation_variables) FROM package_installation_statuses"), "blob");
  // The invalid byte is stored as U+FFFD, the keys in sorted order and the quote escaped, all in a
  // blob.
  EXPECT_EQ(Agent().Scalar("SELECT installation_variables FROM package_installation_statuses"),
            "{\"BAD\":\"\xEF\xBF\xBD\",\"TOKEN\":\"a\\\"b\"}");
  // Only the Kestrane row takes the new flag.
  EXPECT_EQ(Dump("kestrane_statuses"), (std::vector<std::vector<std::string>>{{"Kestrane", "2"}, {"Other", "0"}}));

  std::vector<PackageInstallationStatus> rows;
  ASSERT_NO_ERROR(service->GetWhere(0, "name = ?", "p", &rows));
  // The escaped quote reads back as a plain quote.
  EXPECT_EQ(rows.at(0).InstallationVariables.at("TOKEN"), "a\"b");
}

TEST_F(StatusDBTest, SetWithoutAMatchingRowOrWithNothingToWriteChangesNothing) {
  auto service = OpenService();
  // With no Kestrane row, Set succeeds and inserts nothing.
  EXPECT_NO_ERROR(service->Set(KestraneStatus{"Kestrane", 1}));
  EXPECT_EQ(Agent().Scalar("SELECT count(*) FROM kestrane_statuses"), "0");

  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "DOWNLOAD_SUCCESS")));
  const auto before = Dump("package_installation_statuses");
  // Only the key fields are set, so there is nothing to write and the table stays as it was.
  EXPECT_NO_ERROR(service->Set(Package("1.0", "p", "")));
  EXPECT_EQ(Dump("package_installation_statuses"), before);
}

TEST_F(StatusDBTest, ProfileRowsReadAndUpdate) {
  ProfileInstallationStatuses profile{"1.0", "prof-1", "{\"patch\":[]}", "", "", "", "", {}, "", {}};
  ASSERT_NO_ERROR(Agent().Insert(profile));
  auto service = OpenService();
  std::vector<ProfileInstallationStatuses> rows;
  ASSERT_NO_ERROR(service->GetWhere(0, "manifest_version = ?", "1.0", &rows));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ProfileDetails, "{\"patch\":[]}");
  // Operation was never given, so it reads as the column default.
  EXPECT_EQ(rows[0].Operation, "install");
  rows[0].Status = "SUCCESS";
  rows[0].ModifiedTime = At(kSample);  // in memory only
  ASSERT_NO_ERROR(service->Set(rows[0]));
  EXPECT_EQ(Agent().Scalar("SELECT status FROM profile_installation_statuses"), "SUCCESS");
}

// A transaction's writes reach the file together or not at all.
TEST_F(StatusDBTest, ATransactionCommitsItsWritesTogetherOrNone) {
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "a", "DOWNLOAD_SUCCESS")));
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "b", "DOWNLOAD_SUCCESS")));
  auto service = OpenService();
  const auto statuses = [&] { return Dump("package_installation_statuses"); };
  const auto before = statuses();

  // A failing step undoes the writes before it.
  const Error failed = service->InTransaction([&]() -> Error {
    // The error the callback returns makes InTransaction undo the first write and return that same
    // error.
    if (Error err = service->Set(Package("1.0", "a", "INSTALL_SUCCESS"))) return err;
    return Errorf("second write failed");
  });
  EXPECT_EQ(failed.Text(), "second write failed");
  EXPECT_EQ(statuses(), before);

  // Until the commit the agent core sees none of them; afterwards it sees both.
  EXPECT_NO_ERROR(service->InTransaction([&]() -> Error {
    if (Error err = service->Set(Package("1.0", "a", "INSTALL_SUCCESS"))) return err;
    if (Error err = service->Set(Package("1.0", "b", "INSTALL_FAILURE"))) return err;
    // Checked through the agent's own connection before the commit, which still sees the old
    // statuses.
    EXPECT_EQ(Agent().Scalar("SELECT group_concat(status) FROM package_installation_statuses"),
              "DOWNLOAD_SUCCESS,DOWNLOAD_SUCCESS");
    return nullptr;
  }));
  EXPECT_EQ(Agent().Scalar("SELECT group_concat(status) FROM package_installation_statuses"),
            "INSTALL_SUCCESS,INSTALL_FAILURE");
}

// --- the agent core at work on the same file -----------------------------------------------

TEST_F(StatusDBTest, TheBusyTimeOutAbsorbsAShortLock) {
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "DOWNLOAD_SUCCESS")));
  // With kBusyTimeout, SQLite waits for the lock within one statement, so the release after 300 ms
  // is absorbed without a retry.
  auto service = OpenService(store::kBusyTimeout);
  ASSERT_NO_ERROR(Agent().Exec("BEGIN EXCLUSIVE"));
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_NO_ERROR(Agent().Exec("COMMIT"));
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<PackageInstallationStatus> rows;
  const Error err = service->GetWhere(0, "name = ?", "p", &rows);
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_NO_ERROR(err);
  EXPECT_EQ(rows.size(), 1u);
  // Shows the read blocked until about the release instead of failing or finishing early.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
}

TEST_F(StatusDBTest, ATransactionThatCannotTakeTheWriteLockRunsNothing) {
  ASSERT_NO_ERROR(Agent().Insert(Package("1.0", "p", "DOWNLOAD_SUCCESS")));
  // A 10 ms time-out makes the begin fail quickly while the agent holds the write lock.
  auto service = OpenService(std::chrono::milliseconds(10));
  ASSERT_NO_ERROR(Agent().Exec("BEGIN IMMEDIATE"));
  bool ran = false;
  const Error locked = service->InTransaction([&]() -> Error {
    ran = true;
    return nullptr;
  });
  EXPECT_THAT(locked.Text(), HasSubstr("database is locked"));
  // The callback never ran, since the transaction could not begin.
  EXPECT_FALSE(ran);
  ASSERT_NO_ERROR(Agent().Exec("COMMIT"));
  // The failed start left no transaction open on the connection.
  EXPECT_NO_ERROR(service->InTransaction([&] { return service->Set(Package("1.0", "p", "INSTALL_SUCCESS")); }));
  EXPECT_EQ(Agent().Scalar("SELECT status FROM package_installation_statuses"), "INSTALL_SUCCESS");
}

// --- looking only ---------------------------------------------------------------------------

std::unique_ptr<store::SqliteService> ReadOnlyService(const std::string& path) {
  // A busy time-out of 0 with read-only access, so a lock fails the statement at once.
  return std::make_unique<store::SqliteService>(std::make_shared<const store::Config>(store::Config{path}),
                                                std::chrono::milliseconds(0), store::Access::kReadOnly);
}

TEST_F(StatusDBTest, AReadOnlyServiceNeverCreatesNorWrites) {
  const std::string missing = tmp_.File("missing.db");
  // Opening a missing file read-only fails and creates nothing.
  EXPECT_THAT(ReadOnlyService(missing)->Init().Text(), HasSubstr("unable to open database file"));
  EXPECT_FALSE(std::filesystem::exists(missing));

  ASSERT_NO_ERROR(Agent().Insert(KestraneStatus{"Kestrane", 1}));
  auto service = ReadOnlyService(DBPath());
  ASSERT_NO_ERROR(service->Init());
  std::vector<KestraneStatus> rows;
  // A transaction on a read-only service still serves reads.
  EXPECT_NO_ERROR(service->InTransaction([&] { return service->GetWhere(0, "application_name = ?", "Kestrane", &rows); }));
  ASSERT_EQ(rows.size(), 1u);
  // The write is refused with SQLite's read-only error and the stored flag stays 1.
  EXPECT_THAT(service->Set(KestraneStatus{"Kestrane", 2}).Text(), HasSubstr("readonly"));
  EXPECT_EQ(Agent().Scalar("SELECT in_progress FROM kestrane_statuses"), "1");
}

TEST_F(StatusDBTest, ALockOfAnotherConnectionIsToldApartFromOtherFailures) {
  auto service = ReadOnlyService(DBPath());
  ASSERT_NO_ERROR(service->Init());
  // An exclusive lock with an uncommitted change; with a time-out of 0 the read fails at once.
  ASSERT_NO_ERROR(Agent().Exec("BEGIN EXCLUSIVE; UPDATE kestrane_statuses SET in_progress = 2"));
  std::vector<KestraneStatus> rows;
  const Error locked = service->GetWhere(0, "application_name = ?", "Kestrane", &rows);
  EXPECT_THAT(locked.Text(), HasSubstr("database is locked"));
  // IsBusy recognises the lock error of another connection.
  EXPECT_TRUE(IsBusy(locked));
  ASSERT_NO_ERROR(Agent().Exec("COMMIT"));

  ASSERT_NO_ERROR(Agent().Exec("DROP TABLE kestrane_statuses"));
  const Error missing = service->GetWhere(0, "application_name = ?", "Kestrane", &rows);
  EXPECT_THAT(missing.Text(), HasSubstr("no such table"));
  // A missing table is not counted as busy.
  EXPECT_FALSE(IsBusy(missing));
  EXPECT_FALSE(IsBusy(Errorf("database is locked")));  // the words alone say nothing
}

}  // namespace
}  // namespace kestrane::store
