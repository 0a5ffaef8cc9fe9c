#include "store/sqlite_service.h"
#include "common/crash/crash_point.h"

#include <sqlite3.h>

#include <cctype>
#include <filesystem>

namespace kestrane::store {

Result<std::string> ExpandPlaceholders(std::string_view condition, std::span<const Argument> arguments,
                                       std::vector<Value>* bound) {
  std::string out;
  size_t placeholders = 0;
  char quote = 0;  // inside '...' or "...": a "?" there is text, not a placeholder
  for (char c : condition) {
    if (quote != 0 || c != '?') {
      if (quote == 0 && (c == '\'' || c == '"')) quote = c;
      else if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (placeholders++ >= arguments.size()) continue;
    const Argument& argument = arguments[placeholders - 1];
    if (argument.list && argument.values.empty()) {
      out += "NULL";
      continue;
    }
    for (size_t i = 0; i < argument.values.size(); ++i) {
      out += i == 0 ? "?" : ", ?";
      bound->push_back(argument.values[i]);
    }
  }
  if (quote != 0 || placeholders != arguments.size())
    return Errorf("condition %q has %d placeholders for %d arguments", condition, placeholders, arguments.size());
  return out;
}

int TableInfo::FieldOf(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string& column = columns[i];
    if (column.empty() || column.size() != name.size()) continue;
    if (std::equal(column.begin(), column.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return static_cast<int>(i);
  }
  return -1;
}

namespace {

void appendIdentifier(std::string& sql, std::string_view name) {
  sql += '"';
  for (char c : name) {
    if (c == '"') sql += '"';
    sql += c;
  }
  sql += '"';
}

// Waits out another connection's lock for up to the time-out, trying again every millisecond.
// SQLite's own busy wait tries after ever longer pauses, up to 100 ms; an agent core writing
// its rows back to back frees the lock for well under a millisecond between them, a wait that
// looks so rarely keeps missing those moments, and a status write then used up all three of
// its attempts. Like SQLite's own, the wait counts its pauses rather than reading a clock.
int WaitForLock(void* timeout, int tries) {
  constexpr std::chrono::milliseconds kPause{1};
  if (kPause * tries >= *static_cast<const std::chrono::milliseconds*>(timeout)) return 0;
  sqlite3_sleep(static_cast<int>(kPause.count()));
  return 1;
}

}  // namespace

SqliteService::SqliteService(std::shared_ptr<const Config> config, std::chrono::milliseconds busyTimeout,
                             Access access)
    : config_(std::move(config)), busyTimeout_(busyTimeout), access_(access) {}

SqliteService::~SqliteService() {
  std::lock_guard lock(mutex_);
  closeLocked().Ignore();
}

std::string SqliteService::configText() const {
  // The service holds its Config by pointer, and prints it that way.
  return config_ ? Sprintf("&%+v", *config_) : std::string("<nil>");
}

Error SqliteService::closeLocked() {
  if (connection_ == nullptr) return nullptr;
  const int rc = sqlite3_close_v2(connection_);
  Error err = rc == SQLITE_OK ? Error() : LastError(connection_, rc);
  // close_v2 releases the handle once its statements are done; ours always are.
  connection_ = nullptr;
  return err;
}

Error SqliteService::Init() {
  std::lock_guard lock(mutex_);
  if (Error err = closeLocked())
    return Errorf("failed to close database connection for config : %+v with error : %+v", configText(), err);
  if (!config_ || config_->DBName.empty())
    return Errorf("database connection to config : %+v is not available", configText());
  sqlite3* db = nullptr;
  const bool readOnly = access_ == Access::kReadOnly;
  // One thread at a time uses a connection, so SQLite's own per-call locking is not needed.
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(config_->DBName.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK || db == nullptr) {
    Error err = LastError(db, rc);
    sqlite3_close_v2(db);
    return Errorf("failed to initilaize database connection for config : %+v with error : %+v", configText(), err);
  }
  sqlite3_busy_handler(db, WaitForLock, &busyTimeout_);
  // Only takes effect on a database without tables; a failure (a busy file) changes nothing.
  if (!readOnly) sqlite3_exec(db, "PRAGMA auto_vacuum = INCREMENTAL;", nullptr, nullptr, nullptr);
  connection_ = db;
  return nullptr;
}

Error SqliteService::Close() {
  std::lock_guard lock(mutex_);
  if (Error err = closeLocked()) return Errorf("failed to close connection : %+v", err);
  return nullptr;
}

Error SqliteService::Query(const Select& select, const std::function<Error(const Row&)>& onRow) {
  if (connection_ == nullptr) return Errorf("sql: database is closed");
  std::vector<Value> bound;
  std::string sql = "SELECT * FROM ";
  appendIdentifier(sql, select.table);
  if (!select.condition.empty()) {
    Result<std::string> condition = ExpandPlaceholders(select.condition, select.arguments, &bound);
    if (!condition.ok()) return condition.error();
    sql += " WHERE ";
    sql += *condition;
  } else if (!select.arguments.empty()) {
    return Errorf("arguments without a condition");
  }
  if (!select.order.empty()) {
    sql += " ORDER BY ";
    sql += select.order;
  }
  if (select.limit >= 1) sql += Sprintf(" LIMIT %d", select.limit);

  Result<Statement> statement = Statement::Prepare(connection_, sql);
  if (!statement.ok()) return statement.error();
  if (Error err = statement->Bind(bound)) return err;
  for (;;) {
    Result<bool> row = statement->Step();
    if (!row.ok()) return row.error();
    if (!*row) return nullptr;
    if (Error err = onRow(statement->CurrentRow())) return err;
  }
}

Error SqliteService::Update(std::string_view table, std::span<const Assignment> set, std::span<const Assignment> key) {
  if (connection_ == nullptr) return Errorf("sql: database is closed");
  if (key.empty()) return Errorf("update of %s without a primary key", table);
  if (set.empty()) return nullptr;
  std::vector<Value> bound;
  std::string sql = "UPDATE ";
  appendIdentifier(sql, table);
  sql += " SET ";
  for (size_t i = 0; i < set.size(); ++i) {
    if (i > 0) sql += ", ";
    appendIdentifier(sql, set[i].column);
    sql += " = ?";
    bound.push_back(set[i].value);
  }
  sql += " WHERE ";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) sql += " AND ";
    appendIdentifier(sql, key[i].column);
    sql += " = ?";
    bound.push_back(key[i].value);
  }
  Result<Statement> statement = Statement::Prepare(connection_, sql);
  if (!statement.ok()) return statement.error();
  if (Error err = statement->Bind(bound)) return err;
  KESTRANE_CRASH_POINT("status write: before the update");
  Result<bool> done = statement->Step();
  KESTRANE_CRASH_POINT("status write: after the update");
  return done.ok() ? nullptr : done.error();
}

Error SqliteService::exec(const char* sql) {
  const int rc = sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : LastError(connection_, rc);
}

Error SqliteService::InTransaction(const std::function<Error()>& work) {
  if (connection_ == nullptr) return Errorf("sql: database is closed");
  // IMMEDIATE takes the write lock up front (waiting out the busy time-out), so the writes
  // inside never meet a lock that a reader upgraded first. A reader wants no write lock: its
  // first read takes the shared lock that the rest of its reads share.
  if (Error err = exec(access_ == Access::kReadOnly ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE")) return err;
  Error err = work();
  if (!err) err = exec("COMMIT");
  // After a failed commit the transaction is still open; after a failed statement SQLite may
  // have rolled it back already, which makes this ROLLBACK fail harmlessly.
  if (err) exec("ROLLBACK").Ignore();
  return err;
}

std::string StatusDBPath(std::string_view agentRoot) {
  return (std::filesystem::path(agentRoot) / kStatusDBName).lexically_normal().string();
}

std::unique_ptr<Service> newStatusDBServiceImpl(std::string_view agentRoot) {
  return std::make_unique<SqliteService>(std::make_shared<const Config>(Config{StatusDBPath(agentRoot)}));
}

}  // namespace kestrane::store
