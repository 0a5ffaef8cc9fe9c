/*
 * Gives tests a SQLite connection that lays out and fills the status tables the way the agent core
 * does. Open and Create return the connection as a move-only object that closes on destruction.
 * Exec runs raw SQL or one statement with bound values through store::Statement. Rows and Scalar
 * read results back as text for comparisons.
 */
#include "support/agent_core_db.h"

#include <sqlite3.h>

#include <utility>

#include "store/statement.h"

namespace kestrane::testing {

// The declared types such as DATETIME and BLOB set SQLite's column affinity, which decides how
// stored values come back. IF NOT EXISTS lets CreateSchema run again on a file that already has
// the tables.
const std::string_view kAgentCoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS installation_statuses (
  version text,
  status text,
  error_code text,
  sub_error_code text,
  status_message text,
  message_id text,
  originator text,
  agent_timestamp_utc datetime,
  install_retry_count integer,
  transaction_id text,
  force_update numeric,
  manifest_type_version text,
  PRIMARY KEY (version)
);
CREATE TABLE IF NOT EXISTS package_installation_statuses (
  manifest_version text,
  name text,
  type text,
  status text,
  skip_restart numeric,
  version text,
  error_code text,
  sub_error_code text,
  stack_trace text,
  installation_variables blob,
  timestamp_utc datetime,
  installer_path text,
  source_url text,
  available_urls text,
  operation text DEFAULT 'install',
  download_retry_count integer,
  checksum_type text,
  checksum_value text,
  installer_logs blob,
  PRIMARY KEY (manifest_version, name)
);
CREATE TABLE IF NOT EXISTS profile_installation_statuses (
  manifest_version text,
  profile_id text,
  profile_details text,
  status text,
  error_code text,
  sub_error_code text,
  stack_trace text,
  timestamp_utc datetime,
  operation text DEFAULT 'install',
  PRIMARY KEY (manifest_version, profile_id)
);
CREATE TABLE IF NOT EXISTS kestrane_statuses (
  application_name text,
  in_progress integer,
  PRIMARY KEY (application_name)
);
)sql";

Result<AgentCoreDB> AgentCoreDB::Open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle that carries the message, so the error is read
    // before the handle is closed; closing null does nothing.
    Error err = store::LastError(db, rc);
    sqlite3_close_v2(db);
    return err;
  }
  // While another connection holds a lock, calls wait up to 5000 ms before giving SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  return AgentCoreDB(db);
}

Result<AgentCoreDB> AgentCoreDB::Create(const std::string& path) {
  Result<AgentCoreDB> db = Open(path);
  if (!db.ok()) return db;
  if (Error err = db->CreateSchema()) return err;
  return db;
}

// The source keeps a null handle, so its destructor closes nothing.
AgentCoreDB::AgentCoreDB(AgentCoreDB&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

AgentCoreDB::~AgentCoreDB() { sqlite3_close_v2(db_); }

Error AgentCoreDB::Exec(std::string_view sql) {
  // sqlite3_exec needs NUL-terminated text, which a string_view does not promise. It runs every
  // semicolon-separated statement in turn, which the schema relies on.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : store::LastError(db_, rc);
}

Error AgentCoreDB::Exec(std::string_view sql, std::vector<store::Value> values) {
  // Prepare compiles only the first statement in `sql`, so any text after it never runs.
  Result<store::Statement> statement = store::Statement::Prepare(db_, sql);
  if (!statement.ok()) return statement.error();
  // `values` is a parameter and so outlives the local statement, which keeps Bind's no-copy rule.
  if (Error err = statement->Bind(values)) return err;
  // One step is enough for INSERT or UPDATE; a row it might produce is not read.
  Result<bool> step = statement->Step();
  return step.ok() ? Error() : step.error();
}

Result<std::vector<std::vector<std::string>>> AgentCoreDB::Rows(std::string_view sql) {
  Result<store::Statement> statement = store::Statement::Prepare(db_, sql);
  if (!statement.ok()) return statement.error();
  std::vector<std::vector<std::string>> rows;
  for (;;) {
    Result<bool> step = statement->Step();
    if (!step.ok()) return step.error();
    // A step that returns false means SQLITE_DONE, which ends the result.
    if (!*step) return rows;
    const store::Row row = statement->CurrentRow();
    std::vector<std::string> columns;
    for (int i = 0; i < row.ColumnCount(); ++i) {
      const store::Column column = row.Column(i);
      // A NULL column is shown as "<NULL>", which tells it apart from an empty text value.
      columns.emplace_back(column.kind() == store::Kind::kNull ? std::string_view("<NULL>") : column.Text());
    }
    rows.push_back(std::move(columns));
  }
}

std::string AgentCoreDB::Scalar(std::string_view sql) {
  Result<std::vector<std::vector<std::string>>> rows = Rows(sql);
  // A failure is returned as text starting with "error: " rather than as a Result, so an equality
  // check prints SQLite's message.
  if (!rows.ok()) return "error: " + rows.error().Text();
  // An empty string means there was no row, but an empty text value in the first column gives the
  // same result.
  if (rows->empty() || rows->front().empty()) return {};
  return rows->front().front();
}

}  // namespace kestrane::testing
